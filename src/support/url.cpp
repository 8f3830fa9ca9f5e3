#include "support/url.h"

#include <curl/curl.h>

#include <memory>

namespace zd {

namespace {
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

std::string part(CURLU* h, CURLUPart which, bool* present = nullptr) {
  char* v = nullptr;
  CURLUcode rc = curl_url_get(h, which, &v, 0);
  if (present) *present = rc == CURLUE_OK;
  if (rc != CURLUE_OK || !v) return {};
  std::string out(v);
  curl_free(v);
  return out;
}

UrlHandle parseHandle(const std::string& text) {
  UrlHandle h(curl_url());
  if (!h || curl_url_set(h.get(), CURLUPART_URL, text.c_str(), kParseFlags) != CURLUE_OK) return nullptr;
  return h;
}
}  // namespace

std::optional<Url> parseUrl(const std::string& text) {
  UrlHandle h = parseHandle(text);
  if (!h) return std::nullopt;
  Url u;
  u.scheme = part(h.get(), CURLUPART_SCHEME);
  u.host = part(h.get(), CURLUPART_HOST);
  u.port = part(h.get(), CURLUPART_PORT);
  bool hasPassword = false;
  u.user = part(h.get(), CURLUPART_USER, &u.hasUser);
  part(h.get(), CURLUPART_PASSWORD, &hasPassword);
  u.hasUser = u.hasUser || hasPassword;
  u.path = part(h.get(), CURLUPART_PATH);
  u.query = part(h.get(), CURLUPART_QUERY);
  u.fragment = part(h.get(), CURLUPART_FRAGMENT);
  if (u.scheme.empty()) return std::nullopt;
  return u;
}

std::optional<std::string> urlWithoutFragment(const std::string& text) {
  UrlHandle h = parseHandle(text);
  if (!h) return std::nullopt;
  curl_url_set(h.get(), CURLUPART_FRAGMENT, nullptr, 0);
  std::string out = part(h.get(), CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace zd
