#include "kassa.h"

#include <cstdio>

#include "support/text.h"
#include "support/url.h"

namespace zd {

namespace {
void printScreenLine(const std::string& url) {
  std::printf("Scherm: %s\n", url.c_str());
  std::fflush(stdout);
}

}  // namespace

std::string kassaURL(const std::string& server, const std::string& reported) {
  auto s = parseUrl(server);
  if (!s || s->host.empty()) return {};
  const std::string text = trimSpace(reported);
  auto r = parseUrl(text);
  if (!r || r->host.empty()) return {};
  if (!equalFold(r->hostPort(), s->hostPort())) return {};
  if (r->scheme != s->scheme) return {};
  if (r->hasUser) return {};
  return urlWithoutFragment(text).value_or("");
}

std::string kassaAddress(const Config& c) {
  std::string k = kassaURL(c.Server, c.KassaURL);
  if (!k.empty()) return k;
  std::string base = c.Server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/kassa/";
}

void openKassa(const Config& c) { openBrowser(kassaAddress(c)); }

void openBrowser(const std::string& url) {
  if (!envOr("KOVRA_ZENDOOR_NOBROWSER").empty()) {
    printScreenLine(url);
    return;
  }
  // When the opener cannot start or fails, the address goes to the terminal.
  openWithSystem(url, [url] { printScreenLine(url); });
}

}  // namespace zd
