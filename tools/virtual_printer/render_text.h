// The receipt as text in a paper-width box, for standard output. Double-width
// characters are spread over two columns and alignment is kept; emphasis,
// size, underline and inverse are named after the box, followed by the notes
// of the row (events such as "[tabel 13: PC857]"); pictures, barcodes and QR
// codes show as their label. Pure; thread-safe.
#pragma once

#include <string>

#include "decoder.h"

namespace zd::vp {

// The box, one text line per paper row, each ending in a line feed.
std::string renderText(const Receipt& r, int width);

}  // namespace zd::vp
