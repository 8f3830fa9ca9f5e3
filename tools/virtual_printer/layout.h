// Paper layout of a decoded receipt at a printer width of 32, 42 or 48
// characters: text lines wrapped and aligned the way the printer would place
// them, feeds as blank rows, pictures, barcodes and QR codes as picture rows,
// the cut as a cut row. Events that move no paper (initialisation, table
// changes, drawer pulses, unknown commands) make no row: they are notes of
// the row they were met in (or of the next row). The text, HTML and PNG
// renderers all draw from these rows. Pure; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "decoder.h"

namespace zd::vp {

// One character cell of the printer's font, in dots (the common 12 x 24 font).
inline constexpr int kCellWidth = 12;
inline constexpr int kCellHeight = 24;

struct Row {
  enum class Kind {
    Text,     // text runs (or a blank row of a feed)
    Marker,   // only notes, on a receipt that has no row to carry them
    Cut,      // the cut; text: its label
    Picture,  // item: a Picture, Barcode or Qr item; text: its label
  };
  Kind kind = Kind::Text;
  std::string text;       // Text: the runs' text; Marker, Cut, Picture: the label
  std::vector<Run> runs;  // Text: at most width columns of them
  bool bold = false;      // Text: the strongest marks of its runs
  int wide = 1, tall = 1;
  int indent = 0;  // Text, Picture label: leading blank columns from alignment
  int dots = 0;    // Text, Picture item: paper the row takes, in dots (0: the picture's own height)
  const Item* item = nullptr;      // Picture: points into the laid-out receipt
  std::vector<std::string> notes;  // events met on this row, e.g. "[tabel 13: PC857]"
};

// The rows of a receipt on paper of `width` characters (clamped to 8..64).
// The rows point into r, which must outlive them.
std::vector<Row> layout(const Receipt& r, int width);
// A marker's text for an event item (e.g. "[lade open: pin 2, 50 ms aan, 500 ms uit]"),
// or the label of a picture, barcode or QR code (e.g. "[EAN-13 5901234123457]").
std::string eventText(const Item& it);
// The number of code points in a UTF-8 text.
size_t runeCount(const std::string& s);
// The paper's printable width in dots for a width in characters: 384 for
// 58 mm paper (32 characters), 576 for 80 mm paper (42 and 48 characters),
// and never less than the characters need.
int paperDots(int width);
// Dots left of the first character column (text narrower than the paper is centred on it).
int textLeft(int width);
// The left edge of a picture w dots wide, as its alignment places it on the paper.
int pictureLeft(int width, int w, Align align);

}  // namespace zd::vp
