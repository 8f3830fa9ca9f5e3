#include "codepage.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>

namespace zd::vp {

namespace {

using High = std::array<char32_t, 128>;

struct TableInfo {
  int n;
  const char* name;      // shown in markers
  const char* iconv[3];  // names to try, in order (nullptr ends the list)
};

// The tables of common Epson-compatible printers.
constexpr TableInfo kTables[] = {
    {0, "PC437", {"CP437", "IBM437", nullptr}},
    {2, "PC850", {"CP850", "IBM850", nullptr}},
    {3, "PC860", {"CP860", "IBM860", nullptr}},
    {4, "PC863", {"CP863", "IBM863", nullptr}},
    {5, "PC865", {"CP865", "IBM865", nullptr}},
    {13, "PC857", {"CP857", "IBM857", nullptr}},
    {14, "PC737", {"CP737", nullptr, nullptr}},
    {16, "Windows-1252", {nullptr, nullptr, nullptr}},
    {17, "PC866", {"CP866", "IBM866", nullptr}},
    {18, "PC852", {"CP852", "IBM852", nullptr}},
    {19, "PC858", {nullptr, nullptr, nullptr}},
    {40, "ISO8859-15", {"ISO-8859-15", "LATIN-9", nullptr}},
    {45, "WPC1250", {"CP1250", "WINDOWS-1250", nullptr}},
    {46, "WPC1251", {"CP1251", "WINDOWS-1251", nullptr}},
    {255, "ASCII", {nullptr, nullptr, nullptr}},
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

// The upper half of a single-byte table through iconv; all U+FFFD when the
// platform has none of the names.
High fromIconv(const char* const names[3]) {
  High h = unassigned();
  for (int k = 0; k < 3 && names[k]; ++k) {
    iconv_t cd = iconv_open("UTF-32BE", names[k]);
    if (cd == reinterpret_cast<iconv_t>(-1)) continue;
    for (int b = 0x80; b < 0x100; ++b) {
      char in[1] = {static_cast<char>(b)};
      unsigned char out[8] = {};
      char* ip = in;
      char* op = reinterpret_cast<char*>(out);
      size_t il = 1, ol = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && sizeof out - ol == 4) {
        const char32_t r = (char32_t{out[0]} << 24) | (char32_t{out[1]} << 16) |
                           (char32_t{out[2]} << 8) | char32_t{out[3]};
        // Some converters map unassigned bytes to C1 controls; nothing prints those.
        if (r >= 0xA0 || (r >= 0x20 && r < 0x7F)) h[static_cast<size_t>(b - 0x80)] = r;
      }
    }
    iconv_close(cd);
    return h;
  }
  return h;
}

High build(int n) {
  High h = unassigned();
  if (n == 16) {
    for (int b = 0x80; b < 0x100; ++b) h[static_cast<size_t>(b - 0x80)] = cp1252Rune(static_cast<uint8_t>(b));
    return h;
  }
  if (n == 19) {
    h = build(2);
    h[0xD5 - 0x80] = 0x20AC;
    return h;
  }
  const TableInfo* t = info(n);
  if (t && t->iconv[0]) h = fromIconv(t->iconv);
  // Printers' PC857 has the euro sign where the older table left a hole.
  if (n == 13) h[0xD5 - 0x80] = 0x20AC;
  return h;
}

const High& upperHalf(int n) {
  static std::mutex mu;
  static std::map<int, High> built;  // a cache of constant tables, filled on first use
  static const High none = unassigned();
  if (!info(n) || n == 255) return none;
  std::lock_guard<std::mutex> lock(mu);
  auto it = built.find(n);
  if (it == built.end()) it = built.emplace(n, build(n)).first;
  return it->second;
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

std::string tableName(int table) {
  const TableInfo* t = info(table);
  return t ? t->name : "";
}

}  // namespace zd::vp
