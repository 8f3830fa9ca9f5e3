// The print system through libcups, against a private cupsd of the test's own
// (skipped only when cupsd cannot start here): the queue list, the live state
// check, raw jobs that reach the queue's device byte for byte, and the errors
// of a queue that is gone and of a server that is not there.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "fakes/cups_server.h"
#include "fakes/fake_printer.h"
#include "printer.h"
#include "queues_test_util.h"

namespace zd {
namespace {

using namespace zd::testing;

class CupsSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cups_.available()) GTEST_SKIP() << "no CUPS server for this test: " << cups_.whyNot();
    // libcups reads CUPS_SERVER once per thread, on first use: new threads
    // see the variable, this one is told.
    ::setenv("CUPS_SERVER", cups_.address().c_str(), 1);
    cupsSetServer(cups_.address().c_str());
  }
  std::string device() const { return "socket://127.0.0.1:" + std::to_string(printer_.port()); }

  fakes::CupsServer cups_;
  fakes::FakePrinter printer_;
};

TEST_F(CupsSystem, ListsChecksAndPrintsRawJobs) {
  auto system = cupsQueueSystem();
  std::vector<QueueInfo> queues = {QueueInfo{}};
  ASSERT_FALSE(system->list(queues));
  EXPECT_TRUE(queues.empty());  // a server without queues

  ASSERT_TRUE(cups_.addRawQueue("Bon", device(), "EPSON TM-T20III")) << cups_.errorLog();
  Error e = system->list(queues);
  ASSERT_FALSE(e) << e.text();
  ASSERT_EQ(queues.size(), 1u);
  EXPECT_EQ(queues[0].name, "Bon");
  EXPECT_EQ(queues[0].info, "EPSON TM-T20III");
  EXPECT_EQ(queues[0].makeModel, "Local Raw Printer");
  EXPECT_FALSE(queues[0].stopped);
  EXPECT_TRUE(queues[0].accepting);
  EXPECT_EQ(queueState(queues[0]), QueueState::Ready);
  EXPECT_EQ(queueFound(queues[0], 9101), (Found{"127.0.0.1", 9101, "", "TM-T20III", "epson"}));

  QueueInfo live;
  e = system->check("Bon", 2s, live);
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(live.name, "Bon");
  EXPECT_EQ(queueState(live), QueueState::Ready);

  std::string job = "\x1b@Tafel 4\n";
  for (int i = 0; i < 20000; ++i) job += static_cast<char>(i * 31);  // every byte value, across chunks
  job += "\x1dV";
  job += '\0';
  e = system->submit("Bon", kQueueJobTitle, job);
  ASSERT_FALSE(e) << e.text();
  ASSERT_TRUE(printer_.waitForConnections(1, 30s)) << cups_.errorLog();
  ASSERT_TRUE(printer_.waitForEnd(0, 30s));
  EXPECT_TRUE(printer_.connection(0).bytes == job) << printer_.connection(0).bytes.size() << " bytes";

  ASSERT_TRUE(cups_.disable("Bon"));
  ASSERT_FALSE(system->check("Bon", 2s, live));
  EXPECT_TRUE(live.stopped);
  EXPECT_EQ(queueState(live), QueueState::Stopped);
  ASSERT_TRUE(cups_.enable("Bon"));

  ASSERT_TRUE(cups_.remove("Bon"));
  e = system->check("Bon", 2s, live);
  EXPECT_EQ(e.text(), "printer Bon bestaat niet meer");
  e = system->submit("Bon", kQueueJobTitle, "x");
  EXPECT_TRUE(e);
  EXPECT_EQ(printer_.connectionCount(), 1u);
}

// The service on the real server: the bridge's own sender through the queue's
// port reaches the device; a disabled queue answers paper out and holds nothing.
TEST_F(CupsSystem, TheBridgesSenderThroughAQueuePort) {
  ASSERT_TRUE(cups_.addRawQueue("Bon", device(), "EPSON TM-T20III")) << cups_.errorLog();
  fakes::TempDir dir;
  QueueService::Options o;
  o.system = cupsQueueSystem();
  o.mapPath = dir / "queues.json";
  o.firstPort = fakes::freePort();
  QueueService service(o);
  service.refresh();
  ASSERT_EQ(service.snapshot().source, QueueSnapshot::Source::Read);
  ApiPrinter p;
  p.ip = "127.0.0.1";
  p.port = portOf(service, "Bon");
  ASSERT_TRUE(listensWithin(static_cast<int>(p.port), true));

  const std::string job = "\x1b@Hallo via de wachtrij\n\x1dV\x01";
  Error e = sendJob(p, job);
  ASSERT_FALSE(e) << e.text();
  ASSERT_TRUE(printer_.waitForConnections(1, 30s)) << cups_.errorLog();
  ASSERT_TRUE(printer_.waitForEnd(0, 30s));
  EXPECT_EQ(printer_.connection(0).bytes, job);

  ASSERT_TRUE(cups_.disable("Bon"));
  e = sendJob(p, job);
  EXPECT_TRUE(e.isTemp());
  EXPECT_EQ(e.text(), "papier op");
  EXPECT_EQ(online(p).text, "papier op");
  EXPECT_TRUE(cups_.pendingJobs("Bon").empty());
}

TEST(CupsSystemAbsent, AServerThatIsNotThereFailsAtOnce) {
  fakes::ClosedPort closed;
  const std::string server = "127.0.0.1:" + std::to_string(closed.port());
  ::setenv("CUPS_SERVER", server.c_str(), 1);
  cupsSetServer(server.c_str());
  auto system = cupsQueueSystem();
  std::vector<QueueInfo> queues;
  EXPECT_TRUE(system->list(queues));
  QueueInfo live;
  EXPECT_TRUE(system->check("Bon", 500ms, live));
  EXPECT_TRUE(system->submit("Bon", kQueueJobTitle, "x"));
}

}  // namespace
}  // namespace zd
