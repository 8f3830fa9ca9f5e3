// ESC/POS stream decoder of the virtual receipt printer: turns the bytes a
// receipt printer receives into a receipt model (text lines with their
// emphasis, size and alignment, and the events between them: initialisation,
// table selection, feeds, drawer pulses, cuts, commands it does not know).
// Text is decoded from the active character table to UTF-8: table 16 is
// Windows-1252, every other table shows ASCII and marks higher bytes with
// U+FFFD. The decoder never reads past the bytes it was given and consumes at
// least one byte per step, so any input ends in bounded time.
// A Decoder is a plain value: not thread-safe, one per connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zd::vp {

enum class Align { Left, Center, Right };

// One element of a receipt, in the order the printer met it.
struct Item {
  enum class Kind {
    Line,     // a printed line (ended by LF, a feed, a cut or the end of the job)
    Init,     // ESC @
    Table,    // ESC t n: n
    Feed,     // ESC d n / ESC J n: n lines (dots for ESC J are rounded to lines)
    Drawer,   // ESC p m t1 t2 or DLE DC4 1 m t: pin (2 or 5), on and off times in ms
    Cut,      // GS V ...: n = 0 full cut, 1 partial cut
    Unknown,  // a command the printer does not interpret, shown as text
  };
  Kind kind = Kind::Line;
  std::string text;  // Line: UTF-8 text; Unknown: e.g. "[ESC x 01]"
  bool bold = false;        // Line
  int wide = 1, tall = 1;   // Line: character width and height multipliers (1..8)
  Align align = Align::Left;  // Line
  int n = 0;                // Table, Feed, Cut, Drawer (pin)
  int onMs = 0, offMs = 0;  // Drawer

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
  // What came after the last cut (after finish(): with the last line closed).
  // Empty items when nothing is pending.
  Receipt takePending();
  // True when something printable or an event waits after the last cut.
  bool hasPending() const;

 private:
  // Decodes one command or character at buf_[pos]; false when it is incomplete.
  bool step(size_t& pos, std::vector<int>& status, bool atEnd);
  void text(uint8_t b);
  void endLine(bool force);
  void event(Item it);
  // An event that carries only a kind, a number and a text.
  void note(Item::Kind kind, int n = 0, std::string text = {});
  void unknown(std::string_view bytes, size_t named);

  std::string buf_;  // bytes not yet decoded
  Receipt cur_;
  std::vector<Receipt> done_;
  // Printer state.
  int table_ = 0;
  bool bold_ = false;
  int wide_ = 1, tall_ = 1;
  Align align_ = Align::Left;
  // The open line.
  Item line_;
  bool lineOpen_ = false;   // text or a mode change since the last line end
  bool lineHasText_ = false;
  bool lineBoldSeen_ = false;
  int lineWideSeen_ = 1, lineTallSeen_ = 1;
};

// Decodes a whole stream (feed + finish) and returns every receipt, the pending
// rest included when it holds anything.
std::vector<Receipt> decodeAll(std::string_view bytes);

// Unicode code point of a byte in Windows-1252 (U+FFFD for the five unassigned).
char32_t cp1252Rune(uint8_t b);

}  // namespace zd::vp
