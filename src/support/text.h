// Small text helpers shared by every unit: UTF-8 walking, trimming, case folding,
// hex, URL-encoded forms, secrets. All functions are pure and thread-safe except
// randomHex, which reads the system's cryptographic random source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zd {

// Decodes the code point at s[i] and advances i. A byte that does not start a
// valid UTF-8 sequence yields U+FFFD and advances by one byte.
char32_t nextRune(std::string_view s, size_t& i);
// Appends the UTF-8 encoding of r.
void appendRune(std::string& out, char32_t r);
// The text with every invalid byte replaced by U+FFFD.
std::string validUtf8(std::string_view s);

// Unicode white space (tab, line feed, ..., U+0085, U+00A0, U+2000..U+200A, ...).
bool isSpaceRune(char32_t r);
// Removes Unicode white space at both ends.
std::string trimSpace(std::string_view s);

std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
// Simple Unicode case folding comparison (ASCII, Latin-1, Greek, Cyrillic and the
// Kelvin and long-s specials); enough for hosts, origins and JSON keys.
bool equalFold(std::string_view a, std::string_view b);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
// Splits at every occurrence of sep; empty pieces are kept.
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

std::string hexLower(std::string_view bytes);
// The value of one hexadecimal digit (either case), or -1.
int hexDigitValue(char c);
// n bytes from the cryptographic random source, as 2n lower-case hex digits.
std::string randomHex(size_t n);
// Equal length and equal bytes; all bytes compared when the lengths match.
bool constantTimeEqual(std::string_view a, std::string_view b);

// application/x-www-form-urlencoded: pairs split at "&", "+" as blank, %XX
// decoded. Pairs that cannot be decoded (bad escape, a ";") are skipped.
using FormValues = std::vector<std::pair<std::string, std::string>>;
FormValues parseUrlEncoded(std::string_view s);
// The first value for key, or empty.
std::string formValue(const FormValues& v, std::string_view key);
// Percent-decodes a URL path; false when an escape is malformed.
bool unescapePath(std::string_view s, std::string& out);

// Outside text (printer names, messages from the backoffice) as it goes into
// events and log lines: at most max code points, else its first max code points
// followed by "…", so one huge value cannot flood the log. Invalid UTF-8 counts
// one code point per byte and is replaced.
inline constexpr std::size_t kClipChars = 200;
std::string clipText(std::string_view s, std::size_t max = kClipChars);

// "&", "<", ">", '"' and "'" as HTML character references, in one pass.
std::string htmlEscape(std::string_view s);

// Standard padded base64 (line breaks ignored when decoding).
std::string base64Encode(std::string_view bytes);
bool base64Decode(std::string_view text, std::string& out);

}  // namespace zd
