#include "support/clock.h"

#include <ctime>

namespace zd {

std::string clockText() { return clockText(std::chrono::system_clock::now()); }

std::string clockText(std::chrono::system_clock::time_point t) {
  std::time_t now = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace zd
