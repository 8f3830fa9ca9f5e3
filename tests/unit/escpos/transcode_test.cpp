// Table tests for the two receipt encoders and the accent table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "escpos.h"
#include "hex_listing.h"

namespace zd {
namespace {

using testing_hex::hex;

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(Cp1252, Table) {
  const std::vector<Case> cases = {
      {"cafe", "Café", hex("43 61 66 E9")},
      {"euro amount", "€ 3,50", hex("80 20 33 2C 35 30")},
      {"en dash", "10–12", hex("31 30 2D 31 32")},
      {"em dash", "a—b", hex("61 2D 62")},
      {"multiplication sign", "2×", hex("32 78")},
      {"a macron", "ā", hex("61")},
      {"l stroke", "ł", hex("3F")},
      {"Y diaeresis", "Ÿ", hex("9F")},
      {"y diaeresis", "ÿ", hex("FF")},
      {"middle dot", "·", hex("B7")},
      {"no-break space", "\u00A0", hex("A0")},
      {"tab", "\t", hex("3F")},
      {"delete", "\x7F", hex("3F")},
      {"invalid byte at end", "A\xC3", hex("41 3F")},
      {"stray continuation bytes", "\x80\x80", hex("3F 3F")},
      {"replacement char in text", "\uFFFD", hex("3F")},
      {"C1 control", "\u0085", hex("3F")},
      {"combining accent", "e\u0301", hex("65 3F")},
      {"emoji is one char", "\U0001F600", hex("3F")},
      {"low quote from table", "„", hex("84")},
      {"quotes", "‘’“”", hex("91 92 93 94")},
      {"ellipsis", "…", hex("85")},
      {"oe ligatures", "Œœ", hex("8C 9C")},
      {"trade mark and bullet", "™•", hex("99 95")},
      {"s and z caron", "ŠšŽž", hex("8A 9A 8E 9E")},
      {"e dot above via ascii", "ė", hex("65")},
      {"degree sign latin-1", "°", hex("B0")},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cp1252(c.in), c.want) << c.name;
}

TEST(Cp1252, EveryTableRow) {
  const std::vector<std::pair<char32_t, unsigned char>> rows = {
      {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85},
      {0x2020, 0x86}, {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A},
      {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92},
      {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x02DC, 0x98}, {0x2122, 0x99},
      {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F},
  };
  for (auto [r, b] : rows) {
    // Encode the one code point as UTF-8 by hand to keep the test independent.
    std::string u;
    if (r < 0x800) {
      u.push_back(static_cast<char>(0xC0 | (r >> 6)));
      u.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
      u.push_back(static_cast<char>(0xE0 | (r >> 12)));
      u.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      u.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
    EXPECT_EQ(cp1252(u), std::string(1, static_cast<char>(b))) << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(Cp1252, AsciiAndLatin1PassThrough) {
  for (int b = 0x20; b <= 0x7E; ++b) {
    std::string s(1, static_cast<char>(b));
    EXPECT_EQ(cp1252(s), s) << b;
  }
  for (int b = 0xA0; b <= 0xFF; ++b) {
    if (b == 0xD7) continue;  // written as "x"
    std::string u;
    u.push_back(static_cast<char>(0xC0 | (b >> 6)));
    u.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    EXPECT_EQ(cp1252(u), std::string(1, static_cast<char>(b))) << b;
  }
  for (int b = 0; b < 0x20; ++b) EXPECT_EQ(cp1252(std::string(1, static_cast<char>(b))), "?") << b;
}

TEST(AsciiText, Table) {
  const std::vector<Case> cases = {
      {"creme brulee", "Crème brûlée", "Creme brulee"},
      {"strasse", "Straße", "Strasse"},
      {"euro", "€", "EUR"},
      {"ellipsis", "…", "..."},
      {"low quote in no table", "„Hallo“", "?Hallo\""},
      {"degree", "°", "?"},
      {"one half", "½", "?"},
      {"bullet", "•", "?"},
      {"trade mark", "™", "?"},
      {"n tilde", "ñ", "n"},
      {"O stroke", "Ø", "O"},
      {"times", "2×3", "2x3"},
      {"middle dot", "a·b", "a-b"},
      {"dashes", "1–2—3", "1-2-3"},
      {"single quotes", "‘x’", "'x'"},
      {"double quotes", "“x”", "\"x\""},
      {"ligatures", "æÆœŒ", "aeAEoeOE"},
      {"o stroke", "ø", "o"},
      {"cedillas", "çÇ", "cC"},
      {"N tilde", "Ñ", "N"},
      {"tab", "a\tb", "a?b"},
      {"newline is a control", "\n", "?"},
      {"delete", "\x7F", "?"},
      {"invalid bytes", "\xFF\xFE", "??"},
      {"truncated sequence", "\xE2\x82", "??"},
      {"replacement char", "\uFFFD", "?"},
      {"combining accent", "e\u0301", "e?"},
      {"emoji", "\U0001F600", "?"},
      {"y accents", "ýÿÝŸ", "yyYY"},
      {"printable ascii unchanged", " ~!az09", " ~!az09"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(asciiText(c.in), c.want) << c.name;
}

TEST(AsciiText, OnlyPrintableAscii) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  all += "€…ßłĀ\U0001F600";
  for (unsigned char c : asciiText(all)) {
    EXPECT_GE(c, 0x20);
    EXPECT_LE(c, 0x7E);
  }
}

TEST(StripAccent, Groups) {
  const std::vector<std::pair<std::u32string, char32_t>> groups = {
      {U"àáâãäåā", U'a'}, {U"ÀÁÂÃÄÅĀ", U'A'}, {U"èéêëēė", U'e'}, {U"ÈÉÊËĒĖ", U'E'},
      {U"ìíîïī", U'i'},   {U"ÌÍÎÏĪ", U'I'},   {U"òóôõöō", U'o'}, {U"ÒÓÔÕÖŌ", U'O'},
      {U"ùúûüū", U'u'},   {U"ÙÚÛÜŪ", U'U'},   {U"ýÿ", U'y'},     {U"ÝŸ", U'Y'},
  };
  for (const auto& [letters, base] : groups)
    for (char32_t r : letters) EXPECT_EQ(stripAccent(r), base) << std::hex << static_cast<uint32_t>(r);
}

TEST(StripAccent, OutsideGroups) {
  for (char32_t r : std::u32string(U"çÇñßøłaeZ?\u0301\uFFFD"))
    EXPECT_EQ(stripAccent(r), 0u) << std::hex << static_cast<uint32_t>(r);
  EXPECT_EQ(stripAccent(U'ė'), U'e');
  EXPECT_EQ(stripAccent(U'Ÿ'), U'Y');
  EXPECT_EQ(stripAccent(0), 0u);
}

}  // namespace
}  // namespace zd
