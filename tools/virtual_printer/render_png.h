// The receipt as a PNG picture of the paper roll: 8-bit grey, one character
// cell 12 x 24 pixels (the common receipt printer font), so the picture is
// width x 12 pixels wide (384, 504 or 576 for 32, 42 or 48 characters).
// Glyphs come from DejaVu Sans Mono (regular and bold) through FreeType; large
// characters are drawn at their multiple of the cell. Thread-safe: every call
// uses its own FreeType instance.
#pragma once

#include <string>

#include "decoder.h"
#include "support/error.h"

namespace zd::vp {

inline constexpr int kCellWidth = 12;
inline constexpr int kCellHeight = 24;

// The default font files (regular, bold).
extern const char* const kFontRegular;
extern const char* const kFontBold;

// Encodes the picture as PNG bytes into png. Fails when a font cannot be loaded.
Error renderPng(const Receipt& r, int width, std::string& png,
                const std::string& fontRegular = kFontRegular,
                const std::string& fontBold = kFontBold);

// PNG bytes of an 8-bit grey picture (rows top to bottom, w x h bytes).
std::string encodeGreyPng(const std::string& pixels, int w, int h);

}  // namespace zd::vp
