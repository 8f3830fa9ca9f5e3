#include "render_png.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "layout.h"
#include "support/text.h"

namespace zd::vp {

const char* const kFontRegular = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
const char* const kFontBold = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf";

namespace {

constexpr int kMarginRows = 1;     // blank cell rows above and below the print
constexpr int kFontPixels = 20;    // em size that gives a 12-pixel advance
constexpr uint8_t kInk = 0;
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
  void ink(int x, int y, uint8_t cover, uint8_t shade) {
    if (x < 0 || y < 0 || x >= w || y >= h || cover == 0) return;
    // Blends the shade over white by coverage, keeping the darker value.
    const int v = 255 - (255 - shade) * cover / 255;
    char& p = px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
    if (v < static_cast<uint8_t>(p)) p = static_cast<char>(v);
  }
};

// Draws one text row starting at column col, its cells wide x tall times the base cell.
void drawText(Canvas& c, FT_Face face, const std::string& text, int col, int top, int wide,
              int tall, uint8_t shade) {
  FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(kFontPixels * wide),
                     static_cast<FT_UInt>(kFontPixels * tall));
  const int ascender = static_cast<int>(face->size->metrics.ascender >> 6);
  const int baseline = top + (kCellHeight * tall - ascender) / 2 + ascender - tall;
  int x = col * kCellWidth;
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

Error renderPng(const Receipt& r, int width, std::string& png, const std::string& fontRegular,
                const std::string& fontBold) {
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
  int height = 2 * kMarginRows * kCellHeight;
  for (const Row& row : rows) height += kCellHeight * (row.kind == Row::Kind::Text ? row.tall : 1);
  Canvas c(cols * kCellWidth, height);

  int top = kMarginRows * kCellHeight;
  for (const Row& row : rows) {
    switch (row.kind) {
      case Row::Kind::Text:
        drawText(c, row.bold ? f.bold : f.regular, row.text, row.indent, top, row.wide, row.tall,
                 kInk);
        top += kCellHeight * row.tall;
        break;
      case Row::Kind::Marker:
        drawText(c, f.regular, row.text, 0, top, 1, 1, kGrey);
        top += kCellHeight;
        break;
      case Row::Kind::Cut: {
        const int y = top + kCellHeight / 2;
        for (int x = 0; x < c.w; ++x) {
          if ((x / 6) % 2 == 0) c.ink(x, y, 255, kGrey);
        }
        const std::string label = " " + row.text + " ";
        const int labelCols = static_cast<int>(runeCount(label));
        const int col = std::max(0, (cols - labelCols) / 2);
        for (int yy = top; yy < top + kCellHeight; ++yy) {
          for (int x = col * kCellWidth; x < std::min(c.w, (col + labelCols) * kCellWidth); ++x) {
            c.px[static_cast<size_t>(yy) * static_cast<size_t>(c.w) + static_cast<size_t>(x)] = '\xff';
          }
        }
        drawText(c, f.regular, label, col, top, 1, 1, kGrey);
        top += kCellHeight;
        break;
      }
    }
  }
  png = encodeGreyPng(c.px, c.w, c.h);
  return {};
}

}  // namespace zd::vp
