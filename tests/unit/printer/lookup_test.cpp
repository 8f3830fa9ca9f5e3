// A printer named by host name: the lookup counts inside the connect timeout.
// The name service is replaced by a resolver the test owns, so no real DNS
// traffic leaves this machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/fake_printer.h"
#include "printer.h"
#include "support/net.h"
#include "support/sock.h"
#include "test_util.h"

namespace zd {
namespace {

using namespace zd::testing;
using fakes::FakePrinter;
using Clock = std::chrono::steady_clock;

// A name service that never answers until released; it counts the lookups
// running in it at once.
struct HangingResolver {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int running = 0;
  int mostAtOnce = 0;
  int calls = 0;

  Resolver resolver(std::shared_ptr<HangingResolver> self) {
    return [self](const std::string&, const std::string&, int, std::vector<ResolvedAddr>&) {
      std::unique_lock<std::mutex> l(self->mu);
      ++self->calls;
      self->mostAtOnce = std::max(self->mostAtOnce, ++self->running);
      self->cv.notify_all();
      self->cv.wait(l, [&] { return self->released; });
      --self->running;
      self->cv.notify_all();
      return std::string("no answer");
    };
  }
  // Lets every waiting lookup end and waits until all have.
  void releaseAndDrain() {
    std::unique_lock<std::mutex> l(mu);
    released = true;
    cv.notify_all();
    cv.wait_for(l, 30s, [&] { return running == 0; });
  }
};

class NamedPrinter : public ::testing::Test {
 protected:
  void SetUp() override {
    hang = std::make_shared<HangingResolver>();
    setResolver(hang->resolver(hang));
  }
  void TearDown() override {
    hang->releaseAndDrain();
    setResolver({});
    std::lock_guard<std::mutex> l(hang->mu);
    EXPECT_EQ(hang->running, 0);
  }
  std::shared_ptr<HangingResolver> hang;
};

TEST_F(NamedPrinter, HangingLookupIsUnreachableWithinTheConnectTimeouts) {
  ApiPrinter p;
  p.ip = "epson-bar.local";
  p.port = 9100;
  auto start = Clock::now();
  Error e = sendJob(p, "A");
  auto took = Clock::now() - start;
  ASSERT_TRUE(e.isTemp());
  EXPECT_EQ(e.text(), "printer niet bereikbaar op epson-bar.local:9100 (staat hij aan en in hetzelfde netwerk?)");
  // It waited its 4 s for the lookup, and then did not wait on forever.
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 30s);

  start = Clock::now();
  OnlineStatus o = online(p);
  took = Clock::now() - start;
  EXPECT_FALSE(o.reachable);
  EXPECT_EQ(o.text, "niet bereikbaar");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 30s);
  // The second ask joined the first's lookup, which still hangs.
  std::lock_guard<std::mutex> l(hang->mu);
  EXPECT_EQ(hang->calls, 1);
}

TEST_F(NamedPrinter, AnsweredLookupReachesThePrinter) {
  FakePrinter fake;
  const int port = fake.port();
  setResolver([port](const std::string& host, const std::string&, int socktype, std::vector<ResolvedAddr>& out) {
    if (host != "bar.test") return std::string("unknown name");
    ResolvedAddr a;
    a.family = AF_INET;
    a.socktype = socktype;
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &sin->sin_addr);
    a.len = sizeof(sockaddr_in);
    out.push_back(a);
    return std::string();
  });
  ApiPrinter p;
  p.ip = "bar.test";
  p.port = port;
  Error e = sendJob(p, "bon");
  ASSERT_TRUE(e.ok()) << e.text();
  ASSERT_TRUE(fake.waitForEnd(0, 10s));
  EXPECT_EQ(fake.connection(0).bytes, fakes::kPaperQuery + "bon");
  p.ip = "kassa.test";
  EXPECT_EQ(online(p).text, "niet bereikbaar");
  // Address literals never go to the name service.
  p.ip = "127.0.0.1";
  EXPECT_EQ(online(p).text, "OK");
}

// Asks kMaxPendingLookups + 16 lookups at once, each with a budget of 300 ms,
// of the names "p<i % names>.local"; returns how many ran out of time.
int timedOutAsks(int names) {
  std::vector<std::thread> callers;
  std::atomic<int> timedOut{0};
  for (int i = 0; i < kMaxPendingLookups + 16; ++i) {
    callers.emplace_back([&, i] {
      std::vector<ResolvedAddr> out;
      if (resolveWithin("p" + std::to_string(i % names) + ".local", "9100", SOCK_STREAM, 300ms, out) ==
          "i/o timeout")
        ++timedOut;
    });
  }
  for (auto& t : callers) t.join();
  return timedOut;
}

// Abandoned lookups cannot pile up: past the limit a lookup waits for a free
// place within its own budget and then gives up without starting a thread.
TEST_F(NamedPrinter, AbandonedLookupsAreBounded) {
  EXPECT_EQ(timedOutAsks(kMaxPendingLookups + 16), kMaxPendingLookups + 16);
  std::unique_lock<std::mutex> l(hang->mu);
  // Threads that were started reach the resolver soon; none beyond the limit.
  hang->cv.wait_for(l, 10s, [&] { return hang->calls >= kMaxPendingLookups; });
  EXPECT_EQ(hang->mostAtOnce, kMaxPendingLookups);
  EXPECT_EQ(hang->calls, kMaxPendingLookups);
}

// A name that hangs, asked again and again (a status report every 30 s over
// the same printers), holds one place: the asks join the lookup that still
// runs, so other names can still be looked up.
TEST_F(NamedPrinter, RepeatedNamesJoinTheLookupThatStillRuns) {
  const int names = 4;
  EXPECT_EQ(timedOutAsks(names), kMaxPendingLookups + 16);
  {
    std::unique_lock<std::mutex> l(hang->mu);
    hang->cv.wait_for(l, 10s, [&] { return hang->calls >= names; });
    EXPECT_EQ(hang->calls, names);
  }
  // Another port of the same name is another lookup.
  std::vector<ResolvedAddr> out;
  EXPECT_EQ(resolveWithin("p0.local", "9101", SOCK_STREAM, 300ms, out), "i/o timeout");
  std::lock_guard<std::mutex> l(hang->mu);
  EXPECT_EQ(hang->calls, names + 1);
}

// Once a lookup has ended, the next ask of that name looks it up afresh.
TEST(Lookup, AnEndedLookupIsNotReused) {
  std::atomic<int> calls{0};
  setResolver([&](const std::string&, const std::string&, int, std::vector<ResolvedAddr>&) {
    ++calls;
    return std::string("unknown name");
  });
  std::vector<ResolvedAddr> out;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(resolveWithin("weg.local", "9100", SOCK_STREAM, 5s, out), "unknown name");
  setResolver({});
  EXPECT_EQ(calls.load(), 3);
}

}  // namespace
}  // namespace zd
