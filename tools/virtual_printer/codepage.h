// Character tables a receipt printer selects with ESC t n: the byte of a
// table to its Unicode code point. Bytes below 0x80 are ASCII in every table;
// the upper halves come from the platform's iconv (built once per table, on
// first use, and kept), except Windows-1252 and PC858, which are written here
// (PC858 is PC850 with the euro sign at 0xD5, a table not every iconv has;
// printers' PC857 also has the euro sign at 0xD5, where iconv's has a hole).
// Every Epson table that this platform's iconv has is decoded; bytes a table
// leaves unassigned give U+FFFD. A table that is unknown here (not an Epson
// table, or one this iconv lacks, such as the Thai tables 20 to 26 or, with
// glibc, PC853) reads as PC437, so its text still shows, and is reported as
// unknown so the reader can mark it.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace zd::vp {

// The code point of byte b in table n (ESC t n); PC437's for an unknown table.
char32_t tableRune(int table, uint8_t b);
// Whether table n is decoded as itself (false: read as PC437).
bool tableKnown(int table);
// A short name of table n for markers, e.g. "PC437"; empty when it is no
// Epson table.
std::string tableName(int table);

// Unicode code point of a byte in Windows-1252 (U+FFFD for the five unassigned).
char32_t cp1252Rune(uint8_t b);

}  // namespace zd::vp
