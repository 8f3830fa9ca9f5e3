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

}  // namespace

char32_t cp1252Rune(uint8_t b) {
  static constexpr std::array<char32_t, 32> high = {
      0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
      0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  if (b >= 0x80 && b <= 0x9F) return high[b - 0x80];
  return b;
}

void Decoder::event(Item it) {
  endLine(false);
  cur_.items.push_back(std::move(it));
  if (cur_.items.back().kind == Item::Kind::Cut) {
    cur_.cut = true;
    done_.push_back(std::move(cur_));
    cur_ = Receipt{};
  }
}

void Decoder::note(Item::Kind kind, int n, std::string text) {
  Item it;
  it.kind = kind;
  it.n = n;
  it.text = std::move(text);
  event(std::move(it));
}

void Decoder::unknown(std::string_view bytes, size_t named) {
  std::string t = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) t += ' ';
    uint8_t b = static_cast<uint8_t>(bytes[i]);
    t += i < named ? byteName(b, i == 0) : hexByte(b);
  }
  t += ']';
  note(Item::Kind::Unknown, 0, std::move(t));
}

void Decoder::text(uint8_t b) {
  if (!lineOpen_) {
    lineOpen_ = true;
    line_ = Item{};
    lineBoldSeen_ = bold_;
    lineWideSeen_ = wide_;
    lineTallSeen_ = tall_;
  }
  if (!lineHasText_) {
    // The marks of a line with text are those its text was printed with.
    line_.bold = bold_;
    line_.wide = wide_;
    line_.tall = tall_;
    line_.align = align_;
  } else {
    line_.bold = line_.bold || bold_;
    line_.wide = std::max(line_.wide, wide_);
    line_.tall = std::max(line_.tall, tall_);
  }
  lineHasText_ = true;
  if (b == '\t') {
    // Default tab stops every eight characters.
    size_t cols = 0;
    for (size_t i = 0; i < line_.text.size(); ++i) {
      if ((static_cast<uint8_t>(line_.text[i]) & 0xC0) != 0x80) ++cols;
    }
    line_.text.append(8 - cols % 8, ' ');
  } else if (b < 0x80) {
    line_.text += static_cast<char>(b);
  } else {
    appendRune(line_.text, table_ == 16 ? cp1252Rune(b) : char32_t{0xFFFD});
  }
}

void Decoder::endLine(bool force) {
  if (!force && !lineHasText_) {
    // A mode change alone does not make a line; the open state goes on.
    return;
  }
  if (!lineOpen_) {
    line_ = Item{};
    lineBoldSeen_ = bold_;
    lineWideSeen_ = wide_;
    lineTallSeen_ = tall_;
    line_.align = align_;
  }
  if (!lineHasText_) {
    // An empty line shows the marks that were switched on while it was open.
    line_.bold = lineBoldSeen_ || bold_;
    line_.wide = std::max(lineWideSeen_, wide_);
    line_.tall = std::max(lineTallSeen_, tall_);
    line_.align = align_;
  }
  line_.kind = Item::Kind::Line;
  cur_.items.push_back(std::move(line_));
  line_ = Item{};
  lineOpen_ = false;
  lineHasText_ = false;
}

bool Decoder::step(size_t& pos, std::vector<int>& status, bool atEnd) {
  const std::string_view b(buf_);
  const size_t avail = b.size() - pos;
  auto at = [&](size_t i) { return static_cast<uint8_t>(b[pos + i]); };
  // Checks that k bytes are present. When they are not: at the end of the
  // stream the rest is shown as a cut-off command, else we wait for more.
  bool truncated = false;
  auto need = [&](size_t k) {
    if (avail >= k) return true;
    if (atEnd) truncated = true;
    return false;
  };
  auto showRest = [&](size_t named) {
    unknown(b.substr(pos), named);
    cur_.items.back().text.insert(cur_.items.back().text.size() - 1, " ...");
    pos = b.size();
    return true;
  };
  auto take = [&](size_t k) { pos += k; return true; };
  auto markLine = [&]() {
    if (!lineOpen_) {
      lineOpen_ = true;
      line_ = Item{};
      lineBoldSeen_ = bold_;
      lineWideSeen_ = wide_;
      lineTallSeen_ = tall_;
    }
    lineBoldSeen_ = lineBoldSeen_ || bold_;
    lineWideSeen_ = std::max(lineWideSeen_, wide_);
    lineTallSeen_ = std::max(lineTallSeen_, tall_);
  };

  const uint8_t c = at(0);
  if (c == 0x0A) {
    endLine(true);
    return take(1);
  }
  if (c == 0x0D) return take(1);  // carriage return: no motion of its own
  if (c == '\t' || c >= 0x20) {
    if (c == 0x7F) {
      unknown(b.substr(pos, 1), 1);
      return take(1);
    }
    text(c);
    return take(1);
  }

  if (c == kESC) {
    if (!need(2)) return truncated ? showRest(1) : false;
    const uint8_t cmd = at(1);
    switch (cmd) {
      case '@': {
        bold_ = false;
        wide_ = tall_ = 1;
        align_ = Align::Left;
        table_ = 0;
        note(Item::Kind::Init);
        return take(2);
      }
      case 'p': {
        if (!need(5)) return truncated ? showRest(2) : false;
        Item it;
        it.kind = Item::Kind::Drawer;
        it.n = (at(2) == 1 || at(2) == '1') ? 5 : 2;
        it.onMs = at(3) * 2;
        it.offMs = at(4) * 2;
        if (at(2) != 0 && at(2) != 1 && at(2) != '0' && at(2) != '1') {
          unknown(b.substr(pos, 5), 2);
        } else {
          event(std::move(it));
        }
        return take(5);
      }
      case 'i':
      case 'm': {
        note(Item::Kind::Cut, cmd == 'i' ? 0 : 1);
        return take(2);
      }
      case '2':
      case '<':
        return take(2);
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
        if (!need(3)) return truncated ? showRest(2) : false;
        const uint8_t n = at(2);
        switch (cmd) {
          case 't': {
            table_ = n;
            note(Item::Kind::Table, n);
            break;
          }
          case 'E':
            bold_ = (n & 1) != 0;
            markLine();
            break;
          case '!':
            bold_ = (n & 0x08) != 0;
            tall_ = (n & 0x10) ? 2 : 1;
            wide_ = (n & 0x20) ? 2 : 1;
            markLine();
            break;
          case 'd':
          case 'J':
          case 'e': {
            // ESC J counts dots; a line is about 30 of them.
            const int lines = cmd == 'J' ? (n + 15) / 30 : n;
            endLine(lineHasText_);
            note(Item::Kind::Feed, lines);
            break;
          }
          case 'a':
            align_ = (n == 1 || n == '1') ? Align::Center
                     : (n == 2 || n == '2') ? Align::Right
                                            : Align::Left;
            break;
          default:
            break;  // modes that do not change what the text says
        }
        return take(3);
      }
      case '*': {
        if (!need(5)) return truncated ? showRest(2) : false;
        const size_t dots = at(3) + at(4) * 256u;
        const size_t per = (at(2) == 32 || at(2) == 33) ? 3 : 1;
        const size_t total = 5 + dots * per;
        if (total > kMaxBlock) {
          unknown(b.substr(pos, 5), 2);
          return take(5);
        }
        if (!need(total)) return truncated ? showRest(2) : false;
        note(Item::Kind::Unknown, 0, "[afbeelding " + std::to_string(dots) + "x" + std::to_string(per * 8) + "]");
        return take(total);
      }
      default: {
        // Unknown length: parameter bytes that cannot be text or a command
        // are shown with it, so they do not appear as control bytes of their own.
        size_t k = 2;
        while (k < 6 && k < avail && isParamByte(at(k))) ++k;
        unknown(b.substr(pos, k), 2);
        return take(k);
      }
    }
  }

  if (c == kGS) {
    if (!need(2)) return truncated ? showRest(1) : false;
    const uint8_t cmd = at(1);
    switch (cmd) {
      case '!': {
        if (!need(3)) return truncated ? showRest(2) : false;
        wide_ = ((at(2) >> 4) & 7) + 1;
        tall_ = (at(2) & 7) + 1;
        markLine();
        return take(3);
      }
      case 'V': {
        if (!need(3)) return truncated ? showRest(2) : false;
        const uint8_t m = at(2);
        size_t len = 0;
        if (m == 0 || m == 1 || m == 48 || m == 49) len = 3;
        if (m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104) len = 4;
        if (len == 0) {
          unknown(b.substr(pos, 3), 2);
          return take(3);
        }
        if (!need(len)) return truncated ? showRest(2) : false;
        note(Item::Kind::Cut, (m == 0 || m == 48 || m == 65 || m == 97 || m == 103) ? 0 : 1);
        return take(len);
      }
      case 'B':
      case 'H':
      case 'f':
      case 'h':
      case 'w':
      case 'a':
      case 'b':
        if (!need(3)) return truncated ? showRest(2) : false;
        return take(3);
      case 'L':
      case 'W':
        if (!need(4)) return truncated ? showRest(2) : false;
        return take(4);
      case 'k': {
        if (!need(3)) return truncated ? showRest(2) : false;
        const uint8_t m = at(2);
        size_t start = 3, len = 0, total = 0;
        if (m <= 6) {
          size_t i = 3;
          while (i < avail && i - 3 <= kMaxBarcode && at(i) != 0) ++i;
          if (i - 3 > kMaxBarcode) {
            unknown(b.substr(pos, 3), 2);
            return take(3);
          }
          if (i >= avail) return need(avail + 1) ? false : (truncated ? showRest(2) : false);
          len = i - 3;
          total = i + 1;
        } else {
          if (!need(4)) return truncated ? showRest(2) : false;
          start = 4;
          len = at(3);
          total = 4 + len;
          if (!need(total)) return truncated ? showRest(2) : false;
        }
        note(Item::Kind::Unknown, 0, "[streepjescode " + asciiPrintable(b.substr(pos + start, len)) + "]");
        return take(total);
      }
      case '(': {
        if (!need(5)) return truncated ? showRest(2) : false;
        const size_t total = 5 + at(3) + at(4) * 256u;
        if (!need(total)) return truncated ? showRest(2) : false;
        unknown(b.substr(pos, 3), 3);
        cur_.items.back().text.insert(cur_.items.back().text.size() - 1,
                                      ", " + std::to_string(total - 5) + " bytes");
        return take(total);
      }
      case 'v': {
        if (!need(8)) return truncated ? showRest(3) : false;
        const size_t w = at(4) + at(5) * 256u, h = at(6) + at(7) * 256u;
        const size_t total = 8 + w * h;
        if (at(2) != '0' || total > kMaxBlock) {
          unknown(b.substr(pos, 8), 3);
          return take(8);
        }
        if (!need(total)) return truncated ? showRest(3) : false;
        note(Item::Kind::Unknown, 0, "[afbeelding " + std::to_string(w * 8) + "x" + std::to_string(h) + "]");
        return take(total);
      }
      default:
        unknown(b.substr(pos, 2), 2);
        return take(2);
    }
  }

  if (c == kDLE) {
    if (!need(2)) return truncated ? showRest(1) : false;
    const uint8_t cmd = at(1);
    if (cmd == 0x04 || cmd == 0x05) {
      if (!need(3)) return truncated ? showRest(2) : false;
      if (cmd == 0x04) status.push_back(at(2));
      return take(3);
    }
    if (cmd == 0x14) {
      if (!need(5)) return truncated ? showRest(2) : false;
      if (at(2) == 1 && at(3) <= 1 && at(4) >= 1 && at(4) <= 8) {
        Item it;
        it.kind = Item::Kind::Drawer;
        it.n = at(3) == 1 ? 5 : 2;
        it.onMs = it.offMs = at(4) * 100;
        event(std::move(it));
      } else {
        unknown(b.substr(pos, 5), 2);
      }
      return take(5);
    }
    unknown(b.substr(pos, 2), 2);
    return take(2);
  }

  if (c == kFS) {
    if (!need(2)) return truncated ? showRest(1) : false;
    const uint8_t cmd = at(1);
    if (cmd == '.' || cmd == '&') return take(2);
    if (cmd == 'p') {
      if (!need(4)) return truncated ? showRest(2) : false;
      unknown(b.substr(pos, 4), 2);
      return take(4);
    }
    unknown(b.substr(pos, 2), 2);
    return take(2);
  }

  // Any other control byte.
  unknown(b.substr(pos, 1), 1);
  return take(1);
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
  if (lineHasText_) return true;
  for (const Item& it : cur_.items) {
    if (it.kind != Item::Kind::Init && it.kind != Item::Kind::Table) return true;
  }
  return false;
}

Receipt Decoder::takePending() {
  if (!hasPending()) return Receipt{};
  endLine(false);
  Receipt r = std::move(cur_);
  cur_ = Receipt{};
  return r;
}

std::vector<Receipt> decodeAll(std::string_view bytes) {
  Decoder d;
  d.feed(bytes);
  d.finish();
  std::vector<Receipt> out = d.takeDone();
  Receipt rest = d.takePending();
  if (!rest.items.empty()) out.push_back(std::move(rest));
  return out;
}

}  // namespace zd::vp
