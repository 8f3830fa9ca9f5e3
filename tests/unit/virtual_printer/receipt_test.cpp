// Receipts as point-of-sale encoder libraries send them: every common code
// page on its line, in-line table and style changes that keep a line whole,
// logos at their dots, barcodes and QR codes that an independent decoder
// (zbarimg) reads back from the picture, and no empty receipt after the cut.
#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder.h"
#include "encoder.h"
#include "fakes/bridge_process.h"
#include "items.h"
#include "layout.h"
#include "render_html.h"
#include "render_png.h"
#include "render_text.h"
#include "support/text.h"

namespace zd::vp {
namespace {

using Kind = Item::Kind;
using testenc::Encoder;
using namespace std::string_literals;

std::string utf8(char32_t r) {
  std::string s;
  appendRune(s, r);
  return s;
}

// A 64 x 48 logo (two stripes of a 24-dot bit image): a frame, a diagonal
// and a filled block, so that any shift, mirror or lost row shows.
std::vector<std::string> logo() {
  std::vector<std::string> rows;
  for (int y = 0; y < 48; ++y) {
    std::string row(64, '.');
    for (int x = 0; x < 64; ++x) {
      const bool frame = y == 0 || y == 47 || x == 0 || x == 63;
      const bool diagonal = x == y;
      const bool block = x >= 48 && x < 60 && y >= 4 && y < 12;
      if (frame || diagonal || block) row[static_cast<size_t>(x)] = '#';
    }
    rows.push_back(row);
  }
  return rows;
}

struct Pixels {
  std::string px;
  int w = 0, h = 0;
  uint8_t at(int x, int y) const {
    return static_cast<uint8_t>(px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)]);
  }
};

Pixels pixelsOf(const Receipt& r, int width) {
  Pixels p;
  const Error e = renderPixels(r, width, p.px, p.w, p.h);
  EXPECT_FALSE(e) << e.text();
  return p;
}

// The first row of the picture with any ink at or below y0.
int firstInkRow(const Pixels& p, int y0 = 0) {
  for (int y = y0; y < p.h; ++y) {
    for (int x = 0; x < p.w; ++x) {
      if (p.at(x, y) < 128) return y;
    }
  }
  return -1;
}

// zbarimg from the PATH (zbar-tools; scripts/setup.sh test installs it).
std::string zbarimg() {
  const char* path = std::getenv("PATH");
  for (const std::string& dir : split(path ? path : "", ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/zbarimg";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// What zbarimg reads in a PNG file: one symbol's content per line.
std::vector<std::string> decodeSymbols(const std::string& png) {
  const std::string tool = zbarimg();
  if (tool.empty()) {
    ADD_FAILURE() << "zbarimg not found on PATH: install zbar-tools (bash scripts/setup.sh test)";
    return {};
  }
  fakes::TempDir dir;
  const std::string file = dir / "receipt.png";
  fakes::writeFile(file, png);
  FILE* f = ::popen(("'" + tool + "' --raw -q '" + file + "' 2>/dev/null").c_str(), "r");
  if (!f) return {};
  std::string out;
  char buf[512];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  std::vector<std::string> lines;
  for (const std::string& l : split(out, '\n')) {
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

// Each table's characteristic bytes, with the characters the published code
// page charts give for them.
TEST(VirtualPrinterReceipt, EveryCommonCodePageOnItsLine) {
  struct Case {
    int table;
    std::string bytes;
    std::vector<char32_t> want;
  };
  const std::vector<Case> table = {
      {0, "\x80\x82\xc4\xe1\x9c", {0xC7, 0xE9, 0x2500, 0xDF, 0xA3}},      // PC437: Ç é ─ ß £
      {2, "\x80\x8a\xd5\xb5\x9b", {0xC7, 0xE8, 0x131, 0xC1, 0xF8}},       // PC850: Ç è ı Á ø
      {3, "\x84\x94\x8e", {0xE3, 0xF5, 0xC3}},                            // PC860: ã õ Ã
      {4, "\x84\x8d\x86", {0xC2, 0x2017, 0xB6}},                          // PC863: Â ‗ ¶
      {5, "\x9b\x9d\xaf", {0xF8, 0xD8, 0xA4}},                            // PC865: ø Ø ¤
      {13, "\x8d\x98\x9e\xa6\xd5", {0x131, 0x130, 0x15E, 0x11E, 0x20AC}}, // PC857: ı İ Ş Ğ €
      {14, "\x80\x97\x98\xe0", {0x391, 0x3A9, 0x3B1, 0x3C9}},             // PC737: Α Ω α ω
      {16, "\x80\xe9\x8a", {0x20AC, 0xE9, 0x160}},                        // WPC1252: € é Š
      {17, "\x80\xe0\xf0", {0x410, 0x440, 0x401}},                        // PC866: А р Ё
      {18, "\x9f\xa5\x88\xe6", {0x10D, 0x105, 0x142, 0x160}},             // PC852: č ą ł Š
      {19, "\xd5\x80", {0x20AC, 0xC7}},                                   // PC858: € Ç
      {40, "\xa4\xa6\xbd", {0x20AC, 0x160, 0x153}},                       // ISO 8859-15: € Š œ
      {45, "\x80\x8a\xb3\xe8", {0x20AC, 0x160, 0x142, 0x10D}},            // WPC1250: € Š ł č
      {46, "\xc0\x88\xa8", {0x410, 0x20AC, 0x401}},                       // WPC1251: А € Ё
  };
  Encoder e;
  e.initialize();
  for (const Case& c : table) e.codepage(c.table).line("t" + std::to_string(c.table) + " " + c.bytes);
  e.cut();
  const auto rs = decodeAll(e.bytes());
  ASSERT_EQ(rs.size(), 1u);
  const auto lines = itemsOf(rs[0], Kind::Line);
  ASSERT_EQ(lines.size(), table.size());
  const std::string text = renderText(rs[0], 42);
  const std::string html = renderHtml(rs[0], 42, "codetabellen");
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].table);
    std::string want = "t" + std::to_string(table[i].table) + " ";
    for (char32_t r : table[i].want) want += utf8(r);
    EXPECT_EQ(lines[i]->text, want);
    EXPECT_NE(text.find("|" + want + " "), std::string::npos);
    EXPECT_NE(html.find(want), std::string::npos);
  }
}

// The code point of byte b in charset name through this system's iconv; 0 when
// iconv lacks the charset or the byte.
char32_t viaIconv(const char* name, unsigned char b) {
  iconv_t cd = iconv_open("UTF-32BE", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
  char in[1] = {static_cast<char>(b)};
  unsigned char out[16] = {};
  char* ip = in;
  char* op = reinterpret_cast<char*>(out);
  size_t il = 1, ol = sizeof out;
  char32_t r = 0;
  if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1)) {
    iconv(cd, nullptr, nullptr, &op, &ol);  // a letter held back for an accent
    if (sizeof out - ol == 4) r = (char32_t{out[0]} << 24) | (char32_t{out[1]} << 16) | (char32_t{out[2]} << 8) | out[3];
  }
  iconv_close(cd);
  return r;
}

bool iconvHas(const char* name) {
  iconv_t cd = iconv_open("UTF-32BE", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

// The further Epson tables decode as this system's iconv has them; a table it
// lacks (glibc has no PC853, nobody has the Thai ones) reads as PC437 with the
// line marked. Chart values pin the tables every iconv has.
TEST(VirtualPrinterReceipt, FurtherEpsonTablesAsIconvHasThem) {
  struct Table {
    int n;
    const char* iconv;
  };
  const std::vector<Table> tables = {
      {11, "CP851"},  {12, "CP853"},  {15, "ISO-8859-7"}, {32, "CP720"},  {33, "CP775"},  {34, "CP855"},
      {35, "CP861"},  {36, "CP862"},  {37, "CP864"},      {38, "CP869"},  {39, "ISO-8859-2"}, {41, "CP1098"},
      {42, "CP1118"}, {43, "CP1119"}, {44, "CP1125"},     {47, "CP1253"}, {48, "CP1254"}, {49, "CP1255"},
      {50, "CP1256"}, {51, "CP1257"}, {52, "CP1258"},     {53, "RK1048"},
  };
  std::string all;
  for (int b = 0x80; b < 0x100; ++b) all += static_cast<char>(b);
  for (const Table& t : tables) {
    SCOPED_TRACE(t.n);
    const bool has = iconvHas(t.iconv) || (t.n == 53 && iconvHas("KZ-1048"));
    EXPECT_EQ(tableKnown(t.n), has);
    const auto rs = decodeAll(Encoder().codepage(t.n).line(all).bytes());
    ASSERT_EQ(rs.size(), 1u);
    const auto lines = itemsOf(rs[0], Kind::Line);
    ASSERT_EQ(lines.size(), 1u);
    size_t markers = 0;
    for (const Item& n : lines[0]->notes) markers += n.kind == Kind::Unknown;
    EXPECT_EQ(markers, has ? 0u : 1u);
    for (int b = 0x80; b < 0x100; ++b) {
      const char32_t want = has ? viaIconv(t.iconv, static_cast<unsigned char>(b)) : tableRune(0, static_cast<uint8_t>(b));
      if (has && (want == 0 || (want >= 0x80 && want < 0xA0))) continue;  // a hole in the table
      EXPECT_EQ(tableRune(t.n, static_cast<uint8_t>(b)), want) << std::hex << b;
    }
  }
  // Published charts; ISO 8859-7 is in every iconv and has the euro sign at A4.
  EXPECT_TRUE(tableKnown(15));
  struct Chart {
    int n;
    uint8_t b;
    char32_t rune;
  };
  const Chart charts[] = {
      {15, 0xA4, 0x20AC}, {15, 0xC1, 0x391}, {15, 0xF9, 0x3C9}, {11, 0x86, 0x386},  {11, 0xA4, 0x391},
      {33, 0x80, 0x106},  {34, 0x80, 0x452}, {35, 0x8B, 0xD0},  {36, 0x80, 0x5D0},  {38, 0x86, 0x386},
      {39, 0xE8, 0x10D},  {44, 0xF2, 0x490}, {47, 0xC1, 0x391}, {48, 0xD0, 0x11E},  {49, 0xE0, 0x5D0},
      {50, 0xC7, 0x627},  {51, 0xC0, 0x104}, {52, 0xC3, 0x102}, {53, 0xA3, 0x4D8},
  };
  for (const Chart& c : charts) {
    SCOPED_TRACE(testing::Message() << c.n << " " << std::hex << int{c.b});
    if (tableKnown(c.n)) {
      EXPECT_EQ(tableRune(c.n, c.b), c.rune);
    }
  }
}

// A point-of-sale receipt: a table switch for the euro sign inside an item line,
// style changes inside lines, and right-aligned and centred lines.
TEST(VirtualPrinterReceipt, InLineChangesKeepTheLineWhole) {
  Encoder e;
  e.initialize().codepage(0).align(1).size(2, 2).bold(true).line("Caf\x82 R\x82sidence").size(1, 1).bold(false);
  e.align(0);
  // "1x Crème brûlée" left, "€ 6,50" at the right edge of 42 columns.
  e.text("1x Cr\x8ame br\x96l\x82" "e" + std::string(21, ' ')).codepage(13).text("\xd5").codepage(0).line(" 6,50");
  e.text("Totaal ").bold(true).text("12,00").bold(false).underline(1).line(" incl.").underline(0);
  e.align(2).line("Dank u!").align(0).cut();
  const auto rs = decodeAll(e.bytes());
  ASSERT_EQ(rs.size(), 1u);
  const auto lines = itemsOf(rs[0], Kind::Line);
  ASSERT_EQ(lines.size(), 4u);
  const std::string item = "1x Crème brûlée" + std::string(21, ' ') + "€ 6,50";
  EXPECT_EQ(lines[1]->text, item);
  ASSERT_EQ(lines[1]->notes.size(), 2u);
  EXPECT_EQ(lines[1]->notes[0].n, 13);
  // Bold from the next character on, back off within the line.
  ASSERT_EQ(lines[2]->runs.size(), 3u);
  EXPECT_EQ(lines[2]->runs[0].text, "Totaal ");
  EXPECT_FALSE(lines[2]->runs[0].style.bold);
  EXPECT_EQ(lines[2]->runs[1].text, "12,00");
  EXPECT_TRUE(lines[2]->runs[1].style.bold);
  EXPECT_EQ(lines[2]->runs[2].style.underline, 1);

  const std::string text = renderText(rs[0], 42);
  const std::vector<std::string> rows = split(text, '\n');
  ASSERT_GE(rows.size(), 6u);
  // Double size: "Café Résidence" takes 28 of 42 columns, centred.
  EXPECT_EQ(rows[1], "|       C a f é   R é s i d e n c e        | vet 2x2 [init] [tabel 0: PC437]");
  EXPECT_EQ(rows[2], "|" + item + "| [tabel 13: PC857] [tabel 0: PC437]");
  EXPECT_EQ(rows[3], "|Totaal 12,00 incl." + std::string(24, ' ') + "| vet onderstreept");
  EXPECT_EQ(rows[4], "|" + std::string(35, ' ') + "Dank u!|");

  const std::string html = renderHtml(rs[0], 42, "bon");
  EXPECT_NE(html.find("title=\"[tabel 13: PC857] [tabel 0: PC437]\">1x Crème brûlée"), std::string::npos);
  EXPECT_NE(html.find("<b>12,00</b>"), std::string::npos);
}

TEST(VirtualPrinterReceipt, LogoAppearsAtItsPositionWithItsPixels) {
  const auto pic = logo();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> table = {
      {"GS v 0", Encoder().initialize().align(1).raster(pic).align(0).line("Na het logo").bytes()},
      {"ESC *", Encoder().initialize().align(1).bitImage(pic).align(0).line("Na het logo").bytes()},
      {"GS ( L", Encoder().initialize().align(1).graphics(pic).align(0).line("Na het logo").bytes()},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    const auto rs = decodeAll(c.bytes);
    ASSERT_EQ(rs.size(), 1u);
    const auto pics = itemsOf(rs[0], Kind::Picture);
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_EQ(pics[0]->picture.w, 64);
    EXPECT_EQ(pics[0]->picture.h, 48);
    EXPECT_NE(renderText(rs[0], 42).find("|" + std::string(12, ' ') + "[afbeelding 64x48]" +
                                         std::string(12, ' ') + "|"),
              std::string::npos);
    // On 80 mm paper: centred on its 576 dots, below the top margin of one cell.
    const Pixels p = pixelsOf(rs[0], 42);
    ASSERT_EQ(p.w, 576);
    const int left = (576 - 64) / 2, top = kCellHeight;
    ASSERT_EQ(firstInkRow(p), top);
    for (int y = -1; y <= 48; ++y) {
      for (int x = -1; x <= 64; ++x) {
        const bool ink = y >= 0 && y < 48 && x >= 0 && x < 64 &&
                         pic[static_cast<size_t>(y)][static_cast<size_t>(x)] == '#';
        ASSERT_EQ(p.at(left + x, top + y), ink ? 0 : 255) << x << "," << y;
      }
    }
    // The text follows right below the picture.
    const int next = firstInkRow(p, top + 48);
    EXPECT_GE(next, top + 48);
    EXPECT_LT(next, top + 48 + kCellHeight);
  }
  // Double width and height (GS v 0 mode 3): every dot two by two.
  const auto rs = decodeAll(Encoder().raster(pic, 3).bytes());
  const auto pics = itemsOf(rs.at(0), Kind::Picture);
  ASSERT_EQ(pics.size(), 1u);
  EXPECT_EQ(pics[0]->picture.w, 128);
  EXPECT_EQ(pics[0]->picture.h, 96);
  EXPECT_TRUE(pics[0]->picture.at(2 * 50, 2 * 5 + 1));
  EXPECT_FALSE(pics[0]->picture.at(2 * 47 + 1, 2 * 5));
}

TEST(VirtualPrinterReceipt, BarcodesAndQrCodeReadBack) {
  struct Case {
    std::string bytes;
    std::string label;    // in the text output
    std::string decoded;  // what zbarimg reads
  };
  const std::vector<Case> table = {
      {Encoder().barcode(67, "590123412345").bytes(), "[EAN-13 590123412345]", "5901234123457"},
      {Encoder().barcodeA(2, "5901234123457").bytes(), "[EAN-13 5901234123457]", "5901234123457"},
      {Encoder().barcode(68, "9638507").bytes(), "[EAN-8 9638507]", "96385074"},
      {Encoder().barcode(65, "03600029145").bytes(), "[UPC-A 03600029145]", "0036000291452"},
      // Readers expand UPC-E to its UPC-A number.
      {Encoder().barcode(66, "0425261").bytes(), "[UPC-E 0425261]", "0042100005264"},
      {Encoder().barcode(69, "KOVRA-42").bytes(), "[CODE39 KOVRA-42]", "KOVRA-42"},
      {Encoder().barcode(70, "12345678").bytes(), "[ITF 12345678]", "12345678"},
      {Encoder().barcode(71, "A40156B").bytes(), "[CODABAR A40156B]", "A40156B"},
      {Encoder().barcode(72, "BON-2024").bytes(), "[CODE93 BON-2024]", "BON-2024"},
      // Code 128 with its code set prefixes: set B text, then set C pairs.
      {Encoder().barcode(73, "{BKovra-{C\x0c\x22\x38").bytes(), "[CODE128 Kovra-123456]", "Kovra-123456"},
      {Encoder().qrcode("https://kovra.localhost/bon/1234?t=5").bytes(),
       "[QR https://kovra.localhost/bon/1234?t=5]", "https://kovra.localhost/bon/1234?t=5"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.label);
    Encoder e;
    e.initialize().align(1).line("Bon 1234").raw(c.bytes).newline().line("Tot ziens").cut();
    const auto rs = decodeAll(e.bytes());
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_NE(renderText(rs[0], 42).find(c.label), std::string::npos) << renderText(rs[0], 42);
    std::string png;
    ASSERT_FALSE(renderPng(rs[0], 42, png));
    EXPECT_EQ(decodeSymbols(png), std::vector<std::string>{c.decoded});
  }
}

TEST(VirtualPrinterReceipt, BarcodeSettingsAndContentThatCannotBeDrawn) {
  // Height, module width and the human-readable line both above and below.
  auto rs = decodeAll(Encoder().barcode(73, "{BAB", 80, 2, 3).bytes());
  const auto codes = itemsOf(rs.at(0), Kind::Barcode);
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0]->height, 80);
  EXPECT_EQ(codes[0]->module, 2);
  EXPECT_EQ(codes[0]->hri, 3);
  const Pixels p = pixelsOf(rs[0], 32);
  // Margin, human-readable line, 80 dots of bars, the line again, margin.
  EXPECT_EQ(p.h, kCellHeight + kCellHeight + 80 + kCellHeight + kCellHeight);
  int bars = 0;
  for (int x = 0; x < p.w; ++x) bars += p.at(x, 2 * kCellHeight + 40) < 128;
  // Code 128 "AB": start, two characters, check and stop, 11 modules each
  // (13 for stop) of which about half are bars, at two dots per module.
  EXPECT_GT(bars, 40);
  EXPECT_LT(bars, 2 * 68);
  // The human-readable line of an EAN-13 sent without its check digit has it.
  rs = decodeAll(Encoder().barcode(67, "590123412345").bytes());
  EXPECT_NE(renderHtml(rs.at(0), 42, "ean").find(">5901234123457</div>"), std::string::npos);
  // Letters in an EAN-13: only the label, in grey, nothing black.
  rs = decodeAll(Encoder().barcode(67, "ABCDEFGHIJKL").bytes());
  EXPECT_NE(renderText(rs.at(0), 42).find("[EAN-13 ABCDEFGHIJKL]"), std::string::npos);
  const Pixels grey = pixelsOf(rs[0], 42);
  for (char ch : grey.px) ASSERT_GT(static_cast<uint8_t>(ch), 100);
}

TEST(VirtualPrinterReceipt, StylesShowOnPaper) {
  Encoder e;
  e.initialize().underline(2).line("Onder").underline(0).invert(true).line("Omgekeerd").invert(false);
  e.lineSpacing(60).line("Ruim").defaultSpacing().line("Normaal");
  const auto rs = decodeAll(e.bytes());
  const auto rows = layout(rs.at(0), 32);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].dots, kDefaultSpacing);
  EXPECT_EQ(rows[2].dots, 60);
  EXPECT_EQ(rows[3].dots, kDefaultSpacing);

  const Pixels p = pixelsOf(rs[0], 32);
  EXPECT_EQ(p.h, kCellHeight + 3 * kDefaultSpacing + 60 + kCellHeight);
  // Underline: two full rows of ink at the foot of the cells of "Onder".
  const int top0 = kCellHeight;
  for (int y : {top0 + kCellHeight - 2, top0 + kCellHeight - 3}) {
    for (int x = 0; x < 5 * kCellWidth; ++x) ASSERT_EQ(p.at(x, y), 0) << x << "," << y;
    EXPECT_EQ(p.at(5 * kCellWidth + 1, y), 255);
  }
  // Inverse: the cells of "Omgekeerd" mostly black, the paper after them white.
  const int top1 = top0 + kDefaultSpacing;
  int black = 0, cells = 9 * kCellWidth * kCellHeight;
  for (int y = top1; y < top1 + kCellHeight; ++y) {
    for (int x = 0; x < 9 * kCellWidth; ++x) black += p.at(x, y) < 128;
    EXPECT_EQ(p.at(9 * kCellWidth + 2, y), 255);
  }
  EXPECT_GT(black, cells * 6 / 10);
  EXPECT_LT(black, cells);

  const std::string html = renderHtml(rs[0], 32, "stijl");
  EXPECT_NE(html.find("class=\"u\" style=\"text-decoration-thickness:2px;\">Onder"), std::string::npos);
  EXPECT_NE(html.find("class=\"inv\">Omgekeerd"), std::string::npos);
  EXPECT_NE(html.find("height:60px"), std::string::npos);
  const std::string text = renderText(rs[0], 32);
  EXPECT_NE(text.find("|Onder" + std::string(27, ' ') + "| onderstreept"), std::string::npos);
  EXPECT_NE(text.find("| omgekeerd"), std::string::npos);
}

TEST(VirtualPrinterReceipt, NothingPrintedAfterTheLastCutSavesNothing) {
  const std::string receipt = Encoder().initialize().line("Bon 1").pulse().cut().bytes();
  struct Case {
    std::string after;
    size_t receipts;
  };
  const std::vector<Case> table = {
      {"", 1},
      {Encoder().initialize().codepage(16).bytes(), 1},
      {Encoder().newline().feed(3).raw("   \n").bold(true).size(2, 2).bytes(), 1},
      {"\x1b\x78\x01"s, 1},  // an unknown command prints nothing
      {Encoder().line("Bon 2").bytes(), 2},
      {Encoder().pulse().bytes(), 1},  // a drawer pulse alone is noted on the receipt before it
      {Encoder().qrcode("x").bytes(), 2},
      {Encoder().raster({"########"}).bytes(), 2},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(hexLower(c.after));
    const auto rs = decodeAll(receipt + c.after);
    ASSERT_EQ(rs.size(), c.receipts);
    EXPECT_TRUE(rs[0].cut);
    // The notes of what came before the cut stay on the first receipt; a pulse
    // after the cut is noted there too, on the cut's row.
    const bool pulseAfter = c.after == Encoder().pulse().bytes();
    EXPECT_EQ(cutRowNotes(rs[0], "[lade open"), pulseAfter ? 2u : 1u) << renderText(rs[0], 42);
  }
  Decoder d;
  d.feed(receipt + "\x1b@\n");
  EXPECT_EQ(d.takeDone().size(), 1u);
  EXPECT_FALSE(d.hasPending());
  d.finish();
  EXPECT_TRUE(d.takePending().items.empty());
}

}  // namespace
}  // namespace zd::vp
