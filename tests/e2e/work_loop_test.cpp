// The bridge's main function end to end: a paired bridge (seeded config.json)
// polls a fake backoffice, prints on fake printers and reports every outcome.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

  void start() {
    writeFile(t / "data/config.json", seedConfig(bo));
    BridgeProcess::Options o;
    o.dataDir = t / "data";
    o.args = {"-achtergrond"};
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
  auto reports = p.bo.requests(FakeBackoffice::api("brug/klaar"));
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
  // The job reached its printer byte for byte, after the paper query.
  ASSERT_TRUE(good.waitForConnections(1, 5s));
  ASSERT_TRUE(good.waitForEnd(0, 5s));
  EXPECT_EQ(good.connection(0).bytes, kPaperQuery + job1);
  EXPECT_EQ(paperOut.jobBytes(0), "");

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
  const Case cases[] = {
      {Reply::json(500, R"({"code":"x","message":"Database stuk"})"), "Database stuk"},
      {Reply::html(404, "<html>nee</html>"), "de website gaf fout 404"},
      {Reply::json(200, R"({"poll":"vijf"})"), ""},  // decoder text: only non-empty is checked
  };
  for (const auto& c : cases) {
    Paired p;
    p.bo.setDefault(FakeBackoffice::api("brug/werk"), c.reply);
    p.start();
    ASSERT_TRUE(p.waitStatus([](const json& s) { return !s["error"].get<std::string>().empty(); }, 15s));
    auto s = p.status();
    EXPECT_FALSE(s["connected"].get<bool>());
    if (!c.error.empty()) {
      EXPECT_EQ(s["error"], c.error);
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

}  // namespace
}  // namespace zd::fakes
