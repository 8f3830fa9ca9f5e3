// A small ESC/POS encoder for the tests: the commands, byte for byte, as
// common encoder libraries emit them for point-of-sale receipts. Text is
// given as the bytes of the selected table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zd::vp::testenc {

class Encoder {
 public:
  Encoder& raw(std::string_view b) { out_.append(b); return *this; }
  Encoder& byte(int b) { out_ += static_cast<char>(b); return *this; }
  Encoder& initialize() { return raw("\x1b@"); }
  Encoder& codepage(int n) { return raw("\x1bt").byte(n); }
  Encoder& text(std::string_view bytes) { return raw(bytes); }
  Encoder& newline() { return byte(0x0a); }
  Encoder& line(std::string_view bytes) { return text(bytes).newline(); }
  Encoder& bold(bool on) { return raw("\x1b" "E").byte(on ? 1 : 0); }
  Encoder& underline(int dots) { return raw("\x1b-").byte(dots); }
  Encoder& invert(bool on) { return raw("\x1d" "B").byte(on ? 1 : 0); }
  // 0 left, 1 centre, 2 right.
  Encoder& align(int a) { return raw("\x1b" "a").byte(a); }
  Encoder& size(int wide, int tall) { return raw("\x1d!").byte(((wide - 1) << 4) | (tall - 1)); }
  Encoder& lineSpacing(int dots) { return raw("\x1b" "3").byte(dots); }
  Encoder& defaultSpacing() { return raw("\x1b" "2"); }
  Encoder& feed(int lines) { return raw("\x1b" "d").byte(lines); }
  Encoder& pulse() { return raw(std::string("\x1bp\x00\x19\xfa", 5)); }
  Encoder& cut() { return raw(std::string("\x1dV\x41\x03", 4)); }

  // Barcode, function B (GS k m n data) after height, module width and the
  // position of the human-readable line; m is 65 (UPC-A) to 73 (CODE128).
  Encoder& barcode(int m, std::string_view data, int height = 60, int module = 3, int hri = 2) {
    raw("\x1dh").byte(height).raw("\x1dw").byte(module).raw("\x1dH").byte(hri);
    return raw("\x1dk").byte(m).byte(static_cast<int>(data.size())).raw(data);
  }
  // The classic form (GS k m data NUL), m 0 (UPC-A) to 6 (CODABAR).
  Encoder& barcodeA(int m, std::string_view data) {
    return raw("\x1dk").byte(m).raw(data).byte(0);
  }

  // QR code: model 2, module size, error level 0..3 (L, M, Q, H), store, print.
  Encoder& qrcode(std::string_view data, int module = 6, int level = 1) {
    raw(std::string("\x1d(k\x04\x00\x31\x41\x32\x00", 9));
    raw(std::string("\x1d(k\x03\x00\x31\x43", 7)).byte(module);
    raw(std::string("\x1d(k\x03\x00\x31\x45", 7)).byte(48 + level);
    const size_t n = data.size() + 3;
    raw("\x1d(k").byte(static_cast<int>(n & 0xff)).byte(static_cast<int>(n >> 8));
    raw("\x31\x50\x30").raw(data);
    return raw(std::string("\x1d(k\x03\x00\x31\x51\x30", 8));
  }

  // Raster image (GS v 0): rows of '#' (ink) and '.' (paper), width a multiple of 8.
  Encoder& raster(const std::vector<std::string>& rows, int mode = 0) {
    const int w = static_cast<int>(rows.at(0).size()) / 8, h = static_cast<int>(rows.size());
    raw("\x1dv0").byte(mode).byte(w & 0xff).byte(w >> 8).byte(h & 0xff).byte(h >> 8);
    return raw(packRows(rows));
  }

  // The same picture as stripes of 24-dot double-density bit images
  // (ESC * 33), line spacing 24 dots so the stripes join, as libraries send
  // logos to printers without raster support.
  Encoder& bitImage(const std::vector<std::string>& rows) {
    const int w = static_cast<int>(rows.at(0).size());
    lineSpacing(24);
    for (size_t top = 0; top < rows.size(); top += 24) {
      raw("\x1b*").byte(33).byte(w & 0xff).byte(w >> 8);
      for (int x = 0; x < w; ++x) {
        for (int k = 0; k < 3; ++k) {
          int b = 0;
          for (int bit = 0; bit < 8; ++bit) {
            const size_t y = top + static_cast<size_t>(k * 8 + bit);
            if (y < rows.size() && rows[y][static_cast<size_t>(x)] == '#') b |= 0x80 >> bit;
          }
          byte(b);
        }
      }
      newline();
    }
    return defaultSpacing();
  }

  // Graphics stored in the print buffer and printed (GS ( L functions 112 and 50).
  Encoder& graphics(const std::vector<std::string>& rows) {
    const int w = static_cast<int>(rows.at(0).size()), h = static_cast<int>(rows.size());
    const std::string data = packRows(rows);
    const size_t n = data.size() + 10;
    raw("\x1d(L").byte(static_cast<int>(n & 0xff)).byte(static_cast<int>(n >> 8));
    raw(std::string("\x30\x70\x30\x01\x01\x31", 6));
    byte(w & 0xff).byte(w >> 8).byte(h & 0xff).byte(h >> 8).raw(data);
    return raw(std::string("\x1d(L\x02\x00\x30\x32", 7));
  }

  const std::string& bytes() const { return out_; }

 private:
  static std::string packRows(const std::vector<std::string>& rows) {
    std::string out;
    for (const std::string& row : rows) {
      for (size_t x = 0; x < row.size(); x += 8) {
        int b = 0;
        for (size_t bit = 0; bit < 8 && x + bit < row.size(); ++bit) {
          if (row[x + bit] == '#') b |= 0x80 >> bit;
        }
        out += static_cast<char>(b);
      }
    }
    return out;
  }

  std::string out_;
};

}  // namespace zd::vp::testenc
