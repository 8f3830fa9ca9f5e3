// Printers that talk back: a second answer byte to the paper query, or status
// bytes sent on their own while the job is written. The connection must end
// with an orderly close so that nothing queued for the printer is thrown away.
#include <gtest/gtest.h>

#include "fakes/fake_printer.h"
#include "printer.h"
#include "test_util.h"

namespace zd {
namespace {

using namespace zd::testing;
using fakes::ConnEnd;
using fakes::FakePrinter;
using fakes::PrinterBehaviour;

// A printer that takes its bytes in small pieces with a pause after each.
PrinterBehaviour slowReader() {
  PrinterBehaviour pb;
  pb.readChunk = 4096;
  pb.readPause = std::chrono::microseconds(1000);
  return pb;
}

TEST(OrderlyClose, TalkativeSlowPrintersGetEveryByte) {
  if (!fakes::sendQueueReported()) GTEST_SKIP() << fakes::kNoSendQueue;
  PrinterBehaviour twoBytes = slowReader();
  twoBytes.queryReply = "\x12\x12";
  PrinterBehaviour statusBack = slowReader();
  statusBack.unsolicited = std::string("\x14\x00\x00\x0f", 4);
  statusBack.unsolicitedEvery = std::chrono::milliseconds(3);
  PrinterBehaviour both = statusBack;
  both.queryReply = "\x12\x12";

  const std::string big = randomBytes(1024 * 1024, 7);
  const std::string receipt = typicalReceipt();
  struct Case {
    const char* name;
    PrinterBehaviour pb;
    const std::string& job;
  } cases[] = {
      {"two-byte answer, 1 MiB", twoBytes, big},
      {"two-byte answer, receipt", twoBytes, receipt},
      {"status back, 1 MiB", statusBack, big},
      {"status back, receipt", statusBack, receipt},
      {"both, 1 MiB", both, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrinter fake(c.pb);
    Error e = sendJob(fake.printer(), c.job);
    ASSERT_TRUE(e.ok()) << e.text();
    ASSERT_TRUE(fake.waitForEnd(0, 30s));
    fakes::ConnRecord rec = fake.connection(0);
    EXPECT_EQ(rec.bytes.size(), fakes::kPaperQuery.size() + c.job.size());
    EXPECT_TRUE(rec.bytes == fakes::kPaperQuery + c.job);
    EXPECT_EQ(rec.end, ConnEnd::Eof) << fakes::connEndName(rec.end);
  }
}

TEST(OrderlyClose, ProbeOfATalkativePrinterEndsOrderly) {
  PrinterBehaviour pb;
  pb.queryReply = "\x72\x72";
  pb.unsolicited = "\x14";
  FakePrinter fake(pb);
  OnlineStatus s = online(fake.printer());
  EXPECT_TRUE(s.reachable);
  EXPECT_EQ(s.text, "papier op");
  ASSERT_TRUE(fake.waitForEnd(0, 10s));
  EXPECT_EQ(fake.connection(0).bytes, fakes::kPaperQuery);
  EXPECT_EQ(fake.connection(0).end, ConnEnd::Eof);
}

// A printer that keeps its side open after the job holds each job only for the
// short drain bound, and both jobs still arrive whole.
TEST(OrderlyClose, PrinterThatNeverClosesDoesNotHoldTheNextJob) {
  PrinterBehaviour pb;
  pb.queryReply = "\x12\x12";
  pb.unsolicited = "\x14";
  pb.neverClose = true;
  FakePrinter fake(pb);
  const std::string first = typicalReceipt();
  const std::string second = randomBytes(64 * 1024, 3);
  auto start = std::chrono::steady_clock::now();
  Error e1 = sendJob(fake.printer(), first);
  long long ms1 = msSince(start);
  start = std::chrono::steady_clock::now();
  Error e2 = sendJob(fake.printer(), second);
  long long ms2 = msSince(start);
  ASSERT_TRUE(e1.ok()) << e1.text();
  ASSERT_TRUE(e2.ok()) << e2.text();
  EXPECT_LT(ms1, 5000);
  EXPECT_LT(ms2, 5000);
  ASSERT_TRUE(fake.waitForEnd(1, 10s));
  EXPECT_EQ(fake.jobBytes(0), first);
  EXPECT_TRUE(fake.jobBytes(1) == second);
  EXPECT_EQ(fake.connection(0).end, ConnEnd::Eof);
  EXPECT_EQ(fake.connection(1).end, ConnEnd::Eof);
}

}  // namespace
}  // namespace zd
