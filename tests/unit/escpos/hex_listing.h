// Test helper: bytes written as a hex listing, as the receipt examples are.
#pragma once

#include <string>

namespace zd::testing_hex {

// Bytes from a hex listing such as "43 61 66 E9".
inline std::string hex(const std::string& listing) {
  std::string out;
  for (size_t i = 0; i < listing.size();) {
    if (listing[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(listing.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace zd::testing_hex
