#include "decoder.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "support/text.h"

namespace zd::vp {

namespace {

constexpr uint8_t kESC = 0x1B, kGS = 0x1D, kFS = 0x1C, kDLE = 0x10;
// Images and length-prefixed blocks larger than this are not waited for: the
// header is shown and the rest is read as it comes.
constexpr size_t kMaxBlock = 4u << 20;
constexpr size_t kMaxBarcode = 255;
// Pictures wider or taller than this (in dots, after scaling) are shown as a
// marker only: no printer has such paper, and it bounds what a stream can
// make us allocate.
constexpr int kMaxPictureWidth = 2048;
constexpr int kMaxPictureHeight = 8192;

const std::array<const char*, 32> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

std::string hexByte(uint8_t b) {
  char s[3];
  std::snprintf(s, sizeof s, "%02X", b);
  return s;
}

// The name of a command byte: a control name for a control byte, the letter
// for a printable command byte, else two hex digits.
std::string byteName(uint8_t b, bool first) {
  if (b < 0x20) return kControlNames[b];
  if (first && b == 0x7F) return "DEL";
  if (!first && b > 0x20 && b < 0x7F) return std::string(1, static_cast<char>(b));
  return hexByte(b);
}

// Barcode data as it would be printed under the bars.
std::string asciiPrintable(std::string_view s) {
  std::string out;
  for (char ch : s) out += (ch >= 0x20 && ch < 0x7F) ? ch : '?';
  return out;
}

// A byte that follows an unknown command and is no text, line end or command.
bool isParamByte(uint8_t b) {
  return b < 0x20 && b != 0x0A && b != 0x0D && b != '\t' && b != kESC && b != kGS && b != kFS &&
         b != kDLE;
}

// A parameter that printers accept both as a number and as its digit.
int digitOrNumber(uint8_t n) { return n >= '0' && n <= '9' ? n - '0' : n; }

uint8_t u8(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

Bitmap blank(int w, int h) {
  Bitmap bm;
  bm.w = w;
  bm.h = h;
  bm.dots.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
  return bm;
}

// Copies the ink of from into `into` with its top left corner at x0, y0 (what
// falls outside is left off).
void paste(Bitmap& into, const Bitmap& from, int x0, int y0) {
  for (int y = 0; y < from.h; ++y) {
    for (int x = 0; x < from.w; ++x) {
      const int tx = x0 + x, ty = y0 + y;
      if (from.at(x, y) && tx < into.w && ty < into.h) {
        into.dots[static_cast<size_t>(ty) * static_cast<size_t>(into.w) + static_cast<size_t>(tx)] = 1;
      }
    }
  }
}

// A picture from rows of bits (most significant bit leftmost), each dot
// drawn sx by sy dots. Empty when it would be too large.
Bitmap rasterBits(std::string_view bits, int widthDots, int rows, int sx, int sy) {
  Bitmap bm;
  if (widthDots <= 0 || rows <= 0 || widthDots * sx > kMaxPictureWidth ||
      rows * sy > kMaxPictureHeight) {
    return bm;
  }
  const size_t rowBytes = (static_cast<size_t>(widthDots) + 7) / 8;
  bm.w = widthDots * sx;
  bm.h = rows * sy;
  bm.dots.assign(static_cast<size_t>(bm.w) * static_cast<size_t>(bm.h), 0);
  for (int y = 0; y < bm.h; ++y) {
    for (int x = 0; x < bm.w; ++x) {
      const size_t sxDot = static_cast<size_t>(x / sx), syDot = static_cast<size_t>(y / sy);
      const size_t at = syDot * rowBytes + sxDot / 8;
      if (at < bits.size() && (u8(bits, at) & (0x80 >> (sxDot % 8)))) {
        bm.dots[static_cast<size_t>(y) * static_cast<size_t>(bm.w) + static_cast<size_t>(x)] = 1;
      }
    }
  }
  return bm;
}

// Code 128 data as ESC/POS sends it ("{A", "{B", "{C" select a code set,
// "{{" is a brace, in set C each byte is two digits) turned into the
// characters the symbol carries. Data without a code set counts as set B.
std::string code128Content(std::string_view d) {
  std::string out;
  char set = 'B';
  for (size_t i = 0; i < d.size(); ++i) {
    const char ch = d[i];
    if (ch == '{' && i + 1 < d.size()) {
      const char next = d[++i];
      if (next == 'A' || next == 'B' || next == 'C') set = next;
      else if (next == '{') out += '{';
      // Function characters and shifts carry no character of their own.
      continue;
    }
    if (set == 'C') {
      const auto v = static_cast<uint8_t>(ch);
      if (v < 100) {
        out += static_cast<char>('0' + v / 10);
        out += static_cast<char>('0' + v % 10);
      }
    } else {
      out += ch;
    }
  }
  return out;
}

// Whether an item puts ink on paper, or with drawerCounts also opens the drawer
// (a pulse is something to keep, but no ink).
bool hasContent(const Item& it, bool drawerCounts) {
  switch (it.kind) {
    case Item::Kind::Line:
      for (char ch : it.text) {
        if (ch != ' ') return true;
      }
      break;
    case Item::Kind::Picture:
    case Item::Kind::Barcode:
    case Item::Kind::Qr:
      return true;
    case Item::Kind::Drawer:
      if (drawerCounts) return true;
      break;
    default:
      break;
  }
  return std::any_of(it.notes.begin(), it.notes.end(),
                     [&](const Item& n) { return hasContent(n, drawerCounts); });
}

bool printable(const Item& it) { return hasContent(it, true); }
bool inked(const Item& it) { return hasContent(it, false); }

void collectPulses(const Item& it, std::vector<Item>& out) {
  if (it.kind == Item::Kind::Drawer) out.push_back(it);
  for (const Item& n : it.notes) collectPulses(n, out);
}

}  // namespace

const char* symbologyName(Symbology s) {
  switch (s) {
    case Symbology::UpcA: return "UPC-A";
    case Symbology::UpcE: return "UPC-E";
    case Symbology::Ean13: return "EAN-13";
    case Symbology::Ean8: return "EAN-8";
    case Symbology::Code39: return "CODE39";
    case Symbology::Itf: return "ITF";
    case Symbology::Codabar: return "CODABAR";
    case Symbology::Code93: return "CODE93";
    case Symbology::Code128: return "CODE128";
  }
  return "?";
}

// The bytes of one step from pos on. A command whose bytes are not all there
// is waited for, or at the end of the stream shown as cut off.
struct Decoder::Cursor {
  Decoder& d;
  std::string_view b;
  size_t& pos;
  bool atEnd;
  bool truncated = false;

  size_t avail() const { return b.size() - pos; }
  uint8_t at(size_t i) const { return static_cast<uint8_t>(b[pos + i]); }
  // Whether k bytes are there; when they are not and the stream has ended,
  // marks the command as cut off.
  bool need(size_t k) {
    if (avail() >= k) return true;
    if (atEnd) truncated = true;
    return false;
  }
  // The answer of a step whose command is incomplete: false to wait for
  // more, or (cut off) the rest shown as a marker and consumed.
  bool incomplete(size_t named) {
    if (!truncated) return false;
    d.unknown(b.substr(pos), named, " ...");
    pos = b.size();
    return true;
  }
  bool take(size_t k) {
    pos += k;
    return true;
  }
};

void Decoder::openLine() {
  if (lineOpen_) return;
  lineOpen_ = true;
  lineUnknownTable_ = -1;
  line_ = Item{};
  lineSeen_ = style_;
}

void Decoder::markLine() {
  openLine();
  lineSeen_.bold = lineSeen_.bold || style_.bold;
  lineSeen_.wide = std::max(lineSeen_.wide, style_.wide);
  lineSeen_.tall = std::max(lineSeen_.tall, style_.tall);
}

void Decoder::closeReceipt() {
  cur_.cut = true;
  done_.push_back(std::move(cur_));
  cur_ = Receipt{};
}

void Decoder::event(Item it) {
  if (it.kind == Item::Kind::Cut || it.kind == Item::Kind::Feed) {
    printed(std::move(it));
    return;
  }
  if (lineHasText_ || !lineImage_.empty()) {
    line_.notes.push_back(std::move(it));
  } else {
    cur_.items.push_back(std::move(it));
  }
}

void Decoder::printed(Item it) {
  endLine(false);
  const bool cut = it.kind == Item::Kind::Cut;
  cur_.items.push_back(std::move(it));
  if (cut) closeReceipt();
}

void Decoder::note(Item::Kind kind, int n, std::string text) {
  Item it;
  it.kind = kind;
  it.n = n;
  it.text = std::move(text);
  event(std::move(it));
}

void Decoder::unknown(std::string_view bytes, size_t named, std::string_view suffix) {
  std::string t = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) t += ' ';
    uint8_t b = static_cast<uint8_t>(bytes[i]);
    t += i < named ? byteName(b, i == 0) : hexByte(b);
  }
  t += suffix;
  t += ']';
  note(Item::Kind::Unknown, 0, std::move(t));
}

void Decoder::text(uint8_t b) {
  openLine();
  if (!lineHasText_) {
    // The marks of a line with text are those its text was printed with.
    line_.bold = style_.bold;
    line_.wide = style_.wide;
    line_.tall = style_.tall;
    line_.align = align_;
  } else {
    line_.bold = line_.bold || style_.bold;
    line_.wide = std::max(line_.wide, style_.wide);
    line_.tall = std::max(line_.tall, style_.tall);
  }
  lineHasText_ = true;
  std::string piece;
  if (b == '\t') {
    // Default tab stops every eight characters.
    size_t cols = 0;
    for (size_t i = 0; i < line_.text.size(); ++i) {
      if ((static_cast<uint8_t>(line_.text[i]) & 0xC0) != 0x80) ++cols;
    }
    piece.assign(8 - cols % 8, ' ');
  } else if (b < 0x80) {
    piece = static_cast<char>(b);
  } else {
    appendRune(piece, tableRune(table_, b));
  }
  line_.text += piece;
  if (line_.runs.empty() || !(line_.runs.back().style == style_)) {
    line_.runs.push_back(Run{std::string(), style_});
  }
  line_.runs.back().text += piece;
  if (b >= 0x80 && !tableKnown(table_) && lineUnknownTable_ != table_) {
    // Shown as PC437 so the text stays readable; the line says it is a guess.
    lineUnknownTable_ = table_;
    note(Item::Kind::Unknown, 0, "[tabel " + std::to_string(table_) + " onbekend: als PC437]");
  }
}

void Decoder::bitImage(Bitmap stripe) {
  if (!lineOpen_) {
    openLine();
    line_.align = align_;
  }
  if (lineImage_.empty()) {
    lineImage_ = std::move(stripe);
    return;
  }
  // A second bit image in the same line stands to the right of the first.
  Bitmap joined = blank(std::min(kMaxPictureWidth, lineImage_.w + stripe.w),
                        std::max(lineImage_.h, stripe.h));
  paste(joined, lineImage_, 0, 0);
  paste(joined, stripe, lineImage_.w, 0);
  lineImage_ = std::move(joined);
}

void Decoder::endLine(bool force) {
  if (!lineImage_.empty()) {
    // A line of bit images: the picture, and the paper moves by the line
    // spacing or the picture's height, whichever is more. Logos are sent as
    // stripes of such lines; they join into one picture.
    Item pic;
    pic.kind = Item::Kind::Picture;
    pic.n = 1;
    pic.align = lineOpen_ ? line_.align : align_;
    pic.picture = std::move(lineImage_);
    pic.dots = std::max(spacing_, pic.picture.h);
    lineImage_ = Bitmap{};
    std::vector<Item> notes = std::move(line_.notes);
    line_.notes.clear();
    Item* prev = cur_.items.empty() ? nullptr : &cur_.items.back();
    if (prev && prev->kind == Item::Kind::Picture && prev->n == 1 && prev->align == pic.align &&
        prev->notes.empty() && prev->dots + pic.dots <= kMaxPictureHeight) {
      Bitmap& a = prev->picture;
      const Bitmap& b = pic.picture;
      if (a.w == b.w) {
        // The common case, stripes of one logo: rows appended below.
        a.dots.resize(static_cast<size_t>(prev->dots) * static_cast<size_t>(a.w), 0);
        a.dots.insert(a.dots.end(), b.dots.begin(), b.dots.end());
        a.h = prev->dots + b.h;
      } else {
        Bitmap joined = blank(std::max(a.w, b.w), prev->dots + b.h);
        paste(joined, a, 0, 0);
        paste(joined, b, 0, prev->dots);
        a = std::move(joined);
      }
      prev->dots += pic.dots;
    } else {
      pic.notes = std::move(notes);
      notes.clear();
      cur_.items.push_back(std::move(pic));
    }
    if (!lineHasText_) {
      // Notes met in a picture line that was merged go with the next item.
      for (Item& n : notes) cur_.items.push_back(std::move(n));
      line_ = Item{};
      lineOpen_ = false;
      return;
    }
    for (Item& n : notes) line_.notes.push_back(std::move(n));
  }
  if (!force && !lineHasText_) {
    // A mode change alone does not make a line; the open state goes on.
    return;
  }
  if (!lineOpen_) {
    line_ = Item{};
    lineSeen_ = style_;
    line_.align = align_;
  }
  if (!lineHasText_) {
    // An empty line shows the marks that were switched on while it was open.
    line_.bold = lineSeen_.bold || style_.bold;
    line_.wide = std::max(lineSeen_.wide, style_.wide);
    line_.tall = std::max(lineSeen_.tall, style_.tall);
    line_.align = align_;
  }
  line_.kind = Item::Kind::Line;
  line_.dots = spacing_;
  cur_.items.push_back(std::move(line_));
  line_ = Item{};
  lineOpen_ = false;
  lineHasText_ = false;
}

void Decoder::graphics(std::string_view body, std::string_view head) {
  const std::string size = ", " + std::to_string(body.size()) + " bytes";
  if (body.size() < 2) {
    unknown(head, head.size(), size);
    return;
  }
  const uint8_t fn = u8(body, 1);
  if (fn == 112 && body.size() >= 10) {
    // Store a raster graphic: m fn a bx by c xL xH yL yH, then rows of bits
    // (of several tone planes; the first is the one a one-colour printer uses).
    const int sx = u8(body, 3) == 2 ? 2 : 1, sy = u8(body, 4) == 2 ? 2 : 1;
    const int w = u8(body, 6) + u8(body, 7) * 256, h = u8(body, 8) + u8(body, 9) * 256;
    Bitmap bm = rasterBits(body.substr(10), w, h, sx, sy);
    if (!bm.empty()) {
      graphic_ = std::move(bm);
      return;
    }
  } else if ((fn == 50 || fn == 2) && body.size() == 2) {
    // Print the stored graphic; the store is empty afterwards.
    if (graphic_.empty()) return;
    Item it;
    it.kind = Item::Kind::Picture;
    it.align = align_;
    it.dots = graphic_.h;
    it.picture = std::move(graphic_);
    graphic_ = Bitmap{};
    printed(std::move(it));
    return;
  }
  unknown(head, head.size(), size);
}

void Decoder::qrCode(std::string_view body, std::string_view head) {
  if (body.size() >= 3 && u8(body, 0) == 49) {
    const uint8_t fn = u8(body, 1), p = u8(body, 2);
    switch (fn) {
      case 65:  // model: every model prints the same content
        return;
      case 67:
        qrModule_ = std::clamp<int>(p, 1, 16);
        return;
      case 69:
        qrLevel_ = std::clamp(p - 48, 0, 3);
        return;
      case 80:
        qrData_ = std::string(body.substr(3));
        return;
      case 81: {
        if (qrData_.empty()) return;  // nothing stored: a printer prints nothing
        Item it;
        it.kind = Item::Kind::Qr;
        it.data = qrData_;
        it.text = validUtf8(qrData_);
        it.module = qrModule_;
        it.level = qrLevel_;
        it.align = align_;
        printed(std::move(it));
        return;
      }
      case 82:  // size information is answered by real printers only on request
        return;
      default:
        break;
    }
  }
  unknown(head, head.size(), ", " + std::to_string(body.size()) + " bytes");
}

bool Decoder::stepEsc(Cursor& c) {
  if (!c.need(2)) return c.incomplete(1);
  const uint8_t cmd = c.at(1);
  switch (cmd) {
    case '@': {
      style_ = Style{};
      align_ = Align::Left;
      table_ = 0;
      spacing_ = kDefaultSpacing;
      barHeight_ = 162;
      barModule_ = 3;
      barHri_ = 0;
      note(Item::Kind::Init);
      return c.take(2);
    }
    case 'p': {
      if (!c.need(5)) return c.incomplete(2);
      Item it;
      it.kind = Item::Kind::Drawer;
      it.n = (c.at(2) == 1 || c.at(2) == '1') ? 5 : 2;
      it.onMs = c.at(3) * 2;
      it.offMs = c.at(4) * 2;
      if (c.at(2) != 0 && c.at(2) != 1 && c.at(2) != '0' && c.at(2) != '1') {
        unknown(c.b.substr(c.pos, 5), 2);
      } else {
        event(std::move(it));
      }
      return c.take(5);
    }
    case 'i':
    case 'm': {
      note(Item::Kind::Cut, cmd == 'i' ? 0 : 1);
      return c.take(2);
    }
    case '2':
      spacing_ = kDefaultSpacing;
      return c.take(2);
    case '<':
      return c.take(2);
    case 't':
    case 'E':
    case 'G':
    case '!':
    case 'd':
    case 'J':
    case 'a':
    case '-':
    case '3':
    case 'M':
    case 'R':
    case ' ':
    case 'V':
    case '{':
    case 'c':
    case 'r':
    case 'U':
    case 'e': {
      if (!c.need(3)) return c.incomplete(2);
      const uint8_t n = c.at(2);
      switch (cmd) {
        case 't': {
          table_ = n;
          note(Item::Kind::Table, n);
          break;
        }
        case 'E':
          style_.bold = (n & 1) != 0;
          markLine();
          break;
        case '!':
          style_.bold = (n & 0x08) != 0;
          style_.tall = (n & 0x10) ? 2 : 1;
          style_.wide = (n & 0x20) ? 2 : 1;
          style_.underline = (n & 0x80) ? 1 : 0;
          markLine();
          break;
        case '-': {
          const int u = digitOrNumber(n);
          style_.underline = (u == 1 || u == 2) ? u : 0;
          markLine();
          break;
        }
        case '3':
          spacing_ = n;
          break;
        case 'd':
        case 'J':
        case 'e': {
          // ESC J counts dots; a line is about 30 of them.
          Item it;
          it.kind = Item::Kind::Feed;
          it.n = cmd == 'J' ? (n + 15) / 30 : n;
          it.dots = cmd == 'J' ? n : n * spacing_;
          event(std::move(it));
          break;
        }
        case 'a': {
          const int a = digitOrNumber(n);
          align_ = a == 1 ? Align::Center : a == 2 ? Align::Right : Align::Left;
          break;
        }
        default:
          break;  // modes that do not change what the text says
      }
      return c.take(3);
    }
    case '*': {
      if (!c.need(5)) return c.incomplete(2);
      const uint8_t m = c.at(2);
      const size_t columns = c.at(3) + c.at(4) * 256u;
      const bool tall24 = m == 32 || m == 33;
      const size_t per = tall24 ? 3 : 1;
      const size_t total = 5 + columns * per;
      if (total > kMaxBlock || (m != 0 && m != 1 && !tall24)) {
        unknown(c.b.substr(c.pos, 5), 2);
        return c.take(5);
      }
      if (!c.need(total)) return c.incomplete(2);
      // Single density prints each column two dots wide; 8-dot modes print
      // each dot three dots tall (the printer's 8-dot resolution is a third).
      const int sx = (m == 0 || m == 32) ? 2 : 1, sy = tall24 ? 1 : 3;
      const int colDots = static_cast<int>(per) * 8;
      if (columns == 0 || static_cast<int>(columns) * sx > kMaxPictureWidth) {
        unknown(c.b.substr(c.pos, 5), 2);
        return c.take(total);
      }
      Bitmap bm;
      bm.w = static_cast<int>(columns) * sx;
      bm.h = colDots * sy;
      bm.dots.assign(static_cast<size_t>(bm.w) * static_cast<size_t>(bm.h), 0);
      for (size_t col = 0; col < columns; ++col) {
        for (int d = 0; d < colDots; ++d) {
          const uint8_t byte = c.at(5 + col * per + static_cast<size_t>(d / 8));
          if (!(byte & (0x80 >> (d % 8)))) continue;
          for (int yy = 0; yy < sy; ++yy) {
            for (int xx = 0; xx < sx; ++xx) {
              const size_t x = col * static_cast<size_t>(sx) + static_cast<size_t>(xx);
              const size_t y = static_cast<size_t>(d * sy + yy);
              bm.dots[y * static_cast<size_t>(bm.w) + x] = 1;
            }
          }
        }
      }
      bitImage(std::move(bm));
      return c.take(total);
    }
    default: {
      // Unknown length: parameter bytes that cannot be text or a command
      // are shown with it, so they do not appear as control bytes of their own.
      size_t k = 2;
      while (k < 6 && k < c.avail() && isParamByte(c.at(k))) ++k;
      unknown(c.b.substr(c.pos, k), 2);
      return c.take(k);
    }
  }
}

bool Decoder::stepGs(Cursor& c) {
  if (!c.need(2)) return c.incomplete(1);
  const uint8_t cmd = c.at(1);
  switch (cmd) {
    case '!': {
      if (!c.need(3)) return c.incomplete(2);
      style_.wide = ((c.at(2) >> 4) & 7) + 1;
      style_.tall = (c.at(2) & 7) + 1;
      markLine();
      return c.take(3);
    }
    case 'V': {
      if (!c.need(3)) return c.incomplete(2);
      const uint8_t m = c.at(2);
      size_t len = 0;
      if (m == 0 || m == 1 || m == 48 || m == 49) len = 3;
      if (m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104) len = 4;
      if (len == 0) {
        unknown(c.b.substr(c.pos, 3), 2);
        return c.take(3);
      }
      if (!c.need(len)) return c.incomplete(2);
      note(Item::Kind::Cut, (m == 0 || m == 48 || m == 65 || m == 97 || m == 103) ? 0 : 1);
      return c.take(len);
    }
    case 'B':
    case 'H':
    case 'h':
    case 'w': {
      if (!c.need(3)) return c.incomplete(2);
      const uint8_t n = c.at(2);
      if (cmd == 'B') {
        style_.inverse = (n & 1) != 0;
        markLine();
      } else if (cmd == 'H') {
        barHri_ = digitOrNumber(n) & 3;
      } else if (cmd == 'h') {
        if (n > 0) barHeight_ = n;
      } else if (n >= 1 && n <= 6) {
        barModule_ = n;
      }
      return c.take(3);
    }
    case 'f':
    case 'a':
    case 'b':
      if (!c.need(3)) return c.incomplete(2);
      return c.take(3);
    case 'L':
    case 'W':
      if (!c.need(4)) return c.incomplete(2);
      return c.take(4);
    case 'k': {
      if (!c.need(3)) return c.incomplete(2);
      const uint8_t m = c.at(2);
      size_t start = 3, len = 0, total = 0;
      if (m <= 6) {
        size_t i = 3;
        while (i < c.avail() && i - 3 <= kMaxBarcode && c.at(i) != 0) ++i;
        if (i - 3 > kMaxBarcode) {
          unknown(c.b.substr(c.pos, 3), 2);
          return c.take(3);
        }
        if (i >= c.avail()) {
          c.need(c.avail() + 1);
          return c.incomplete(2);
        }
        len = i - 3;
        total = i + 1;
      } else {
        if (!c.need(4)) return c.incomplete(2);
        start = 4;
        len = c.at(3);
        total = 4 + len;
        if (!c.need(total)) return c.incomplete(2);
      }
      const std::string_view data = c.b.substr(c.pos + start, len);
      static constexpr Symbology kKinds[] = {
          Symbology::UpcA,    Symbology::UpcE,   Symbology::Ean13,
          Symbology::Ean8,    Symbology::Code39, Symbology::Itf,
          Symbology::Codabar, Symbology::Code93, Symbology::Code128};
      const int index = m <= 6 ? m : (m >= 65 && m <= 73) ? m - 65 : -1;
      if (index < 0 || len == 0) {
        note(Item::Kind::Unknown, 0, "[streepjescode " + asciiPrintable(data) + "]");
        return c.take(total);
      }
      Item it;
      it.kind = Item::Kind::Barcode;
      it.symbology = kKinds[index];
      it.data = it.symbology == Symbology::Code128 ? code128Content(data) : std::string(data);
      it.text = asciiPrintable(it.data);
      it.height = barHeight_;
      it.module = barModule_;
      it.hri = barHri_;
      it.align = align_;
      printed(std::move(it));
      return c.take(total);
    }
    case '(': {
      if (!c.need(5)) return c.incomplete(2);
      const size_t total = 5 + c.at(3) + c.at(4) * 256u;
      if (!c.need(total)) return c.incomplete(2);
      const std::string_view body = c.b.substr(c.pos + 5, total - 5);
      if (c.at(2) == 'k') {
        qrCode(body, c.b.substr(c.pos, 3));
      } else if (c.at(2) == 'L') {
        graphics(body, c.b.substr(c.pos, 3));
      } else {
        unknown(c.b.substr(c.pos, 3), 3, ", " + std::to_string(total - 5) + " bytes");
      }
      return c.take(total);
    }
    case '8': {
      if (!c.need(3)) return c.incomplete(2);
      if (c.at(2) != 'L') {
        unknown(c.b.substr(c.pos, 3), 3);
        return c.take(3);
      }
      if (!c.need(7)) return c.incomplete(3);
      const size_t len = c.at(3) + (c.at(4) << 8) + (static_cast<size_t>(c.at(5)) << 16) +
                         (static_cast<size_t>(c.at(6)) << 24);
      if (len > kMaxBlock) {
        unknown(c.b.substr(c.pos, 7), 3);
        return c.take(7);
      }
      if (!c.need(7 + len)) return c.incomplete(3);
      graphics(c.b.substr(c.pos + 7, len), c.b.substr(c.pos, 3));
      return c.take(7 + len);
    }
    case 'v': {
      if (!c.need(8)) return c.incomplete(3);
      const size_t w = c.at(4) + c.at(5) * 256u, h = c.at(6) + c.at(7) * 256u;
      const size_t total = 8 + w * h;
      if (c.at(2) != '0' || total > kMaxBlock || c.at(3) > 51 || (c.at(3) > 3 && c.at(3) < 48)) {
        unknown(c.b.substr(c.pos, 8), 3);
        return c.take(8);
      }
      if (!c.need(total)) return c.incomplete(3);
      const int mode = c.at(3) & 3;
      Bitmap bm = rasterBits(c.b.substr(c.pos + 8, w * h), static_cast<int>(w * 8), static_cast<int>(h),
                             (mode & 1) ? 2 : 1, (mode & 2) ? 2 : 1);
      if (bm.empty()) {
        note(Item::Kind::Unknown, 0,
             "[afbeelding " + std::to_string(w * 8) + "x" + std::to_string(h) + "]");
        return c.take(total);
      }
      Item it;
      it.kind = Item::Kind::Picture;
      it.align = align_;
      it.dots = bm.h;
      it.picture = std::move(bm);
      printed(std::move(it));
      return c.take(total);
    }
    default:
      unknown(c.b.substr(c.pos, 2), 2);
      return c.take(2);
  }
}

bool Decoder::step(size_t& pos, std::vector<int>& status, bool atEnd) {
  Cursor c{*this, buf_, pos, atEnd};
  const uint8_t first = c.at(0);
  if (first == 0x0A) {
    endLine(true);
    return c.take(1);
  }
  if (first == 0x0D) return c.take(1);  // carriage return: no motion of its own
  if (first == '\t' || first >= 0x20) {
    if (first == 0x7F) {
      unknown(c.b.substr(c.pos, 1), 1);
      return c.take(1);
    }
    text(first);
    return c.take(1);
  }
  if (first == kESC) return stepEsc(c);
  if (first == kGS) return stepGs(c);

  if (first == kDLE) {
    if (!c.need(2)) return c.incomplete(1);
    const uint8_t cmd = c.at(1);
    if (cmd == 0x04 || cmd == 0x05) {
      if (!c.need(3)) return c.incomplete(2);
      if (cmd == 0x04) status.push_back(c.at(2));
      return c.take(3);
    }
    if (cmd == 0x14) {
      if (!c.need(5)) return c.incomplete(2);
      if (c.at(2) == 1 && c.at(3) <= 1 && c.at(4) >= 1 && c.at(4) <= 8) {
        Item it;
        it.kind = Item::Kind::Drawer;
        it.n = c.at(3) == 1 ? 5 : 2;
        it.onMs = it.offMs = c.at(4) * 100;
        event(std::move(it));
      } else {
        unknown(c.b.substr(c.pos, 5), 2);
      }
      return c.take(5);
    }
    unknown(c.b.substr(c.pos, 2), 2);
    return c.take(2);
  }

  if (first == kFS) {
    if (!c.need(2)) return c.incomplete(1);
    const uint8_t cmd = c.at(1);
    if (cmd == '.' || cmd == '&') return c.take(2);
    if (cmd == 'p') {
      if (!c.need(4)) return c.incomplete(2);
      unknown(c.b.substr(c.pos, 4), 2);
      return c.take(4);
    }
    unknown(c.b.substr(c.pos, 2), 2);
    return c.take(2);
  }

  // Any other control byte.
  unknown(c.b.substr(c.pos, 1), 1);
  return c.take(1);
}

std::vector<int> Decoder::feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<int> status;
  size_t pos = 0;
  while (pos < buf_.size() && step(pos, status, false)) {
  }
  buf_.erase(0, pos);
  return status;
}

void Decoder::finish() {
  std::vector<int> ignored;
  size_t pos = 0;
  while (pos < buf_.size() && step(pos, ignored, true)) {
  }
  buf_.clear();
  endLine(false);
}

std::vector<Receipt> Decoder::takeDone() {
  std::vector<Receipt> out;
  out.swap(done_);
  return out;
}

bool Decoder::hasPending() const {
  if (!lineImage_.empty()) return true;
  if ((lineHasText_ || lineOpen_) && printable(line_)) return true;
  return std::any_of(cur_.items.begin(), cur_.items.end(), printable);
}

Receipt Decoder::takePending() {
  const bool keep = hasPending();
  endLine(false);
  if (!keep) {
    cur_ = Receipt{};
    return Receipt{};
  }
  Receipt r = std::move(cur_);
  cur_ = Receipt{};
  return r;
}

bool Decoder::moveTrailingPulses(Receipt& last) {
  endLine(false);
  std::vector<Item> pulses;
  for (const Item& it : cur_.items) {
    if (inked(it)) return false;  // something printed after the cut: the pulses stay with it
    collectPulses(it, pulses);
  }
  if (pulses.empty()) return false;
  std::vector<Item>& notes = last.items.empty() ? last.items : last.items.back().notes;
  notes.insert(notes.end(), pulses.begin(), pulses.end());
  cur_ = Receipt{};
  return true;
}

std::vector<Receipt> decodeAll(std::string_view bytes) {
  Decoder d;
  d.feed(bytes);
  d.finish();
  std::vector<Receipt> out = d.takeDone();
  if (!out.empty()) d.moveTrailingPulses(out.back());
  Receipt rest = d.takePending();
  if (!rest.items.empty()) out.push_back(std::move(rest));
  return out;
}

}  // namespace zd::vp
