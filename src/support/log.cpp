#include "support/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <memory>
#include <mutex>

namespace zd {

namespace {
std::mutex logMu;

std::shared_ptr<spdlog::logger> makeLogger(std::vector<spdlog::sink_ptr> sinks) {
  auto l = std::make_shared<spdlog::logger>("zendoor", sinks.begin(), sinks.end());
  l->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
  l->set_level(spdlog::level::info);
  l->flush_on(spdlog::level::info);
  return l;
}

std::shared_ptr<spdlog::logger>& logger() {
  static std::shared_ptr<spdlog::logger> l =
      makeLogger({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  return l;
}
}  // namespace

bool logOpenFile(const std::string& path, long long maxBytes) {
  // Create with mode 0600 ourselves before the sink opens it by name. The log
  // lives beside the token's file, so an older, wider-mode log is tightened too.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::fchmod(fd, 0600) != 0) {
    // Not our file to change (another owner): log to it as it is.
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > maxBytes) {
    if (::ftruncate(fd, 0) != 0) {
      // The file stays as it is; appending still works.
    }
  }
  ::close(fd);
  try {
    auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto l = makeLogger({file, err});
    std::lock_guard<std::mutex> lock(logMu);
    logger() = l;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void logLine(std::string_view text) {
  std::shared_ptr<spdlog::logger> l;
  {
    std::lock_guard<std::mutex> lock(logMu);
    l = logger();
  }
  l->info("{}", text);
}

}  // namespace zd
