// A hostile device on the shop network (127.0.0.3) against the real program,
// while the point-of-sale (127.0.0.2) prints offline through the LAN listener.
// For each way of holding connections, under 256 descriptors and the default
// limit: the connections the bridge holds from the device (most and mean over
// the run, as the system lists the bridge's sockets), and the point-of-sale's
// print latency (median, 95th percentile, worst, failures). Then a flood of large header blocks on both servers: the
// bridge's resident memory before, at its peak and after.
// Figures only; run on a build without sanitizers.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_printer.h"
#include "fakes/hostile_client.h"
#include "lokaal.h"
#include "support/fd_limit.h"
#include "support/sys.h"

using namespace std::chrono;
using namespace zd::fakes;

namespace {

const std::string kToken(64, 'b');
const std::string kServer = "http://127.0.0.1:1";  // out of reach: offline
const std::string kPointOfSale = "127.0.0.2";
const std::string kDevice = "127.0.0.3";

struct Shop {
  FakePrinter printer;
  TempDir t;
  std::string lanAddr = "127.0.0.1:" + std::to_string(freePort());
  std::unique_ptr<BridgeProcess> bridge;

  explicit Shop(int fdLimit) {
    writeFile(t / "data/config.json",
              R"({"server":")" + kServer + R"(","token":")" + kToken +
                  R"(","printers":[{"id":1,"name":"Bar","brand":"epson","ip":"127.0.0.1","port":)" +
                  std::to_string(printer.port()) + "}]}");
    BridgeProcess::Options o;
    o.dataDir = t / "data";
    o.args = {"-achtergrond"};
    o.lanAddr = lanAddr;
    o.fdLimit = fdLimit;
    bridge = std::make_unique<BridgeProcess>(o);
    bridge->waitForLog("Offline printen via het netwerk op", seconds(20));
  }

  // Milliseconds for one receipt, or -1 when it failed.
  double print() const {
    auto s = steady_clock::now();
    HttpResult r = httpRequest(lanAddr, "POST", "/lokaal/print",
                               {{"Origin", kServer}, {"X-Lokaal-Key", zd::lokaalKey(kToken)},
                                {"Content-Type", "application/json"}},
                               R"({"printer":1,"text":"##Tafel 4\n1x Koffie\t2,50"})", seconds(10), kPointOfSale);
    if (r.status != 200) return -1;
    return duration<double, std::milli>(steady_clock::now() - s).count();
  }
};

long residentKb(pid_t pid) {
  auto u = zd::processUsage(pid);
  return u ? u->residentKb : -1;
}

void attackRun(zd::fakes::Attack attack, bool low) {
  const std::size_t limit = low ? 256 : zd::raiseFdLimit();
  const std::size_t cap = zd::connectionCap(limit);
  Shop shop(low ? 256 : 0);
  HostileClient device(kDevice, shop.lanAddr, attack, cap + 8);
  device.waitOpened(cap + 8, seconds(60));
  const int lanPort = std::stoi(shop.lanAddr.substr(shop.lanAddr.rfind(':') + 1));
  std::vector<double> ms;
  int failed = 0;
  int most = 0, sum = 0, samples = 0;
  // 60 receipts, one every 50 ms, with what the bridge holds from the device
  // sampled before each.
  for (int i = 0; i < 60; ++i) {
    auto peers = zd::tcpPeersOf(shop.bridge->pid(), lanPort).value_or(std::map<std::string, int>{});
    const int held = peers[kDevice];
    most = std::max(most, held);
    sum += held;
    samples++;
    double t = shop.print();
    if (t < 0) {
      failed++;
    } else {
      ms.push_back(t);
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms.empty() ? -1.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("%-30s %-11s cap %4zu | bridge holds from the device: most %2d, mean %4.1f (it opened %6zu) | point-of-sale: "
              "median %6.2f ms, p95 %6.2f ms, worst %6.2f ms, failed %d of 60\n",
              attackName(attack), low ? "256 fds" : "default fds", cap, most,
              static_cast<double>(sum) / static_cast<double>(samples), device.opened(), at(0.5), at(0.95),
              ms.empty() ? -1.0 : ms.back(), failed);
  std::fflush(stdout);
}

void memoryRun() {
  const std::size_t cap = zd::connectionCap(zd::raiseFdLimit());
  Shop shop(0);
  BridgeProcess& b = *shop.bridge;
  shop.print();
  b.get("/status.json");
  std::this_thread::sleep_for(milliseconds(500));
  const long startKb = residentKb(b.pid());
  long peakKb = startKb;
  std::vector<double> ms;
  {
    // Header blocks just under each server's limit, held unfinished.
    HostileClient lan(kDevice, shop.lanAddr, Attack::LargeHeaders, cap + 8, (16u << 10) - 64);
    HostileClient page(kDevice, b.uiAddr(), Attack::LargeHeaders, cap + 8, (64u << 10) - 64);
    const auto end = steady_clock::now() + seconds(10);
    while (steady_clock::now() < end) {
      peakKb = std::max(peakKb, residentKb(b.pid()));
      double t = shop.print();
      if (t >= 0) ms.push_back(t);
      std::this_thread::sleep_for(milliseconds(20));
    }
    std::printf("large-header flood, 10 s, %zu connections each on the LAN listener and the control page: "
                "opened %zu and %zu\n",
                cap + 8, lan.opened(), page.opened());
  }
  long afterKb = residentKb(b.pid());
  const auto settle = steady_clock::now() + seconds(10);
  while (steady_clock::now() < settle && afterKb - startKb > 1024) {
    std::this_thread::sleep_for(milliseconds(200));
    afterKb = residentKb(b.pid());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("  resident memory: start %.1f MiB, peak %.1f MiB, after %.1f MiB; point-of-sale meanwhile: "
              "%zu receipts, median %.2f ms, worst %.2f ms\n",
              startKb / 1024.0, peakKb / 1024.0, afterKb / 1024.0, ms.size(), ms.empty() ? -1.0 : ms[ms.size() / 2],
              ms.empty() ? -1.0 : ms.back());
}

}  // namespace

int main() {
  for (bool low : {true, false}) {
    for (Attack a : {Attack::Idle, Attack::KeptAlive, Attack::HeaderDrip, Attack::LargeHeaders, Attack::NeverRead})
      attackRun(a, low);
  }
  memoryRun();
}
