// Prints the time from exec until the control address accepts, and the resident
// memory of an idle unpaired bridge. Figures only; run on a release build.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/bridge_process.h"
#include "support/sys.h"

using namespace std::chrono;

int main() {
  const std::string binary = zd::fakes::bridgeBinary();
  std::vector<double> ms;
  long rss = 0, anon = 0;
  for (int run = 0; run < 10; ++run) {
    zd::fakes::TempDir t;
    const int port = zd::fakes::freePort();
    const std::string ui = "127.0.0.1:" + std::to_string(port);
    auto start = steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("KOVRA_ZENDOOR_DIR", (t / "data").c_str(), 1);
      ::setenv("HOME", t.path().c_str(), 1);
      ::setenv("KOVRA_ZENDOOR_UI", ui.c_str(), 1);
      ::setenv("KOVRA_ZENDOOR_LAN", "uit", 1);
      ::setenv("KOVRA_ZENDOOR_NOBROWSER", "1", 1);
      ::setenv("KOVRA_ZENDOOR_SCAN", "127.0.0.1:1", 1);
      ::setenv("CUPS_SERVER", "127.0.0.1:1", 1);  // never this machine's print system
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execl(binary.c_str(), binary.c_str(), "-achtergrond", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    while (!zd::fakes::loopbackAccepts(port)) std::this_thread::sleep_for(microseconds(100));
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    if (run == 0) {
      std::this_thread::sleep_for(seconds(3));
      if (auto u = zd::processUsage(pid)) {
        rss = u->residentKb;
        anon = u->anonymousKb;
      }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("exec until serving: median %.1f ms, worst %.1f ms (aim: 20 ms)\n", ms[ms.size() / 2], ms.back());
  if (anon >= 0) {
    std::printf("idle unpaired resident memory: %.1f MiB, of which %.1f MiB the process's own (anonymous) and the\n"
                "  rest shared library pages (aim: under 8 MiB)\n",
                static_cast<double>(rss) / 1024.0, static_cast<double>(anon) / 1024.0);
  } else {
    // The system does not tell the anonymous part (macOS).
    std::printf("idle unpaired resident memory: %.1f MiB (aim: under 8 MiB)\n", static_cast<double>(rss) / 1024.0);
  }
}
