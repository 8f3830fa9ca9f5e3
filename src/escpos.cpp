#include "escpos.h"

#include <algorithm>
#include <array>
#include <utility>

#include "support/text.h"

namespace zd {
namespace {

struct ByteEntry {
  char32_t r;
  unsigned char b;
};

// Windows-1252 assignments of 0x80..0x9F; the two dashes (0x96, 0x97) are
// written as "-" before this table is consulted.
constexpr std::array<ByteEntry, 25> kCp1252Table{{
    {U'\u20AC', 0x80}, {U'\u201A', 0x82}, {U'\u0192', 0x83}, {U'\u201E', 0x84}, {U'\u2026', 0x85},
    {U'\u2020', 0x86}, {U'\u2021', 0x87}, {U'\u02C6', 0x88}, {U'\u2030', 0x89}, {U'\u0160', 0x8A},
    {U'\u2039', 0x8B}, {U'\u0152', 0x8C}, {U'\u017D', 0x8E}, {U'\u2018', 0x91}, {U'\u2019', 0x92},
    {U'\u201C', 0x93}, {U'\u201D', 0x94}, {U'\u2022', 0x95}, {U'\u02DC', 0x98}, {U'\u2122', 0x99},
    {U'\u0161', 0x9A}, {U'\u203A', 0x9B}, {U'\u0153', 0x9C}, {U'\u017E', 0x9E}, {U'\u0178', 0x9F},
}};

struct TextEntry {
  char32_t r;
  const char* text;
};

// Printable stand-ins for characters that a plain ASCII printer lacks.
constexpr std::array<TextEntry, 21> kAsciiTable{{
    {U'\u20AC', "EUR"}, {U'\u00D7', "x"},  {U'\u00B7', "-"},  {U'\u2013', "-"},  {U'\u2014', "-"},
    {U'\u2018', "'"},   {U'\u2019', "'"},  {U'\u201C', "\""}, {U'\u201D', "\""}, {U'\u2026', "..."},
    {U'\u00DF', "ss"},  {U'\u00E6', "ae"}, {U'\u00C6', "AE"}, {U'\u00F8', "o"},  {U'\u00D8', "O"},
    {U'\u0153', "oe"},  {U'\u0152', "OE"}, {U'\u00F1', "n"},  {U'\u00D1', "N"},  {U'\u00E7', "c"},
    {U'\u00C7', "C"},
}};

struct AccentGroup {
  char32_t base;
  std::u32string_view letters;
};

constexpr std::array<AccentGroup, 12> kAccentGroups{{
    {U'a', U"àáâãäåā"},
    {U'A', U"ÀÁÂÃÄÅĀ"},
    {U'e', U"èéêëēė"},
    {U'E', U"ÈÉÊËĒĖ"},
    {U'i', U"ìíîïī"},
    {U'I', U"ÌÍÎÏĪ"},
    {U'o', U"òóôõöō"},
    {U'O', U"ÒÓÔÕÖŌ"},
    {U'u', U"ùúûüū"},
    {U'U', U"ÙÚÛÜŪ"},
    {U'y', U"ýÿ"},
    {U'Y', U"ÝŸ"},
}};

// The ASCII text for one code point (never empty).
void appendAscii(std::string& out, char32_t r) {
  if (r >= 0x20 && r <= 0x7E) {
    out.push_back(static_cast<char>(r));
    return;
  }
  for (const auto& e : kAsciiTable) {
    if (e.r == r) {
      out += e.text;
      return;
    }
  }
  if (char32_t base = stripAccent(r); base != 0) {
    out.push_back(static_cast<char>(base));
    return;
  }
  out.push_back('?');
}

constexpr std::string_view kDrawer{"\x1B\x40\x1B\x70\x00\x19\xFA", 7};
constexpr std::string_view kInit{"\x1B\x40", 2};
constexpr std::string_view kTable1252{"\x1B\x74\x10", 3};
constexpr std::string_view kLargeOn{"\x1B\x45\x01\x1D\x21\x11", 6};
constexpr std::string_view kLargeOff{"\x1D\x21\x00\x1B\x45\x00", 6};
constexpr std::string_view kTail{"\x1B\x64\x04\x1D\x56\x42\x00", 7};

}  // namespace

char32_t stripAccent(char32_t r) {
  for (const auto& g : kAccentGroups) {
    if (g.letters.find(r) != std::u32string_view::npos) return g.base;
  }
  return 0;
}

namespace {

// Printable ASCII passes both encoders unchanged: copy such runs at once.
bool copyAsciiRun(std::string& out, std::string_view text, size_t& i) {
  size_t j = i;
  while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 && static_cast<unsigned char>(text[j]) <= 0x7E)
    ++j;
  if (j == i) return false;
  out.append(text.substr(i, j - i));
  i = j;
  return true;
}

void appendAsciiText(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (copyAsciiRun(out, text, i)) continue;
    appendAscii(out, nextRune(text, i));
  }
}

void appendCp1252(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (copyAsciiRun(out, text, i)) continue;
    char32_t r = nextRune(text, i);
    // The dashes and the multiplication sign get their ASCII form first, so
    // that the multiplication sign is not written as its Latin-1 byte D7.
    if (r == U'\u2013' || r == U'\u2014') {
      out.push_back('-');
      continue;
    }
    if (r == U'\u00D7') {
      out.push_back('x');
      continue;
    }
    if (r == 0xFFFD || r < 0x20 || r == 0x7F) {
      out.push_back('?');
      continue;
    }
    if (r <= 0x7E || (r >= 0xA0 && r <= 0xFF)) {
      out.push_back(static_cast<char>(static_cast<unsigned char>(r)));
      continue;
    }
    auto it =
        std::find_if(kCp1252Table.begin(), kCp1252Table.end(), [r](const ByteEntry& e) { return e.r == r; });
    if (it != kCp1252Table.end()) {
      out.push_back(static_cast<char>(it->b));
      continue;
    }
    appendAscii(out, r);
  }
}

// Whether the text holds anything but Unicode white space.
bool hasVisible(std::string_view text) {
  for (size_t i = 0; i < text.size();)
    if (!isSpaceRune(nextRune(text, i))) return true;
  return false;
}

}  // namespace

std::string asciiText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendAsciiText(out, text);
  return out;
}

std::string cp1252(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendCp1252(out, text);
  return out;
}

std::string escpos(std::string_view text, long long copies, std::string_view brand, bool lade) {
  copies = std::clamp(copies, 1LL, 5LL);
  std::string out;
  if (lade) out += kDrawer;
  if (!hasVisible(text)) return out;

  const bool epson = brand == "epson";
  std::string body;
  body.reserve(text.size() + text.size() / 8 + 32);
  body += kInit;
  if (epson) body += kTable1252;

  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r') clean.push_back(c);

  size_t start = 0;
  while (true) {
    size_t end = clean.find('\n', start);
    std::string_view line =
        std::string_view(clean).substr(start, end == std::string::npos ? std::string::npos : end - start);
    const bool large = line.starts_with("##");
    if (large) {
      line.remove_prefix(2);
      body += kLargeOn;
    }
    if (epson) {
      appendCp1252(body, line);
    } else {
      appendAsciiText(body, line);
    }
    if (large) body += kLargeOff;
    body.push_back('\n');
    if (end == std::string::npos) break;
    start = end + 1;
  }
  body += kTail;

  out.reserve(out.size() + body.size() * static_cast<size_t>(copies));
  for (long long i = 0; i < copies; ++i) out += body;
  return out;
}

}  // namespace zd
