// The request handler's replies, called directly with request objects, for
// both instances; print requests deliver to fake printers on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "escpos.h"
#include "fakes/fake_printer.h"
#include "lokaal.h"
#include "lokaal_test_util.h"

namespace zd {
namespace {

using namespace zd::testing;

// Expected reply bodies, byte for byte, each ending in a newline; only the 403 refusal is plain
// text, the others are JSON with their keys in alphabetical order.
const std::string kForbidden = "Niet toegestaan\n";
const std::string kBadKey = "{\"message\":\"sleutel klopt niet\",\"ok\":false}\n";
const std::string kNotFound = "{\"ok\":false}\n";
const std::string kBadJob = "{\"message\":\"bon klopt niet\",\"ok\":false}\n";
const std::string kNoPrinter = "{\"message\":\"printer onbekend op deze zendoor\",\"ok\":false}\n";
const std::string kOK = "{\"ok\":true}\n";

// Builds a printer on loopback with width 48; tests that expect no delivery pass port 1, and the
// others pass a fake printer's port.
ApiPrinter printerAt(int64_t id, const std::string& name, const std::string& brand, int port) {
  ApiPrinter p;
  p.id = id;
  p.name = name;
  p.brand = brand;
  p.ip = "127.0.0.1";
  p.port = port;
  p.width = 48;
  return p;
}

// One row of the reply table: lan picks the LAN instance or the loopback instance, and
// replyHeaders are the expected headers before the loop adds "Connection: close" to refusals.
struct Case {
  const char* name;
  bool lan;
  std::string method;
  std::string path;
  Headers headers;
  int status;
  std::string body;
  Headers replyHeaders;
};

class LokaalHandler : public ::testing::Test {
 protected:
  // Both printers sit on port 1, which no test in this fixture dials; status lists their ids in
  // this order, 3 then 5.
  void SetUp() override { storeConfig({printerAt(3, "Bar", "star", 1), printerAt(5, "Keuken", "epson", 1)}); }
};

TEST_F(LokaalHandler, ReplyTable) {
  // The status body lists the configured printer ids in stored order, plus the version.
  const std::string status = "{\"ok\":true,\"printers\":[3,5],\"version\":\"0.1.8\"}\n";
  // Takes the headers by value and appends the extra pairs, so the shared lan header set is never
  // changed.
  auto with = [](Headers h, std::initializer_list<std::pair<std::string, std::string>> more) {
    for (const auto& m : more) h.push_back(m);
    return h;
  };
  const Headers lan = lanHeaders();
  const Headers loop = {{"Host", "127.0.0.1:9180"}, {"Origin", kOrigin}, {"X-Lokaal-Key", kKey}};
  const std::vector<Case> cases = {
      // Path, then Host, then loopback Host, then Origin.
      {"path outside /lokaal/", true, "GET", "/status", lan, 403, kForbidden, kPlainHeaders},
      {"path /lokaal without slash", true, "GET", "/lokaal", lan, 403, kForbidden, kPlainHeaders},
      {"root path", true, "OPTIONS", "/", lan, 403, kForbidden, kPlainHeaders},
      {"LAN host name",
       true,
       "GET",
       "/lokaal/status",
       {{"Host", "kassa.local:9181"}, {"Origin", kOrigin}, {"X-Lokaal-Key", kKey}},
       403,
       kForbidden,
       kPlainHeaders},
      {"LAN empty host",
       true,
       "GET",
       "/lokaal/status",
       {{"Host", ""}, {"Origin", kOrigin}, {"X-Lokaal-Key", kKey}},
       403,
       kForbidden,
       kPlainHeaders},
      {"LAN no host header",
       true,
       "GET",
       "/lokaal/status",
       {{"Origin", kOrigin}, {"X-Lokaal-Key", kKey}},
       403,
       kForbidden,
       kPlainHeaders},
      {"LAN zone in host",
       true,
       "GET",
       "/lokaal/status",
       {{"Host", "[fe80::1%en0]:9181"}, {"Origin", kOrigin}, {"X-Lokaal-Key", kKey}},
       403,
       kForbidden,
       kPlainHeaders},
      {"LAN IPv6 host",
       true,
       "GET",
       "/lokaal/status",
       {{"Host", "[fe80::1]:9181"}, {"Origin", kOrigin}, {"X-Lokaal-Key", kKey}},
       200,
       status,
       jsonHeaders(kOrigin)},
      {"LAN ::1 host",
       true,
       "GET",
       "/lokaal/status",
       {{"Host", "[::1]:9181"}, {"Origin", kOrigin}, {"X-Lokaal-Key", kKey}},
       200,
       status,
       jsonHeaders(kOrigin)},
      {"LAN localhost",
       true,
       "GET",
       "/lokaal/status",
       {{"Host", "localhost:9181"}, {"Origin", kOrigin}, {"X-Lokaal-Key", kKey}},
       200,
       status,
       jsonHeaders(kOrigin)},
      {"LAN private address of another computer's name", true, "GET", "/lokaal/status", lan, 200, status,
       jsonHeaders(kOrigin)},
      {"loopback 127.0.0.1", false, "GET", "/lokaal/status", loop, 200, status, jsonHeaders(kOrigin)},
      {"loopback localhost",
       false,
       "GET",
       "/lokaal/status",
       {{"Host", "localhost:9180"}, {"Origin", kOrigin}, {"X-Lokaal-Key", kKey}},
       200,
       status,
       jsonHeaders(kOrigin)},
      {"loopback refuses a LAN address", false, "GET", "/lokaal/status", lan, 403, kForbidden, kPlainHeaders},
      {"loopback refuses [::1]",
       false,
       "GET",
       "/lokaal/status",
       {{"Host", "[::1]:9180"}, {"Origin", kOrigin}, {"X-Lokaal-Key", kKey}},
       403,
       kForbidden,
       kPlainHeaders},
      {"loopback preflight needs hostOK too",
       false,
       "OPTIONS",
       "/lokaal/print",
       {{"Host", "192.168.1.20:9180"}, {"Origin", kOrigin}},
       403,
       kForbidden,
       kPlainHeaders},
      {"no Origin",
       true,
       "GET",
       "/lokaal/status",
       {{"Host", "192.168.1.20:9181"}, {"X-Lokaal-Key", kKey}},
       403,
       kForbidden,
       kPlainHeaders},
      {"empty Origin",
       true,
       "GET",
       "/lokaal/status",
       {{"Host", "192.168.1.20:9181"}, {"Origin", ""}, {"X-Lokaal-Key", kKey}},
       403,
       kForbidden,
       kPlainHeaders},
      {"Origin null",
       true,
       "GET",
       "/lokaal/status",
       {{"Host", "192.168.1.20:9181"}, {"Origin", "null"}, {"X-Lokaal-Key", kKey}},
       403,
       kForbidden,
       kPlainHeaders},
      {"foreign Origin",
       true,
       "GET",
       "/lokaal/status",
       {{"Host", "192.168.1.20:9181"}, {"Origin", "https://evil.example"}, {"X-Lokaal-Key", kKey}},
       403,
       kForbidden,
       kPlainHeaders},
      {"Origin with other port",
       true,
       "GET",
       "/lokaal/status",
       {{"Host", "192.168.1.20:9181"}, {"Origin", "https://winkel.example:8443"}, {"X-Lokaal-Key", kKey}},
       403,
       kForbidden,
       kPlainHeaders},
      {"Origin over http",
       true,
       "GET",
       "/lokaal/status",
       {{"Host", "192.168.1.20:9181"}, {"Origin", "http://winkel.example"}, {"X-Lokaal-Key", kKey}},
       403,
       kForbidden,
       kPlainHeaders},
      {"foreign Origin preflight",
       true,
       "OPTIONS",
       "/lokaal/print",
       {{"Host", "192.168.1.20:9181"}, {"Origin", "https://evil.example"}},
       403,
       kForbidden,
       kPlainHeaders},
      {"Origin in other case is echoed as sent",
       true,
       "GET",
       "/lokaal/status",
       {{"Host", "192.168.1.20:9181"}, {"Origin", "HTTPS://Winkel.Example"}, {"X-Lokaal-Key", kKey}},
       200,
       status,
       jsonHeaders("HTTPS://Winkel.Example")},
      {"point-of-sale Origin",
       true,
       "GET",
       "/lokaal/status",
       {{"Host", "192.168.1.20:9181"}, {"Origin", kKassaOrigin}, {"X-Lokaal-Key", kKey}},
       200,
       status,
       jsonHeaders(kKassaOrigin)},
      // Preflight: before the key test.
      {"preflight without key", true, "OPTIONS", "/lokaal/print", lanHeaders(""), 204, "",
       corsHeaders(kOrigin)},
      {"preflight with private network", true, "OPTIONS", "/lokaal/print",
       with(lanHeaders(""), {{"Access-Control-Request-Private-Network", "true"}}), 204, "",
       corsHeaders(kOrigin, true)},
      {"preflight with empty private network header", true, "OPTIONS", "/lokaal/print",
       with(lanHeaders(""), {{"Access-Control-Request-Private-Network", ""}}), 204, "", corsHeaders(kOrigin)},
      {"preflight on any /lokaal/ path", true, "OPTIONS", "/lokaal/nothing", lanHeaders("wrong"), 204, "",
       corsHeaders(kOrigin)},
      {"loopback preflight",
       false,
       "OPTIONS",
       "/lokaal/status",
       {{"Host", "localhost:9180"}, {"Origin", kOrigin}, {"Access-Control-Request-Private-Network", "true"}},
       204,
       "",
       corsHeaders(kOrigin, true)},
      // Key.
      {"no key", true, "GET", "/lokaal/status", lanHeaders(""), 401, kBadKey, jsonHeaders(kOrigin)},
      {"wrong key", true, "GET", "/lokaal/status", lanHeaders(std::string(64, 'a')), 401, kBadKey,
       jsonHeaders(kOrigin)},
      {"key in upper case", true, "GET", "/lokaal/status", lanHeaders([] {
         // The key compares case-sensitively: the same key in upper case differs from kKey and is
         // refused with 401.
         std::string k = kKey;
         std::transform(k.begin(), k.end(), k.begin(), ::toupper);
         return k;
       }()),
       401, kBadKey, jsonHeaders(kOrigin)},
      {"key too short", true, "GET", "/lokaal/status", lanHeaders(kKey.substr(0, 63)), 401, kBadKey,
       jsonHeaders(kOrigin)},
      {"key too long", true, "GET", "/lokaal/status", lanHeaders(kKey + "0"), 401, kBadKey,
       jsonHeaders(kOrigin)},
      {"the token itself is not the key", true, "GET", "/lokaal/status", lanHeaders(kToken), 401, kBadKey,
       jsonHeaders(kOrigin)},
      {"private network header on a normal request", true, "GET", "/lokaal/status",
       with(lan, {{"Access-Control-Request-Private-Network", "true"}}), 200, status,
       jsonHeaders(kOrigin, true)},
      {"no key on unknown path", true, "GET", "/lokaal/nothing", lanHeaders(""), 401, kBadKey,
       jsonHeaders(kOrigin)},
      // After the key: methods and paths byte for byte.
      {"HEAD status", true, "HEAD", "/lokaal/status", lan, 404, kNotFound, jsonHeaders(kOrigin)},
      {"GET print", true, "GET", "/lokaal/print", lan, 404, kNotFound, jsonHeaders(kOrigin)},
      {"POST status", true, "POST", "/lokaal/status", lan, 404, kNotFound, jsonHeaders(kOrigin)},
      {"status with trailing slash", true, "GET", "/lokaal/status/", lan, 404, kNotFound,
       jsonHeaders(kOrigin)},
      {"lower-case method", true, "get", "/lokaal/status", lan, 404, kNotFound, jsonHeaders(kOrigin)},
      {"path in other case", true, "GET", "/lokaal/Status", lan, 404, kNotFound, jsonHeaders(kOrigin)},
      {"unknown path", true, "GET", "/lokaal/", lan, 404, kNotFound, jsonHeaders(kOrigin)},
      {"PUT print", true, "PUT", "/lokaal/print", lan, 404, kNotFound, jsonHeaders(kOrigin)},
  };
  // Each row is run twice: once through the full handler, and once through the header-stage
  // precheck built for the same instance.
  for (const auto& c : cases) {
    HttpResponse w = call(c.lan, request(c.method, c.path, c.headers));
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    // A refusal (Host, Origin, key) ends the connection.
    Headers want = c.replyHeaders;
    // Any 401 or 403 refusal closes the connection, so the expected headers gain that pair. 204
    // and the handler's own 404 or 200 keep theirs.
    if (c.status == 403 || c.status == 401) want.emplace_back("Connection", "close");
    EXPECT_EQ(w.headers, want) << c.name;
    // The server's header-stage check gives the very same answer for everything
    // the header lines decide, and lets the rest through to the handler.
    std::optional<HttpResponse> early = lokaalPrecheck(c.lan)(*request(c.method, c.path, c.headers));
    // Refusals, key failures and preflights depend on header lines alone, so the precheck must
    // give the same status, body and headers. A 404 or 200 needs the handler, so the precheck must
    // return nothing and let it pass.
    if (c.status == 403 || c.status == 204 || c.status == 401) {
      ASSERT_TRUE(early.has_value()) << c.name;
      EXPECT_EQ(early->status, c.status) << c.name;
      EXPECT_EQ(early->body, c.body) << c.name;
      EXPECT_EQ(early->headers, want) << c.name;
    } else {
      EXPECT_FALSE(early.has_value()) << c.name;
    }
  }
}

TEST_F(LokaalHandler, QueryIsIgnored) {
  // The target carries a query and rawQuery is set too; matching goes by path alone, so the reply
  // is still 200.
  auto r = request("GET", "/lokaal/status", lanHeaders());
  r->target = "/lokaal/status?x=1";
  r->rawQuery = "x=1";
  HttpResponse w = call(true, r);
  EXPECT_EQ(w.status, 200);
}

TEST_F(LokaalHandler, StatusWithoutPrintersIsAnEmptyList) {
  // With no printers configured, status still answers 200, with an empty printers array.
  storeConfig({});
  HttpResponse w = call(true, request("GET", "/lokaal/status", lanHeaders()));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"ok\":true,\"printers\":[],\"version\":\"0.1.8\"}\n");
}

TEST_F(LokaalHandler, StatusListsDuplicatesInOrder) {
  // Duplicate id 9 is listed twice in stored order (9, 4, 9), neither removed nor sorted.
  storeConfig({printerAt(9, "A", "", 1), printerAt(4, "B", "", 1), printerAt(9, "C", "", 1)});
  HttpResponse w = call(true, request("GET", "/lokaal/status", lanHeaders()));
  EXPECT_EQ(w.body, "{\"ok\":true,\"printers\":[9,4,9],\"version\":\"0.1.8\"}\n");
}

TEST_F(LokaalHandler, UnpairedRefusesEverythingButPreflight) {
  // An empty token means unpaired: no key can match, including the key derived from the empty
  // token itself.
  storeConfig({printerAt(3, "Bar", "star", 1)}, "");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/lokaal/status"}, {"POST", "/lokaal/print"}, {"GET", "/lokaal/x"}}) {
    // Not even the key of an empty token: there is none.
    for (const std::string& key : {std::string(), lokaalKey(""), kKey}) {
      // A valid print body rides along so that the POST is refused for its key, not for its body.
      HttpResponse w = call(true, request(method, path, lanHeaders(key), jobBody(3, "A")));
      EXPECT_EQ(w.status, 401) << method << " " << path;
      EXPECT_EQ(w.body, kBadKey);
    }
  }
  // Preflight comes before the key check, so it still answers 204 while unpaired.
  HttpResponse w = call(true, request("OPTIONS", "/lokaal/print", lanHeaders("")));
  EXPECT_EQ(w.status, 204);
}

TEST_F(LokaalHandler, NewTokenTakesEffectAtOnce) {
  EXPECT_EQ(call(true, request("GET", "/lokaal/status", lanHeaders())).status, 200);
  // Storing a new token changes the accepted key at once: kKey now gets 401 and the key of the new
  // token gets 200.
  storeConfig({}, "tok-456");
  EXPECT_EQ(call(true, request("GET", "/lokaal/status", lanHeaders())).status, 401);
  EXPECT_EQ(call(true, request("GET", "/lokaal/status", lanHeaders(lokaalKey("tok-456")))).status, 200);
}

TEST_F(LokaalHandler, RefusalsLeaveNoEvent) {
  fakes::FakePrinter printer;
  storeConfig({printerAt(3, "Bar", "star", printer.port())});
  // The marker goes into the event log first. The check below relies on events() putting the
  // latest entry first, so a refusal that logged anything would displace it.
  addLog(true, "marker before refusals");
  const std::string body = jobBody(3, "A");
  std::vector<std::shared_ptr<HttpRequest>> requests = {
      request("POST", "/lokaal/print", lanHeaders("wrong"), body),
      request("POST", "/lokaal/print", lanHeaders(""), body),
      request("POST", "/lokaal/print",
              {{"Host", "192.168.1.20:9181"}, {"Origin", "https://evil.example"}, {"X-Lokaal-Key", kKey}},
              body),
      request("POST", "/lokaal/print",
              {{"Host", "kassa.local:9181"}, {"Origin", kOrigin}, {"X-Lokaal-Key", kKey}}, body),
      request("POST", "/lokaal/print", lanHeaders(), "{bad"),
      request("POST", "/lokaal/print", lanHeaders(), jobBody(77, "A")),
  };
  // In order: wrong key 401, no key 401, foreign Origin 403, LAN host name 403, unparsable body
  // 400, unknown printer 77 404. None of them may open a printer connection.
  std::vector<int> want = {401, 401, 403, 403, 400, 404};
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(call(true, requests[i]).status, want[i]) << i;
  EXPECT_EQ(printer.connectionCount(), 0u);
  auto after = events();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0].Text, "marker before refusals");
}

class LokaalPrint : public ::testing::Test {
 protected:
  // Both printers point at the one fake, so connection index i is the i-th delivery it received,
  // whichever printer id was asked for.
  void SetUp() override {
    storeConfig(
        {printerAt(3, "Bar", "star", printer_.port()), printerAt(5, "Keuken", "epson", printer_.port())});
  }
  HttpResponse print(const std::string& body, bool lan = true) {
    // The loopback variant sends a localhost:9180 Host and is handled by the loopback instance,
    // not the LAN one.
    Headers h =
        lan ? lanHeaders() : Headers{{"Host", "localhost:9180"}, {"Origin", kOrigin}, {"X-Lokaal-Key", kKey}};
    return call(lan, request("POST", "/lokaal/print", h, body));
  }
  // The job bytes of connection i, once n of them arrived.
  std::string received(size_t i, size_t n) {
    // Waits until the paper query plus n job bytes have arrived on connection i, then returns the
    // job bytes alone, without the query.
    EXPECT_TRUE(printer_.waitForBytes(i, fakes::kPaperQuery.size() + n, std::chrono::seconds(10)));
    return printer_.jobBytes(i);
  }
  fakes::FakePrinter printer_;
};

TEST_F(LokaalPrint, ReceiptReachesThePrinter) {
  const std::string text = "##Tafel 4\n1x Café €3,50";
  HttpResponse w = print(jobBody(5, text));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kOK);
  EXPECT_EQ(w.headers, jsonHeaders(kOrigin));
  // The same text gives 46 bytes for an epson printer and 45 for a star one, so the brand changes
  // the encoding. The size checks pin the encoder's output.
  const std::string want = escpos(text, 1, "epson", false);
  ASSERT_EQ(want.size(), 46u);
  EXPECT_EQ(received(0, want.size()), want);
  // The connection opens with the paper query, ahead of the receipt bytes.
  EXPECT_EQ(printer_.connection(0).bytes.substr(0, 3), fakes::kPaperQuery);
  auto log = events();
  ASSERT_FALSE(log.empty());
  // A print over this path logs the printer's name with "zonder internet"; it is the latest event,
  // so it is read from index 0.
  EXPECT_EQ(log[0].Text, "Keuken: bon geprint zonder internet");
  EXPECT_TRUE(log[0].OK);
}

TEST_F(LokaalPrint, LoopbackInstancePrints) {
  HttpResponse w = print(jobBody(3, "##Tafel 4\n1x Café €3,50"), false);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kOK);
  const std::string want = escpos("##Tafel 4\n1x Café €3,50", 1, "star", false);
  ASSERT_EQ(want.size(), 45u);
  EXPECT_EQ(received(0, want.size()), want);
}

TEST_F(LokaalPrint, CopiesAreClamped) {
  // Seven copies are clamped to five: the printer gets escpos("A", 5, ...) of 5 × 11 = 55 bytes.
  // Without copies, one copy of 11 bytes arrives on the next connection.
  EXPECT_EQ(print(R"({"printer":3,"text":"A","copies":7})").status, 200);
  EXPECT_EQ(received(0, 5 * 11), escpos("A", 5, "star", false));
  EXPECT_EQ(print(R"({"printer":3,"text":"A"})").status, 200);
  EXPECT_EQ(received(1, 11), escpos("A", 1, "star", false));
}

TEST_F(LokaalPrint, DrawerOnly) {
  HttpResponse w = print(R"({"printer":3,"text":"","lade":true})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kOK);
  // Without receipt text there is no byte count to wait for through received(), so the test waits
  // for the connection to end and compares the whole job.
  ASSERT_TRUE(printer_.waitForEnd(0, std::chrono::seconds(10)));
  EXPECT_EQ(printer_.jobBytes(0), std::string("\x1B\x40\x1B\x70\x00\x19\xFA", 7));
  auto log = events();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].Text, "Bar: lade geopend zonder internet");
  EXPECT_TRUE(log[0].OK);
}

TEST_F(LokaalPrint, WhiteSpaceTextWithDrawerCountsAsDrawerOnly) {
  // Text of spaces, a newline and a tab counts as empty, so with the drawer flag set only the
  // drawer bytes go out, and the event reports the drawer.
  EXPECT_EQ(print(jobBody(3, " \n\t ", 1, true)).status, 200);
  ASSERT_TRUE(printer_.waitForEnd(0, std::chrono::seconds(10)));
  EXPECT_EQ(printer_.jobBytes(0), std::string("\x1B\x40\x1B\x70\x00\x19\xFA", 7));
  EXPECT_EQ(events()[0].Text, "Bar: lade geopend zonder internet");
}

TEST_F(LokaalPrint, DrawerThenReceipt) {
  EXPECT_EQ(print(jobBody(3, "A", 1, true)).status, 200);
  // The drawer bytes come first, then the receipt, in one connection; the event names the receipt,
  // not the drawer.
  const std::string want = std::string("\x1B\x40\x1B\x70\x00\x19\xFA", 7) + escpos("A", 1, "star", false);
  EXPECT_EQ(received(0, want.size()), want);
  EXPECT_EQ(events()[0].Text, "Bar: bon geprint zonder internet");
}

TEST_F(LokaalPrint, EmptyReceiptFails) {
  // Empty text without the drawer is refused before any connection, with 502 and "lege bon". The
  // event carries "(offline)" after the name.
  HttpResponse w = print(jobBody(3, "", 1, false));
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "{\"message\":\"lege bon\",\"ok\":false}\n");
  EXPECT_EQ(w.headers, jsonHeaders(kOrigin));
  EXPECT_EQ(printer_.connectionCount(), 0u);
  auto log = events();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].Text, "Bar (offline): lege bon");
  EXPECT_FALSE(log[0].OK);
}

TEST_F(LokaalPrint, UnreachablePrinter) {
  fakes::ClosedPort closed;
  storeConfig({printerAt(8, "Terras", "star", closed.port())});
  HttpResponse w = print(jobBody(8, "A"));
  // The failure text names the printer's address and port from the configuration.
  const std::string text = "printer niet bereikbaar op 127.0.0.1:" + std::to_string(closed.port()) +
                           " (staat hij aan en in hetzelfde netwerk?)";
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "{\"message\":\"" + text + "\",\"ok\":false}\n");
  auto log = events();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].Text, "Terras (offline): " + text);
  EXPECT_FALSE(log[0].OK);
}

TEST(LokaalPrintPaper, PaperOutFails) {
  fakes::PrinterBehaviour b;
  // The fake's answer to the paper query is one the handler reports as "papier op", with 502 and
  // no receipt.
  b.queryReply = "\x72";
  fakes::FakePrinter printer(b);
  storeConfig({printerAt(3, "Bar", "star", printer.port())});
  HttpResponse w = call(true, request("POST", "/lokaal/print", lanHeaders(), jobBody(3, "A")));
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "{\"message\":\"papier op\",\"ok\":false}\n");
  EXPECT_EQ(events()[0].Text, "Bar (offline): papier op");
}

// A page that cuts a string inside an emoji sends a lone surrogate escape; the
// receipt still prints, with "?" in its place, in both encodings.
TEST_F(LokaalPrint, LoneSurrogatePrintsAsQuestionMark) {
  // The first body has a lone high surrogate in the middle, the second a lone low one and a
  // trailing high one. Each becomes one "?", so the expected texts are "a?b" and "a?b?".
  EXPECT_EQ(print(R"({"printer":3,"text":"a\ud800b"})").status, 200);
  EXPECT_EQ(print(R"({"printer":5,"text":"a\udc00b\ud83d"})").status, 200);
  const std::string star = escpos("a?b", 1, "star", false);
  const std::string epson = escpos("a?b?", 1, "epson", false);
  EXPECT_EQ(received(0, star.size()), star);
  EXPECT_EQ(received(1, epson.size()), epson);
}

// A printer that drops the connection after the paper query never got the
// receipt: the page hears so, and the event log says it.
TEST(LokaalPrintOutcome, PrinterThatClosedAfterTheQueryIsAFailure) {
  // Skipped where the system gives no send-queue count, since the outcome then depends on timing
  // after the close.
  if (!fakes::sendQueueReported()) GTEST_SKIP() << fakes::kNoSendQueue;
  fakes::PrinterBehaviour b;
  b.closeAfterQuery = true;
  // A real printer's small receive buffer: a receipt larger than it cannot all
  // be taken in by a printer that closes, however the close and the sending
  // interleave (all of it taken in counts as delivered).
  b.receiveBuffer = 4096;
  fakes::FakePrinter printer(b);
  storeConfig({printerAt(3, "Bar", "star", printer.port())});
  HttpResponse w =
      call(true, request("POST", "/lokaal/print", lanHeaders(), jobBody(3, std::string(30000, 'A'))));
  EXPECT_EQ(w.status, 502);
  Json body;
  // Only the prefix is fixed; the rest of the message carries the system's send error, which
  // varies, so it is compared only with the event text.
  ASSERT_TRUE(jsonParse(w.body, body).ok()) << w.body;
  const std::string text = body["message"].get<std::string>();
  EXPECT_EQ(text.rfind("versturen mislukt: ", 0), 0u) << text;
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(events()[0].Text, "Bar (offline): " + text);
  EXPECT_FALSE(events()[0].OK);
}

TEST_F(LokaalPrint, UnknownPrinter) {
  // Printer id 4 is not configured, so the reply is 404 with the "printer onbekend" message, and
  // the printer is never dialled.
  HttpResponse w = print(jobBody(4, "A"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, kNoPrinter);
  EXPECT_EQ(w.headers, jsonHeaders(kOrigin));
  EXPECT_EQ(printer_.connectionCount(), 0u);
}

TEST_F(LokaalPrint, LastOfDuplicateIdsWins) {
  fakes::FakePrinter later;
  // Both entries have id 4; the later one, on the second fake, takes the job.
  storeConfig(
      {printerAt(4, "Eerste", "star", printer_.port()), printerAt(4, "Tweede", "star", later.port())});
  EXPECT_EQ(print(jobBody(4, "A")).status, 200);
  // 3 + 11 is the paper query plus the 11 bytes of one copy of "A" for star.
  ASSERT_TRUE(later.waitForBytes(0, 3 + 11, std::chrono::seconds(10)));
  EXPECT_EQ(later.jobBytes(0), escpos("A", 1, "star", false));
  EXPECT_EQ(printer_.connectionCount(), 0u);
  EXPECT_EQ(events()[0].Text, "Tweede: bon geprint zonder internet");
}

TEST_F(LokaalPrint, MalformedBodies) {
  // Each body is rejected whole: empty or broken JSON, a printer given as a string, numeric text,
  // fractional copies, a drawer flag as a string, or a top-level array.
  const std::vector<std::string> bodies = {
      "",
      "{",
      "not json",
      R"({"printer":"3","text":"A"})",
      R"({"printer":3,"text":5})",
      R"({"printer":3,"copies":1.5})",
      R"({"printer":3,"lade":"true"})",
      "[3]",
  };
  for (const auto& b : bodies) {
    HttpResponse w = print(b);
    EXPECT_EQ(w.status, 400) << b;
    EXPECT_EQ(w.body, kBadJob) << b;
    EXPECT_EQ(w.headers, jsonHeaders(kOrigin)) << b;
  }
  // A malformed body never reaches the printer.
  EXPECT_EQ(printer_.connectionCount(), 0u);
}

TEST_F(LokaalPrint, BodyLimit) {
  // A value cut off by the limit fails, however valid the whole body is.
  std::string cut = R"({"printer":3,"text":")" + std::string(70000, 'x') + "\"}";
  // The text runs past the limit, so the value is cut and parsing fails, even though the full body
  // would be valid JSON.
  EXPECT_EQ(print(cut).status, 400);
  // The value ends within the limit: what follows is never looked at.
  std::string padded = jobBody(3, "A") + std::string(70000, ' ');
  // The JSON value closes before the limit, so the 70000 trailing spaces are never read and the
  // job prints.
  EXPECT_EQ(print(padded).status, 200);
  EXPECT_EQ(received(0, 11), escpos("A", 1, "star", false));
  // A value that ends exactly at the limit is whole; one byte later it is cut.
  const std::string job = jobBody(3, "B");
  // Leading spaces pad the body so the closing brace is the last byte of the limit.
  std::string exact = std::string(kLokaalBodyLimit - job.size(), ' ') + job;
  ASSERT_EQ(exact.size(), kLokaalBodyLimit);
  EXPECT_EQ(print(exact).status, 200);
  EXPECT_EQ(received(1, 11), escpos("B", 1, "star", false));
  // One more leading space moves that brace past the limit, so the value is cut and the reply is
  // 400.
  EXPECT_EQ(print(" " + exact).status, 400);
  // Only the padded and the exact-length bodies reached the printer.
  EXPECT_EQ(printer_.connectionCount(), 2u);
}

TEST_F(LokaalPrint, TextLimit) {
  const std::string atLimit(kLokaalTextLimit, 'x');
  ASSERT_EQ(atLimit.size(), 32768u);
  // Exactly kLokaalTextLimit bytes of text prints; one byte more is refused with 400.
  EXPECT_EQ(print(jobBody(3, atLimit)).status, 200);
  const std::string want = escpos(atLimit, 1, "star", false);
  EXPECT_EQ(received(0, want.size()), want);
  EXPECT_EQ(print(jobBody(3, atLimit + "x")).status, 400);
  // The limit counts bytes of the decoded text, not characters or escapes.
  std::string euros;
  while (euros.size() + 3 <= kLokaalTextLimit) euros += "€";
  EXPECT_EQ(print(jobBody(3, euros)).status, 200);
  EXPECT_EQ(print(jobBody(3, euros + "€")).status, 400);
  // Only the two texts within the limit were delivered.
  EXPECT_EQ(printer_.connectionCount(), 2u);
}

TEST_F(LokaalPrint, ConcurrentRequestsToOnePrinter) {
  constexpr int kRequests = 8;
  std::vector<std::thread> threads;
  std::vector<HttpResponse> replies(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    // Each thread writes only its own slot in replies, which was sized beforehand, so the vector
    // is never resized while threads run.
    threads.emplace_back([this, i, &replies] { replies[i] = print(jobBody(3, "Bon " + std::to_string(i))); });
  }
  for (auto& t : threads) t.join();
  // Connection order across threads is not fixed, so the receipts are compared as sets, not in
  // sequence.
  std::set<std::string> want;
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(replies[i].status, 200) << i;
    EXPECT_EQ(replies[i].body, kOK) << i;
    want.insert(escpos("Bon " + std::to_string(i), 1, "star", false));
  }
  // Each request delivers on its own connection, so eight connections are expected, each ending
  // once its job is complete.
  ASSERT_TRUE(printer_.waitForConnections(kRequests, std::chrono::seconds(10)));
  std::set<std::string> got;
  for (size_t i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(printer_.waitForEnd(i, std::chrono::seconds(10)));
    got.insert(printer_.jobBytes(i));
  }
  EXPECT_EQ(got, want);
  auto log = events();
  ASSERT_GE(log.size(), static_cast<size_t>(kRequests));
  // The eight newest events must all be successful prints for Bar.
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(log[i].Text, "Bar: bon geprint zonder internet");
}

TEST_F(LokaalPrint, ConcurrentRequestsEachGetTheirOwnOutcome) {
  fakes::ClosedPort closed;
  storeConfig({printerAt(3, "Bar", "star", printer_.port()), printerAt(9, "Terras", "star", closed.port())});
  const std::string unreachable = "printer niet bereikbaar op 127.0.0.1:" + std::to_string(closed.port()) +
                                  " (staat hij aan en in hetzelfde netwerk?)";
  constexpr int kRequests = 8;
  std::vector<std::thread> threads;
  std::vector<HttpResponse> replies(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back(
        [this, i, &replies] { replies[i] = print(jobBody(i % 2 ? 9 : 3, "Bon " + std::to_string(i))); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> want;
  for (int i = 0; i < kRequests; ++i) {
    if (i % 2) {
      EXPECT_EQ(replies[i].status, 502) << i;
      EXPECT_EQ(replies[i].body, "{\"message\":\"" + unreachable + "\",\"ok\":false}\n") << i;
    } else {
      EXPECT_EQ(replies[i].status, 200) << i;
      want.insert(escpos("Bon " + std::to_string(i), 1, "star", false));
    }
  }
  // Only the four even-numbered requests reach the fake printer; the odd ones fail to connect.
  ASSERT_TRUE(printer_.waitForConnections(kRequests / 2, std::chrono::seconds(10)));
  std::set<std::string> got;
  for (size_t i = 0; i < kRequests / 2; ++i) {
    ASSERT_TRUE(printer_.waitForEnd(i, std::chrono::seconds(10)));
    got.insert(printer_.jobBytes(i));
  }
  EXPECT_EQ(got, want);
  // Events from the threads arrive in any order, so the latest eight are counted in a multiset:
  // four prints for Bar and four unreachable failures for Terras.
  std::multiset<std::string> texts;
  auto log = events();
  ASSERT_GE(log.size(), static_cast<size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) texts.insert(log[i].Text);
  EXPECT_EQ(texts.count("Bar: bon geprint zonder internet"), 4u);
  EXPECT_EQ(texts.count("Terras (offline): " + unreachable), 4u);
}

}  // namespace
}  // namespace zd
