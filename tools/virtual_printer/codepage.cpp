#include "codepage.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

namespace zd::vp {

namespace {

using High = std::array<char32_t, 128>;

struct TableInfo {
  int n;
  const char* name;      // shown in markers
  const char* iconv[3];  // names to try, in order (nullptr ends the list)
};

// The character tables of Epson's ESC t (single-byte ones; the Kanji and
// Hiragana pages are left out). Tables 16 and 19 are written here.
constexpr TableInfo kTables[] = {
    {0, "PC437", {"CP437", "IBM437", nullptr}},
    {1, "Katakana", {nullptr, nullptr, nullptr}},
    {2, "PC850", {"CP850", "IBM850", nullptr}},
    {3, "PC860", {"CP860", "IBM860", nullptr}},
    {4, "PC863", {"CP863", "IBM863", nullptr}},
    {5, "PC865", {"CP865", "IBM865", nullptr}},
    {11, "PC851", {"CP851", "IBM851", nullptr}},
    {12, "PC853", {"CP853", "IBM853", nullptr}},
    {13, "PC857", {"CP857", "IBM857", nullptr}},
    {14, "PC737", {"CP737", nullptr, nullptr}},
    {15, "ISO8859-7", {"ISO-8859-7", "ISO_8859-7", nullptr}},
    {16, "Windows-1252", {nullptr, nullptr, nullptr}},
    {17, "PC866", {"CP866", "IBM866", nullptr}},
    {18, "PC852", {"CP852", "IBM852", nullptr}},
    {19, "PC858", {nullptr, nullptr, nullptr}},
    {20, "Thai 42", {nullptr, nullptr, nullptr}},
    {21, "Thai 11", {nullptr, nullptr, nullptr}},
    {22, "Thai 13", {nullptr, nullptr, nullptr}},
    {23, "Thai 14", {nullptr, nullptr, nullptr}},
    {24, "Thai 16", {nullptr, nullptr, nullptr}},
    {25, "Thai 17", {nullptr, nullptr, nullptr}},
    {26, "Thai 18", {nullptr, nullptr, nullptr}},
    {30, "TCVN-3", {nullptr, nullptr, nullptr}},
    {31, "TCVN-3", {nullptr, nullptr, nullptr}},
    {32, "PC720", {"CP720", nullptr, nullptr}},
    {33, "WPC775", {"CP775", "IBM775", nullptr}},
    {34, "PC855", {"CP855", "IBM855", nullptr}},
    {35, "PC861", {"CP861", "IBM861", nullptr}},
    {36, "PC862", {"CP862", "IBM862", nullptr}},
    {37, "PC864", {"CP864", "IBM864", nullptr}},
    {38, "PC869", {"CP869", "IBM869", nullptr}},
    {39, "ISO8859-2", {"ISO-8859-2", "ISO_8859-2", nullptr}},
    {40, "ISO8859-15", {"ISO-8859-15", "LATIN-9", nullptr}},
    {41, "PC1098", {"CP1098", nullptr, nullptr}},
    {42, "PC1118", {"CP1118", nullptr, nullptr}},
    {43, "PC1119", {"CP1119", nullptr, nullptr}},
    {44, "PC1125", {"CP1125", nullptr, nullptr}},
    {45, "WPC1250", {"CP1250", "WINDOWS-1250", nullptr}},
    {46, "WPC1251", {"CP1251", "WINDOWS-1251", nullptr}},
    {47, "WPC1253", {"CP1253", "WINDOWS-1253", nullptr}},
    {48, "WPC1254", {"CP1254", "WINDOWS-1254", nullptr}},
    {49, "WPC1255", {"CP1255", "WINDOWS-1255", nullptr}},
    {50, "WPC1256", {"CP1256", "WINDOWS-1256", nullptr}},
    {51, "WPC1257", {"CP1257", "WINDOWS-1257", nullptr}},
    {52, "WPC1258", {"CP1258", "WINDOWS-1258", nullptr}},
    {53, "KZ-1048", {"KZ-1048", "RK1048", "STRK1048-2002"}},
    {255, "eigen tabel", {nullptr, nullptr, nullptr}},
};

const TableInfo* info(int n) {
  for (const TableInfo& t : kTables) {
    if (t.n == n) return &t;
  }
  return nullptr;
}

High unassigned() {
  High h;
  h.fill(0xFFFD);
  return h;
}

// The upper half of a single-byte table through iconv; nothing when the
// platform has none of the names.
std::optional<High> fromIconv(const char* const names[3]) {
  for (int k = 0; k < 3 && names[k]; ++k) {
    iconv_t cd = iconv_open("UTF-32BE", names[k]);
    if (cd == reinterpret_cast<iconv_t>(-1)) continue;
    High h = unassigned();
    for (int b = 0x80; b < 0x100; ++b) {
      char in[1] = {static_cast<char>(b)};
      unsigned char out[16] = {};
      char* ip = in;
      char* op = reinterpret_cast<char*>(out);
      size_t il = 1, ol = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) continue;
      // Converters that combine letters with a following accent (CP1255,
      // CP1258) hold a letter back until told the input has ended.
      if (sizeof out - ol < 4) iconv(cd, nullptr, nullptr, &op, &ol);
      if (sizeof out - ol != 4) continue;
      const char32_t r = (char32_t{out[0]} << 24) | (char32_t{out[1]} << 16) |
                         (char32_t{out[2]} << 8) | char32_t{out[3]};
      // Some converters map unassigned bytes to C1 controls; nothing prints those.
      if (r >= 0xA0 || (r >= 0x20 && r < 0x7F)) h[static_cast<size_t>(b - 0x80)] = r;
    }
    iconv_close(cd);
    return h;
  }
  return std::nullopt;
}

// The upper half of table n; nothing when it is unknown here.
std::optional<High> build(int n) {
  if (n == 16) {
    High h = unassigned();
    for (int b = 0x80; b < 0x100; ++b) h[static_cast<size_t>(b - 0x80)] = cp1252Rune(static_cast<uint8_t>(b));
    return h;
  }
  if (n == 19) {
    std::optional<High> h = build(2);
    if (h) (*h)[0xD5 - 0x80] = 0x20AC;
    return h;
  }
  const TableInfo* t = info(n);
  if (!t || !t->iconv[0]) return std::nullopt;
  std::optional<High> h = fromIconv(t->iconv);
  // Printers' PC857 has the euro sign where the older table left a hole.
  if (h && n == 13) (*h)[0xD5 - 0x80] = 0x20AC;
  return h;
}

// The upper half of table n, PC437's for an unknown table (then known is false).
const High& upperHalf(int n, bool* known = nullptr) {
  static std::mutex mu;
  static std::map<int, std::optional<High>> built;  // a cache of constant tables, filled on first use
  static const High none = unassigned();
  std::lock_guard<std::mutex> lock(mu);
  auto it = built.find(n);
  if (it == built.end()) it = built.emplace(n, build(n)).first;
  if (known) *known = it->second.has_value();
  if (it->second) return *it->second;
  if (n == 0) return none;  // no PC437 at all: nothing to fall back on
  auto base = built.find(0);
  if (base == built.end()) base = built.emplace(0, build(0)).first;
  return base->second ? *base->second : none;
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

char32_t tableRune(int table, uint8_t b) {
  if (b < 0x80) return b;
  return upperHalf(table)[static_cast<size_t>(b - 0x80)];
}

bool tableKnown(int table) {
  bool known = false;
  upperHalf(table, &known);
  return known;
}

std::string tableName(int table) {
  const TableInfo* t = info(table);
  return t ? t->name : "";
}

}  // namespace zd::vp
