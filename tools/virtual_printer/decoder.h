// ESC/POS stream decoder of the virtual receipt printer: turns the bytes a
// receipt printer receives into a receipt model: text lines made of runs with
// their style (emphasis, size, underline, inverse), alignment and line
// spacing; pictures (raster images, bit images, stored graphics) as dots;
// barcodes and QR codes as their content and settings; and the events
// between them (initialisation, table selection, feeds, drawer pulses, cuts,
// commands it does not know).
// Mode changes and events that move no paper never end a line: met inside a
// line they become notes of that line. Only LF, feeds, cuts and printed
// pictures end one.
// Text is decoded from the active character table (codepage.h) to UTF-8; a
// line with bytes of a table unknown here (read as PC437) is marked as such.
// The decoder never reads past the bytes it was given and consumes at least
// one byte per step, so any input ends in bounded time. Barcodes and QR codes
// are not drawn here (see symbols.h), which keeps the decoder light to fuzz.
// A Decoder is a plain value: not thread-safe, one per connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codepage.h"

namespace zd::vp {

enum class Align { Left, Center, Right };

// Line spacing after ESC @ or ESC 2, in dots.
inline constexpr int kDefaultSpacing = 30;

struct Style {
  bool bold = false;
  int wide = 1, tall = 1;  // character width and height multipliers (1..8)
  int underline = 0;       // 0, or the line's thickness in dots (1 or 2)
  bool inverse = false;    // white on black
  bool operator==(const Style&) const = default;
};

// Text printed with one style.
struct Run {
  std::string text;  // UTF-8
  Style style;
};

// A black-and-white picture in printer dots, rows top to bottom, one byte per
// dot (1: ink).
struct Bitmap {
  int w = 0, h = 0;
  std::vector<uint8_t> dots;
  bool empty() const { return w <= 0 || h <= 0; }
  bool at(int x, int y) const {
    return x >= 0 && y >= 0 && x < w && y < h &&
           dots[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] != 0;
  }
};

enum class Symbology { UpcA, UpcE, Ean13, Ean8, Code39, Itf, Codabar, Code93, Code128 };

// One element of a receipt, in the order the printer met it.
struct Item {
  enum class Kind {
    Line,     // a printed line (ended by LF, a feed, a cut, a picture or the end of the job)
    Init,     // ESC @
    Table,    // ESC t n: n
    Feed,     // ESC d n / ESC J n: n lines (dots for ESC J are rounded to lines), dots
    Drawer,   // ESC p m t1 t2 or DLE DC4 1 m t: pin (2 or 5), on and off times in ms
    Cut,      // GS V ...: n = 0 full cut, 1 partial cut
    Unknown,  // a command the printer does not interpret, shown as text
    Picture,  // GS v 0, ESC *, GS ( L / GS 8 L graphics: picture
    Barcode,  // GS k: symbology, text (content), height, module, hri
    Qr,       // GS ( k print: text (content), module, level
  };
  Kind kind = Kind::Line;
  // Line: the UTF-8 text of all runs; Unknown: e.g. "[ESC x 01]";
  // Barcode, Qr: the content as shown in labels (valid UTF-8).
  std::string text;
  std::string data;  // Barcode, Qr: the content to encode, byte for byte
  // Line: the strongest marks of its runs (bold if any run is bold, the
  // largest size).
  bool bold = false;
  int wide = 1, tall = 1;
  Align align = Align::Left;  // Line, Picture, Barcode, Qr
  int n = 0;                  // Table, Feed, Cut, Drawer (pin); Picture: 1 for ESC * lines
  int onMs = 0, offMs = 0;    // Drawer
  int dots = 0;               // Line, Picture: paper moved after it; Feed: its dots
  std::vector<Run> runs;      // Line
  std::vector<Item> notes;    // Line: events met inside the line
  Bitmap picture;             // Picture
  Symbology symbology = Symbology::Code128;  // Barcode
  int height = 0;             // Barcode: bar height in dots
  int module = 0;             // Barcode: narrow bar width; Qr: module size, in dots
  int hri = 0;                // Barcode: 0 none, 1 above, 2 below, 3 both
  int level = 0;              // Qr: error correction 0 L, 1 M, 2 Q, 3 H

  bool large() const { return wide > 1 || tall > 1; }
};

struct Receipt {
  std::vector<Item> items;
  bool cut = false;  // ended by a cut (else by the end of the connection)
};

class Decoder {
 public:
  // Decodes what can be decoded of bytes (an incomplete command at the end is
  // kept for the next call). Returns the n of every real-time status request
  // (DLE EOT n) met, in order, so the caller can answer them at once.
  std::vector<int> feed(std::string_view bytes);
  // The end of the stream: an incomplete command is shown as unknown and an
  // unfinished line is closed.
  void finish();
  // Receipts completed by a cut since the last call.
  std::vector<Receipt> takeDone();
  // What came after the last cut (after finish(): with the last line closed),
  // when it holds something worth a receipt (see hasPending); else an empty
  // receipt, and what was pending is dropped.
  Receipt takePending();
  // True when something printed (text other than blanks, a picture, a barcode,
  // a QR code) or a drawer pulse waits after the last cut. Initialisation,
  // mode changes, blank lines and feeds alone make no receipt.
  bool hasPending() const;
  // After finish(): when what came after the last cut holds drawer pulses and
  // nothing printed, the pulses belong to the receipt that cut ended: they are
  // noted on last (on its cut) and dropped from what is pending, and the result
  // is true. A connection that printed nothing else keeps the pulses as a
  // receipt of their own (takePending).
  bool moveTrailingPulses(Receipt& last);

 private:
  struct Cursor;
  // Decodes one command or character at buf_[pos]; false when it is incomplete.
  bool step(size_t& pos, std::vector<int>& status, bool atEnd);
  bool stepEsc(Cursor& c);
  bool stepGs(Cursor& c);
  // Opens a line when none is open.
  void openLine();
  // A mode change: opens a line (without text) and keeps the strongest marks.
  void markLine();
  void text(uint8_t b);
  void endLine(bool force);
  // Something printed on its own: ends an open line first.
  void printed(Item it);
  // An event: a note of the open line when it has text, else an item.
  void event(Item it);
  // An event that carries only a kind, a number and a text.
  void note(Item::Kind kind, int n = 0, std::string text = {});
  // A marker naming the first `named` bytes, the rest in hex, then suffix.
  void unknown(std::string_view bytes, size_t named, std::string_view suffix = {});
  // Graphics (GS ( L / GS 8 L) and QR code (GS ( k) functions: the body after
  // the length bytes, and the command's first three bytes for a marker.
  void graphics(std::string_view body, std::string_view head);
  void qrCode(std::string_view body, std::string_view head);
  void bitImage(Bitmap stripe);
  void closeReceipt();

  std::string buf_;  // bytes not yet decoded
  Receipt cur_;
  std::vector<Receipt> done_;
  // Printer state.
  int table_ = 0;
  Style style_;
  Align align_ = Align::Left;
  int spacing_ = kDefaultSpacing;
  int barHeight_ = 162, barModule_ = 3, barHri_ = 0;
  int qrModule_ = 3, qrLevel_ = 0;
  std::string qrData_;
  Bitmap graphic_;  // GS ( L stored graphics
  // The open line.
  Item line_;
  Bitmap lineImage_;  // ESC * stripes of the open line, side by side
  bool lineOpen_ = false;  // text or a mode change since the last line end
  bool lineHasText_ = false;
  Style lineSeen_;  // the strongest marks switched on while the line was open
  int lineUnknownTable_ = -1;  // an unknown table already marked on the open line
};

// Decodes a whole stream (feed + finish) and returns every receipt, the pending
// rest included when it holds anything.
std::vector<Receipt> decodeAll(std::string_view bytes);

// A short name of a symbology as printed in labels, e.g. "EAN-13".
const char* symbologyName(Symbology s);

}  // namespace zd::vp
