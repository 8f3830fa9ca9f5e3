// Prints the latency of local print requests to a fake printer on loopback
// (median and 99th percentile), "/status.json" under 50 concurrent clients
// (with wrk when it is installed), and what idle open connections cost.
// Figures only; run on a build without sanitizers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_printer.h"
#include "lokaal.h"
#include "support/sys.h"

using namespace std::chrono;
using namespace zd::fakes;


int main() {
  FakePrinter printer;
  const std::string token(64, 'c');
  const std::string server = "http://127.0.0.1:1";
  TempDir t;
  writeFile(t / "data/config.json", R"({"server":")" + server + R"(","token":")" + token +
                                        R"(","printers":[{"id":1,"name":"Bar","brand":"epson","ip":"127.0.0.1","port":)" +
                                        std::to_string(printer.port()) + "}]}");
  BridgeProcess::Options o;
  o.dataDir = t / "data";
  o.args = {"-achtergrond"};
  o.lanAddr = "127.0.0.1:" + std::to_string(freePort());
  BridgeProcess b(o);
  std::this_thread::sleep_for(milliseconds(300));
  const std::string body = R"({"printer":1,"text":"##Tafel 4\n1x Koffie\t2,50\nTotaal 2,50","copies":1})";
  std::vector<double> ms;
  for (int i = 0; i < 300; ++i) {
    auto s = steady_clock::now();
    HttpResult r = httpRequest(o.lanAddr, "POST", "/lokaal/print",
                               {{"Origin", server}, {"X-Lokaal-Key", zd::lokaalKey(token)},
                                {"Content-Type", "application/json"}},
                               body);
    ms.push_back(duration<double, std::milli>(steady_clock::now() - s).count());
    if (r.status != 200) {
      std::printf("request failed: %d %s\n", r.status, r.body.c_str());
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("local print request to a fake printer: median %.2f ms, p99 %.2f ms (connection, paper query and\n"
              "  delivery included; aim for the request's own overhead: under 1 ms)\n",
              ms[ms.size() / 2], ms[ms.size() * 99 / 100]);

  if (std::system("command -v wrk >/dev/null 2>&1") == 0) {
    const std::string cmd = "wrk -t2 -c50 -d5s --latency http://" + b.uiAddr() + "/status.json";
    std::printf("== %s\n", cmd.c_str());
    std::fflush(stdout);
    (void)std::system(cmd.c_str());
  } else {
    std::printf("wrk is not installed: /status.json throughput skipped\n");
  }

  // Idle connections: resident memory and threads before and after 500 of them.
  const zd::ProcessUsage u0 = zd::processUsage(b.pid()).value_or(zd::ProcessUsage{});
  const long rss0 = u0.residentKb, th0 = u0.threads;
  std::vector<int> fds;
  const auto colon = b.uiAddr().rfind(':');
  for (int i = 0; i < 500; ++i) {
    int fd = zd::openSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(b.uiAddr().substr(colon + 1))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) fds.push_back(fd);
  }
  std::this_thread::sleep_for(seconds(1));
  const zd::ProcessUsage u1 = zd::processUsage(b.pid()).value_or(zd::ProcessUsage{});
  const long rss1 = u1.residentKb, th1 = u1.threads;
  std::printf("500 idle connections: %+ld KiB resident (%.1f KiB each), threads %ld -> %ld\n", rss1 - rss0,
              static_cast<double>(rss1 - rss0) / 500.0, th0, th1);
  for (int fd : fds) ::close(fd);
}
