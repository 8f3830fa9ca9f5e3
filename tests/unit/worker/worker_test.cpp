#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/fake_backoffice.h"
#include "fakes/bridge_process.h"
#include "fakes/fake_printer.h"
#include "fakes/fake_queue_system.h"
#include "fakes/test_env.h"
#include "printer.h"
#include "queues.h"
#include "support/fs.h"
#include "support/log.h"
#include "worker.h"

namespace zd {
namespace {

using namespace std::chrono_literals;

TEST(StatusBoard, EventLogKeepsThirtyNewestFirst) {
  for (int i = 1; i <= 31; ++i) addLog(i % 2 == 0, "melding " + std::to_string(i));
  std::lock_guard<std::mutex> lock(state.mu);
  ASSERT_EQ(state.log.size(), 30u);
  EXPECT_EQ(state.log.front().Text, "melding 31");
  EXPECT_FALSE(state.log.front().OK);
  EXPECT_EQ(state.log.back().Text, "melding 2");
  EXPECT_EQ(state.log.front().When.size(), 8u);
  EXPECT_EQ(state.log.front().When[2], ':');
}

// The page's list: identical events (text and mark) fold into the newest place,
// also with others between them; the event log itself keeps every entry.
TEST(StatusBoard, IdenticalEventsFoldForThePage) {
  {
    std::lock_guard<std::mutex> lock(state.mu);
    state.log.clear();
    state.events.clear();
  }
  addLog(true, "Bar: bon geprint");
  for (int i = 0; i < 40; ++i) {
    addLog(false, "Keuken: printer uit (probeert het zo opnieuw)");
    addLog(false, "Terras: printer uit (probeert het zo opnieuw)");
  }
  addLog(true, "Keuken: printer uit (probeert het zo opnieuw)");  // another mark: its own row
  std::lock_guard<std::mutex> lock(state.mu);
  EXPECT_EQ(state.log.size(), kLogEntries);
  ASSERT_EQ(state.events.size(), 4u);
  const struct {
    const char* text;
    bool ok;
    int64_t count;
  } want[] = {{"Keuken: printer uit (probeert het zo opnieuw)", true, 1},
              {"Terras: printer uit (probeert het zo opnieuw)", false, 40},
              {"Keuken: printer uit (probeert het zo opnieuw)", false, 40},
              {"Bar: bon geprint", true, 1}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(state.events[i].Text, want[i].text);
    EXPECT_EQ(state.events[i].OK, want[i].ok);
    EXPECT_EQ(state.events[i].Count, want[i].count);
    EXPECT_LE(state.events[i].First, state.events[i].Last);
  }
  EXPECT_EQ(state.events[1].Last, state.log[1].When);
}

// At most as many different events as the log holds entries; the oldest go.
TEST(StatusBoard, FoldedEventsKeepThirtyDifferentOnes) {
  for (int i = 1; i <= 31; ++i) addLog(true, "anders " + std::to_string(i));
  addLog(true, "anders 31");
  std::lock_guard<std::mutex> lock(state.mu);
  ASSERT_EQ(state.events.size(), kLogEntries);
  EXPECT_EQ(state.events.front().Text, "anders 31");
  EXPECT_EQ(state.events.front().Count, 2);
  EXPECT_EQ(state.events.back().Text, "anders 2");
}

// A delivery's outcome reaches the printer's status at once.
TEST(StatusBoard, DeliveryOutcomeSetsThePrinterStatus) {
  fakes::PrinterBehaviour noPaper;
  noPaper.queryReply = "\x72";
  fakes::FakePrinter paperOut(noPaper);
  fakes::ClosedPort off;
  fakes::FakePrinter ok;
  const struct {
    const char* what;
    ApiPrinter printer;
    std::string data;
    const char* status;  // nullptr: left as it was
  } cases[] = {
      {"printed", ok.printer(1), "bon", "OK"},
      {"paper out", paperOut.printer(1), "bon", "papier op"},
      {"not reachable", off.printer(1), "bon", ""},
      {"empty receipt", ok.printer(1), "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(state.mu);
      state.status = {{1, "vorige"}, {2, "OK"}};
    }
    notePrinterOutcome(1, sendJob(c.printer, c.data));
    std::lock_guard<std::mutex> lock(state.mu);
    EXPECT_EQ(state.status.at(1), c.status ? c.status : "vorige");
    EXPECT_EQ(state.status.at(2), "OK");
  }
}

// The log file stays open until the next test opens another: the folder goes
// when the system lets it (Windows keeps an open file).
TEST(StatusBoard, EventTextGoesToProcessLogWithoutMark) {
  fakes::TempDir dir;
  ASSERT_TRUE(logOpenFile(dir / "zendoor.log", 2097152));
  addLog(false, "Bar: papier op");
  addLog(true, "Bar: bon geprint");
  std::string l1, l2;
  {
    // Text mode: Windows' line ends ("\r\n") read as "\n".
    std::ifstream in(pathFromText(dir / "zendoor.log"));
    std::getline(in, l1);
    std::getline(in, l2);
  }
  EXPECT_EQ(l1.substr(20), "Bar: papier op");
  EXPECT_EQ(l2.substr(20), "Bar: bon geprint");
}

TEST(ScanSignal, OneSlotPostNeverBlocks) {
  OneSlotSignal s;
  EXPECT_FALSE(s.waitFor(10ms));
  s.post();
  s.post();  // dropped: one is already waiting
  EXPECT_TRUE(s.waitFor(10ms));
  EXPECT_FALSE(s.waitFor(10ms));
  std::thread poster([&] {
    std::this_thread::sleep_for(50ms);
    s.post();
  });
  EXPECT_TRUE(s.waitFor(5s));
  poster.join();
}

TEST(WorkLoop, PollWaitTable) {
  const std::pair<int64_t, std::chrono::milliseconds> cases[] = {
      {1, 1000ms}, {59, 59000ms}, {0, 3000ms}, {60, 3000ms}, {-5, 3000ms}, {30, 30000ms}};
  for (auto [poll, want] : cases) EXPECT_EQ(pollWait(poll), want) << poll;
}

TEST(Supervisor, LogsTheFailureAndRunsTheLoopAgain) {
  fakes::TempDir dir;
  ASSERT_TRUE(logOpenFile(dir / "zendoor.log", 2097152));
  std::atomic<int> runs{0};
  supervise(
      [&] {
        ++runs;
        throw std::out_of_range("index 7 buiten bereik");
      },
      10ms, [&] { return runs < 3; });
  EXPECT_EQ(runs, 3);
  EXPECT_NE(fakes::readFile(dir / "zendoor.log").find("Fout in het werk, opnieuw starten: index 7 buiten bereik"),
            std::string::npos);
}

class WithBackoffice : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zd-worker-" + std::to_string(fakes::processId()));
    fakes::setEnv("KOVRA_ZENDOOR_DIR", textOfPath(dir_));
    settleAddresses("127.0.0.1:9180", "uit");
    setConfig([&](Config& c) {
      c = Config{};
      c.Server = bo_.url();
      c.Token = std::string(64, 'x');
    });
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  fakes::FakeBackoffice bo_;
  std::filesystem::path dir_;
};

TEST_F(WithBackoffice, StatusReportReplacesTheMapWhole) {
  fakes::FakePrinter ok;
  fakes::ClosedPort off;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    state.status = {{99, "OK"}};
  }
  ApiPrinter a = ok.printer(3), b = off.printer(4), dupe = ok.printer(3), gone = off.printer(5);
  dupe.id = 4;  // the later printer with id 4 answers
  reportStatus({a, b, dupe, gone});
  {
    // Every printer probed has an entry: one that did not answer an empty one.
    std::lock_guard<std::mutex> lock(state.mu);
    EXPECT_EQ(state.status, (std::map<int64_t, std::string>{{3, "OK"}, {4, "OK"}, {5, ""}}));
  }
  ASSERT_EQ(bo_.count(fakes::FakeBackoffice::api("brug/status")), 1u);
  EXPECT_EQ(bo_.requests(fakes::FakeBackoffice::api("brug/status"))[0].body,
            R"({"printers":[{"id":3,"message":"OK","online":true},{"id":4,"message":"niet bereikbaar","online":false},)"
            R"({"id":4,"message":"OK","online":true},{"id":5,"message":"niet bereikbaar","online":false}]})");
  reportStatus({});
  std::lock_guard<std::mutex> lock(state.mu);
  EXPECT_TRUE(state.status.empty());
  EXPECT_EQ(bo_.count(fakes::FakeBackoffice::api("brug/status")), 1u);
}

TEST_F(WithBackoffice, OverlappingScansRunOnceAndReportAnEmptyList) {
  fakes::ClosedPort closed;
  fakes::setEnv("KOVRA_ZENDOOR_SCAN", "127.0.0.1:" + std::to_string(closed.port()));
  {
    std::lock_guard<std::mutex> lock(state.mu);
    state.log.clear();
  }
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([] { doScan(); });
  for (auto& t : ts) t.join();
  ASSERT_GE(bo_.count(fakes::FakeBackoffice::api("brug/gevonden")), 1u);
  EXPECT_EQ(bo_.requests(fakes::FakeBackoffice::api("brug/gevonden"))[0].body, R"({"printers":[]})");
  std::lock_guard<std::mutex> lock(state.mu);
  EXPECT_FALSE(state.scanning);
  EXPECT_TRUE(state.found.empty());
  EXPECT_EQ(state.log.front().Text, "Zoeken klaar: 0 printer(s) gevonden");
  // Runs that met a busy scan left no event; each finished run left one.
  EXPECT_EQ(state.log.size(), bo_.count(fakes::FakeBackoffice::api("brug/gevonden")));
}

// A scan reads the printers of this computer afresh and adds every served
// queue to what the network gave, in the list and in the report.
TEST_F(WithBackoffice, ScanAddsThePrintersOfThisComputer) {
  fakes::ClosedPort closed;
  fakes::setEnv("KOVRA_ZENDOOR_SCAN", "127.0.0.1:" + std::to_string(closed.port()));
  auto system = std::make_shared<fakes::FakeQueueSystem>();
  QueueService::Options o;
  o.system = system;
  o.mapPath = (dir_ / "queues.json").string();
  o.firstPort = fakes::freePort();
  auto service = std::make_shared<QueueService>(o);
  service->refresh();  // nothing yet
  setQueueService(service);
  system->setQueues({fakes::FakeQueueSystem::queue("Bon", "EPSON TM-T20III")});
  doScan();
  setQueueService(nullptr);
  const int port = service->snapshot().queues.at(0).port;
  const std::string record =
      R"({"ip":"127.0.0.1","port":)" + std::to_string(port) + R"(,"mac":"","model":"TM-T20III","brand":"epson"})";
  ASSERT_GE(bo_.count(fakes::FakeBackoffice::api("brug/gevonden")), 1u);
  EXPECT_EQ(bo_.requests(fakes::FakeBackoffice::api("brug/gevonden")).back().body, R"({"printers":[)" + record + "]}");
  std::lock_guard<std::mutex> lock(state.mu);
  ASSERT_EQ(state.found.size(), 1u);
  EXPECT_EQ(state.found[0], (Found{"127.0.0.1", port, "", "TM-T20III", "epson"}));
  EXPECT_EQ(state.log.front().Text, "Zoeken klaar: 1 printer(s) gevonden");
}

}  // namespace
}  // namespace zd
