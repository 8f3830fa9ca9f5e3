// The receipt as text in a paper-width box, for standard output. Double-width
// characters are spread over two columns; emphasis and size are named after
// the box. Pure; thread-safe.
#pragma once

#include <string>

#include "decoder.h"

namespace zd::vp {

// The box, one text line per paper row, each ending in a line feed.
std::string renderText(const Receipt& r, int width);

}  // namespace zd::vp
