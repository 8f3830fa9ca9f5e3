// The virtual printer's decoder on arbitrary bytes, fed in two pieces split at
// the first byte's value, then laid out at the narrowest paper width.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "decoder.h"
#include "layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const size_t cut = size ? data[0] % (size + 1) : 0;
  zd::vp::Decoder d;
  d.feed(s.substr(0, cut));
  d.feed(s.substr(cut));
  d.finish();
  auto receipts = d.takeDone();
  receipts.push_back(d.takePending());
  size_t rows = 0;
  for (const auto& r : receipts) rows += zd::vp::layout(r, 32).size();
  return rows == static_cast<size_t>(-1) ? 1 : 0;
}
