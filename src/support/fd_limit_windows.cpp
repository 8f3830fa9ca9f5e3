// fd_limit.h on Windows: there is no descriptor limit to raise (sockets are
// kernel handles, bounded by memory), so the budget is the ceiling and the
// servers' caps follow from it by the same rule.
#include <algorithm>

#include "support/fd_limit.h"

namespace zd {

std::size_t fdLimit() { return kFdCeiling; }

std::size_t raiseFdLimit() { return fdLimit(); }

std::size_t connectionCap(std::size_t limit) {
  std::size_t spare = limit > kFdReserve ? limit - kFdReserve : 0;
  return std::clamp(spare / 4, kMinConnectionCap, kMaxConnectionCap);
}

}  // namespace zd
