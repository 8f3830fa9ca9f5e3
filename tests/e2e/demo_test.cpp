// The demo path end to end: the demo backoffice, the virtual printer and the
// bridge as separate programs on loopback. The user pairs through the control
// page's form and the sample receipts land in the printer's output folder.
// Also the demo backoffice's own contract: pairing code, token, job hand-out
// until a job is reported printed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "fakes/bridge_process.h"
#include "lokaal.h"
#include "support/text.h"

namespace zd::fakes {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kCode = "DEMO2345";
const std::string kApi = "/wp-json/kovra-printen/v1/";

// A helper program of this build, run with its output in a file; ended at destruction.
class Child {
 public:
  Child(const std::string& binary, const std::vector<std::string>& args, const std::string& outFile)
      : out_(outFile) {
    // Everything the child needs is made before fork: after it, only calls
    // that are safe in a copy of a threaded process.
    std::vector<std::string> all = {binary};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // SIGTERM, then the exit status (-1 when it had to be killed or died by a signal).
  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int st = 0;
    bool done = BridgeProcess::waitFor([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, 10s);
    if (!done) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    status_ = done && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    pid_ = -1;
    return status_;
  }
  std::string output() const { return readFile(out_); }
  bool waitOutput(const std::string& text, std::chrono::milliseconds d) const {
    return BridgeProcess::waitFor([&] { return contains(output(), text); }, d);
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
  int status_ = -1;
};

struct Backoffice {
  TempDir t;
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  std::unique_ptr<Child> proc;

  explicit Backoffice(const std::string& printer, int receipts = 3, const std::string& zendoor = "127.0.0.1:9180") {
    proc = std::make_unique<Child>(ZENDOOR_DEMO_BACKOFFICE,
                                   std::vector<std::string>{"--listen", addr, "--printer", printer, "--code", kCode,
                                                            "--receipts", std::to_string(receipts), "--zendoor",
                                                            zendoor},
                                   t / "out.txt");
  }
  // What the point-of-sale page's script gets: the bridge's local print address and key.
  json offline() const {
    const std::string page = httpRequest(addr, "GET", "/kassa/", {}, "", 5s).body;
    const std::string from = "const zendoor = ", to = ", menu = ";
    const auto a = page.find(from), b = page.find(to, a);
    if (a == std::string::npos || b == std::string::npos) return json();
    return json::parse(page.substr(a + from.size(), b - a - from.size()));
  }
  bool ready() const {
    return BridgeProcess::waitFor([&] { return httpRequest(addr, "GET", "/stand.json", {}, "", 2s).status == 200; },
                                  20s);
  }
  std::string url() const { return "http://" + addr; }
  HttpResult call(const std::string& method, const std::string& ep, const std::string& token = "",
                  const std::string& body = "") const {
    std::vector<std::pair<std::string, std::string>> h;
    if (!token.empty()) h.push_back({"Authorization", "Bearer " + token});
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    return httpRequest(addr, method, kApi + ep, h, body, 10s);
  }
  json stand() const { return json::parse(httpRequest(addr, "GET", "/stand.json", {}, "", 5s).body); }
};

std::vector<int64_t> jobIds(const json& werk) {
  std::vector<int64_t> ids;
  for (const auto& j : werk["jobs"]) ids.push_back(j["id"].get<int64_t>());
  return ids;
}

TEST(DemoBackoffice, PairsWithItsCodeAndHandsOutEachReceiptUntilReportedPrinted) {
  Backoffice bo("127.0.0.1:9100");
  ASSERT_TRUE(bo.ready()) << bo.proc->output();
  EXPECT_TRUE(contains(bo.proc->output(), "Koppelcode: " + kCode));

  // Wrong code, and no work without a token.
  auto bad = bo.call("POST", "brug/koppel", "", R"({"code":"DEMO2346","naam":"Kassa-mac"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body)["message"], "Deze koppelcode klopt niet.");
  // A body nested too deep is refused as unreadable JSON, even with the right
  // code behind it, and the backoffice lives on.
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  auto deepPair = bo.call("POST", "brug/koppel", "", R"({"x":)" + deep + R"(,"code":")" + kCode + R"(","naam":"x"})");
  EXPECT_EQ(deepPair.status, 400);
  EXPECT_FALSE(contains(bo.proc->output(), "Gekoppeld"));
  EXPECT_EQ(bo.call("GET", "brug/werk").status, 401);
  EXPECT_EQ(bo.call("GET", "brug/werk", std::string(64, 'a')).status, 401);

  auto pair = bo.call("POST", "brug/koppel", "", R"({"code":")" + kCode + R"(","naam":"Kassa-mac"})");
  ASSERT_EQ(pair.status, 200) << pair.body;
  const json p = json::parse(pair.body);
  const std::string token = p["token"].get<std::string>();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(p["location"], 1);
  EXPECT_EQ(p["name"], "Demozaak");
  EXPECT_TRUE(bo.proc->waitOutput("Gekoppeld met de zendoor op \"Kassa-mac\"", 5s));

  auto werk = bo.call("GET", "brug/werk", token);
  ASSERT_EQ(werk.status, 200);
  json w = json::parse(werk.body);
  ASSERT_EQ(w["printers"].size(), 1u);
  EXPECT_EQ(w["printers"][0], json::parse(
      R"({"id":1,"name":"Demo-bonprinter","brand":"epson","ip":"127.0.0.1","port":9100,"width":42})"));
  EXPECT_EQ(w["poll"], 2);
  EXPECT_EQ(w["kassa"], bo.url() + "/kassa/");
  EXPECT_EQ(jobIds(w), (std::vector<int64_t>{1, 2, 3}));

  // The first receipt as ready ESC/POS: Windows-1252 table, the shop large, é and € in that table.
  std::string bytes;
  ASSERT_TRUE(base64Decode(w["jobs"][0]["escpos"].get<std::string>(), bytes));
  EXPECT_TRUE(startsWith(bytes, "\x1b@\x1bt\x10\x1b" "E\x01\x1d!\x11" "Caf\xe9 De Gouden Leeuw\x1d!"));
  EXPECT_TRUE(contains(bytes, "\x1b" "E\x01\x1d!\x11Totaal \x80 11,50"));
  EXPECT_TRUE(contains(bytes, "Bedankt en tot ziens!\n"));
  EXPECT_TRUE(endsWith(bytes, std::string("\x1b" "d\x04\x1dVB\x00", 7)));
  for (int i = 1; i < 3; ++i) {
    std::string b;
    ASSERT_TRUE(base64Decode(w["jobs"][i]["escpos"].get<std::string>(), b));
    EXPECT_TRUE(contains(b, "\x1b" "E\x01\x1d!\x11Totaal \x80 ")) << i;
  }
  for (const auto& j : w["jobs"]) EXPECT_EQ(j["printer"], 1);

  // Printed ones leave the list; a failure keeps the job on offer.
  EXPECT_EQ(bo.call("POST", "brug/klaar", token, R"({"id":1,"ok":true})").status, 200);
  EXPECT_EQ(bo.call("POST", "brug/klaar", token, R"({"id":2,"message":"papier op","ok":false,"retry":true})").status,
            200);
  EXPECT_EQ(bo.call("POST", "brug/klaar", token, R"({"id":99,"ok":true})").status, 404);
  EXPECT_EQ(bo.call("POST", "brug/klaar", token, "{").status, 400);
  w = json::parse(bo.call("GET", "brug/werk", token).body);
  EXPECT_EQ(jobIds(w), (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(bo.proc->waitOutput("Bon 2 niet geprint: papier op", 5s));

  EXPECT_EQ(bo.call("POST", "brug/status", token, R"({"printers":[{"id":1,"online":false,"message":"papier op"}]})")
                .status,
            200);
  EXPECT_EQ(bo.call("POST", "brug/gevonden", token,
                    R"({"printers":[{"ip":"127.0.0.1","port":9100,"mac":"","model":"TM-T20III","brand":"epson"}]})")
                .status,
            200);
  EXPECT_TRUE(bo.proc->waitOutput("Printerstatus Demo-bonprinter: offline (papier op).", 5s));
  EXPECT_TRUE(bo.proc->waitOutput("Gevonden: 127.0.0.1:9100 (epson TM-T20III).", 5s));

  // The point-of-sale page queues one more receipt; a form from elsewhere does not.
  auto foreign = httpRequest(bo.addr, "POST", "/kassa/bon",
                             {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", "https://elders.example"}},
                             "p0=1", 5s);
  EXPECT_EQ(foreign.status, 403);
  auto order = httpRequest(bo.addr, "POST", "/kassa/bon",
                           {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", bo.url()}},
                           "p0=2&p5=1", 5s);
  EXPECT_EQ(order.status, 303);
  EXPECT_EQ(order.header("Location"), "/kassa/?bon=4");
  w = json::parse(bo.call("GET", "brug/werk", token).body);
  ASSERT_EQ(jobIds(w), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_TRUE(contains(w["jobs"][2]["text"].get<std::string>(), "2x Koffie"));
  EXPECT_TRUE(contains(w["jobs"][2]["text"].get<std::string>(), "##Totaal € 12,10"));
  auto page = httpRequest(bo.addr, "GET", "/kassa/", {}, "", 5s);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "Bon 1 (Café De Gouden Leeuw): geprint"));
  EXPECT_TRUE(contains(page.body, "Bon 2 (Eetcafé &#39;t Hoekje): nog niet geprint: papier op"));
  // It prints offline too, through the bridge's local print API, and says so.
  EXPECT_TRUE(contains(page.body, "<code>http://127.0.0.1:9180/lokaal/print</code>"));
  EXPECT_EQ(bo.offline()["sleutel"], lokaalKey(token));
  EXPECT_EQ(bo.offline()["adres"], "http://127.0.0.1:9180");

  // A foreign Host (DNS rebinding) is refused.
  EXPECT_EQ(httpRequest(bo.addr, "GET", "/kassa/", {{"Host", "demo.example"}}, "", 5s).status, 403);

  // Pairing again replaces the token.
  auto again = bo.call("POST", "brug/koppel", "", R"({"code":")" + kCode + R"(","naam":"Tweede"})");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(bo.call("GET", "brug/werk", token).status, 401);
  EXPECT_EQ(bo.call("GET", "brug/werk", json::parse(again.body)["token"].get<std::string>()).status, 200);

  json s = bo.stand();
  EXPECT_EQ(s["geprint"], json::parse("[1]"));
  EXPECT_EQ(s["meldingen_ok"], 1);
  EXPECT_EQ(bo.proc->stop(), 0);
}

TEST(DemoBackoffice, RefusesToListenBeyondLoopback) {
  TempDir t;
  Child c(ZENDOOR_DEMO_BACKOFFICE, {"--listen", "0.0.0.0:0"}, t / "out.txt");
  EXPECT_TRUE(c.waitOutput("alleen loopback", 10s)) << c.output();
  Child bad(ZENDOOR_DEMO_BACKOFFICE, {"--code", "ABC"}, t / "out2.txt");
  EXPECT_TRUE(bad.waitOutput("de koppelcode heeft 8 tekens", 10s)) << bad.output();
}

TEST(Demo, PairOnTheControlPageAndThreeReceiptsAppearInTheOutputFolder) {
  if (std::string(ZENDOOR_VIRTUAL_PRINTER).empty()) GTEST_SKIP() << "this build has no virtual printer";
  TempDir t;
  const std::string printerAddr = "127.0.0.1:" + std::to_string(freePort());
  const std::string out = t / "bonnen";
  Child printer(ZENDOOR_VIRTUAL_PRINTER, {"--listen", printerAddr, "--out", out, "--width", "42", "--quiet"},
                t / "printer.txt");
  ASSERT_TRUE(printer.waitOutput("luistert op", 20s)) << printer.output();

  // The bridge's scan stays on a closed loopback port here: identification
  // would ask the SNMP and web ports of 127.0.0.1, which this test does not own.
  BridgeProcess::Options o;
  o.uiAddr = "127.0.0.1:" + std::to_string(freePort());
  Backoffice bo(printerAddr, 3, o.uiAddr);
  ASSERT_TRUE(bo.ready()) << bo.proc->output();
  BridgeProcess bridge(o);

  const std::string page = bridge.get("/").body;
  const std::string marker = R"(name="key" value=")";
  auto at = page.find(marker);
  ASSERT_NE(at, std::string::npos) << page;
  const std::string key = page.substr(at + marker.size(), 32);
  ASSERT_NE(page.find(R"(name="do" value="koppel")"), std::string::npos);

  // The code typed as a person would, with a blank in the middle and lower case.
  const std::string typed = "demo 2345";
  auto res = httpRequest(bridge.uiAddr(), "POST", "/actie", {{"Content-Type", "application/x-www-form-urlencoded"}},
                         "key=" + key + "&do=koppel&server=" + urlEncode(bo.url()) + "&code=" + urlEncode(typed) +
                             "&naam=" + urlEncode("Demo-computer"),
                         20s);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.header("Location"), "/?ok=Gekoppeld.+De+zendoor+haalt+nu+de+bonnen+op.");
  EXPECT_TRUE(bo.proc->waitOutput("Gekoppeld met de zendoor op \"Demo-computer\"", 5s)) << bo.proc->output();

  auto has = [&](const std::string& name) { return std::filesystem::exists(out + "/" + name); };
  const bool allThere = BridgeProcess::waitFor(
      [&] {
        for (const char* n : {"0001", "0002", "0003"})
          if (!has(std::string("receipt-") + n + ".png") || !has(std::string("receipt-") + n + ".html")) return false;
        return true;
      },
      60s);
  ASSERT_TRUE(allThere) << "printer:\n" << printer.output() << "\nbackoffice:\n" << bo.proc->output()
                        << "\nbridge:\n" << bridge.logText();
  ASSERT_TRUE(BridgeProcess::waitFor([&] { return bo.stand()["meldingen_ok"] == 3; }, 20s)) << bo.proc->output();
  json s = bo.stand();
  EXPECT_EQ(s["geprint"], json::parse("[1,2,3]"));
  EXPECT_EQ(s["open"], json::array());
  EXPECT_FALSE(has("receipt-0004.png"));

  // The receipts as the printer understood them: accents and the euro sign
  // intact, the large lines double width (spread out in the text rendering).
  const std::string first = readFile(out + "/receipt-0001.txt");
  EXPECT_TRUE(contains(first, "C a f é   D e   G o u d e n   L e e u w")) << first;
  EXPECT_TRUE(contains(first, "T o t a a l   €   1 1 , 5 0")) << first;
  EXPECT_TRUE(contains(first, "2x Koffie verkeerd                  € 7,00")) << first;
  EXPECT_TRUE(contains(readFile(out + "/receipt-0002.txt"), "Crème brûlée"));
  EXPECT_TRUE(contains(readFile(out + "/receipt-0003.txt"), "M ü l l e r"));
  EXPECT_TRUE(contains(readFile(out + "/receipt-0003.txt"), "Ingrediënten"));
  EXPECT_TRUE(contains(bo.proc->output(), "Bon 3 geprint."));

  // The control page shows the pairing and the printed receipts.
  auto events = json::parse(bridge.statusJson())["log"];
  int printed = 0;
  for (const auto& e : events)
    if (e["text"] == "Demo-bonprinter: bon geprint") ++printed;
  EXPECT_EQ(printed, 3);

  // Offline: the point-of-sale page prints through the bridge's local print
  // API (here its loopback instance) with the address and key it was given,
  // as its script does; the backoffice hands out nothing.
  const json offline = bo.offline();
  ASSERT_EQ(offline["adres"], "http://" + o.uiAddr);
  auto printedOffline = httpRequest(o.uiAddr, "POST", "/lokaal/print",
                                    {{"Origin", bo.url()},
                                     {"X-Lokaal-Key", offline["sleutel"].get<std::string>()},
                                     {"Content-Type", "application/json"}},
                                    R"({"printer":1,"text":"##Demozaak\nOffline bon\n1x Koffie  € 2,80\n","copies":1,"lade":false})",
                                    30s);
  EXPECT_EQ(printedOffline.status, 200) << printedOffline.body;
  EXPECT_TRUE(BridgeProcess::waitFor([&] { return has("receipt-0004.txt"); }, 20s));
  EXPECT_TRUE(contains(readFile(out + "/receipt-0004.txt"), "Offline bon")) << readFile(out + "/receipt-0004.txt");
  EXPECT_TRUE(contains(bridge.statusJson(), "Demo-bonprinter: bon geprint zonder internet"));
  EXPECT_EQ(bo.stand()["open"], json::array());
}

}  // namespace
}  // namespace zd::fakes
