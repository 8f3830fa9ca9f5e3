// Text box, HTML page, layout and the PNG picture of a receipt.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include "decoder.h"
#include "escpos.h"
#include "layout.h"
#include "render_html.h"
#include "render_png.h"
#include "render_text.h"

namespace zd::vp {
namespace {

using namespace std::string_literals;

uint32_t be32(const std::string& s, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}

struct Png {
  uint32_t width = 0, height = 0;
  int depth = 0, colour = 0;
  std::string pixels;  // inflated scan lines, filter bytes included
};

// Reads the chunks, checks every CRC and inflates the picture data.
bool parsePng(const std::string& s, Png& out) {
  if (s.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) return false;
  std::string idat;
  for (size_t pos = 8; pos + 12 <= s.size();) {
    const uint32_t len = be32(s, pos);
    if (pos + 12 + len > s.size()) return false;
    const std::string type = s.substr(pos + 4, 4);
    const std::string body = s.substr(pos + 4, 4 + len);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    if (crc != be32(s, pos + 8 + len)) return false;
    if (type == "IHDR") {
      out.width = be32(s, pos + 8);
      out.height = be32(s, pos + 12);
      out.depth = static_cast<uint8_t>(s[pos + 16]);
      out.colour = static_cast<uint8_t>(s[pos + 17]);
    } else if (type == "IDAT") {
      idat += s.substr(pos + 8, len);
    } else if (type == "IEND") {
      uLongf n = static_cast<uLongf>(out.height) * (out.width + 1);
      out.pixels.assign(n, '\0');
      return uncompress(reinterpret_cast<Bytef*>(out.pixels.data()), &n,
                        reinterpret_cast<const Bytef*>(idat.data()),
                        static_cast<uLong>(idat.size())) == Z_OK &&
             n == out.pixels.size();
    }
    pos += 12 + len;
  }
  return false;
}

Receipt example() {
  return decodeAll(escpos("##Tafel 4\n1x Café €3,50", 1, "epson", true)).at(0);
}

TEST(VirtualPrinterRender, TextBox) {
  // Events that move no paper stand beside the row they came before.
  const std::string want =
      "+--------------------------------+\n"
      "|T a f e l   4                   | vet 2x2 [init] [lade open: pin 2, 50 ms aan, 500 ms uit]"
      " [init] [tabel 16: Windows-1252]\n"
      "|1x Café €3,50                   |\n"
      "|                                |\n"
      "|                                |\n"
      "|                                |\n"
      "|                                |\n"
      "|--------- knip (deels) ---------|\n"
      "+--------------------------------+\n";
  EXPECT_EQ(renderText(example(), 32), want);
}

TEST(VirtualPrinterRender, LayoutWrapsAndAligns) {
  const auto r = decodeAll(
      "\x1b" "a\x01" "abc\n\x1b" "a\x02" "xy\n\x1b" "a\x00"s + std::string(45, 'z') +
      "\n\x1d!\x11" + std::string(23, 'W') + "\n");
  const auto rows = layout(r.at(0), 42);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].indent, 19);  // (42 - 3) / 2
  EXPECT_EQ(rows[1].indent, 40);
  EXPECT_EQ(rows[2].text, std::string(42, 'z'));
  EXPECT_EQ(rows[3].text, "zzz");
  // Double width: 21 characters fill the paper.
  EXPECT_EQ(rows[4].text, std::string(21, 'W'));
  EXPECT_EQ(rows[4].wide, 2);
  EXPECT_EQ(rows[5].text, "WW");
}

TEST(VirtualPrinterRender, HtmlEscapesAndMarks) {
  const auto r = decodeAll("<b>&\n\x1b" "E\x01" "Vet\n").at(0);
  const std::string html = renderHtml(r, 42, "Bon <1>");
  EXPECT_NE(html.find("<title>Bon &lt;1&gt;</title>"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;&amp;"), std::string::npos);
  EXPECT_EQ(html.find("<b>&"), std::string::npos);
  EXPECT_NE(html.find("<b>Vet</b>"), std::string::npos);
  EXPECT_NE(html.find("width:576px"), std::string::npos);
}

TEST(VirtualPrinterRender, PngHasThePaperWidth) {
  for (int width : {32, 42, 48}) {
    SCOPED_TRACE(width);
    std::string bytes;
    ASSERT_FALSE(renderPng(example(), width, bytes));
    Png png;
    ASSERT_TRUE(parsePng(bytes, png));
    // One pixel per dot: 58 mm paper is 384 dots wide, 80 mm paper 576.
    EXPECT_EQ(png.width, width == 32 ? 384u : 576u);
    EXPECT_EQ(png.depth, 8);
    EXPECT_EQ(png.colour, 0);
    EXPECT_GT(png.height, 10u * kCellHeight);
    // Ink where the large title stands: its row is black in places, the margin white.
    size_t dark = 0;
    for (size_t i = 0; i < png.pixels.size(); ++i) {
      if (i % (png.width + 1) != 0 && static_cast<uint8_t>(png.pixels[i]) < 64) ++dark;
    }
    EXPECT_GT(dark, 200u);
    for (size_t x = 1; x <= png.width; ++x) EXPECT_EQ(static_cast<uint8_t>(png.pixels[x]), 255u);
  }
}

TEST(VirtualPrinterRender, PngFailsWithoutFont) {
  std::string bytes;
  const Error e = renderPng(example(), 42, bytes, "/nonexistent/font.ttf");
  EXPECT_TRUE(e);
  EXPECT_TRUE(bytes.empty());
}

TEST(VirtualPrinterRender, EncodedPngRoundTrips) {
  std::string px;
  for (int i = 0; i < 6; ++i) px += static_cast<char>(i * 40);
  Png png;
  ASSERT_TRUE(parsePng(encodeGreyPng(px, 3, 2), png));
  EXPECT_EQ(png.width, 3u);
  EXPECT_EQ(png.height, 2u);
  EXPECT_EQ(png.pixels, std::string("\0\0\x28\x50\0\x78\xa0\xc8", 8));
}

}  // namespace
}  // namespace zd::vp
