// The virtual printer's decoder on arbitrary bytes, fed in two pieces split at
// the first byte's value, then laid out at the narrowest paper width. Every
// picture it made must hold exactly its dots. Barcodes and QR codes are only
// decoded here, not drawn: drawing is the renderers' (symbols.h).
// fuzz/virtual_printer_decode.dict holds the commands' bytes as a dictionary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "decoder.h"
#include "layout.h"

namespace {

void checkPictures(const zd::vp::Item& it) {
  const auto& p = it.picture;
  if (p.dots.size() != static_cast<size_t>(p.w > 0 ? p.w : 0) * static_cast<size_t>(p.h > 0 ? p.h : 0)) {
    std::abort();
  }
  for (const auto& n : it.notes) checkPictures(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const size_t cut = size ? data[0] % (size + 1) : 0;
  zd::vp::Decoder d;
  d.feed(s.substr(0, cut));
  d.feed(s.substr(cut));
  d.finish();
  auto receipts = d.takeDone();
  if (!receipts.empty()) d.moveTrailingPulses(receipts.back());
  receipts.push_back(d.takePending());
  size_t rows = 0;
  for (const auto& r : receipts) {
    for (const auto& it : r.items) checkPictures(it);
    rows += zd::vp::layout(r, 32).size();
  }
  return rows == static_cast<size_t>(-1) ? 1 : 0;
}
