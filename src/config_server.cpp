// cleanServer: the backoffice address as the user types it, turned into the
// form in which it is stored and used (scheme and host with port, nothing
// after). Pure apart from libcurl's URL parser; thread-safe.
#include <curl/curl.h>

#include <memory>
#include <string>

#include "config.h"
#include "support/text.h"

namespace zd {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrFree {
  void operator()(char* p) const { curl_free(p); }
};

// One part of a parsed URL, or "" when it is absent.
std::string urlPart(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || !raw) return "";
  std::unique_ptr<char, CurlStrFree> p(raw);
  return std::string(p.get());
}

// Hosts for which plain http is allowed: the machine itself and test domains.
bool isLocalHost(const std::string& name) {
  return name == "localhost" || name == "127.0.0.1" ||
         (name.size() >= 5 && endsWith(name, ".test"));
}

}  // namespace

Error cleanServer(const std::string& text, std::string& out) {
  std::string s = trimSpace(text);
  if (s.empty())
    return Error::plain(std::string("vul het adres van de website in, bijv. ") + defaultServer);
  if (!contains(s, "://")) s = "https://" + s;

  // libcurl reads "https:///x" as host "x"; an address with an empty authority
  // has no host.
  size_t afterScheme = s.find("://") + 3;
  if (afterScheme < s.size() && (s[afterScheme] == '/' || s[afterScheme] == '\\'))
    return Error::plain("dit adres klopt niet");

  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return Error::plain("dit adres klopt niet");
  // Any scheme parses here; which ones are allowed is decided below.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return Error::plain("dit adres klopt niet");
  std::string host = urlPart(u.get(), CURLUPART_HOST);
  if (host.empty()) return Error::plain("dit adres klopt niet");
  std::string scheme = toLowerAscii(urlPart(u.get(), CURLUPART_SCHEME));
  std::string port = urlPart(u.get(), CURLUPART_PORT);

  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);

  if (scheme == "https" || (scheme == "http" && isLocalHost(name))) {
    out = scheme + "://" + host + (port.empty() ? "" : ":" + port);
    return {};
  }
  return Error::plain("het adres moet met https:// beginnen");
}

}  // namespace zd
