// Character tables a receipt printer selects with ESC t n: the byte of a
// table to its Unicode code point. Bytes below 0x80 are ASCII in every table;
// the upper halves come from the platform's iconv (built once per table, on
// first use, and kept), except Windows-1252 and PC858, which are written here
// (PC858 is PC850 with the euro sign at 0xD5, a table not every iconv has;
// printers' PC857 also has the euro sign at 0xD5, where iconv's has a hole).
// Tables it does not know, and bytes a table leaves unassigned, give U+FFFD.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace zd::vp {

// The code point of byte b in table n (ESC t n).
char32_t tableRune(int table, uint8_t b);
// A short name of table n for markers, e.g. "PC437"; empty when unknown.
std::string tableName(int table);

// Unicode code point of a byte in Windows-1252 (U+FFFD for the five unassigned).
char32_t cp1252Rune(uint8_t b);

}  // namespace zd::vp
