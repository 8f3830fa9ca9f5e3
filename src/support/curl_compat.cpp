#include "support/curl_compat.h"

#include <atomic>

namespace zd {

namespace {

std::atomic<bool> textRefused{false};

// The bit-mask options stand in where the text ones are unknown. libcurl
// 7.85 and later mark them deprecated; here, and only here, they are meant.
CURLcode limitByMask(CURL* h, long mask) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  CURLcode rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS, mask);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, mask);
#pragma GCC diagnostic pop
  return rc;
}

}  // namespace

CURLcode limitProtocols(CURL* h, std::string_view protocols) {
  const std::string text(protocols);
  if (!textRefused.load()) {
    CURLcode rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, text.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, text.c_str());
    if (rc == CURLE_OK) return rc;
  }
  long mask = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view name = std::string_view(text).substr(start, end - start);
    if (name == "http") {
      mask |= CURLPROTO_HTTP;
    } else if (name == "https") {
      mask |= CURLPROTO_HTTPS;
    } else {
      return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    start = end + 1;
  }
  return limitByMask(h, mask);
}

std::string encodeUrlSpaces(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  bool query = false;
  for (char c : url) {
    if (c == '?') query = true;
    if (c == ' ') {
      out += query ? "+" : "%20";
    } else {
      out += c;
    }
  }
  return out;
}

void setProtocolTextRefused(bool refused) { textRefused.store(refused); }

}  // namespace zd
