#include "kassa.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <memory>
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
// prints the address when it failed. The future is ready once that is settled
// (the line printed or not needed).
std::shared_future<void> startSystemOpener(const std::string& url) {
  auto settled = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = settled->get_future().share();
  const char* opener = systemOpener();
  pid_t pid = 0;
  const char* argv[] = {opener, url.c_str(), nullptr};
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (quietOpener()) {
    // Its complaints (and those of the browser it starts) stay off the terminal.
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
  }
  const int spawned = posix_spawnp(&pid, opener, &files, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) {
    printScreenLine(url);
    settled->set_value();
    return done;
  }
  try {
    std::thread([pid, url, settled] {
      int status = 0;
      pid_t r;
      while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (r == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) printScreenLine(url);
      settled->set_value();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the opener runs on unreaped; nothing waits for it.
    settled->set_value();
  }
  return done;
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
