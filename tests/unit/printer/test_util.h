// Shared helpers of the printer transport tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

namespace zd::testing {

using namespace std::chrono_literals;

// n pseudo-random bytes, the same for the same seed.
inline std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// A receipt as the backoffice sends it: initialise, a few lines, feed and cut.
inline std::string typicalReceipt() {
  using namespace std::string_literals;
  std::string r = "\x1b@"s;
  r += "\x1b"
       "a\x01"
       "Bakkerij De Korenaar\n"s +
       "\x1b"
       "a\x00"s;
  for (int i = 1; i <= 12; i++) r += "1 x Krentenbol " + std::to_string(i) + "          EUR 1,25\n";
  r += "------------------------------------------\n";
  r += "Totaal                           EUR 15,00\n";
  r += "\x1b"
       "d\x04"
       "\x1d"
       "V\x00"s;
  return r;
}

// Milliseconds since start on the steady clock.
inline long long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace zd::testing
