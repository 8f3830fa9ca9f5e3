// Delivery of a job and the probe, against fake printers on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "fakes/fake_printer.h"
#include "printer.h"
#include "test_util.h"

namespace zd {
namespace {

using namespace zd::testing;
using fakes::ClosedPort;
using fakes::ConnEnd;
using fakes::FakePrinter;
using fakes::PrinterBehaviour;

TEST(SendJob, DeliversEveryByteAfterTheQuery) {
  FakePrinter fake;
  const std::string job = randomBytes(300 * 1024, 1);
  Error e = sendJob(fake.printer(), job);
  ASSERT_TRUE(e.ok()) << e.text();
  ASSERT_TRUE(fake.waitForEnd(0, 10s));
  EXPECT_EQ(fake.connectionCount(), 1u);
  EXPECT_TRUE(fake.connection(0).bytes == fakes::kPaperQuery + job);
  EXPECT_EQ(fake.connection(0).end, ConnEnd::Eof);
}

// The address test comes first, then the data test, and neither connects.
TEST(SendJob, RefusesWithoutAddressOrData) {
  FakePrinter fake;
  struct Case {
    std::string ip;
    std::string data;
    std::string want;
  } cases[] = {
      {"", "", "geen IP-adres ingesteld"},
      {"", "\x1b@x", "geen IP-adres ingesteld"},
      {"127.0.0.1", "", "lege bon"},
  };
  for (const auto& c : cases) {
    ApiPrinter p = fake.printer();
    p.ip = c.ip;  // the port stays the fake's: an attempt to connect would show
    Error e = sendJob(p, c.data);
    EXPECT_EQ(e.kind(), Error::Kind::Plain) << c.want;
    EXPECT_FALSE(e.isTemp());
    EXPECT_EQ(e.text(), c.want);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake.connectionCount(), 0u);
}

TEST(SendJob, RefusedConnectionFailsAtOnce) {
  ClosedPort closed;
  auto start = std::chrono::steady_clock::now();
  Error e = sendJob(closed.printer(), "x");
  long long ms = msSince(start);
  EXPECT_TRUE(e.isTemp());
  EXPECT_EQ(e.text(), "printer niet bereikbaar op 127.0.0.1:" + std::to_string(closed.port()) +
                          " (staat hij aan en in hetzelfde netwerk?)");
  EXPECT_LT(ms, 2000);  // not after the 4 s connect timeout
}

TEST(SendJob, UnreachableTextNamesTheLikelyCause) {
  EXPECT_EQ(unreachableText("192.168.1.50:9100", false),
            "printer niet bereikbaar op 192.168.1.50:9100 (staat hij aan en in hetzelfde netwerk?)");
  EXPECT_EQ(unreachableText("192.168.1.50:9100", true),
            "printer niet bereikbaar op 192.168.1.50:9100 (macOS geeft Kovra Zendoor waarschijnlijk geen toegang tot "
            "het lokale netwerk: zet Systeeminstellingen → Privacy en beveiliging → Lokaal netwerk → Kovra Zendoor "
            "aan)");
}

TEST(SendJob, PrinterThatNeverAnswersGetsTheJobAfterTheQueryDeadline) {
  PrinterBehaviour pb;
  pb.queryReply = "";
  FakePrinter fake(pb);
  const std::string job = typicalReceipt();
  auto start = std::chrono::steady_clock::now();
  Error e = sendJob(fake.printer(), job);
  long long ms = msSince(start);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_GE(ms, 750);
  EXPECT_LT(ms, 10000);
  ASSERT_TRUE(fake.waitForEnd(0, 10s));
  EXPECT_EQ(fake.jobBytes(0), job);
  EXPECT_EQ(fake.connection(0).end, ConnEnd::Eof);
}

TEST(SendJob, ResetMidJobFails) {
  PrinterBehaviour pb;
  pb.resetAfterBytes = 64 * 1024;
  FakePrinter fake(pb);
  const std::string job = randomBytes(32 * 1024 * 1024, 2);
  Error e = sendJob(fake.printer(), job);
  EXPECT_TRUE(e.isTemp());
  EXPECT_EQ(e.text().rfind("versturen mislukt: ", 0), 0u) << e.text();
  EXPECT_NE(e.text(), "versturen mislukt: i/o timeout");  // the reset, not the deadline
  ASSERT_TRUE(fake.waitForEnd(0, 10s));
  EXPECT_EQ(fake.connection(0).bytes.size(), 64u * 1024);
}

TEST(Online, ThreeAnswers) {
  PrinterBehaviour present, out, silent;
  present.queryReply = "\x12";
  out.queryReply = "\x72";
  silent.queryReply = "";
  FakePrinter a(present), b(out), c(silent);
  ClosedPort closed;
  struct Case {
    ApiPrinter printer;
    bool reachable;
    std::string text;
  } cases[] = {
      {a.printer(), true, "OK"},
      {b.printer(), true, "papier op"},
      {c.printer(), true, "OK"},  // no valid answer: still reachable
      {closed.printer(), false, "niet bereikbaar"},
  };
  for (const auto& k : cases) {
    OnlineStatus s = online(k.printer);
    EXPECT_EQ(s.reachable, k.reachable) << k.printer.port;
    EXPECT_EQ(s.text, k.text) << k.printer.port;
  }
  // Nothing but the query was sent, and each probe ended orderly.
  for (FakePrinter* f : {&a, &b, &c}) {
    ASSERT_TRUE(f->waitForEnd(0, 10s));
    EXPECT_EQ(f->connection(0).bytes, fakes::kPaperQuery);
    EXPECT_EQ(f->connection(0).end, ConnEnd::Eof);
  }
}

// Without an address the probe connects on this computer, at the port.
TEST(Online, EmptyAddressMeansThisComputer) {
  FakePrinter fake;
  ApiPrinter p = fake.printer();
  p.ip = "";
  OnlineStatus s = online(p);
  EXPECT_TRUE(s.reachable);
  EXPECT_EQ(s.text, "OK");
  ASSERT_TRUE(fake.waitForEnd(0, 10s));
  EXPECT_EQ(fake.connection(0).bytes, fakes::kPaperQuery);
}

// Jobs and probes for one printer at the same time each use their own
// connection; every job arrives whole exactly once.
TEST(SendJob, ConcurrentJobsAndProbes) {
  PrinterBehaviour pb;
  pb.queryReply = "\x12\x12";
  pb.unsolicited = "\x14";
  FakePrinter fake(pb);
  constexpr int kJobs = 4, kProbes = 3;
  std::vector<std::string> jobs;
  for (int i = 0; i < kJobs; i++) jobs.push_back(randomBytes(256 * 1024 + static_cast<size_t>(i), 10 + i));
  std::vector<Error> results(kJobs);
  std::vector<OnlineStatus> probes(kProbes);
  std::vector<std::thread> threads;
  for (int i = 0; i < kJobs; i++)
    threads.emplace_back([&, i] { results[i] = sendJob(fake.printer(), jobs[i]); });
  for (int i = 0; i < kProbes; i++) threads.emplace_back([&, i] { probes[i] = online(fake.printer()); });
  for (auto& t : threads) t.join();

  for (int i = 0; i < kJobs; i++) EXPECT_TRUE(results[i].ok()) << results[i].text();
  for (const auto& p : probes) EXPECT_EQ(p.text, "OK");
  ASSERT_TRUE(fake.waitForConnections(kJobs + kProbes, 10s));
  std::vector<std::string> got;
  for (size_t i = 0; i < kJobs + kProbes; i++) {
    ASSERT_TRUE(fake.waitForEnd(i, 10s));
    EXPECT_EQ(fake.connection(i).end, ConnEnd::Eof);
    if (!fake.jobBytes(i).empty()) got.push_back(fake.jobBytes(i));
  }
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = jobs;
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(got == want);
}

}  // namespace
}  // namespace zd
