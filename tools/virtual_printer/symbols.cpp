#include "symbols.h"

#include <qrencode.h>
#include <zint.h>

#include <algorithm>
#include <memory>

namespace zd::vp {

namespace {

// The zint symbology for the content as the printer got it: EAN and UPC
// codes come with or without their check digit.
int zintSymbology(Symbology s, size_t len) {
  switch (s) {
    case Symbology::UpcA: return len == 12 ? BARCODE_UPCA_CHK : BARCODE_UPCA;
    case Symbology::UpcE: return len == 8 ? BARCODE_UPCE_CHK : BARCODE_UPCE;
    case Symbology::Ean13: return len == 13 ? BARCODE_EANX_CHK : BARCODE_EANX;
    case Symbology::Ean8: return len == 8 ? BARCODE_EANX_CHK : BARCODE_EANX;
    case Symbology::Code39: return BARCODE_CODE39;
    case Symbology::Itf: return BARCODE_C25INTER;
    case Symbology::Codabar: return BARCODE_CODABAR;
    case Symbology::Code93: return BARCODE_CODE93;
    case Symbology::Code128: return BARCODE_CODE128;
  }
  return BARCODE_CODE128;
}

// Lengths the printer accepts for the fixed-length symbologies.
bool lengthFits(Symbology s, size_t len) {
  switch (s) {
    case Symbology::UpcA: return len == 11 || len == 12;
    case Symbology::UpcE: return len >= 6 && len <= 8;
    case Symbology::Ean13: return len == 12 || len == 13;
    case Symbology::Ean8: return len == 7 || len == 8;
    default: return len > 0;
  }
}

Bitmap barcode(const Item& it, std::string* hri) {
  Bitmap bm;
  std::string data = it.data;
  // The start and stop character of Code 39 is the printer's to add.
  if (it.symbology == Symbology::Code39 && data.size() >= 2 && data.front() == '*' && data.back() == '*') {
    data = data.substr(1, data.size() - 2);
  }
  if (!lengthFits(it.symbology, data.size())) return bm;
  std::unique_ptr<zint_symbol, decltype(&ZBarcode_Delete)> sym(ZBarcode_Create(), ZBarcode_Delete);
  if (!sym) return bm;
  sym->symbology = zintSymbology(it.symbology, data.size());
  sym->show_hrt = 0;
  sym->whitespace_width = 0;
  sym->border_width = 0;
  sym->scale = 0.5f;  // one pixel per module
  sym->height = 10.0f;
  sym->input_mode = DATA_MODE;
  if (ZBarcode_Encode(sym.get(), reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size())) >= ZINT_ERROR) {
    return bm;
  }
  if (ZBarcode_Buffer(sym.get(), 0) >= ZINT_ERROR || !sym->bitmap || sym->bitmap_width <= 0) {
    return bm;
  }
  // The bars as one row of modules (one pixel each at this scale), from the
  // top pixel row of zint's picture: every bar starts there, guard bars only
  // reach further down. Quiet zones that zint adds are the paper's business.
  const unsigned char* row = sym->bitmap;
  auto dark = [&](int x) { return row[static_cast<size_t>(x) * 3] < 128; };
  int first = 0, last = sym->bitmap_width - 1;
  while (first <= last && !dark(first)) ++first;
  while (last >= first && !dark(last)) --last;
  if (first > last) return bm;
  if (hri) *hri = reinterpret_cast<const char*>(sym->text);
  const int module = std::clamp(it.module, 1, 6);
  bm.w = std::min((last - first + 1) * module, 4096);
  bm.h = std::clamp(it.height, 1, 255);
  bm.dots.assign(static_cast<size_t>(bm.w) * static_cast<size_t>(bm.h), 0);
  for (int x = 0; x < bm.w; ++x) {
    if (!dark(first + x / module)) continue;
    for (int y = 0; y < bm.h; ++y) bm.dots[static_cast<size_t>(y) * static_cast<size_t>(bm.w) + static_cast<size_t>(x)] = 1;
  }
  return bm;
}

Bitmap qr(const Item& it) {
  Bitmap bm;
  if (it.data.empty()) return bm;
  static constexpr QRecLevel kLevels[] = {QR_ECLEVEL_L, QR_ECLEVEL_M, QR_ECLEVEL_Q, QR_ECLEVEL_H};
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(it.data.size()),
                        reinterpret_cast<const unsigned char*>(it.data.data()), 0,
                        kLevels[std::clamp(it.level, 0, 3)]),
      QRcode_free);
  if (!code) return bm;
  const int module = std::clamp(it.module, 1, 16);
  const int side = code->width * module;
  bm.w = bm.h = side;
  bm.dots.assign(static_cast<size_t>(side) * static_cast<size_t>(side), 0);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const unsigned char m = code->data[(y / module) * code->width + x / module];
      bm.dots[static_cast<size_t>(y) * static_cast<size_t>(side) + static_cast<size_t>(x)] = m & 1;
    }
  }
  return bm;
}

}  // namespace

Bitmap symbolPicture(const Item& it, std::string* hri) {
  if (it.kind == Item::Kind::Barcode) return barcode(it, hri);
  if (it.kind == Item::Kind::Qr) return qr(it);
  return {};
}

}  // namespace zd::vp
