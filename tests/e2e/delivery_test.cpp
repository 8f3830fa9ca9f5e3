// Every receipt printed exactly once, and a sick printer never holds up the
// others: the real program against a scripted backoffice that offers a job on
// every poll until its printed report is accepted, and fake printers that are
// slow, stalled, switched off or reset.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_backoffice.h"
#include "fakes/fake_printer.h"
#include "support/text.h"

namespace zd::fakes {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kToken(64, 'd');

std::string printerJson(int64_t id, const std::string& name, int port) {
  return R"({"id":)" + std::to_string(id) + R"(,"name":")" + name + R"(","brand":"epson","ip":"127.0.0.1","port":)" +
         std::to_string(port) + R"(,"width":42})";
}

// One thing the backoffice saw: a poll, or a report.
struct Seen {
  bool poll = false;
  int64_t id = 0;
  bool ok = false;
  bool retry = false;
  std::string message;
};

// A backoffice that offers each job from a given poll on, on every poll, until
// a printed report for it was accepted; or once only.
class Shop {
 public:
  struct Job {
    int64_t id;
    int64_t printer;
    std::string bytes;
    int fromPoll = 1;
    bool once = false;
  };

  Shop() {
    bo.setHandler(FakeBackoffice::api("brug/werk"), [this](const Request&) { return werk(); });
    bo.setHandler(FakeBackoffice::api("brug/klaar"), [this](const Request& r) { return klaar(r); });
    bo.setDefault(FakeBackoffice::api("brug/status"), Reply::empty(204));
    bo.setDefault(FakeBackoffice::api("brug/gevonden"), Reply::empty(204));
    bo.setDefault(FakeBackoffice::api("brug/koppel"),
                  Reply::json(200, R"({"token":")" + kToken + R"(","location":1,"name":"Zaak"})"));
  }

  void setPrinters(std::string list) {
    std::lock_guard<std::mutex> l(mu_);
    printers_ = std::move(list);
  }
  void add(Job j) {
    std::lock_guard<std::mutex> l(mu_);
    jobs_.push_back(std::move(j));
  }
  // Replies to reports: the next ones come from here, then 204.
  void pushKlaar(Reply r) {
    std::lock_guard<std::mutex> l(mu_);
    klaarReplies_.push_back(std::move(r));
  }
  // Forgets which jobs were reported printed, so all are offered again.
  void offerAllAgain() {
    std::lock_guard<std::mutex> l(mu_);
    done_.clear();
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  int polls() {
    std::lock_guard<std::mutex> l(mu_);
    return polls_;
  }
  std::vector<Seen> reportsOf(int64_t id) {
    std::vector<Seen> out;
    for (const auto& s : seen())
      if (!s.poll && s.id == id) out.push_back(s);
    return out;
  }
  // Index in seen() of the first report for id (with ok as given), or -1.
  long firstReport(int64_t id, bool ok) {
    auto all = seen();
    for (size_t i = 0; i < all.size(); ++i)
      if (!all[i].poll && all[i].id == id && all[i].ok == ok) return static_cast<long>(i);
    return -1;
  }
  // Index in seen() of the poll whose reply first offered id, or -1.
  long firstOffer(int64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = firstOffer_.find(id);
    return it == firstOffer_.end() ? -1 : it->second;
  }
  // Failed reports so far (every job).
  size_t failures() {
    size_t n = 0;
    for (const auto& s : seen()) n += !s.poll && !s.ok;
    return n;
  }
  bool waitForReports(int64_t id, size_t n, std::chrono::milliseconds d) {
    return BridgeProcess::waitFor([&] { return reportsOf(id).size() >= n; }, d);
  }
  bool waitForOk(int64_t id, std::chrono::milliseconds d) {
    return BridgeProcess::waitFor([&] { return firstReport(id, true) >= 0; }, d);
  }
  std::string configText() const {
    return R"({"server":")" + bo.url() + R"(","token":")" + kToken + R"(","name":"Zaak"})";
  }

  FakeBackoffice bo;

 private:
  Reply werk() {
    std::lock_guard<std::mutex> l(mu_);
    ++polls_;
    Seen poll;
    poll.poll = true;
    seen_.push_back(poll);
    std::string jobs;
    for (const auto& j : jobs_) {
      if (polls_ < j.fromPoll || done_.count(j.id) != 0 || (j.once && polls_ != j.fromPoll)) continue;
      if (!jobs.empty()) jobs += ",";
      firstOffer_.emplace(j.id, static_cast<long>(seen_.size()) - 1);
      jobs += R"({"id":)" + std::to_string(j.id) + R"(,"printer":)" + std::to_string(j.printer) + R"(,"escpos":")" +
              base64Encode(j.bytes) + R"("})";
    }
    return Reply::json(200, R"({"printers":)" + printers_ + R"(,"jobs":[)" + jobs + R"(],"poll":1})");
  }
  Reply klaar(const Request& r) {
    Reply rep = Reply::empty(204);
    json j = json::parse(r.body);
    Seen s;
    s.id = j["id"].get<int64_t>();
    s.ok = j["ok"].get<bool>();
    s.retry = j.value("retry", false);
    s.message = j.value("message", "");
    {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(s);
      if (!klaarReplies_.empty()) {
        rep = klaarReplies_.front();
        klaarReplies_.erase(klaarReplies_.begin());
      }
      if (rep.status < 300 && s.ok) done_.insert(s.id);
    }
    return rep;
  }

  std::mutex mu_;
  std::string printers_ = "[]";
  std::vector<Job> jobs_;
  std::vector<Reply> klaarReplies_;
  std::set<int64_t> done_;
  std::map<int64_t, long> firstOffer_;
  std::vector<Seen> seen_;
  int polls_ = 0;
};

std::unique_ptr<BridgeProcess> startBridge(const Shop& shop, const TempDir& t, bool seed = true) {
  if (seed) writeFile(t / "data/config.json", shop.configText());
  BridgeProcess::Options o;
  o.dataDir = t / "data";
  o.args = {"-achtergrond"};
  return std::make_unique<BridgeProcess>(o);
}

// The jobs a printer received: the bytes after the paper query of every
// connection that carried more (the status report's probes carry the query
// alone), each once the printer has read it to the end.
std::vector<std::string> received(const FakePrinter& f) {
  std::vector<std::string> out;
  for (size_t i = 0; i < f.connectionCount(); ++i) {
    EXPECT_TRUE(f.waitForEnd(i, 30s)) << "connection " << i;
    if (!f.jobBytes(i).empty()) out.push_back(f.jobBytes(i));
  }
  return out;
}

std::string receipt(size_t n, char fill) {
  std::string r = "\x1b@";
  while (r.size() < n) r += std::string(1, fill) + " x Krentenbol  EUR 1,25\n";
  r.resize(n);
  return r;
}

std::vector<std::string> eventTexts(const BridgeProcess& b) {
  std::vector<std::string> out;
  auto s = json::parse(b.statusJson());
  if (s["log"].is_array())
    for (const auto& l : s["log"]) out.push_back(l["text"].get<std::string>());
  return out;
}

// A logo-heavy receipt to a printer that reads about 40 KB/s through a small
// buffer arrives whole and is reported printed once (it used to fail on the
// write deadline, be offered again and print again); a printer that reads
// everything, waits and then resets has its receipt, once.
TEST(Delivery, SlowPrinterAndResettingPrinterPrintOnce) {
  Shop shop;
  PrinterBehaviour slow;
  slow.receiveBuffer = 16 * 1024;
  slow.readChunk = 4096;
  slow.readPause = 100ms;
  PrinterBehaviour resets;
  const std::string small = receipt(32 * 1024, '2');
  resets.resetAfterBytes = 3 + small.size();
  resets.resetDelay = 300ms;
  FakePrinter slowOne(slow), resetting(resets);
  const std::string logo = receipt(1024 * 1024, '1');
  shop.setPrinters("[" + printerJson(1, "Keuken", slowOne.port()) + "," + printerJson(2, "Bar", resetting.port()) +
                   "]");
  shop.add({61, 1, logo});
  shop.add({62, 2, small});
  TempDir t;
  auto bridge = startBridge(shop, t);
  ASSERT_TRUE(shop.waitForOk(62, 30s));
  ASSERT_TRUE(shop.waitForOk(61, 120s));
  for (int64_t id : {61, 62}) {
    SCOPED_TRACE(id);
    auto r = shop.reportsOf(id);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].ok);
  }
  auto gotSlow = received(slowOne);
  ASSERT_EQ(gotSlow.size(), 1u);
  EXPECT_TRUE(gotSlow[0] == logo);
  EXPECT_EQ(received(resetting), std::vector<std::string>{small});
  // Polls went on while the slow printer took its time.
  EXPECT_GE(shop.polls(), 5);
}

// Three printers: the kitchen is switched off (connecting times out), the
// terrace reads slowly, the bar is healthy. The bar's receipts arrive in
// order while the kitchen's first job still waits for its connection; every
// job is reported exactly once, the kitchen's with retry.
TEST(Delivery, ASickPrinterNeverHoldsUpTheOthers) {
  Shop shop;
  PrinterBehaviour off;
  off.switchedOff = true;
  PrinterBehaviour slow;
  slow.receiveBuffer = 8 * 1024;
  slow.readChunk = 4096;
  slow.readPause = 100ms;
  FakePrinter kitchen(off), terrace(slow), bar;
  shop.setPrinters("[" + printerJson(1, "Keuken", kitchen.port()) + "," + printerJson(2, "Terras", terrace.port()) +
                   "," + printerJson(3, "Bar", bar.port()) + "]");
  const std::string slowJob = receipt(128 * 1024, 't');
  shop.add({71, 1, "keuken 71", 1, true});
  shop.add({72, 1, "keuken 72", 1, true});
  shop.add({73, 2, slowJob, 1, true});
  shop.add({74, 3, "bar 74", 1, true});
  shop.add({75, 3, "bar 75", 1, true});
  shop.add({76, 3, "bar 76", 1, true});
  TempDir t;
  auto bridge = startBridge(shop, t);
  ASSERT_TRUE(shop.waitForReports(72, 1, 60s));
  ASSERT_TRUE(shop.waitForReports(73, 1, 60s));
  // The bar's three, in reply order, each once, all reported before the
  // kitchen's first (which takes the whole connect timeout).
  EXPECT_EQ(received(bar), (std::vector<std::string>{"bar 74", "bar 75", "bar 76"}));
  const long kitchenFirst = shop.firstReport(71, false);
  ASSERT_GE(kitchenFirst, 0);
  for (int64_t id : {74, 75, 76}) {
    EXPECT_GE(shop.firstReport(id, true), 0) << id;
    EXPECT_LT(shop.firstReport(id, true), kitchenFirst) << id;
  }
  EXPECT_LT(shop.firstReport(74, true), shop.firstReport(75, true));
  EXPECT_LT(shop.firstReport(75, true), shop.firstReport(76, true));
  // The kitchen's in order, with retry; the terrace's printed.
  EXPECT_LT(kitchenFirst, shop.firstReport(72, false));
  const std::string offText =
      "printer niet bereikbaar op " + kitchen.address() + " (staat hij aan en in hetzelfde netwerk?)";
  for (int64_t id : {71, 72}) {
    auto r = shop.reportsOf(id);
    ASSERT_EQ(r.size(), 1u) << id;
    EXPECT_FALSE(r[0].ok);
    EXPECT_TRUE(r[0].retry);
    EXPECT_EQ(r[0].message, offText);
  }
  EXPECT_EQ(shop.reportsOf(73).size(), 1u);
  EXPECT_TRUE(shop.reportsOf(73)[0].ok);
  auto gotTerrace = received(terrace);
  ASSERT_EQ(gotTerrace.size(), 1u);
  EXPECT_TRUE(gotTerrace[0] == slowJob);
  for (int64_t id : {74, 75, 76}) EXPECT_EQ(shop.reportsOf(id).size(), 1u) << id;
  // Events unchanged in content: one per job.
  auto ev = eventTexts(*bridge);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "Bar: bon geprint"), 3);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "Terras: bon geprint"), 1);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "Keuken: " + offText + " (probeert het zo opnieuw)"), 2);
}

// The kitchen's job is offered again on every poll while its printer is off:
// polls keep their interval, the job is in flight at most once (so when the
// printer comes on it prints once), and bar receipts offered meanwhile do not
// wait for the kitchen.
TEST(Delivery, KitchenOfferedOnEveryPollWhileOff) {
  Shop shop;
  PrinterBehaviour off;
  off.switchedOff = true;
  FakePrinter kitchen(off), bar;
  shop.setPrinters("[" + printerJson(1, "Keuken", kitchen.port()) + "," + printerJson(2, "Bar", bar.port()) + "]");
  shop.add({81, 1, "keuken 81"});
  shop.add({82, 2, "bar 82", 2});
  shop.add({83, 2, "bar 83", 4});
  TempDir t;
  auto bridge = startBridge(shop, t);
  ASSERT_TRUE(shop.waitForReports(81, 2, 60s));
  // While the first attempt waited for its connection, the loop kept polling.
  auto seen = shop.seen();
  long polls = 0;
  const long firstKitchen = shop.firstReport(81, false);
  for (long i = 0; i < firstKitchen; ++i)
    if (seen[i].poll) ++polls;
  EXPECT_GE(polls, 3) << "polls before the kitchen's first report";
  // The bar's receipts came out while the kitchen's first attempt was still
  // waiting (bar 82 was offered one poll after the kitchen's job).
  ASSERT_TRUE(shop.waitForOk(83, 30s));
  EXPECT_LT(shop.firstReport(82, true), firstKitchen);
  EXPECT_EQ(received(bar), (std::vector<std::string>{"bar 82", "bar 83"}));
  // The kitchen comes on: its job prints once, however often it was offered.
  const int pollsWhileOff = shop.polls();
  kitchen.switchOn();
  ASSERT_TRUE(shop.waitForOk(81, 60s));
  EXPECT_GT(pollsWhileOff, static_cast<int>(shop.reportsOf(81).size()));
  std::this_thread::sleep_for(2s);  // a few more polls: nothing more may arrive
  EXPECT_EQ(received(kitchen), std::vector<std::string>{"keuken 81"});
  auto r = shop.reportsOf(81);
  EXPECT_TRUE(r.back().ok);
  for (size_t i = 0; i + 1 < r.size(); ++i) EXPECT_TRUE(!r[i].ok && r[i].retry) << i;
  EXPECT_EQ(shop.reportsOf(82).size(), 1u);
  EXPECT_EQ(shop.reportsOf(83).size(), 1u);
}

// 32 printers switched off, two jobs each offered again in every reply (so
// their lanes never run out of work), and one healthy printer: its receipt
// prints while the sick printers' attempts still wait out their connect
// timeouts. Bound: no more sick attempts end between the reply that brings it
// and its report than there are lanes, i.e. at most one attempt per lane.
TEST(Delivery, ManySickPrintersNeverStarveAHealthyOne) {
  constexpr int kSick = 32;
  Shop shop;
  PrinterBehaviour offBehaviour;
  offBehaviour.switchedOff = true;
  FakePrinter bar;
  std::vector<std::unique_ptr<FakePrinter>> off;
  std::string list = "[" + printerJson(1, "Bar", bar.port());
  for (int i = 0; i < kSick; ++i) {
    off.push_back(std::make_unique<FakePrinter>(offBehaviour));
    list += "," + printerJson(100 + i, "Uit" + std::to_string(i), off.back()->port());
    shop.add({1000 + 2 * i, 100 + i, "uit a"});
    shop.add({1001 + 2 * i, 100 + i, "uit b"});
  }
  shop.setPrinters(list + "]");
  TempDir t;
  auto bridge = startBridge(shop, t);
  // Every sick printer has failed at least once.
  ASSERT_TRUE(BridgeProcess::waitFor([&] { return shop.failures() >= kSick; }, 120s)) << shop.failures();
  shop.add({1, 1, "bar 1", shop.polls() + 1});
  ASSERT_TRUE(shop.waitForOk(1, 60s)) << "the healthy receipt never printed";
  const long offered = shop.firstOffer(1);
  const long printed = shop.firstReport(1, true);
  ASSERT_GE(offered, 0);
  long sickEnded = 0;
  const auto seen = shop.seen();
  for (long i = offered; i < printed; ++i) sickEnded += !seen[i].poll && seen[i].id >= 1000;
  EXPECT_LE(sickEnded, kSick) << "sick attempts that ended before the healthy receipt was reported";
  // The sick printers still fail (with retry), and the healthy receipt came once.
  EXPECT_EQ(received(bar), std::vector<std::string>{"bar 1"});
  EXPECT_EQ(shop.reportsOf(1).size(), 1u);
  for (const auto& s : seen) {
    if (!s.poll && s.id >= 1000) {
      EXPECT_TRUE(!s.ok && s.retry) << s.id;
    }
  }
}

// A report that gets lost: the job is offered again, reported again, never
// printed again; also after a restart, and after a kill -9 between the print
// and its report.
TEST(Delivery, APrintedJobIsNeverPrintedAgain) {
  Shop shop;
  FakePrinter bar;
  shop.setPrinters("[" + printerJson(1, "Bar", bar.port()) + "]");
  shop.add({91, 1, "bar 91"});
  shop.pushKlaar(Reply::json(500, R"({"message":"database even weg"})"));
  TempDir t;
  auto bridge = startBridge(shop, t);
  ASSERT_TRUE(shop.waitForReports(91, 2, 30s));
  EXPECT_TRUE(shop.reportsOf(91)[0].ok);
  EXPECT_TRUE(shop.reportsOf(91)[1].ok);
  EXPECT_EQ(received(bar), std::vector<std::string>{"bar 91"});
  auto ev = eventTexts(*bridge);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "Bar: bon geprint"), 1);
  EXPECT_NE(bridge->logText().find("terugmelden mislukt: database even weg"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((t / "data/jobs.json").c_str(), &st), 0);
  if (!windowsBridge()) {
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // A restart: the memory comes from the data folder.
  bridge->kill(9);
  bridge.reset();
  shop.offerAllAgain();
  bridge = startBridge(shop, t, false);
  ASSERT_TRUE(shop.waitForReports(91, 3, 30s));
  EXPECT_TRUE(shop.reportsOf(91)[2].ok);

  // Killed after printing, while the report is on its way: the report hangs,
  // the process dies, the next one finds the print in its memory.
  shop.pushKlaar([] {
    Reply r = Reply::json(500, R"({"message":"te laat"})");
    r.delay = 30s;
    return r;
  }());
  shop.add({92, 1, "bar 92", shop.polls() + 1});
  ASSERT_TRUE(shop.waitForReports(92, 1, 30s));
  bridge->kill(9);
  bridge.reset();
  bridge = startBridge(shop, t, false);
  ASSERT_TRUE(shop.waitForReports(92, 2, 30s));
  EXPECT_TRUE(shop.reportsOf(92)[1].ok);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(received(bar), (std::vector<std::string>{"bar 91", "bar 92"}));
}

// A job memory file the bridge cannot use: 64 MiB of garbage, or a valid list
// over the limit of another backoffice. The bridge starts with an empty
// memory, prints the offered job once, keeps the file aside byte for byte with
// one log line, and writes a fresh memory of its own.
TEST(Delivery, AnUnusableJobMemoryFileIsKeptAsideAndPrintingGoesOn) {
  std::string garbage(64u << 20, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 2654435761u) >> 11);
  std::string foreign = R"({"server":"https://ander.example","printed":[)";
  for (int64_t id = 1; foreign.size() < (24u << 20); ++id) foreign += "[" + std::to_string(id) + ",1800000000],";
  foreign += "[97,1800000000]]}";
  for (const std::string* file : {&garbage, &foreign}) {
    SCOPED_TRACE(file == &garbage ? "garbage" : "another backoffice, over the limit");
    Shop shop;
    FakePrinter bar;
    shop.setPrinters("[" + printerJson(1, "Bar", bar.port()) + "]");
    shop.add({97, 1, "bar 97"});
    TempDir t;
    writeFile(t / "data/jobs.json", *file);
    auto bridge = startBridge(shop, t);
    ASSERT_TRUE(shop.waitForOk(97, 60s));
    EXPECT_EQ(received(bar), std::vector<std::string>{"bar 97"});
    EXPECT_TRUE(readFile(t / "data/jobs.json.onleesbaar") == *file);
    EXPECT_NE(readFile(t / "data/jobs.json").find("[97,"), std::string::npos);
    const std::string log = bridge->logText();
    const std::string line = "jobs.json kon niet gelezen worden en is bewaard als jobs.json.onleesbaar";
    EXPECT_NE(log.find(line), std::string::npos);
    EXPECT_EQ(log.find(line), log.rfind(line)) << "one log line";
  }
}

// Unpairing forgets the memory: after pairing again the same job number is a
// new job and prints.
TEST(Delivery, UnpairingForgetsWhatWasPrinted) {
  Shop shop;
  FakePrinter bar;
  shop.setPrinters("[" + printerJson(1, "Bar", bar.port()) + "]");
  shop.add({95, 1, "bar 95", 1, true});
  TempDir t;
  auto bridge = startBridge(shop, t);
  ASSERT_TRUE(shop.waitForOk(95, 30s));
  EXPECT_NE(readFile(t / "data/jobs.json").find("[95,"), std::string::npos);
  auto form = [&](const std::string& f) {
    return httpRequest(bridge->uiAddr(), "POST", "/actie", {{"Content-Type", "application/x-www-form-urlencoded"}},
                       "key=" + bridge->pageKey() + "&" + f, 30s);
  };
  ASSERT_EQ(form("do=ontkoppel").status, 303);
  EXPECT_EQ(readFile(t / "data/jobs.json").find("[95,"), std::string::npos);
  ASSERT_EQ(form("do=koppel&server=" + urlEncode(shop.bo.url()) + "&code=ABCD2345&naam=Kassa").status, 303);
  shop.offerAllAgain();
  shop.add({95, 1, "bar 95 opnieuw", shop.polls() + 1});
  ASSERT_TRUE(BridgeProcess::waitFor([&] { return shop.reportsOf(95).size() >= 2; }, 30s));
  EXPECT_TRUE(shop.reportsOf(95)[1].ok);
  EXPECT_EQ(received(bar), (std::vector<std::string>{"bar 95", "bar 95 opnieuw"}));
}

}  // namespace
}  // namespace zd::fakes
