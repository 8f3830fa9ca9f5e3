// URL parsing with libcurl's URL API: the scheme comes back in lower case and
// the host as typed. Thread-safe.
#pragma once

#include <optional>
#include <string>

namespace zd {

struct Url {
  std::string scheme;
  std::string host;  // without port; IPv6 in brackets as the parser gives it
  std::string port;  // as written, empty when none
  std::string user;  // non-empty when user information was given
  bool hasUser = false;
  std::string path;
  std::string query;
  std::string fragment;
  // host plus ":port" when a port was given.
  std::string hostPort() const { return port.empty() ? host : host + ":" + port; }
};

// Parses an absolute URL; nullopt when it does not parse or has no scheme.
std::optional<Url> parseUrl(const std::string& text);
// The URL written out again, without its fragment.
std::optional<std::string> urlWithoutFragment(const std::string& text);

// What a result of libcurl's URL API (a CURLUcode) means, in Dutch. Our own
// texts: curl_url_strerror exists only from libcurl 7.80, which macOS 11 and
// 12 do not have.
std::string urlErrorText(int code);

}  // namespace zd
