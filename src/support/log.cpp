#include "support/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "support/clock.h"
#include "support/fs.h"
#include "support/text.h"

namespace zd {

namespace {

// Lines remembered for the repeat rule; a new line beyond these pushes out the
// one written longest ago (its count written first).
constexpr std::size_t kRepeatSlots = 64;

// Writes all of it unless the descriptor fails; returns how much was written.
std::size_t writeAll(int fd, const char* p, std::size_t left) {
  std::size_t done = 0;
  while (left > 0) {
    ssize_t n = writeFd(fd, p + done, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
    left -= static_cast<std::size_t>(n);
  }
  return done;
}

// Standard error, written through descriptor 2 as it is at each line.
// spdlog's own sink on Windows keeps the handle that was behind it when the
// sink was made; once descriptor 2 is pointed elsewhere that handle is closed,
// and the next file opened (such as the log moved aside) can get the same
// value, so every line would land in that file too.
class StderrSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::size_t size = buf.size();
    // A bare "\n": a descriptor in text mode (Windows' console) adds its own "\r".
    if (size >= 2 && buf[size - 2] == '\r' && buf[size - 1] == '\n') {
      buf[size - 2] = '\n';
      --size;
    }
    (void)writeAll(2, buf.data(), size);
  }
  void flush_() override {}
};

// The log file: appended to, moved aside past its limit, repeats counted
// instead of written. The base sink's lock serialises every call.
class BoundedFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  BoundedFileSink(std::string path, int fd, long long maxBytes)
      : path_(std::move(path)), fd_(fd), maxBytes_(maxBytes) {
    if (long long size = fdSize(fd_); size >= 0) size_ = size;
  }
  ~BoundedFileSink() override { closeFd(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string text(msg.payload.data(), msg.payload.size());
    const auto now = msg.time;
    // Windows that ended: their counts now, so the next such line is written again.
    for (size_t i = 0; i < seen_.size();) {
      // A clock set back counts as a window ended, so nothing is held back for long.
      if (now < seen_[i].written || now - seen_[i].written >= kLogRepeatWindow) {
        writeCount(seen_[i], msg);
        seen_.erase(seen_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    for (auto& s : seen_) {
      if (s.text == text) {
        ++s.repeats;
        s.last = now;
        return;
      }
    }
    // A new line: what was held back so far is counted before it, so the file
    // reads in order.
    for (auto& s : seen_) writeCount(s, msg);
    if (seen_.size() >= kRepeatSlots) seen_.erase(seen_.begin());
    writeLine(msg);
    seen_.push_back(Seen{text, now, now, 0});
  }

  void flush_() override {}

 private:
  struct Seen {
    std::string text;
    spdlog::log_clock::time_point written;  // when it was last written in full
    spdlog::log_clock::time_point last;     // its latest repeat
    long repeats = 0;                       // held back since it was written
  };

  void writeCount(Seen& s, const spdlog::details::log_msg& at) {
    if (s.repeats == 0) return;
    const std::string text = "Herhaald (" + std::to_string(s.repeats) + " keer, tot " + clockText(s.last) +
                             "): " + clipText(s.text);
    s.repeats = 0;
    spdlog::details::log_msg count(at.time, at.source, at.logger_name, at.level, text);
    writeLine(count);
  }

  void writeLine(const spdlog::details::log_msg& msg) {
    // A file that passed its limit moves aside before it gets another line, so
    // it never holds more than the limit plus one line.
    if (size_ > maxBytes_) moveAside();
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // A full disk loses the line, not the bridge.
    size_ += static_cast<long long>(writeAll(fd_, buf.data(), buf.size()));
  }

  // The file goes on as "<file>.1" (replacing an older one); a new one takes
  // its place. When that cannot be done the file is emptied instead, so it
  // stays bounded either way.
  void moveAside() {
    const std::string old = path_ + ".1";
    if (renameReplacing(path_, old) == 0) {
      int fd = openAppend(path_, 0600);
      if (fd >= 0) {
        (void)truncateFd(fd);
        setFdMode(fd, 0600);
        closeFd(fd_);
        fd_ = fd;
        size_ = 0;
        return;
      }
    }
    if (truncateFd(fd_)) size_ = 0;
  }

  std::string path_;
  int fd_;
  long long maxBytes_;
  long long size_ = 0;
  std::vector<Seen> seen_;  // oldest first
};

std::mutex logMu;  // guards the logger pointer and the clock

std::shared_ptr<spdlog::logger> makeLogger(std::vector<spdlog::sink_ptr> sinks) {
  auto l = std::make_shared<spdlog::logger>("zendoor", sinks.begin(), sinks.end());
  l->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
  l->set_level(spdlog::level::info);
  l->flush_on(spdlog::level::info);
  return l;
}

std::shared_ptr<spdlog::logger>& logger() {
  static std::shared_ptr<spdlog::logger> l =
      makeLogger({std::make_shared<StderrSink>()});
  return l;
}

LogClock& logClock() {
  static LogClock c;
  return c;
}

}  // namespace

bool logOpenFile(const std::string& path, long long maxBytes) {
  // Created with mode 0600 here, not by a library. The log lives beside the
  // token's file, so an older, wider-mode log is tightened too.
  int fd = openAppend(path, 0600);
  if (fd < 0) return false;
  if (!setFdMode(fd, 0600)) {
    // Not our file to change (another owner): log to it as it is.
  }
  (void)setPathMode(path + ".1", 0600);
  if (fdSize(fd) > maxBytes) {
    if (!truncateFd(fd)) {
      // The file stays as it is; appending still works.
    }
  }
  try {
    auto file = std::make_shared<BoundedFileSink>(path, fd, maxBytes);
    auto err = std::make_shared<StderrSink>();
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
  LogClock clock;
  {
    std::lock_guard<std::mutex> lock(logMu);
    l = logger();
    clock = logClock();
  }
  const auto now = clock ? clock() : std::chrono::system_clock::now();
  // Fewer bytes than the limit cannot hold more code points than it.
  const std::string clipped = text.size() > kLogLineMax ? clipText(text, kLogLineMax) : std::string();
  const std::string_view line = text.size() > kLogLineMax ? std::string_view(clipped) : text;
  l->log(now, spdlog::source_loc{}, spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
}

void setLogClock(LogClock clock) {
  std::lock_guard<std::mutex> lock(logMu);
  logClock() = std::move(clock);
}

}  // namespace zd
