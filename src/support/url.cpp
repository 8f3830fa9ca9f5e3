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

std::string urlErrorText(int code) {
  switch (code) {
    case CURLUE_OK: return "geen fout";
    case CURLUE_MALFORMED_INPUT: return "het adres is ongeldig";
    case CURLUE_BAD_PORT_NUMBER: return "het poortnummer is ongeldig";
    case CURLUE_UNSUPPORTED_SCHEME: return "dit soort adres wordt niet ondersteund";
    case CURLUE_URLDECODE: return "het adres bevat een ongeldige %-code";
    case CURLUE_OUT_OF_MEMORY: return "onvoldoende geheugen";
    case CURLUE_USER_NOT_ALLOWED: return "een gebruikersnaam hoort niet in dit adres";
    case CURLUE_NO_SCHEME: return "het adres mist het begin (zoals https://)";
    case CURLUE_NO_USER: return "het adres heeft geen gebruikersnaam";
    case CURLUE_NO_PASSWORD: return "het adres heeft geen wachtwoord";
    case CURLUE_NO_OPTIONS: return "het adres heeft geen opties";
    case CURLUE_NO_HOST: return "het adres mist de servernaam";
    case CURLUE_NO_PORT: return "het adres heeft geen poort";
    case CURLUE_NO_QUERY: return "het adres heeft geen zoekdeel";
    case CURLUE_NO_FRAGMENT: return "het adres heeft geen fragment";
    case CURLUE_NO_ZONEID: return "het adres heeft geen zone-id";
    case CURLUE_BAD_FILE_URL: return "het bestandsadres is ongeldig";
    case CURLUE_BAD_FRAGMENT: return "het fragment (na #) is ongeldig";
    case CURLUE_BAD_HOSTNAME: return "de servernaam is ongeldig";
    case CURLUE_BAD_IPV6: return "het IPv6-adres is ongeldig";
    case CURLUE_BAD_LOGIN: return "de inloggegevens in het adres zijn ongeldig";
    case CURLUE_BAD_PASSWORD: return "het wachtwoord in het adres is ongeldig";
    case CURLUE_BAD_PATH: return "het pad van het adres is ongeldig";
    case CURLUE_BAD_QUERY: return "het zoekdeel (na ?) is ongeldig";
    case CURLUE_BAD_SCHEME: return "het begin van het adres (zoals https://) is ongeldig";
    case CURLUE_BAD_SLASHES: return "het adres heeft te veel of te weinig schuine strepen";
    case CURLUE_BAD_USER: return "de gebruikersnaam in het adres is ongeldig";
    case CURLUE_LACKS_IDN: return "een servernaam met bijzondere tekens wordt niet ondersteund";
    // A handle or part the program passed wrongly, or a code newer than these.
    default: return "het adres kon niet worden gelezen (fout " + std::to_string(code) + ")";
  }
}

}  // namespace zd
