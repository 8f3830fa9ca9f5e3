// Large backoffice replies for tests and benchmarks of the decoding paths.
#pragma once

#include <cstddef>
#include <string>

namespace zd {

// {"0000":1,"0001":1,...}: an object with keys of four characters; 845,844 of
// them make about 8 MB, the most a reply may carry.
inline std::string wideObject(std::size_t keys) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s = "{";
  s.reserve(keys * 9 + 2);
  for (std::size_t i = 0; i < keys; ++i) {
    if (i) s += ',';
    s += '"';
    for (std::size_t d = 36 * 36 * 36; d > 0; d /= 36) s += digits[(i / d) % 36];
    s += "\":1";
  }
  return s + "}";
}

}  // namespace zd
