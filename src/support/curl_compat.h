// What the program needs from libcurl, done so it holds on every libcurl it
// meets: macOS 11's system libcurl (7.64) lacks the protocol lists in text form
// (7.85) and the URL API's space rule (7.78). Thread-safe.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace zd {

// Limits a transfer and any redirect libcurl would follow to `protocols`
// (comma-separated, of "http" and "https"): the text options, or the bit masks
// where libcurl refuses those. Anything but CURLE_OK means no limit is set,
// and the transfer must not run.
CURLcode limitProtocols(CURL* h, std::string_view protocols);

// A redirect address with its spaces encoded as libcurl 7.78 and later do it
// (CURLU_ALLOW_SPACE): "%20" before the query, "+" in it. Older ones refuse
// an address with a space, so it is encoded before libcurl sees it.
std::string encodeUrlSpaces(std::string_view url);

// Tests only: the text form of the protocol options counts as refused, as by
// a libcurl older than 7.85, so the bit masks are set instead.
void setProtocolTextRefused(bool refused);

}  // namespace zd
