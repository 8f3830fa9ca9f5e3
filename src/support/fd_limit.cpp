#include "support/fd_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace zd {
namespace {

constexpr std::size_t kUnknownLimit = 256;

}  // namespace

std::size_t fdLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return kUnknownLimit;
  return rl.rlim_cur == RLIM_INFINITY ? kFdCeiling : static_cast<std::size_t>(rl.rlim_cur);
}

std::size_t raiseFdLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return kUnknownLimit;
  rlim_t target = rl.rlim_max;
  if (target == RLIM_INFINITY || target > static_cast<rlim_t>(kFdCeiling)) {
    target = static_cast<rlim_t>(kFdCeiling);
  }
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < target) {
    rlimit want = rl;
    want.rlim_cur = target;
    // Refused (a system ceiling below ours): the old limit stays in force.
    (void)::setrlimit(RLIMIT_NOFILE, &want);
  }
  return fdLimit();
}

std::size_t connectionCap(std::size_t limit) {
  std::size_t spare = limit > kFdReserve ? limit - kFdReserve : 0;
  return std::clamp(spare / 4, kMinConnectionCap, kMaxConnectionCap);
}

}  // namespace zd
