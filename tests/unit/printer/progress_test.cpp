// Deadlines that follow progress: a delivery fails on time only when the
// printer stops taking bytes (or a trickle outlasts the whole bound); a printer
// that acknowledged everything has the job, however it ends the connection; and
// a delivery that fails is aborted, so nothing of it arrives later.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_printer.h"
#include "printer.h"
#include "test_util.h"

namespace zd {
namespace {

using namespace zd::testing;
using fakes::ConnEnd;
using fakes::FakePrinter;
using fakes::PrinterBehaviour;

TEST(Progress, BoundOfAWholeDeliveryGrowsWithTheJob) {
  const DeliveryLimits d;
  const std::pair<size_t, long long> cases[] = {
      {0, 60}, {1, 61}, {8192, 61}, {8193, 62}, {1024 * 1024, 188}, {8 * 1024 * 1024, 1084}};
  for (auto [size, seconds] : cases)
    EXPECT_EQ(deliveryBound(size, d), std::chrono::seconds(seconds)) << size;
  EXPECT_EQ(kJobStallLimit, std::chrono::seconds(60));
  DeliveryLimits shortOnes{std::chrono::milliseconds(500), std::chrono::milliseconds(100),
                           std::chrono::milliseconds(10)};
  EXPECT_EQ(deliveryBound(3 * 8192, shortOnes), std::chrono::milliseconds(130));
}

// A printer with a small buffer that reads slowly takes far longer than the
// stall bound for the whole job, and gets it, once and whole.
TEST(Progress, SlowReaderGetsTheJobThatTakesLongerThanTheStallBound) {
  PrinterBehaviour pb;
  pb.receiveBuffer = 8 * 1024;
  pb.readChunk = 2048;
  pb.readPause = 50ms;  // at most 40 KB/s
  FakePrinter fake(pb);
  const std::string job = randomBytes(192 * 1024, 11);  // at least 4.8 s at that pace
  DeliveryLimits limits;
  limits.stall = 1500ms;
  Error e = sendJob(fake.printer(), job, limits);
  ASSERT_TRUE(e.ok()) << e.text();
  ASSERT_TRUE(fake.waitForEnd(0, 10s));
  EXPECT_EQ(fake.connectionCount(), 1u);
  EXPECT_TRUE(fake.jobBytes(0) == job);
  EXPECT_EQ(fake.connection(0).end, ConnEnd::Eof);
}

// Out of paper mid-receipt for 20 s, then the roll is changed: with the real
// bounds the receipt finishes, once, instead of failing and printing again.
TEST(Progress, PrinterThatPausesMidJobGetsItOnce) {
  if (!fakes::sendQueueReported()) GTEST_SKIP() << fakes::kNoSendQueue;
  PrinterBehaviour pb;
  pb.receiveBuffer = 8 * 1024;
  pb.pauseAfterBytes = 3 + 64 * 1024;
  pb.pauseFor = 20s;
  FakePrinter fake(pb);
  const std::string job = randomBytes(512 * 1024, 12);
  Error e = sendJob(fake.printer(), job);
  ASSERT_TRUE(e.ok()) << e.text();
  ASSERT_TRUE(fake.waitForEnd(0, 10s));
  EXPECT_EQ(fake.connectionCount(), 1u);
  EXPECT_TRUE(fake.jobBytes(0) == job);
  EXPECT_EQ(fake.connection(0).end, ConnEnd::Eof);
}

// A printer that stops reading for good: the delivery fails after the stall
// bound, and the abort leaves nothing to arrive afterwards: when the printer
// reads on, it finds only what had reached it before the failure and then a
// reset (an orderly close would hand it the rest of what was queued).
TEST(Progress, PrinterThatStopsReadingFailsAfterTheStallBoundAndGetsNothingMore) {
  if (!fakes::sendQueueReported()) GTEST_SKIP() << fakes::kNoSendQueue;
  PrinterBehaviour pb;
  pb.receiveBuffer = 8 * 1024;
  pb.stopAfterBytes = 3 + 16 * 1024;
  FakePrinter fake(pb);
  const std::string job = randomBytes(4 * 1024 * 1024, 13);
  DeliveryLimits limits;
  limits.stall = 1500ms;
  const auto start = std::chrono::steady_clock::now();
  Error e = sendJob(fake.printer(), job, limits);
  const long long ms = msSince(start);
  EXPECT_TRUE(e.isTemp());
  EXPECT_EQ(e.text(), "versturen mislukt: i/o timeout");
  EXPECT_GE(ms, 1500);
  const size_t atFailure = fake.arrivedBytes(0);
  fake.resumeReading();
  ASSERT_TRUE(fake.waitForEnd(0, 20s));
  const fakes::ConnRecord rec = fake.connection(0);
  EXPECT_NE(rec.end, ConnEnd::Eof) << fakes::connEndName(rec.end);
  EXPECT_LE(rec.bytes.size(), atFailure);
  EXPECT_LT(rec.bytes.size(), 3 + job.size());
  EXPECT_TRUE(rec.bytes == fakes::kPaperQuery + job.substr(0, rec.bytes.size() - 3));
}

// A trickle keeps making progress, so only the whole bound ends it.
TEST(Progress, TrickleIsEndedByTheWholeBound) {
  if (!fakes::sendQueueReported()) GTEST_SKIP() << fakes::kNoSendQueue;
  PrinterBehaviour pb;
  pb.receiveBuffer = 4 * 1024;
  pb.readChunk = 256;
  pb.readPause = 20ms;
  FakePrinter fake(pb);
  const std::string job = randomBytes(1024 * 1024, 14);
  DeliveryLimits limits;
  limits.stall = 5000ms;
  limits.base = 1000ms;
  limits.perBlock = 0ms;
  const auto start = std::chrono::steady_clock::now();
  Error e = sendJob(fake.printer(), job, limits);
  EXPECT_GE(msSince(start), 1000);
  EXPECT_TRUE(e.isTemp());
  EXPECT_EQ(e.text(), "versturen mislukt: i/o timeout");
  ASSERT_TRUE(fake.waitForEnd(0, 20s));
  EXPECT_LT(fake.jobBytes(0).size(), job.size());
}

// How the printer ends the connection after the job, against what the bridge
// may conclude. "Arrived" counts what the printer read plus what its network
// stack had taken (acknowledged) and left unread when it reset.
TEST(Progress, EndingsAfterTheLastByte) {
  if (!fakes::sendQueueReported()) GTEST_SKIP() << fakes::kNoSendQueue;
  const std::string job = randomBytes(64 * 1024, 15);
  const size_t all = 3 + job.size();
  PrinterBehaviour waitsThenResets;
  waitsThenResets.resetAfterBytes = all;
  waitsThenResets.resetDelay = 300ms;
  PrinterBehaviour smallBufferWaitsThenResets = waitsThenResets;
  smallBufferWaitsThenResets.receiveBuffer = 4096;
  smallBufferWaitsThenResets.readChunk = 1024;
  smallBufferWaitsThenResets.readPause = 1ms;
  PrinterBehaviour resetsAtOnce;
  resetsAtOnce.resetAfterBytes = all;
  PrinterBehaviour smallBufferResetsAtOnce = resetsAtOnce;
  smallBufferResetsAtOnce.receiveBuffer = 4096;
  PrinterBehaviour resetsOneShort;
  resetsOneShort.resetAfterBytes = all - 1;
  PrinterBehaviour smallBufferResetsShort;
  smallBufferResetsShort.receiveBuffer = 4096;
  smallBufferResetsShort.resetAfterBytes = all - 32 * 1024;
  struct Case {
    const char* name;
    PrinterBehaviour pb;
    int okWanted;  // 1: must succeed, 0: must fail, -1: either (a race the bridge cannot see)
  } cases[] = {
      {"reads everything, waits, resets", waitsThenResets, 1},
      {"small buffer, reads everything, waits, resets", smallBufferWaitsThenResets, 1},
      {"resets right at the last byte", resetsAtOnce, -1},
      {"small buffer, resets right at the last byte", smallBufferResetsAtOnce, -1},
      {"resets one byte short", resetsOneShort, -1},
      {"small buffer, resets 32 KiB short", smallBufferResetsShort, 0},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      FakePrinter fake(c.pb);
      Error e = sendJob(fake.printer(), job);
      ASSERT_TRUE(fake.waitForEnd(0, 10s));
      const fakes::ConnRecord rec = fake.connection(0);
      if (c.okWanted == 1) {
        EXPECT_TRUE(e.ok()) << e.text();
      }
      if (c.okWanted == 0) {
        EXPECT_TRUE(e.isTemp());
      }
      if (e.ok()) {
        // Never success with bytes that did not arrive.
        EXPECT_EQ(rec.bytes.size() + rec.unreadAtReset, all);
      } else {
        EXPECT_TRUE(e.isTemp());
        EXPECT_EQ(e.text().rfind("versturen mislukt: ", 0), 0u) << e.text();
      }
      EXPECT_TRUE(rec.bytes == fakes::kPaperQuery + job.substr(0, rec.bytes.size() - 3));
      EXPECT_EQ(fake.connectionCount(), 1u);
    }
  }
}

// A printer that is switched off: connecting times out (not refused), and once
// it is on the next delivery gets through.
TEST(Progress, SwitchedOffPrinterTimesOutThenPrintsOnceOn) {
  PrinterBehaviour pb;
  pb.switchedOff = true;
  FakePrinter fake(pb);
  const auto start = std::chrono::steady_clock::now();
  Error e = sendJob(fake.printer(), "bon");
  EXPECT_GE(msSince(start), kJobConnectTimeout.count() - 100);
  EXPECT_TRUE(e.isTemp());
  EXPECT_EQ(e.text(), "printer niet bereikbaar op " + fake.address() + " (staat hij aan en in hetzelfde netwerk?)");
  EXPECT_EQ(fake.connectionCount(), 0u);
  fake.switchOn();
  Error later = sendJob(fake.printer(), "bon");
  ASSERT_TRUE(later.ok()) << later.text();
  ASSERT_TRUE(fake.waitForEnd(0, 10s));
  EXPECT_EQ(fake.connectionCount(), 1u);
  EXPECT_EQ(fake.jobBytes(0), "bon");
}

}  // namespace
}  // namespace zd
