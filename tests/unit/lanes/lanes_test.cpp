// Delivery lanes: per-key order, lanes side by side, the bound on lanes, and
// the deliveries over real loopback peers (fake printers, a fake backoffice).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_backoffice.h"
#include "fakes/fake_printer.h"
#include "lanes.h"

namespace zd {
namespace {

using namespace std::chrono_literals;
using fakes::FakeBackoffice;
using fakes::ClosedPort;
using fakes::FakePrinter;
using fakes::PrinterBehaviour;
using fakes::Reply;

// A gate that tasks wait at until it opens.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What ran, in order, seen from several threads.
class Trace {
 public:
  void add(const std::string& s) {
    {
      std::lock_guard<std::mutex> l(mu_);
      items_.push_back(s);
    }
    cv_.notify_all();
  }
  bool waitFor(size_t n, std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [&] { return items_.size() >= n; });
  }
  std::vector<std::string> items() {
    std::lock_guard<std::mutex> l(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds d) {
  return fakes::BridgeProcess::waitFor(pred, d);
}

TEST(Lanes, OneKeyInOrderOneAtATimeOtherKeysAlongside) {
  Lanes lanes(4);
  Gate gate;
  Trace trace;
  std::atomic<int> inA{0}, mostInA{0};
  auto a = [&](const std::string& name, bool wait) {
    return [&, name, wait] {
      int now = ++inA;
      mostInA = std::max(mostInA.load(), now);
      if (wait) gate.pass();
      trace.add(name);
      --inA;
    };
  };
  lanes.submit("a", a("a1", true));
  for (int i = 2; i <= 5; ++i) lanes.submit("a", a("a" + std::to_string(i), false));
  lanes.submit("b", [&] { trace.add("b1"); });
  lanes.submit("b", [&] { trace.add("b2"); });
  // Key b is served while key a's first task is held.
  ASSERT_TRUE(trace.waitFor(2, 10s));
  EXPECT_EQ(trace.items(), (std::vector<std::string>{"b1", "b2"}));
  gate.open();
  ASSERT_TRUE(lanes.waitIdle(10s));
  EXPECT_EQ(trace.items(), (std::vector<std::string>{"b1", "b2", "a1", "a2", "a3", "a4", "a5"}));
  EXPECT_EQ(mostInA, 1);
  // A lane ends when its work is done.
  EXPECT_TRUE(waitUntil([&] { return lanes.running() == 0; }, 10s));
  EXPECT_EQ(lanes.peak(), 2u);
}

TEST(Lanes, FurtherKeysWaitForAFreeLaneInOrder) {
  Lanes lanes(2);
  std::map<std::string, Gate> gates;
  for (const char* k : {"k1", "k2", "k3", "k4"}) gates[k];
  Trace started;
  for (const char* k : {"k1", "k2", "k3", "k4"}) {
    std::string key = k;
    lanes.submit(key, [&, key] {
      started.add(key);
      gates[key].pass();
    });
  }
  ASSERT_TRUE(started.waitFor(2, 10s));
  std::this_thread::sleep_for(100ms);  // room for a wrong third start to show
  auto first = started.items();
  std::sort(first.begin(), first.end());  // two lanes start side by side in any order
  EXPECT_EQ(first, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(lanes.running(), 2u);
  gates["k2"].open();
  ASSERT_TRUE(started.waitFor(3, 10s));
  EXPECT_EQ(started.items().back(), "k3");
  gates["k1"].open();
  ASSERT_TRUE(started.waitFor(4, 10s));
  EXPECT_EQ(started.items().back(), "k4");
  gates["k3"].open();
  gates["k4"].open();
  ASSERT_TRUE(lanes.waitIdle(10s));
  EXPECT_EQ(lanes.peak(), 2u);
  // Work for a key that has just been served starts a lane afresh.
  lanes.submit("k1", [&] { started.add("k1 again"); });
  ASSERT_TRUE(lanes.waitIdle(10s));
  EXPECT_EQ(started.items().back(), "k1 again");
}

// After each task the lane goes to the key that has waited longest; a key with
// more work queues up behind the others instead of keeping the lane.
TEST(Lanes, KeysTakeTurnsAfterEveryTask) {
  Lanes lanes(1);
  Gate gate;
  Trace trace;
  auto task = [&](const std::string& name) { return [&, name] { trace.add(name); }; };
  lanes.submit("a", [&] {
    gate.pass();
    trace.add("a1");
  });
  lanes.submit("a", task("a2"));
  lanes.submit("b", task("b1"));
  lanes.submit("c", task("c1"));
  lanes.submit("a", task("a3"));
  lanes.submit("b", task("b2"));
  gate.open();
  ASSERT_TRUE(lanes.waitIdle(10s));
  EXPECT_EQ(trace.items(), (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3"}));
  EXPECT_EQ(lanes.peak(), 1u);
}

// Keys marked failing hold at most three quarters of the lanes: a well key
// starts at once while every failing one is held; a failing key that waits
// gets the lane a failing key leaves.
TEST(Lanes, FailingKeysLeaveLanesForTheOthers) {
  ASSERT_EQ(failingLaneCap(4), 3u);
  ASSERT_EQ(failingLaneCap(32), 24u);
  ASSERT_EQ(failingLaneCap(1), 1u);
  Lanes lanes(4);
  std::map<std::string, Gate> gates;
  Trace started;
  for (const char* k : {"f1", "f2", "f3", "f4", "f5"}) {
    std::string key = k;
    gates[key];
    lanes.setFailing(key, true);
    lanes.submit(key, [&, key] {
      started.add(key);
      gates[key].pass();
    });
  }
  ASSERT_TRUE(started.waitFor(3, 10s));
  lanes.submit("well", [&] { started.add("well"); });
  ASSERT_TRUE(started.waitFor(4, 10s));
  EXPECT_EQ(started.items().back(), "well");
  auto first = started.items();
  std::sort(first.begin(), first.begin() + 3);
  EXPECT_EQ(first, (std::vector<std::string>{"f1", "f2", "f3", "well"}));
  // The freed lane goes to the failing key that waited longest.
  gates["f2"].open();
  ASSERT_TRUE(started.waitFor(5, 10s));
  EXPECT_EQ(started.items().back(), "f4");
  // Marked well again, a key is no longer held back.
  lanes.setFailing("f5", false);
  gates["f1"].open();
  ASSERT_TRUE(started.waitFor(6, 10s));
  EXPECT_EQ(started.items().back(), "f5");
  for (auto& g : gates) g.second.open();
  ASSERT_TRUE(lanes.waitIdle(10s));
  EXPECT_EQ(lanes.peak(), 4u);
}

// Deliveries against fake printers; reports go to a fake backoffice.
class DeliveriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settleAddresses("127.0.0.1:9180", "uit");  // no LAN address read from this machine
    bo_.setDefault(FakeBackoffice::api("brug/klaar"), Reply::empty(204));
  }

  std::unique_ptr<Deliveries> make(DeliveryLimits limits = {}, size_t maxLanes = kMaxLanes) {
    return std::make_unique<Deliveries>(
        memory_,
        [this](bool ok, const std::string& text) {
          std::lock_guard<std::mutex> l(mu_);
          events_.emplace_back(ok, text);
        },
        maxLanes, limits);
  }
  static ApiJob job(int64_t id, int64_t printer, std::string bytes) {
    ApiJob j;
    j.id = id;
    j.printer = printer;
    j.escpos = std::move(bytes);
    return j;
  }
  // The report bodies in arrival order.
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const auto& r : bo_.requests(FakeBackoffice::api("brug/klaar"))) out.push_back(r.body);
    return out;
  }
  size_t reportsOf(int64_t id) const {
    size_t n = 0;
    for (const auto& b : reports())
      if (nlohmann::json::parse(b)["id"] == id) ++n;
    return n;
  }
  std::vector<std::pair<bool, std::string>> events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  // The job bytes of every connection that carried more than the paper query.
  static std::vector<std::string> jobsAt(const FakePrinter& f) {
    std::vector<std::string> out;
    for (size_t i = 0; i < f.connectionCount(); ++i)
      if (!f.jobBytes(i).empty()) out.push_back(f.jobBytes(i));
    return out;
  }

  fakes::TempDir t_;
  FakeBackoffice bo_;
  JobMemory memory_{t_ / "jobs.json"};
  std::mutex mu_;
  std::vector<std::pair<bool, std::string>> events_;
  const std::string token_ = std::string(64, 'k');
};

TEST_F(DeliveriesTest, AStalledPrinterHoldsOnlyItsOwnLane) {
  PrinterBehaviour stalls;
  stalls.receiveBuffer = 4096;
  stalls.stopAfterBytes = 3 + 1024;  // out of paper after the first kilobyte
  FakePrinter kitchen(stalls), bar;
  const std::string big(2 * 1024 * 1024, 'K');
  auto d = make();
  memory_.load(bo_.url());
  d->handOver(bo_.url(), token_, {kitchen.printer(1), bar.printer(2)},
              {job(1, 1, big), job(2, 2, "bar 2"), job(3, 2, "bar 3"), job(4, 1, "kitchen 4")});
  ASSERT_TRUE(bo_.waitFor(FakeBackoffice::api("brug/klaar"), 2, 20s));
  // The bar's receipts arrived, in order, while the kitchen's first job is
  // still in flight and its second waits behind it.
  EXPECT_EQ(jobsAt(bar), (std::vector<std::string>{"bar 2", "bar 3"}));
  EXPECT_EQ(reports(), (std::vector<std::string>{R"({"id":2,"ok":true})", R"({"id":3,"ok":true})"}));
  EXPECT_EQ(kitchen.connectionCount(), 1u);
  // The roll is changed: the kitchen prints both, in order.
  kitchen.resumeReading();
  ASSERT_TRUE(d->waitIdle(60s));
  auto r = reports();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[2], R"({"id":1,"ok":true})");
  EXPECT_EQ(r[3], R"({"id":4,"ok":true})");
  // Without a send-queue count (Wine) a delivery counts on quiet after our
  // FIN, which can come while the printer still reads what the system holds
  // for it: compare once it has read the first job to its end.
  if (!fakes::sendQueueReported()) {
    ASSERT_TRUE(kitchen.waitForEnd(0, 60s));
  }
  auto k = jobsAt(kitchen);
  ASSERT_EQ(k.size(), 2u);
  EXPECT_TRUE(k[0] == big) << k[0].size() << " bytes of " << big.size() << ", the first different at "
                           << (std::mismatch(k[0].begin(), k[0].end(), big.begin(), big.end()).first - k[0].begin());
  EXPECT_EQ(k[1], "kitchen 4");
  // One event per job, and each report carried the poll's token.
  EXPECT_EQ(events().size(), 4u);
  for (const auto& e : events()) EXPECT_TRUE(e.first) << e.second;
  for (const auto& req : bo_.requests(FakeBackoffice::api("brug/klaar")))
    EXPECT_EQ(req.header("Authorization"), "Bearer " + token_);
}

TEST_F(DeliveriesTest, AJobInFlightIsNotTakenAgain) {
  PrinterBehaviour stalls;
  stalls.receiveBuffer = 4096;
  stalls.stopAfterBytes = 3 + 100;
  FakePrinter printer(stalls);
  const std::string big(1024 * 1024, 'x');
  auto d = make();
  memory_.load(bo_.url());
  for (int i = 0; i < 3; ++i) d->handOver(bo_.url(), token_, {printer.printer(1)}, {job(6, 1, big)});
  ASSERT_TRUE(printer.waitForBytes(0, 3 + 100, 10s));
  printer.resumeReading();
  ASSERT_TRUE(d->waitIdle(60s));
  EXPECT_EQ(printer.connectionCount(), 1u);
  EXPECT_EQ(reports(), (std::vector<std::string>{R"({"id":6,"ok":true})"}));
}

// The backoffice loses the first report and offers the job again: it is not
// printed again, its report is sent again, and there is one event.
TEST_F(DeliveriesTest, APrintedJobOfferedAgainIsOnlyReportedAgain) {
  FakePrinter printer;
  bo_.push(FakeBackoffice::api("brug/klaar"), Reply::json(500, R"({"message":"even niet"})"));
  auto d = make();
  memory_.load(bo_.url());
  d->handOver(bo_.url(), token_, {printer.printer(1)}, {job(5, 1, "bon 5")});
  ASSERT_TRUE(d->waitIdle(20s));
  d->handOver(bo_.url(), token_, {printer.printer(1)}, {job(5, 1, "bon 5")});
  ASSERT_TRUE(d->waitIdle(20s));
  EXPECT_EQ(jobsAt(printer), (std::vector<std::string>{"bon 5"}));
  EXPECT_EQ(reports(), (std::vector<std::string>{R"({"id":5,"ok":true})", R"({"id":5,"ok":true})"}));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0], std::make_pair(true, std::string("Fake 1: bon geprint")));
}

// A failed job (retry) is forgotten: the next offer delivers it again.
TEST_F(DeliveriesTest, AFailedJobIsDeliveredAgainWhenOfferedAgain) {
  PrinterBehaviour paperOut;
  paperOut.queryReply = "\x72";
  FakePrinter printer(paperOut);
  auto d = make();
  memory_.load(bo_.url());
  for (int i = 0; i < 2; ++i) {
    d->handOver(bo_.url(), token_, {printer.printer(1)}, {job(7, 1, "bon 7")});
    ASSERT_TRUE(d->waitIdle(20s));
  }
  EXPECT_EQ(printer.connectionCount(), 2u);
  EXPECT_EQ(reports(), std::vector<std::string>(2, R"({"id":7,"message":"papier op","ok":false,"retry":true})"));
  const std::vector<std::pair<bool, std::string>> want(2, {false, "Fake 1: papier op (probeert het zo opnieuw)"});
  EXPECT_EQ(events(), want);
}

// Jobs without a printer to go to fail at once, each with its own report, and
// outside text is cut in events.
TEST_F(DeliveriesTest, JobsThatCannotBeDeliveredAreReportedAtOnce) {
  FakePrinter printer;
  ApiPrinter noAddress = printer.printer(2);
  noAddress.ip = "";
  noAddress.name = std::string(250, 'N');
  auto d = make();
  memory_.load(bo_.url());
  d->handOver(bo_.url(), token_, {printer.printer(1), noAddress},
              {job(11, 9, "x"), job(12, 1, ""), job(13, 2, "x")});
  ASSERT_TRUE(d->waitIdle(20s));
  ASSERT_EQ(reports().size(), 3u);
  std::map<int64_t, std::string> byId;
  for (const auto& b : reports()) byId[nlohmann::json::parse(b)["id"].get<int64_t>()] = b;
  EXPECT_EQ(byId[11], R"({"id":11,"message":"printer onbekend","ok":false})");
  EXPECT_EQ(byId[12], R"({"id":12,"message":"lege bon","ok":false})");
  EXPECT_EQ(byId[13], R"({"id":13,"message":"geen IP-adres ingesteld","ok":false})");
  std::vector<std::string> texts;
  for (const auto& e : events()) texts.push_back(e.second);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{": printer onbekend", "Fake 1: lege bon",
                                             std::string(200, 'N') + "…: geen IP-adres ingesteld"}));
  EXPECT_EQ(printer.connectionCount(), 0u);
}

// Each delivery to a known printer tells its outcome by the printer's id (the
// status board shows it at once); a job without a known printer tells nothing.
TEST_F(DeliveriesTest, EachDeliveryTellsItsOutcomeByPrinter) {
  FakePrinter printer;
  ClosedPort off;
  std::mutex mu;
  std::map<int64_t, std::string> outcomes;
  Deliveries d(
      memory_, [](bool, const std::string&) {}, kMaxLanes, DeliveryLimits{},
      [&](int64_t id, const Error& err) {
        std::lock_guard<std::mutex> l(mu);
        outcomes[id] = err ? err.text() : "geprint";
      });
  memory_.load(bo_.url());
  d.handOver(bo_.url(), token_, {printer.printer(1), off.printer(2)},
             {job(21, 1, "x"), job(22, 2, "x"), job(23, 9, "x")});
  ASSERT_TRUE(d.waitIdle(20s));
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1], "geprint");
  EXPECT_EQ(outcomes[2].rfind("printer niet bereikbaar op ", 0), 0u) << outcomes[2];
}

// A print is on disk before the backoffice hears of it: the report's handler
// finds the id in the memory's file.
TEST_F(DeliveriesTest, APrintIsRecordedBeforeItIsReported) {
  FakePrinter printer;
  std::mutex mu;
  std::vector<bool> onDisk;
  bo_.setHandler(FakeBackoffice::api("brug/klaar"), [&](const fakes::Request& r) {
    const int64_t id = nlohmann::json::parse(r.body)["id"].get<int64_t>();
    JobMemory fromFile(t_ / "jobs.json");
    fromFile.load(bo_.url());
    std::lock_guard<std::mutex> l(mu);
    onDisk.push_back(fromFile.isPrinted(id));
    return Reply::empty(204);
  });
  FakePrinter other;
  auto d = make();
  memory_.load(bo_.url());
  d->handOver(bo_.url(), token_, {printer.printer(1), other.printer(2)}, {job(21, 1, "a"), job(22, 2, "b")});
  ASSERT_TRUE(d->waitIdle(20s));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(onDisk, (std::vector<bool>{true, true}));
}

TEST_F(DeliveriesTest, AtMostTheBoundOfLanesRunAtOnce) {
  // The stalled printers must hold their lanes: without a send-queue figure a
  // receipt that went into the system's buffers counts as delivered once the
  // printer stays quiet after the close, and its lane is freed.
  if (!fakes::sendQueueReported()) GTEST_SKIP() << fakes::kNoSendQueue;
  PrinterBehaviour stalls;
  stalls.receiveBuffer = 4096;
  stalls.stopAfterBytes = 3 + 10;
  std::vector<std::unique_ptr<FakePrinter>> printers;
  std::vector<ApiPrinter> records;
  std::vector<ApiJob> jobs;
  for (int i = 1; i <= 5; ++i) {
    printers.push_back(std::make_unique<FakePrinter>(stalls));
    records.push_back(printers.back()->printer(i));
    jobs.push_back(job(100 + i, i, std::string(512 * 1024, static_cast<char>('a' + i))));
  }
  auto d = make({}, 2);
  memory_.load(bo_.url());
  d->handOver(bo_.url(), token_, records, jobs);
  ASSERT_TRUE(printers[0]->waitForConnections(1, 10s));
  ASSERT_TRUE(printers[1]->waitForConnections(1, 10s));
  std::this_thread::sleep_for(200ms);  // room for a wrong third lane to show
  for (int i = 2; i < 5; ++i) EXPECT_EQ(printers[i]->connectionCount(), 0u) << i;
  // Freed lanes go to the waiting printers in order.
  printers[1]->resumeReading();
  ASSERT_TRUE(printers[2]->waitForConnections(1, 30s));
  EXPECT_EQ(printers[3]->connectionCount(), 0u);
  for (auto& p : printers) p->resumeReading();
  ASSERT_TRUE(d->waitIdle(60s));
  EXPECT_EQ(d->lanes().peak(), 2u);
  EXPECT_EQ(reports().size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(jobsAt(*printers[i]).size(), 1u) << i;
}

}  // namespace
}  // namespace zd
