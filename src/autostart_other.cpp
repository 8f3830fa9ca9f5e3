// Login start's platform half for systems other than macOS: the executable path
// from /proc.
#include <unistd.h>

#include "autostart.h"

namespace zd {

std::string systemExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace zd
