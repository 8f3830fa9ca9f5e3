// The receipt as a self-contained HTML page: a paper roll of the printer's
// width in a monospace font, emphasis bold, large characters scaled, events
// as grey markers, the cut as a dashed line. Pure; thread-safe.
#pragma once

#include <string>

#include "decoder.h"

namespace zd::vp {

// The page; title is escaped and shown as the page title.
std::string renderHtml(const Receipt& r, int width, const std::string& title);

}  // namespace zd::vp
