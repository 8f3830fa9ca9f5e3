// A hostile device on the shop network against the real program: while one
// client address (127.0.0.3) holds connections to the LAN listener in each way
// such a device can, the point-of-sale at another address (127.0.0.2) keeps
// printing offline, under a low descriptor limit and under the default one;
// and a flood of large header blocks on both servers leaves the bridge's
// memory bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "escpos.h"
#include "fakes/bridge_process.h"
#include "fakes/fake_printer.h"
#include "fakes/hostile_client.h"
#include "lokaal.h"
#include "support/fd_limit.h"
#include "support/sys.h"

namespace zd::fakes {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kToken(64, 'h');
const std::string kPointOfSale = "127.0.0.2";
const std::string kDevice = "127.0.0.3";
// The backoffice is out of reach: the point-of-sale prints offline.
const std::string kServer = "http://127.0.0.1:1";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A paired bridge that knows one printer, with its LAN listener on loopback.
struct OfflineShop {
  FakePrinter printer;
  TempDir t;
  std::string lanAddr = "127.0.0.1:" + std::to_string(freePort());
  std::unique_ptr<BridgeProcess> bridge;

  void start(int fdLimit, std::map<std::string, std::string> env = {}) {
    writeFile(t / "data/config.json",
              R"({"server":")" + kServer + R"(","token":")" + kToken +
                  R"(","name":"Zaak","printers":[{"id":1,"name":"Bar","brand":"epson","ip":"127.0.0.1","port":)" +
                  std::to_string(printer.port()) + "}]}");
    BridgeProcess::Options o;
    o.dataDir = t / "data";
    o.args = {"-achtergrond"};
    o.lanAddr = lanAddr;
    o.fdLimit = fdLimit;
    o.env = std::move(env);
    bridge = std::make_unique<BridgeProcess>(o);
    ASSERT_TRUE(bridge->waitForLog("Offline printen via het netwerk op " + lanAddr, 30s)) << bridge->logText();
  }

  static std::string text(int n) { return "##Tafel " + std::to_string(n) + "\n1x Koffie\t2,50"; }

  // One receipt from the point-of-sale's address, on a connection of its own.
  HttpResult print(int n, const std::string& from = kPointOfSale) const {
    const std::string body = R"({"printer":1,"text":"##Tafel )" + std::to_string(n) + R"(\n1x Koffie\t2,50"})";
    return httpRequest(lanAddr, "POST", "/lokaal/print",
                       {{"Origin", kServer}, {"X-Lokaal-Key", lokaalKey(kToken)}, {"Content-Type", "application/json"}},
                       body, 10s, from);
  }

  // Every receipt 0..count-1 reached the printer exactly once.
  void expectEachPrintedOnce(int count) {
    std::vector<std::string> jobs;
    for (std::size_t i = 0; i < printer.connectionCount(); ++i) {
      printer.waitForEnd(i, 10s);
      jobs.push_back(printer.jobBytes(i));
    }
    ASSERT_EQ(jobs.size(), static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n)
      EXPECT_EQ(std::count(jobs.begin(), jobs.end(), escpos(text(n), 1, "epson", false)), 1) << n;
  }
};

// The descriptor limit the bridge will run with: 256, or the test's own (raised
// as the bridge raises its own, which it inherits).
std::size_t limitFor(bool low) { return low ? 256 : raiseFdLimit(); }

struct Scenario {
  Attack attack;
  bool lowLimit;
};

class HostileDevice : public ::testing::TestWithParam<Scenario> {};

TEST_P(HostileDevice, PointOfSaleKeepsPrintingOffline) {
  const Scenario s = GetParam();
  const std::size_t limit = limitFor(s.lowLimit);
  // Enough connections to fill the listener's whole cap, as the device did.
  const std::size_t count = connectionCap(limit) + 8;
  ASSERT_GT(fdLimit(), count + 64) << "this test needs more descriptors than its limit allows";

  OfflineShop shop;
  ASSERT_NO_FATAL_FAILURE(shop.start(s.lowLimit ? 256 : 0));
  BridgeProcess& b = *shop.bridge;

  HostileClient device(kDevice, shop.lanAddr, s.attack, count);
  ASSERT_TRUE(device.waitOpened(count, 60s)) << "opened " << device.opened();

  // What the bridge holds from the device, seen from the system's side.
  const int lanPort = std::stoi(shop.lanAddr.substr(shop.lanAddr.rfind(':') + 1));
  int heldMost = 0;
  auto sample = [&] {
    auto peers = tcpPeersOf(b.pid(), lanPort);
    ASSERT_TRUE(peers.has_value());
    heldMost = std::max(heldMost, (*peers)[kDevice]);
  };
  const std::size_t openedBefore = device.opened();
  for (int n = 0; n < 15; ++n) {
    ASSERT_NO_FATAL_FAILURE(sample());
    // A listener the device has taken shows as a refusal, or as no reply
    // within the point-of-sale's patience (print's own time limit).
    HttpResult r = shop.print(n);
    EXPECT_EQ(r.status, 200) << "receipt " << n << ": " << r.body;
    EXPECT_EQ(r.body, "{\"ok\":true}\n") << "receipt " << n;
  }
  ASSERT_NO_FATAL_FAILURE(sample());
  // The device kept at it meanwhile, and the bridge never held more of its
  // connections than its share (one more for the moment between accepting a
  // newcomer and closing another).
  EXPECT_GT(device.opened(), openedBefore);
  EXPECT_LE(heldMost, static_cast<int>(kLanPerAddressCap) + 1);

  // Every receipt reached the printer, each exactly once.
  ASSERT_NO_FATAL_FAILURE(shop.expectEachPrintedOnce(15));

  device.stop();
  EXPECT_TRUE(b.running());
}

std::string scenarioName(const ::testing::TestParamInfo<Scenario>& info) {
  std::string name;
  for (char c : std::string(attackName(info.param.attack)))
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  return name + (info.param.lowLimit ? "_256" : "_DefaultLimit");
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, HostileDevice,
    ::testing::Values(Scenario{Attack::Idle, true}, Scenario{Attack::KeptAlive, true},
                      Scenario{Attack::HeaderDrip, true}, Scenario{Attack::LargeHeaders, true},
                      Scenario{Attack::NeverRead, true}, Scenario{Attack::Idle, false},
                      Scenario{Attack::KeptAlive, false}, Scenario{Attack::HeaderDrip, false},
                      Scenario{Attack::LargeHeaders, false}, Scenario{Attack::NeverRead, false}),
    scenarioName);

// Four devices, each at its address's share of the LAN listener, pipeline
// requests that are refused (no key, no Origin) and read the replies slowly,
// under macOS's default of 256 descriptors, which the bridge cannot raise here
// (the hard limit is 256 too): together they fill the listener's whole cap, and
// still every offline receipt of the point-of-sale prints.
TEST(HostileDevices, RefusedSlowReadersFromFourAddressesUnderTheMacDefault) {
  constexpr int kLimit = 256;
  const std::vector<std::string> devices = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  const std::string pointOfSale = "127.0.0.6";
  ASSERT_EQ(devices.size() * kLanPerAddressCap, connectionCap(kLimit));
  ASSERT_GT(fdLimit(), devices.size() * kLanPerAddressCap + 64);

  OfflineShop shop;
  ASSERT_NO_FATAL_FAILURE(shop.start(kLimit));
  BridgeProcess& b = *shop.bridge;
  std::vector<std::unique_ptr<HostileClient>> attackers;
  for (const std::string& d : devices)
    attackers.push_back(std::make_unique<HostileClient>(d, shop.lanAddr, Attack::SlowRead, kLanPerAddressCap));
  for (auto& a : attackers) ASSERT_TRUE(a->waitOpened(kLanPerAddressCap, 60s));
  std::this_thread::sleep_for(2s);  // replies pile up at the slow readers first
  const auto openedBefore = [&] {
    std::size_t n = 0;
    for (auto& a : attackers) n += a->opened();
    return n;
  };
  const std::size_t before = openedBefore();

  int printed = 0;
  for (int n = 0; n < 15; ++n) {
    HttpResult r = shop.print(n, pointOfSale);
    EXPECT_EQ(r.status, 200) << "receipt " << n << ": " << r.body;
    printed += r.status == 200 && r.body == "{\"ok\":true}\n";
  }
  EXPECT_EQ(printed, 15);
  // The devices kept at it: each refusal ended its connection and they opened new ones.
  EXPECT_GT(openedBefore(), before);
  ASSERT_NO_FATAL_FAILURE(shop.expectEachPrintedOnce(15));
  attackers.clear();
  EXPECT_TRUE(b.running());
}

// The soft limit is raised towards the hard limit at start, and the caps follow
// the limit the bridge got: with a hard limit of 256 the control page holds at
// most its cap for 256 (32) of a client's idle connections, with a hard limit of
// 1024 every one of them.
TEST(DescriptorLimit, RaisedTowardsTheHardLimitAndTheCapsFollow) {
  constexpr int kSoft = 256, kHard = 1024;
  constexpr std::size_t kConnections = 48;
  if (raiseFdLimit() < static_cast<std::size_t>(kHard) + 256)
    GTEST_SKIP() << "this test needs a hard limit above " << kHard + 256;
  static_assert(kConnections > 32 + 1);
  ASSERT_EQ(connectionCap(kSoft), 32u);
  ASSERT_GT(connectionCap(kHard), kConnections);

  for (int hard : {kSoft, kHard}) {
    SCOPED_TRACE("hard limit " + std::to_string(hard));
    TempDir t;
    BridgeProcess::Options o;
    o.dataDir = t / "data";
    o.fdLimit = kSoft;
    o.fdHardLimit = hard;
    BridgeProcess b(o);
    const int uiPort = std::stoi(b.uiAddr().substr(b.uiAddr().rfind(':') + 1));
    // Idle connections from one client, reopened as the bridge closes them.
    HostileClient client("127.0.0.1", b.uiAddr(), Attack::Idle, kConnections);
    ASSERT_TRUE(client.waitOpened(kConnections, 60s));
    int heldMost = 0;
    auto held = [&] {
      auto peers = tcpPeersOf(b.pid(), uiPort);
      int n = 0;
      if (peers)
        for (const auto& [addr, count] : *peers) n += count;
      heldMost = std::max(heldMost, n);
      return n >= static_cast<int>(kConnections);
    };
    if (hard == kSoft) {
      // Given time, the bridge never holds more than its cap (and the moment's
      // newcomer). While it churns through the client's reopened connections a
      // look may find none held throughout: look on until one counted some.
      const auto end = Clock::now() + 3s;
      const auto last = end + 30s;
      while (Clock::now() < end || (heldMost == 0 && Clock::now() < last)) {
        held();
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_GT(heldMost, 0);
      EXPECT_LE(heldMost, static_cast<int>(connectionCap(kSoft)) + 1);
    } else {
      EXPECT_TRUE(BridgeProcess::waitFor(held, 30s)) << "held at most " << heldMost;
    }
    EXPECT_TRUE(b.running());
  }
}

long residentKb(pid_t pid) {
  auto u = processUsage(pid);
  return u ? u->residentKb : -1;
}

TEST(HostileDeviceMemory, LargeHeaderFloodOnBothServersKeepsMemoryBounded) {
  const std::size_t count = connectionCap(limitFor(false)) + 8;
  ASSERT_GT(fdLimit(), 2 * count + 64) << "this test needs more descriptors than its limit allows";
  OfflineShop shop;
  // The address sanitizer holds freed memory back (its quarantine, 256 MiB by
  // default) to catch late uses; kept small here so the figures are the bridge's.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  ASSERT_NO_FATAL_FAILURE(shop.start(0, {{"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") +
                                                                  "quarantine_size_mb=4:thread_local_quarantine_size_kb=64"}}));
  BridgeProcess& b = *shop.bridge;
  ASSERT_EQ(shop.print(0).status, 200);  // both servers have served once
  ASSERT_EQ(b.get("/status.json").status, 200);
  const long startKb = residentKb(b.pid());
  ASSERT_GT(startKb, 0);

  long peakKb = startKb;
  {
    // Header blocks just under each server's limit, held unfinished.
    HostileClient lan(kDevice, shop.lanAddr, Attack::LargeHeaders, count, (16u << 10) - 64);
    HostileClient page(kDevice, b.uiAddr(), Attack::LargeHeaders, count, (64u << 10) - 64);
    ASSERT_TRUE(lan.waitOpened(count, 60s));
    ASSERT_TRUE(page.waitOpened(count, 60s));
    // The flood goes on for a while: each connection the bridge drops comes back.
    const auto end = Clock::now() + 6s;
    while (Clock::now() < end) {
      peakKb = std::max(peakKb, residentKb(b.pid()));
      std::this_thread::sleep_for(20ms);
    }
    // The point-of-sale is still served during the flood.
    EXPECT_EQ(shop.print(1).status, 200);
  }
  // The goal: under 64 MiB resident during the flood, and back near the start
  // afterwards. Under the address sanitizer every allocation carries redzones
  // and shadow memory and each size class keeps its own peak, which multiplies
  // the growth (about 110 MiB here for 30 MiB without it): the bounds are wider
  // but still far below what unbounded header buffers cost (over 230 MiB).
  // bench/hostile_device_bench gives the figures of a build without sanitizers.
  const long growthLimitKb = kSanitized ? 160 * 1024 : 64 * 1024 - startKb;
  const long settleLimitKb = kSanitized ? 40 * 1024 : 16 * 1024;
  EXPECT_LT(peakKb - startKb, growthLimitKb) << "start " << startKb << " KiB, peak " << peakKb << " KiB";

  // Once the device has gone the memory returns near its start.
  long afterKb = 0;
  bool back = BridgeProcess::waitFor(
      [&] {
        afterKb = residentKb(b.pid());
        return afterKb - startKb < settleLimitKb;
      },
      30s);
  EXPECT_TRUE(back) << "start " << startKb << " KiB, peak " << peakKb << " KiB, after " << afterKb << " KiB";
  EXPECT_TRUE(b.running());
}

}  // namespace
}  // namespace zd::fakes
