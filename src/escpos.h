// ESC/POS rendering of plain receipt text, and the text transcoding it uses.
// Pure functions over constant tables; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zd {

// Windows-1252 bytes for a UTF-8 text; what the table lacks becomes ASCII or "?".
std::string cp1252(std::string_view text);
// Printable ASCII (0x20..0x7E) only.
std::string asciiText(std::string_view text);
// The base letter of an accented vowel or y; 0 when in no group.
char32_t stripAccent(char32_t r);

// The command stream for a receipt: optional drawer pulse in front, then each
// copy (1..5) from initialisation to cut; "##" lines large. "epson" (exactly)
// selects Windows-1252, every other brand gets ASCII.
std::string escpos(std::string_view text, long long copies, std::string_view brand, bool lade);

}  // namespace zd
