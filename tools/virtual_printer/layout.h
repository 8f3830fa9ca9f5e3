// Paper layout of a decoded receipt at a printer width of 32, 42 or 48
// characters: text lines wrapped and aligned the way the printer would place
// them, feeds as blank rows, events as marker rows, the cut as a cut row.
// The text, HTML and PNG renderers all draw from these rows. Pure; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "decoder.h"

namespace zd::vp {

struct Row {
  enum class Kind { Text, Marker, Cut };
  Kind kind = Kind::Text;
  std::string text;  // UTF-8; at most width / wide characters
  bool bold = false;
  int wide = 1, tall = 1;
  int indent = 0;  // leading blank columns (in normal-width columns) from alignment
};

// The rows of a receipt on paper of `width` characters (clamped to 8..64).
std::vector<Row> layout(const Receipt& r, int width);
// A marker's text for an event item (e.g. "[lade open: pin 2, 50 ms aan, 500 ms uit]").
std::string eventText(const Item& it);
// The number of code points in a UTF-8 text.
size_t runeCount(const std::string& s);

}  // namespace zd::vp
