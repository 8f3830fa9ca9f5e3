// When a delivery counts as done: only when the printer acknowledged every
// byte. A receipt may fit into the socket buffers, so writing it always
// "succeeds"; what the printer acknowledged decides. Receipt printers have
// small receive buffers, so what they acknowledge follows what they read.
// Probes and the paper-out path carry only the query and close at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fakes/fake_printer.h"
#include "printer.h"
#include "test_util.h"

namespace zd {
namespace {

using namespace zd::testing;
using fakes::ConnEnd;
using fakes::FakePrinter;
using fakes::PrinterBehaviour;

TEST(DeliveryOutcome, ReceiptSucceedsOnlyWhenThePrinterAcknowledgedItAll) {
  if (!fakes::sendQueueReported()) GTEST_SKIP() << fakes::kNoSendQueue;
  const std::string receipt = randomBytes(48 * 1024, 5);
  PrinterBehaviour healthy;
  PrinterBehaviour closesAfterQuery;
  closesAfterQuery.closeAfterQuery = true;
  PrinterBehaviour resetsMidway;
  resetsMidway.resetAfterBytes = 500;  // the query and 497 job bytes
  PrinterBehaviour statusBack;
  statusBack.unsolicited = std::string("\x14\x00\x00\x0f", 4);
  statusBack.unsolicitedEvery = 2ms;
  PrinterBehaviour slowReader;
  slowReader.readChunk = 512;
  slowReader.readPause = 3ms;
  struct Case {
    const char* name;
    PrinterBehaviour pb;
    bool delivered;
    size_t received;  // job bytes the printer read
  } cases[] = {
      {"healthy", healthy, true, receipt.size()},
      {"closes after the paper query", closesAfterQuery, false, 0},
      {"resets after 497 job bytes", resetsMidway, false, 497},
      {"sends status while printing", statusBack, true, receipt.size()},
      {"reads slowly", slowReader, true, receipt.size()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.pb.receiveBuffer = 4096;
    FakePrinter fake(c.pb);
    Error e = sendJob(fake.printer(), receipt);
    ASSERT_TRUE(fake.waitForEnd(0, 10s));
    if (c.delivered) {
      EXPECT_TRUE(e.ok()) << e.text();
      EXPECT_EQ(fake.connection(0).end, ConnEnd::Eof) << fakes::connEndName(fake.connection(0).end);
    } else {
      EXPECT_TRUE(e.isTemp());
      EXPECT_EQ(e.text().rfind("versturen mislukt: ", 0), 0u) << e.text();
    }
    EXPECT_EQ(fake.jobBytes(0).size(), c.received);
    EXPECT_EQ(fake.jobBytes(0), receipt.substr(0, c.received));
  }
}

// The same outcome for every connection when several jobs go to such a printer
// one after another: no job is reported delivered by accident of timing.
TEST(DeliveryOutcome, PrinterThatClosesAfterTheQueryNeverCountsAsDelivered) {
  PrinterBehaviour pb;
  pb.closeAfterQuery = true;
  pb.receiveBuffer = 4096;
  FakePrinter fake(pb);
  const std::string receipt = randomBytes(48 * 1024, 6);
  for (int i = 0; i < 5; ++i) {
    Error e = sendJob(fake.printer(), receipt);
    EXPECT_TRUE(e.isTemp()) << i << ": " << e.text();
  }
}

// A printer that keeps its side open and keeps sending status: after the
// answer, the bridge's socket must be gone at once, not after the drain that
// follows a delivery. The fake notices the close when its next status byte is
// refused; the smallest of a few such gaps stays well below the drain bound,
// which the old lingering close could never undercut.
TEST(DeliveryOutcome, ProbeAndPaperOutCloseAtOnce) {
  PrinterBehaviour present;
  present.neverClose = true;
  present.unsolicited = "\x14";
  present.unsolicitedEvery = 2ms;
  PrinterBehaviour out = present;
  out.queryReply = "\x72";
  FakePrinter probed(present), paperOut(out);
  constexpr size_t kRounds = 5;
  for (size_t i = 0; i < kRounds; ++i) {
    EXPECT_EQ(online(probed.printer()).text, "OK");
    Error e = sendJob(paperOut.printer(), typicalReceipt());
    EXPECT_TRUE(e.isTemp());
    EXPECT_EQ(e.text(), "papier op");
  }
  for (FakePrinter* f : {&probed, &paperOut}) {
    std::vector<long long> gaps;
    for (size_t i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(f->waitForGone(i, 10s));
      fakes::ConnRecord r = f->connection(i);
      EXPECT_EQ(r.bytes, fakes::kPaperQuery);
      EXPECT_EQ(r.end, ConnEnd::Eof);
      gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(r.gone - r.answered).count());
    }
    EXPECT_LT(*std::min_element(gaps.begin(), gaps.end()), kCloseDrainLimit.count());
  }
}

}  // namespace
}  // namespace zd
