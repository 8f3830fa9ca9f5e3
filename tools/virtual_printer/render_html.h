// The receipt as a self-contained HTML page: a paper roll as wide as the
// printer's printable area, one CSS pixel per printer dot, each row as tall
// as the paper it takes. Text in a monospace font in 12 x 24 cells, with its
// runs bold, scaled, underlined or inverted as printed; pictures, barcodes and
// QR codes as embedded PNG pictures at their dot size; the cut as a dashed
// line. The notes of a row (events such as a table change) are the row's
// title and stand in grey to the right of the paper. Pure; thread-safe.
#pragma once

#include <string>

#include "decoder.h"

namespace zd::vp {

// The page; title is escaped and shown as the page title.
std::string renderHtml(const Receipt& r, int width, const std::string& title);

}  // namespace zd::vp
