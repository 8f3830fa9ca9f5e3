// The receipt as a PNG picture of the paper roll: 8-bit grey, one pixel per
// printer dot, so the picture is as wide as the paper's printable area (384
// dots for 58 mm paper, 576 for 80 mm; see paperDots). Text is set in cells
// of 12 x 24 dots (the common receipt printer font) from DejaVu Sans Mono
// (regular and bold) through FreeType, large characters at their multiple of
// the cell, with underline and inverse (white on black) as printed; rows are
// as tall as the line spacing. Pictures, barcodes (with their human-readable
// line) and QR codes are drawn dot for dot. Notes of rows are not drawn: they
// are nothing the printer prints. Thread-safe: every call uses its own
// FreeType instance.
#pragma once

#include <string>

#include "decoder.h"
#include "layout.h"
#include "support/error.h"

namespace zd::vp {

// The default font files (regular, bold).
extern const char* const kFontRegular;
extern const char* const kFontBold;

// The picture as 8-bit grey pixels (w x h bytes, rows top to bottom; 0 is
// black, 255 white). Fails when a font cannot be loaded.
Error renderPixels(const Receipt& r, int width, std::string& pixels, int& w, int& h,
                   const std::string& fontRegular = kFontRegular,
                   const std::string& fontBold = kFontBold);

// Encodes the picture as PNG bytes into png. Fails when a font cannot be loaded.
Error renderPng(const Receipt& r, int width, std::string& png,
                const std::string& fontRegular = kFontRegular,
                const std::string& fontBold = kFontBold);

// PNG bytes of an 8-bit grey picture (rows top to bottom, w x h bytes).
std::string encodeGreyPng(const std::string& pixels, int w, int h);

// PNG bytes of a picture's dots, black on white.
std::string bitmapPng(const Bitmap& bm);

}  // namespace zd::vp
