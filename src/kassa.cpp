/*
 * Works out the point-of-sale address and opens it through the platform's openWithSystem. When
 * browsing is disabled or the opener fails, it prints a "Scherm:" line instead.
 */
#include "kassa.h"

#include <cstdio>
#include <future>
#include <memory>

#include "support/text.h"
#include "support/url.h"

namespace zd {

namespace {
void printScreenLine(const std::string& url) {
  std::printf("Scherm: %s\n", url.c_str());
  std::fflush(stdout);
}

// Starts the opener and does not wait for it; the address is printed when it
// failed. The future is ready once that is settled (the line printed or not needed).
std::shared_future<void> startSystemOpener(const std::string& url) {
  // The promise lives in a shared_ptr, so the callback, which may run later on another thread,
  // keeps it alive.
  auto settled = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = settled->get_future().share();
  openWithSystem(url, [url, settled](bool ok) {
    if (!ok) printScreenLine(url);
    settled->set_value();
  });
  return done;
}
}  // namespace

std::string kassaURL(const std::string& server, const std::string& reported) {
  auto s = parseUrl(server);
  // Returning "" makes kassaAddress fall back to Server + "/kassa/".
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
  (void)startSystemOpener(url);
}

void openBrowserAndWait(const std::string& url, std::chrono::milliseconds limit) {
  if (!envOr("KOVRA_ZENDOOR_NOBROWSER").empty()) {
    printScreenLine(url);
    return;
  }
  (void)startSystemOpener(url).wait_for(limit);
}

}  // namespace zd
