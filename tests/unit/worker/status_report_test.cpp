// Status reports over a long run: at most one runs at a time; one that comes
// due meanwhile runs once right after it, with the newest printer list. With
// printer names whose lookup hangs and "check" in every reply, threads stay
// bounded and jobs for other printers still print.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "fakes/bridge_process.h"
#include "fakes/fake_backoffice.h"
#include "fakes/fake_printer.h"
#include "support/net.h"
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
           ("zd-reports-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ::setenv("KOVRA_ZENDOOR_DIR", dir_.c_str(), 1);
    ::setenv("KOVRA_ZENDOOR_SCAN", ("127.0.0.1:" + std::to_string(closed_.port())).c_str(), 1);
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

// Reads a line from fd (blocking); "" at the end.
std::string readLine(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The work loop with printer names whose lookup hangs, in a process of its own
// made before this test starts any thread, so it can be counted alone and
// killed at the end without its threads meeting the end of this process. It
// takes the backoffice address and a folder from `in`; names under
// "hang.localhost" hang until the file "release" appears in that folder, every
// other name is this machine. It never returns.
[[noreturn]] void workLoopChild(int in) {
  const std::string server = readLine(in);
  const std::string folder = readLine(in);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  ::setenv("KOVRA_ZENDOOR_DIR", folder.c_str(), 1);
  setInterfaceLister([] { return std::vector<NetInterface>{}; });
  settleAddresses("127.0.0.1:9180", "uit");
  const std::string release = folder + "/release";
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
  for (;;) ::pause();
}

// 300 printers named by host names whose lookup hangs and "check" in every
// reply, one second apart, for 90 seconds.
TEST(ReportThreads, HangingNamesAndCheckInEveryReplyStayBounded) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[1]);
    workLoopChild(pipeFds[0]);
  }
  ::close(pipeFds[0]);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};

  const auto folder =
      std::filesystem::temp_directory_path() / ("zd-report-threads-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  fakes::ClosedPort closed;
  ::setenv("KOVRA_ZENDOOR_SCAN", ("127.0.0.1:" + std::to_string(closed.port())).c_str(), 1);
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
  const std::string hello = bo.url() + "\n" + folder.string() + "\n";
  ASSERT_EQ(::write(pipeFds[1], hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  ::close(pipeFds[1]);
  auto threads = [&] {
    auto u = processUsage(child);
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
  { std::ofstream(folder / "release") << "x"; }
  EXPECT_TRUE(fakes::BridgeProcess::waitFor([&] { return threads() <= resting; }, 120s))
      << threads() << " threads, resting " << resting;
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zd
