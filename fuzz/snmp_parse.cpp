// libFuzzer target: the SNMP answer parser must never read past the bytes it
// is given, and what it returns is printable UTF-8 no longer than its input
// allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "scan.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string out = zd::snmpParse(in);
  // Every input byte becomes at most three output bytes (U+FFFD).
  if (out.size() > 3 * in.size()) std::abort();
  if (zd::validUtf8(out) != out) std::abort();
  for (unsigned char c : out)
    if (c < 0x20 || c == 0x7F) std::abort();
  return 0;
}
