// The bridge's main function end to end: a paired bridge (seeded config.json)
// polls a fake backoffice, prints on fake printers and reports every outcome.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_backoffice.h"
#include "fakes/fake_printer.h"
#include "support/text.h"

namespace zd::fakes {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kToken(64, 't');

std::string printerJson(int64_t id, const std::string& name, const std::string& ip, int port) {
  return R"({"id":)" + std::to_string(id) + R"(,"name":")" + name + R"(","brand":"epson","ip":")" + ip +
         R"(","port":)" + std::to_string(port) + R"(,"width":42})";
}

std::string seedConfig(const FakeBackoffice& bo) {
  return R"({"server":")" + bo.url() + R"(","token":")" + kToken + R"(","name":"Zaak"})";
}

struct Paired {
  FakeBackoffice bo;
  TempDir t;
  std::unique_ptr<BridgeProcess> bridge;

  void start(std::string lanAddr = "uit") {
    writeFile(t / "data/config.json", seedConfig(bo));
    BridgeProcess::Options o;
    o.dataDir = t / "data";
    o.args = {"-achtergrond"};
    o.lanAddr = std::move(lanAddr);
    bridge = std::make_unique<BridgeProcess>(o);
  }
  json status() const { return json::parse(bridge->statusJson()); }
  bool waitStatus(const std::function<bool(const json&)>& pred, std::chrono::milliseconds d) const {
    return BridgeProcess::waitFor(
        [&] {
          try {
            return pred(status());
          } catch (...) {
            return false;
          }
        },
        d);
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    auto s = status();
    if (s["log"].is_array())
      for (const auto& l : s["log"]) out.push_back(l["text"].get<std::string>());
    return out;
  }
};

// What a printer received on the connections that carried more than the paper
// query (the status report's probes carry only the query), once they ended.
std::vector<ConnRecord> deliveries(const FakePrinter& f) {
  std::vector<ConnRecord> out;
  for (size_t i = 0; i < f.connectionCount(); ++i) {
    EXPECT_TRUE(f.waitForEnd(i, 5s));
    if (f.connection(i).bytes != kPaperQuery) out.push_back(f.connection(i));
  }
  return out;
}

TEST(WorkLoop, EveryJobPrintedOrReportedWithItsExactOutcome) {
  Paired p;
  FakePrinter good;
  PrinterBehaviour out;
  out.queryReply = "\x72";
  FakePrinter paperOut(out);
  ClosedPort off;
  const std::string job1 = std::string("\x1b@Hallo\n\x1d" "VB\0", 9);
  std::string printers = "[" + printerJson(1, "Bar", "127.0.0.1", good.port()) + "," +
                         printerJson(2, "Keuken", "127.0.0.1", paperOut.port()) + "," +
                         printerJson(3, "Terras", "127.0.0.1", off.port()) + "," +
                         printerJson(4, "Zonder", "", 9100) + "]";
  std::string jobs = "[" +
                     std::string(R"({"id":11,"printer":1,"escpos":")") + base64Encode(job1) + R"("},)" +
                     R"({"id":12,"printer":2,"escpos":"QQ=="},)" +
                     R"({"id":13,"printer":9,"escpos":"QQ=="},)" +
                     R"({"id":14,"printer":1,"escpos":""},)" +
                     R"({"id":15,"printer":4,"escpos":"QQ=="},)" +
                     R"({"id":16,"printer":3,"escpos":"QQ=="}])";
  p.bo.push(FakeBackoffice::api("brug/werk"),
            Reply::json(200, R"({"printers":)" + printers + R"(,"jobs":)" + jobs + R"(,"poll":1})"));
  p.bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::json(200, R"({"printers":)" + printers + R"(,"poll":1})"));
  p.bo.setDefault(FakeBackoffice::api("brug/klaar"), Reply::empty(204));
  p.bo.setDefault(FakeBackoffice::api("brug/status"), Reply::empty(204));
  p.start();

  ASSERT_TRUE(p.bo.waitFor(FakeBackoffice::api("brug/klaar"), 6, 30s));
  // Printers are served at the same time, so reports come in any order across
  // printers; one printer's jobs keep the reply's order (11 before 14).
  auto reports = p.bo.requests(FakeBackoffice::api("brug/klaar"));
  ASSERT_EQ(reports.size(), 6u);
  auto idOf = [](const Request& r) { return json::parse(r.body)["id"].get<int64_t>(); };
  auto at = [&](int64_t id) {
    return std::find_if(reports.begin(), reports.end(), [&](const Request& r) { return idOf(r) == id; });
  };
  EXPECT_LT(at(11), at(14));
  std::sort(reports.begin(), reports.end(), [&](const Request& a, const Request& b) { return idOf(a) < idOf(b); });
  const std::string offAddr = "127.0.0.1:" + std::to_string(off.port());
  const std::vector<std::string> want = {
      R"({"id":11,"ok":true})",
      R"({"id":12,"message":"papier op","ok":false,"retry":true})",
      R"({"id":13,"message":"printer onbekend","ok":false})",
      R"({"id":14,"message":"lege bon","ok":false})",
      R"({"id":15,"message":"geen IP-adres ingesteld","ok":false})",
      R"({"id":16,"message":"printer niet bereikbaar op )" + offAddr +
          R"x( (staat hij aan en in hetzelfde netwerk?)","ok":false,"retry":true})x",
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reports[i].body, want[i]);
    EXPECT_EQ(reports[i].method, "POST");
    EXPECT_EQ(reports[i].header("Authorization"), "Bearer " + kToken);
  }
  // The job reached its printer byte for byte, after the paper query; the
  // status report's probes carry the query alone.
  auto delivered = deliveries(good);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].bytes, kPaperQuery + job1);
  EXPECT_TRUE(deliveries(paperOut).empty());

  const auto ev = p.events();  // newest first
  auto has = [&](const std::string& text) { return std::find(ev.begin(), ev.end(), text) != ev.end(); };
  EXPECT_TRUE(has("Bar: bon geprint"));
  EXPECT_TRUE(has("Keuken: papier op (probeert het zo opnieuw)"));
  EXPECT_TRUE(has(": printer onbekend"));
  EXPECT_TRUE(has("Bar: lege bon"));
  EXPECT_TRUE(has("Zonder: geen IP-adres ingesteld"));
  EXPECT_TRUE(has("Terras: printer niet bereikbaar op " + offAddr +
                  " (staat hij aan en in hetzelfde netwerk?) (probeert het zo opnieuw)"));

  // The printers are kept in the configuration for offline printing.
  EXPECT_NE(readFile(p.t / "data/config.json").find("\"name\": \"Keuken\""), std::string::npos);
  auto s = p.status();
  EXPECT_TRUE(s["connected"].get<bool>());
  EXPECT_EQ(s["error"], "");
  EXPECT_EQ(s["printers"].size(), 4u);
  // The werk request's headers.
  auto werk = p.bo.requests(FakeBackoffice::api("brug/werk")).front();
  EXPECT_EQ(werk.header("Accept"), "application/json");
  EXPECT_EQ(werk.header("User-Agent"), "Kovra-Zendoor/0.1.8");
  EXPECT_FALSE(werk.hasHeader("Content-Type"));
  EXPECT_FALSE(werk.hasHeader("X-Brug-Lan"));  // the LAN listener is off in these runs
  // The token never reaches the process log.
  EXPECT_EQ(p.bridge->logText().find(kToken), std::string::npos);
}

TEST(WorkLoop, StatusReportFirstPollAndOnCheck) {
  Paired p;
  FakePrinter good;
  PrinterBehaviour out;
  out.queryReply = "\x72";
  FakePrinter paperOut(out);
  ClosedPort off;
  std::string printers = "[" + printerJson(3, "A", "127.0.0.1", good.port()) + "," +
                         printerJson(4, "B", "127.0.0.1", paperOut.port()) + "," +
                         printerJson(5, "C", "127.0.0.1", off.port()) + "]";
  p.bo.push(FakeBackoffice::api("brug/werk"), Reply::json(200, R"({"printers":)" + printers + R"(,"poll":1})"));
  p.bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::json(200, R"({"printers":)" + printers + R"(,"poll":1})"));
  p.bo.setDefault(FakeBackoffice::api("brug/status"), Reply::empty(204));
  p.start();
  ASSERT_TRUE(p.bo.waitFor(FakeBackoffice::api("brug/status"), 1, 20s));
  const std::string body =
      R"({"printers":[{"id":3,"message":"OK","online":true},{"id":4,"message":"papier op","online":true},)"
      R"({"id":5,"message":"niet bereikbaar","online":false}]})";
  EXPECT_EQ(p.bo.requests(FakeBackoffice::api("brug/status"))[0].body, body);
  ASSERT_TRUE(p.waitStatus([](const json& s) { return s["printers"].size() == 3 && s["printers"][0]["status"] == "OK"; }, 10s));
  auto s = p.status();
  EXPECT_EQ(s["printers"][1]["status"], "papier op");
  EXPECT_EQ(s["printers"][2]["status"], "");

  // "check" asks for a report at once, long before the 30 s are over.
  p.bo.push(FakeBackoffice::api("brug/werk"),
            Reply::json(200, R"({"printers":)" + printers + R"(,"poll":1,"check":true})"));
  ASSERT_TRUE(p.bo.waitFor(FakeBackoffice::api("brug/status"), 2, 15s));
  EXPECT_TRUE(p.waitStatus(
      [](const json& s) {
        for (const auto& l : s["log"])
          if (l["text"] == "Opnieuw verbinden gevraagd: printers worden nu gecontroleerd") return true;
        return false;
      },
      5s));
}

TEST(WorkLoop, RevokedPairingDropsTheTokenOnceAndStopsPolling) {
  Paired p;
  p.bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::json(401, R"({"message":"weg"})"));
  p.start();
  ASSERT_TRUE(p.bo.waitFor(FakeBackoffice::api("brug/werk"), 1, 10s));
  ASSERT_TRUE(p.waitStatus([](const json& s) { return !s["paired"].get<bool>(); }, 10s));
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(p.bo.count(FakeBackoffice::api("brug/werk")), 1u);
  auto s = p.status();
  EXPECT_EQ(s["error"], "niet (meer) gekoppeld");
  EXPECT_FALSE(s["connected"].get<bool>());
  int n = 0;
  for (const auto& l : s["log"])
    if (l["text"] == "De koppeling is verbroken in de backoffice. Koppel opnieuw met een nieuwe code.") {
      ++n;
      EXPECT_FALSE(l["ok"].get<bool>());
    }
  EXPECT_EQ(n, 1);
  const std::string cfg = readFile(p.t / "data/config.json");
  EXPECT_NE(cfg.find("\"token\": \"\""), std::string::npos);
  EXPECT_NE(cfg.find("\"server\": \"" + p.bo.url() + "\""), std::string::npos);
}

TEST(WorkLoop, FailedPollsShowTheirTextOnTheBoard) {
  struct Case {
    Reply reply;
    std::string error;
  };
  const std::string notUnderstood = "de website gaf een antwoord dat de zendoor niet begrijpt: ";
  const Case cases[] = {
      {Reply::json(500, R"({"code":"x","message":"Database stuk"})"), "Database stuk"},
      {Reply::html(404, "<html>nee</html>"), "de website gaf fout 404"},
      // What the site must mend is named in words; the decoder's text goes to the log only.
      {Reply::json(200, R"({"poll":"vijf"})").outsideContract(),
       notUnderstood + R"(veld "poll" moet een getal zijn)"},
      {Reply::json(200, R"({"jobs":[{"id":"17","printer":1,"escpos":"QQ=="}]})").outsideContract(),
       notUnderstood + R"(veld "id" moet een getal zijn (in "jobs"))"},
      {Reply::html(200, "<html>PHP Warning</html>").outsideContract(), notUnderstood + "geen geldige JSON"},
  };
  for (const auto& c : cases) {
    Paired p;
    p.bo.setDefault(FakeBackoffice::api("brug/werk"), c.reply);
    p.start();
    ASSERT_TRUE(p.waitStatus([](const json& s) { return !s["error"].get<std::string>().empty(); }, 15s));
    auto s = p.status();
    EXPECT_FALSE(s["connected"].get<bool>());
    EXPECT_EQ(s["error"], c.error);
    if (startsWith(c.error, notUnderstood)) {
      EXPECT_EQ(s["error"].get<std::string>().find("json"), std::string::npos);
      EXPECT_NE(p.bridge->logText().find("werk ophalen mislukt: " + c.error + " ("), std::string::npos)
          << p.bridge->logText();
    }
    EXPECT_EQ(s["last_seen"], "");
    // A failed poll waits 3 s before the next one.
    const size_t before = p.bo.count(FakeBackoffice::api("brug/werk"));
    std::this_thread::sleep_for(2s);
    EXPECT_LE(p.bo.count(FakeBackoffice::api("brug/werk")), before + 1);
  }
  // An unreachable backoffice.
  TempDir t;
  ClosedPort closed;
  writeFile(t / "data/config.json", R"({"server":"http://127.0.0.1:)" + std::to_string(closed.port()) +
                                        R"(","token":")" + kToken + R"("})");
  BridgeProcess::Options o;
  o.dataDir = t / "data";
  o.args = {"-achtergrond"};
  BridgeProcess b(o);
  ASSERT_TRUE(BridgeProcess::waitFor([&] { return b.statusJson().find("website niet bereikbaar: ") != std::string::npos; }, 15s));
  // Plain Dutch on the board; the library's words only in the log, once.
  EXPECT_EQ(json::parse(b.statusJson())["error"], "website niet bereikbaar: geen verbinding");
  std::this_thread::sleep_for(4s);  // a second failed poll
  const std::string log = b.logText();
  const std::string line = "werk ophalen mislukt: website niet bereikbaar: geen verbinding (";
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
}

// The LAN address header tells the backoffice where the local print API
// listens: a listener on loopback only has no shop-network address to tell.
TEST(WorkLoop, NoLanAddressHeaderForALoopbackOnlyPrintApi) {
  Paired p;
  p.bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::json(200, R"({"poll":1})"));
  p.bo.setDefault(FakeBackoffice::api("brug/gevonden"), Reply::empty(204));
  const int lanPort = freePort();
  p.start("127.0.0.1:" + std::to_string(lanPort));
  ASSERT_TRUE(p.bo.waitFor(FakeBackoffice::api("brug/werk"), 2, 15s));
  EXPECT_TRUE(loopbackAccepts(lanPort));  // it does listen, on loopback
  for (const auto& r : p.bo.requests(FakeBackoffice::api("brug/werk"))) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
    EXPECT_FALSE(r.hasHeader("X-Brug-Lan")) << r.header("X-Brug-Lan");
  }
}

TEST(WorkLoop, SelfSignedBackofficeIsNeverTrusted) {
  FakeBackoffice bo(/*tls=*/true);
  TempDir t;
  writeFile(t / "data/config.json", seedConfig(bo));
  BridgeProcess::Options o;
  o.dataDir = t / "data";
  o.args = {"-achtergrond"};
  BridgeProcess b(o);
  ASSERT_TRUE(BridgeProcess::waitFor([&] { return b.statusJson().find("website niet bereikbaar: ") != std::string::npos; }, 15s));
  EXPECT_EQ(bo.count(FakeBackoffice::api("brug/werk")), 0u);
}

std::string nested(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// A reply nested 100,000 levels deep in its first member used to crash the
// bridge on every poll; now it is a reply that does not decode, and the next
// good reply's receipt is printed by the same process.
TEST(WorkLoop, DeeplyNestedReplyIsRefusedAndPrintingGoesOn) {
  Paired p;
  FakePrinter good;
  const std::string printers = "[" + printerJson(1, "Bar", "127.0.0.1", good.port()) + "]";
  const std::string deep = R"({"x":)" + nested(100000) + R"(,"printers":[],"jobs":[],"poll":1})";
  p.bo.push(FakeBackoffice::api("brug/werk"), Reply::json(200, deep));
  p.bo.push(FakeBackoffice::api("brug/werk"), Reply::json(200, deep));
  p.bo.push(FakeBackoffice::api("brug/werk"),
            Reply::json(200, R"({"printers":)" + printers + R"(,"jobs":[{"id":31,"printer":1,"escpos":"QUJD"}],"poll":1})"));
  p.bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::json(200, R"({"printers":)" + printers + R"(,"poll":1})"));
  p.bo.setDefault(FakeBackoffice::api("brug/klaar"), Reply::empty(204));
  p.bo.setDefault(FakeBackoffice::api("brug/status"), Reply::empty(204));
  p.start();
  ASSERT_TRUE(p.bo.waitFor(FakeBackoffice::api("brug/klaar"), 1, 30s));
  EXPECT_EQ(p.bo.requests(FakeBackoffice::api("brug/klaar"))[0].body, R"({"id":31,"ok":true})");
  auto got = deliveries(good);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, kPaperQuery + "ABC");
  EXPECT_TRUE(p.bridge->running());
  const std::string log = p.bridge->logText();
  size_t starts = 0;
  const std::string startLine = "Kovra Zendoor 0.1.8 gestart";
  for (size_t at = log.find(startLine); at != std::string::npos; at = log.find(startLine, at + 1)) ++starts;
  EXPECT_EQ(starts, 1u) << log;
}

// A receipt counts as printed only when the printer acknowledged every byte.
// With the small receive buffers of real receipt printers, one that closes
// after the paper query or resets halfway leaves most of a logo receipt
// unacknowledged: reported for retry, offered again, tried again. The healthy
// ones (one slow, one talking back) are reported printed, once.
TEST(WorkLoop, ReceiptIsReportedPrintedOnlyWhenItArrived) {
  Paired p;
  PrinterBehaviour closes, resets, slow, talks;
  for (PrinterBehaviour* b : {&closes, &resets, &slow, &talks}) b->receiveBuffer = 4096;
  closes.closeAfterQuery = true;
  resets.resetAfterBytes = 500;  // the query and 497 job bytes
  slow.readChunk = 512;
  slow.readPause = std::chrono::milliseconds(3);
  talks.unsolicited = std::string("\x14\x00\x00\x0f", 4);
  talks.unsolicitedEvery = std::chrono::milliseconds(2);
  FakePrinter closing(closes), resetting(resets), slowOne(slow), talking(talks);
  std::string receipt;
  for (int i = 0; receipt.size() < 48 * 1024; ++i) receipt += "1 x Krentenbol " + std::to_string(i) + "   EUR 1,25\n";
  receipt.resize(48 * 1024);
  const std::string b64 = base64Encode(receipt);
  auto job = [&](int id, int printer) {
    return R"({"id":)" + std::to_string(id) + R"(,"printer":)" + std::to_string(printer) + R"(,"escpos":")" + b64 +
           R"("})";
  };
  const std::string printers = "[" + printerJson(1, "Dicht", "127.0.0.1", closing.port()) + "," +
                               printerJson(2, "Reset", "127.0.0.1", resetting.port()) + "," +
                               printerJson(3, "Traag", "127.0.0.1", slowOne.port()) + "," +
                               printerJson(4, "Prater", "127.0.0.1", talking.port()) + "]";
  p.bo.push(FakeBackoffice::api("brug/werk"),
            Reply::json(200, R"({"printers":)" + printers + R"(,"jobs":[)" + job(21, 1) + "," + job(22, 2) + "," +
                                 job(23, 3) + "," + job(24, 4) + R"(],"poll":1})"));
  // The backoffice offers a job again until it is reported printed.
  p.bo.setDefault(FakeBackoffice::api("brug/werk"),
                  Reply::json(200, R"({"printers":)" + printers + R"(,"jobs":[)" + job(21, 1) + "," + job(22, 2) +
                                       R"(],"poll":1})"));
  p.bo.setDefault(FakeBackoffice::api("brug/klaar"), Reply::empty(204));
  p.bo.setDefault(FakeBackoffice::api("brug/status"), Reply::empty(204));
  p.start();
  ASSERT_TRUE(p.bo.waitFor(FakeBackoffice::api("brug/klaar"), 6, 40s));

  std::map<int64_t, std::vector<json>> reports;
  for (const auto& r : p.bo.requests(FakeBackoffice::api("brug/klaar"))) {
    json j = json::parse(r.body);
    reports[j["id"].get<int64_t>()].push_back(j);
  }
  for (int64_t id : {21, 22}) {
    SCOPED_TRACE(id);
    ASSERT_GE(reports[id].size(), 2u);  // reported for retry, offered again, tried again
    for (const auto& j : reports[id]) {
      EXPECT_EQ(j.value("ok", true), false);
      EXPECT_EQ(j.value("retry", false), true);
      EXPECT_EQ(j.value("message", "").rfind("versturen mislukt: ", 0), 0u) << j.dump();
    }
  }
  for (int64_t id : {23, 24}) {
    ASSERT_EQ(reports[id].size(), 1u) << id;
    EXPECT_EQ(reports[id][0].dump(), R"({"id":)" + std::to_string(id) + R"(,"ok":true})");
  }
  for (const auto& c : deliveries(closing)) EXPECT_EQ(c.bytes, kPaperQuery);
  auto reset = deliveries(resetting);
  ASSERT_GE(reset.size(), 2u);
  EXPECT_EQ(reset[0].bytes, kPaperQuery + receipt.substr(0, 497));
  for (const FakePrinter* f : {&slowOne, &talking}) {
    auto got = deliveries(*f);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, kPaperQuery + receipt);
    EXPECT_EQ(got[0].end, ConnEnd::Eof);
  }
  const auto ev = p.events();
  EXPECT_NE(std::find_if(ev.begin(), ev.end(),
                         [](const std::string& t) {
                           return t.rfind("Dicht: versturen mislukt: ", 0) == 0 &&
                                  t.find("(probeert het zo opnieuw)") != std::string::npos;
                         }),
            ev.end());
}

}  // namespace
}  // namespace zd::fakes
