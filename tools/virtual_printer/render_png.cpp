#include "render_png.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "support/text.h"
#include "symbols.h"

namespace zd::vp {

// The project's own copies (tools/virtual_printer/fonts), so a receipt's picture
// is the same on every system, whatever fonts it has.
const char* const kFontRegular = ZENDOOR_VP_FONT_DIR "/DejaVuSansMono.ttf";
const char* const kFontBold = ZENDOOR_VP_FONT_DIR "/DejaVuSansMono-Bold.ttf";

namespace {

constexpr int kMarginRows = 1;     // blank cell rows above and below the print
constexpr int kFontPixels = 20;    // em size that gives a 12-pixel advance
constexpr uint8_t kInk = 0;
constexpr uint8_t kPaper = 255;
constexpr uint8_t kGrey = 140;

void put32(std::string& s, uint32_t v) {
  s += static_cast<char>(v >> 24);
  s += static_cast<char>(v >> 16);
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v);
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  std::string body = type + data;
  out += body;
  put32(out, static_cast<uint32_t>(
                 crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// Owns a FreeType library and its faces for one rendering.
struct Fonts {
  FT_Library lib = nullptr;
  FT_Face regular = nullptr, bold = nullptr;
  ~Fonts() {
    if (regular) FT_Done_Face(regular);
    if (bold) FT_Done_Face(bold);
    if (lib) FT_Done_FreeType(lib);
  }
};

struct Canvas {
  int w, h;
  std::string px;
  Canvas(int w_, int h_) : w(w_), h(h_), px(static_cast<size_t>(w_) * static_cast<size_t>(h_), '\xff') {}
  // Blends shade over the pixel by coverage.
  void ink(int x, int y, uint8_t cover, uint8_t shade) {
    if (x < 0 || y < 0 || x >= w || y >= h || cover == 0) return;
    char& p = px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
    const int old = static_cast<uint8_t>(p);
    p = static_cast<char>(old + (shade - old) * cover / 255);
  }
  void fill(int x0, int y0, int x1, int y1, uint8_t shade) {
    for (int y = std::max(0, y0); y < std::min(h, y1); ++y) {
      for (int x = std::max(0, x0); x < std::min(w, x1); ++x) {
        px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = static_cast<char>(shade);
      }
    }
  }
  void picture(const Bitmap& bm, int x0, int y0) {
    for (int y = 0; y < bm.h; ++y) {
      for (int x = 0; x < bm.w; ++x) {
        if (bm.at(x, y)) ink(x0 + x, y0 + y, 255, kInk);
      }
    }
  }
};

// Draws text from dot x on, in cells wide x tall times the base cell whose
// top is at top.
void drawText(Canvas& c, FT_Face face, const std::string& text, int x, int top, int wide, int tall,
              uint8_t shade) {
  FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(kFontPixels * wide),
                     static_cast<FT_UInt>(kFontPixels * tall));
  const int ascender = static_cast<int>(face->size->metrics.ascender >> 6);
  const int baseline = top + (kCellHeight * tall - ascender) / 2 + ascender - tall;
  const int cellW = kCellWidth * wide;
  for (size_t i = 0; i < text.size();) {
    const char32_t r = nextRune(text, i);
    if (r != U' ' && FT_Load_Char(face, r, FT_LOAD_RENDER) == 0) {
      const FT_GlyphSlot g = face->glyph;
      const int adv = static_cast<int>(g->advance.x >> 6);
      const int gx = x + (cellW - adv) / 2 + g->bitmap_left;
      const int gy = baseline - g->bitmap_top;
      for (unsigned yy = 0; yy < g->bitmap.rows; ++yy) {
        for (unsigned xx = 0; xx < g->bitmap.width; ++xx) {
          const uint8_t cover = g->bitmap.buffer[static_cast<long>(yy) * g->bitmap.pitch + xx];
          c.ink(gx + static_cast<int>(xx), gy + static_cast<int>(yy), cover, shade);
        }
      }
    }
    x += cellW;
  }
}

// A text row: each run in its style, bottoms of the characters on one line.
void drawRow(Canvas& c, const Fonts& f, const Row& row, int left, int top) {
  int x = left + row.indent * kCellWidth;
  const int bottom = top + kCellHeight * row.tall;
  for (const Run& run : row.runs) {
    const Style& s = run.style;
    const int cells = static_cast<int>(runeCount(run.text));
    const int runW = cells * kCellWidth * s.wide;
    const int runTop = bottom - kCellHeight * s.tall;
    uint8_t shade = kInk;
    if (s.inverse && cells > 0) {
      c.fill(x, runTop, x + runW, bottom, kInk);
      shade = kPaper;
    }
    drawText(c, s.bold ? f.bold : f.regular, run.text, x, runTop, s.wide, s.tall, shade);
    for (int k = 0; k < s.underline && cells > 0; ++k) {
      for (int xx = x; xx < x + runW; ++xx) c.ink(xx, bottom - 2 - k, 255, shade);
    }
    x += runW;
  }
}

// What a picture row shows and how many dots it takes.
struct Drawn {
  Bitmap own;                        // barcodes and QR codes, drawn for this rendering
  const Bitmap* external = nullptr;  // a picture of the receipt
  const Bitmap* bm() const { return external ? external : own.empty() ? nullptr : &own; }
  std::string hri;                   // a barcode's human-readable line
  int hriAbove = 0, hriBelow = 0;    // dots of it above and below the bars
  int dots = 0;
};

Drawn prepare(const Row& row) {
  Drawn d;
  const Item& it = *row.item;
  if (it.kind == Item::Kind::Picture) {
    d.external = &it.picture;
    d.dots = std::max(row.dots, it.picture.h);
    return d;
  }
  d.own = symbolPicture(it, &d.hri);
  if (d.own.empty()) {
    d.dots = kCellHeight;  // the label stands in for what cannot be drawn
    return d;
  }
  if (it.kind == Item::Kind::Barcode) {
    d.hriAbove = (it.hri & 1) ? kCellHeight : 0;
    d.hriBelow = (it.hri & 2) ? kCellHeight : 0;
  }
  d.dots = d.hriAbove + d.own.h + d.hriBelow;
  return d;
}

}  // namespace

std::string encodeGreyPng(const std::string& pixels, int w, int h) {
  std::string raw;
  raw.reserve(static_cast<size_t>(h) * (static_cast<size_t>(w) + 1));
  for (int y = 0; y < h; ++y) {
    raw += '\0';  // filter: none
    raw.append(pixels, static_cast<size_t>(y) * static_cast<size_t>(w), static_cast<size_t>(w));
  }
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::string z(zlen, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 6);
  z.resize(zlen);

  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(w));
  put32(ihdr, static_cast<uint32_t>(h));
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, no filter set, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

std::string bitmapPng(const Bitmap& bm) {
  std::string px(bm.dots.size(), '\xff');
  for (size_t i = 0; i < bm.dots.size(); ++i) {
    if (bm.dots[i]) px[i] = '\0';
  }
  return encodeGreyPng(px, bm.w, bm.h);
}

Error renderPixels(const Receipt& r, int width, std::string& pixels, int& w, int& h,
                   const std::string& fontRegular, const std::string& fontBold) {
  const int cols = std::clamp(width, 8, 64);
  Fonts f;
  if (FT_Init_FreeType(&f.lib) != 0) return Error::plain("freetype kan niet starten");
  if (FT_New_Face(f.lib, fontRegular.c_str(), 0, &f.regular) != 0) {
    return Error::plain("lettertype niet te laden: " + fontRegular);
  }
  if (FT_New_Face(f.lib, fontBold.c_str(), 0, &f.bold) != 0) {
    return Error::plain("lettertype niet te laden: " + fontBold);
  }

  const std::vector<Row> rows = layout(r, cols);
  std::vector<Drawn> drawn(rows.size());
  int height = 2 * kMarginRows * kCellHeight;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].kind == Row::Kind::Picture) {
      drawn[i] = prepare(rows[i]);
      height += drawn[i].dots;
    } else {
      height += std::max(rows[i].dots, kCellHeight);
    }
  }
  const int left = textLeft(cols);
  Canvas c(paperDots(cols), height);

  int top = kMarginRows * kCellHeight;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    switch (row.kind) {
      case Row::Kind::Text:
        drawRow(c, f, row, left, top);
        top += std::max(row.dots, kCellHeight);
        break;
      case Row::Kind::Marker:
        drawText(c, f.regular, join(row.notes, " "), left, top, 1, 1, kGrey);
        top += std::max(row.dots, kCellHeight);
        break;
      case Row::Kind::Picture: {
        const Drawn& d = drawn[i];
        const Bitmap* bm = d.bm();
        if (!bm) {
          drawText(c, f.regular, row.text, left + row.indent * kCellWidth, top, 1, 1, kGrey);
        } else {
          const int x = pictureLeft(cols, bm->w, row.item->align);
          c.picture(*bm, x, top + d.hriAbove);
          // The human-readable line, centred on the bars.
          const int len = static_cast<int>(runeCount(d.hri));
          const int tx = x + (bm->w - len * kCellWidth) / 2;
          if (d.hriAbove) drawText(c, f.regular, d.hri, tx, top, 1, 1, kInk);
          if (d.hriBelow) drawText(c, f.regular, d.hri, tx, top + d.hriAbove + bm->h, 1, 1, kInk);
        }
        top += d.dots;
        break;
      }
      case Row::Kind::Cut: {
        const int y = top + kCellHeight / 2;
        for (int x = 0; x < c.w; ++x) {
          if ((x / 6) % 2 == 0) c.ink(x, y, 255, kGrey);
        }
        const std::string label = " " + row.text + " ";
        const int labelCols = static_cast<int>(runeCount(label));
        const int x0 = std::max(0, (c.w - labelCols * kCellWidth) / 2);
        c.fill(x0, top, x0 + labelCols * kCellWidth, top + kCellHeight, kPaper);
        drawText(c, f.regular, label, x0, top, 1, 1, kGrey);
        top += std::max(row.dots, kCellHeight);
        break;
      }
    }
  }
  pixels = std::move(c.px);
  w = c.w;
  h = c.h;
  return {};
}

Error renderPng(const Receipt& r, int width, std::string& png, const std::string& fontRegular,
                const std::string& fontBold) {
  std::string px;
  int w = 0, h = 0;
  if (Error e = renderPixels(r, width, px, w, h, fontRegular, fontBold)) return e;
  png = encodeGreyPng(px, w, h);
  return {};
}

}  // namespace zd::vp
