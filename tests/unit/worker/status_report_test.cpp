// Status reports over a long run: at most one runs at a time; one that comes
// due meanwhile runs once right after it, with the newest printer list. With
// printer names whose lookup hangs and "check" in every reply, threads stay
// bounded and jobs for other printers still print.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "autostart.h"
#include "fakes/bridge_process.h"
#include "fakes/fake_backoffice.h"
#include "fakes/fake_printer.h"
#include "fakes/test_env.h"
#include "support/fs.h"
#include "support/net.h"
#include "support/process.h"
#include "support/sock.h"
#include "support/sys.h"
#include "support/text.h"
#include "worker.h"

namespace zd {
namespace {

using namespace std::chrono_literals;
using fakes::FakeBackoffice;
using fakes::Reply;

// The address of this computer at port.
ResolvedAddr loopback(const std::string& port, int socktype) {
  ResolvedAddr a;
  auto* sin = reinterpret_cast<sockaddr_in*>(&a.addr);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.family = AF_INET;
  a.socktype = socktype;
  a.len = sizeof(sockaddr_in);
  return a;
}

// Names under "hang.localhost" are looked up forever (until released); every
// other name is this machine. The system's own lookup is never asked: an
// instance stays installed (and alive) until the process ends, as lookups left
// behind may still call it.
class HangingNames {
 public:
  HangingNames() {
    setResolver([this](const std::string& host, const std::string& port, int socktype,
                       std::vector<ResolvedAddr>& out) -> std::string {
      if (endsWith(host, ".hang.localhost")) {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return released_; });
        return "no such host";
      }
      out.push_back(loopback(port, socktype));
      return {};
    });
  }
  void release() {
    {
      std::lock_guard<std::mutex> l(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

class Reports : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zd-reports-" + std::to_string(fakes::processId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fakes::setEnv("KOVRA_ZENDOOR_DIR", textOfPath(dir_));
    fakes::setEnv("KOVRA_ZENDOOR_SCAN", "127.0.0.1:" + std::to_string(closed_.port()));
    setInterfaceLister([] { return std::vector<NetInterface>{}; });
    settleAddresses("127.0.0.1:9180", "uit");
    bo_.setDefault(FakeBackoffice::api("brug/status"), Reply::empty(204));
    bo_.setDefault(FakeBackoffice::api("brug/klaar"), Reply::empty(204));
    bo_.setDefault(FakeBackoffice::api("brug/gevonden"), Reply::empty(204));
    (void)setConfig([&](Config& c) {
      c = Config{};
      c.Server = bo_.url();
      c.Token = std::string(64, 'x');
    });
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static ApiPrinter hanging(int64_t id) {
    ApiPrinter p;
    p.id = id;
    p.name = "P" + std::to_string(id);
    p.ip = "p" + std::to_string(id) + ".hang.localhost";
    return p;
  }

  fakes::ClosedPort closed_;
  FakeBackoffice bo_;
  std::filesystem::path dir_;
};

TEST_F(Reports, OneAtATimeAndOneMoreWithTheNewestList) {
  HangingNames& names = *new HangingNames;
  const std::string status = FakeBackoffice::api("brug/status");
  // Each report waits about 2 s per printer for its lookup.
  startStatusReport({hanging(1), hanging(2)});
  for (int64_t i = 0; i < 20; ++i) startStatusReport({hanging(100 + i)});
  ASSERT_TRUE(bo_.waitFor(status, 2, 60s));
  const auto reqs = bo_.requests(status);
  EXPECT_EQ(reqs[0].body, R"({"printers":[{"id":1,"message":"niet bereikbaar","online":false},)"
                          R"({"id":2,"message":"niet bereikbaar","online":false}]})");
  EXPECT_EQ(reqs[1].body, R"({"printers":[{"id":119,"message":"niet bereikbaar","online":false}]})");
  // No third: the twenty that came due during the first made exactly one more.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(bo_.count(status), 2u);
  // Once it has ended, the next report starts at once again.
  startStatusReport({hanging(7)});
  ASSERT_TRUE(bo_.waitFor(status, 3, 30s));
  names.release();
}

// Names the child's backoffice: set, this test program is the child.
constexpr const char* kChildServer = "ZD_REPORT_THREADS_SERVER";

// The work loop with printer names whose lookup hangs, in a process of its own
// (this test program, started again for this one test), so it can be counted
// alone and killed at the end without its threads meeting the end of this
// process. Its backoffice is kChildServer, its folder KOVRA_ZENDOOR_DIR; names
// under "hang.localhost" hang until the file "release" appears in that folder,
// every other name is this machine. It never returns.
[[noreturn]] void workLoopChild(const std::string& server) {
  const std::string folder = envText("KOVRA_ZENDOOR_DIR");
  setInterfaceLister([] { return std::vector<NetInterface>{}; });
  settleAddresses("127.0.0.1:9180", "uit");
  const std::filesystem::path release = pathFromText(folder) / "release";
  setResolver([release](const std::string& host, const std::string& port, int socktype,
                        std::vector<ResolvedAddr>& out) -> std::string {
    if (endsWith(host, ".hang.localhost")) {
      while (!std::filesystem::exists(release)) std::this_thread::sleep_for(50ms);
      return "no such host";
    }
    out.push_back(loopback(port, socktype));
    return {};
  });
  (void)setConfig([&](Config& c) {
    c.Server = server;
    c.Token = std::string(64, 'x');
  });
  startSupervisor();
  for (;;) std::this_thread::sleep_for(1h);
}

// 300 printers named by host names whose lookup hangs and "check" in every
// reply, one second apart, for 90 seconds.
TEST(ReportThreads, HangingNamesAndCheckInEveryReplyStayBounded) {
  if (const std::string server = envText(kChildServer); !server.empty()) workLoopChild(server);
  std::string self;
  ASSERT_FALSE(programPath(self));
  // Before the child, so its files are let go before the folder goes.
  fakes::TempDir folder;
  fakes::ClosedPort closed;
  fakes::FakePrinter bar;
  const std::string barRecord =
      R"({"id":1,"name":"Bar","ip":"bar.localhost","port":)" + std::to_string(bar.port()) + "}";
  std::string printers = barRecord;
  for (int i = 0; i < 300; ++i)
    printers += R"(,{"id":)" + std::to_string(100 + i) + R"(,"name":"P","ip":"p)" + std::to_string(i) +
                R"(.hang.localhost"})";
  std::atomic<int> polls{0};
  std::atomic<bool> stress{false};
  // After what its handler reads, so it stops serving before that goes.
  FakeBackoffice bo;
  bo.setDefault(FakeBackoffice::api("brug/status"), Reply::empty(204));
  bo.setDefault(FakeBackoffice::api("brug/klaar"), Reply::empty(204));
  bo.setDefault(FakeBackoffice::api("brug/gevonden"), Reply::empty(204));
  bo.setHandler(FakeBackoffice::api("brug/werk"), [&](const fakes::Request&) {
    if (!stress) return Reply::json(200, R"({"poll":1,"printers":[)" + barRecord + "]}");
    const int n = ++polls;
    std::string jobs;
    // Now and then a job for the printer whose name resolves.
    if (n % 10 == 0) jobs = R"(,"jobs":[{"id":)" + std::to_string(n) + R"(,"printer":1,"escpos":"QQ=="}])";
    return Reply::json(200, R"({"poll":1,"check":true,"printers":[)" + printers + "]" + jobs + "}");
  });
  fakes::BridgeProcess::Options o;
  o.binary = self;
  o.args = {"--gtest_filter=ReportThreads.HangingNamesAndCheckInEveryReplyStayBounded"};
  o.dataDir = folder.path();
  o.env = {{kChildServer, bo.url()}, {"KOVRA_ZENDOOR_SCAN", "127.0.0.1:" + std::to_string(closed.port())}};
  o.waitUntilServing = false;
  // After the backoffice: the child is killed before that stops.
  fakes::BridgeProcess child(o);
  auto threads = [&] {
    auto u = processUsage(child.pid());
    return u ? u->threads : -1;
  };

  // The loop at rest: polling a quiet backoffice, its first report and scan done.
  ASSERT_TRUE(bo.waitFor(FakeBackoffice::api("brug/status"), 1, 60s));
  std::this_thread::sleep_for(8s);
  const long resting = threads();
  ASSERT_GT(resting, 0);

  stress = true;
  long highest = 0;
  const auto end = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < end) {
    highest = std::max(highest, threads());
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(polls.load(), 20);
  // One report and its lookups left behind: never more than the lookup cap.
  EXPECT_LT(highest, resting + kMaxPendingLookups + 4) << "resting " << resting;
  EXPECT_GE(highest, resting + 10) << "the lookups did hang";
  EXPECT_GE(bar.connectionCount(), 3u) << "jobs for the printer that resolves still print";
  EXPECT_GE(bo.count(FakeBackoffice::api("brug/klaar")), 3u);

  // Lookups come back and the backoffice stops asking: the threads fall back.
  stress = false;
  fakes::writeFile(folder / "release", "x");
  EXPECT_TRUE(fakes::BridgeProcess::waitFor([&] { return threads() <= resting; }, 120s))
      << threads() << " threads, resting " << resting;
}

}  // namespace
}  // namespace zd
