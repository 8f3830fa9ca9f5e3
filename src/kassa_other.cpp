// The system opener: macOS's "open", elsewhere "xdg-open". Started, not waited for.
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "kassa.h"

extern char** environ;

namespace zd {

namespace {
#ifdef __APPLE__
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif
}  // namespace

void startSystemOpener(const std::string& url) {
  pid_t pid = 0;
  const char* argv[] = {kOpener, url.c_str(), nullptr};
  if (posix_spawnp(&pid, kOpener, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return;
  // Reap it in the background so it leaves no zombie; nobody waits for it.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace zd
