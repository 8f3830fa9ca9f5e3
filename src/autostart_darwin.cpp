// Login start's macOS half: the executable path as the system reported it at
// start.
#include <mach-o/dyld.h>

#include <vector>

#include "autostart.h"

namespace zd {

std::string systemExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  return std::string(buf.data());
}

}  // namespace zd
