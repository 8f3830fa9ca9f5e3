#include "kassa.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "support/text.h"
#include "support/url.h"

extern char** environ;

namespace zd {

namespace {
void printScreenLine(const std::string& url) {
  std::printf("Scherm: %s\n", url.c_str());
  std::fflush(stdout);
}

// Starts the opener and does not wait for it; a background thread reaps it and
// prints the address when it failed.
void startSystemOpener(const std::string& url) {
  const char* opener = systemOpener();
  pid_t pid = 0;
  const char* argv[] = {opener, url.c_str(), nullptr};
  if (posix_spawnp(&pid, opener, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    printScreenLine(url);
    return;
  }
  try {
    std::thread([pid, url] {
      int status = 0;
      pid_t r;
      while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (r == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) printScreenLine(url);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the opener runs on unreaped; nothing waits for it.
  }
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
  startSystemOpener(url);
}

}  // namespace zd
