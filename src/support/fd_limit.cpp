#include "support/fd_limit.h"

#include <algorithm>

#include "support/sys.h"

namespace zd {
namespace {

constexpr std::size_t kUnknownLimit = 256;

}  // namespace

std::size_t fdLimit() { return openFileLimit(kFdCeiling).value_or(kUnknownLimit); }

std::size_t raiseFdLimit() { return raiseOpenFileLimit(kFdCeiling).value_or(kUnknownLimit); }

std::size_t connectionCap(std::size_t limit) {
  std::size_t spare = limit > kFdReserve ? limit - kFdReserve : 0;
  return std::clamp(spare / 4, kMinConnectionCap, kMaxConnectionCap);
}

}  // namespace zd
