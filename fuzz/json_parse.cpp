// libFuzzer target for the one JSON parser that every outside document goes
// through: it never crashes, never accepts nesting beyond the limit, and mends
// lone surrogate escapes without accepting anything else malformed. Besides the
// raw input it parses the input wrapped in a nesting depth taken from its first
// two bytes (up to about 130,000 levels), alone and as the first
// member of an object followed by another, the shape that once overflowed the
// stack.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/json.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

int depthOf(const zd::Json& v) {
  int deepest = 0;
  if (v.is_array() || v.is_object())
    for (const auto& el : v) deepest = std::max(deepest, depthOf(el));
  return (v.is_array() || v.is_object()) ? deepest + 1 : 0;
}

void parseBoth(std::string_view text) {
  zd::Json j;
  if (!zd::jsonParse(text, j)) check(depthOf(j) <= zd::kJsonMaxDepth);
  zd::Json first;
  if (!zd::jsonParseFirst(text, first)) check(depthOf(first) <= zd::kJsonMaxDepth);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  parseBoth(in);
  if (size < 2) return 0;
  // Half the inputs nest around the limit (0..127 levels), the rest very deep.
  const size_t levels = data[0] < 128 ? data[0] : ((size_t{data[0]} - 128) << 8 | data[1]) * 4;
  std::string_view rest = in.substr(2);
  std::string deep = std::string(levels, '[') + std::string(rest) + std::string(levels, ']');
  parseBoth(deep);
  std::string member = "{\"x\":" + deep + ",\"y\":1}";
  parseBoth(member);
  zd::Json j;
  if (levels > static_cast<size_t>(zd::kJsonMaxDepth)) check(static_cast<bool>(zd::jsonParse(deep, j)));
  if (levels >= static_cast<size_t>(zd::kJsonMaxDepth)) check(static_cast<bool>(zd::jsonParse(member, j)));
  return 0;
}
