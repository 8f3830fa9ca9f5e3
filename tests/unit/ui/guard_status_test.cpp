// The control server's guard, routing, headers and the status document.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_queue_system.h"
#include "queues.h"
#include "ui_test.h"

namespace zd::uitest {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The security headers that lead the guard's routed replies, in this order and before each reply's
// own Content-Type. Header lists are compared as whole vectors, so order matters. The Host refusal
// below carries none of them.
const std::pair<std::string, std::string> kFrame{"X-Frame-Options", "DENY"};
// Inline style and script are allowed, while form posts stay on the page's own origin and framing
// is refused. The page tests check that the page has no src= attribute and exactly one inline
// script.
const std::pair<std::string, std::string> kCsp{
    "Content-Security-Policy",
    "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; form-action 'self'; "
    "frame-ancestors 'none'"};
const std::pair<std::string, std::string> kReferrer{"Referrer-Policy", "no-referrer"};

class GuardTest : public UiTest {};

TEST_F(GuardTest, HostTable) {
  struct Case {
    const char* host;
    bool accepted;
  };
  const Case cases[] = {
      {"localhost:9180", true},   {"127.0.0.1:9180", true},     {"127.0.0.1", true},
      {"localhost", true},        {"[::1]:9180", false},        {"[::1]", false},
      {"::1", false},             {"LOCALHOST:9180", false},    {"localhost.:9180", false},
      {"192.168.1.20:9180", false}, {"", false},                {"127.0.0.2:9180", false},
      {"127.0.0.1:9180:1", false},
  };
  for (const auto& c : cases) {
    // One test walks every case, so the trace names the Host of the case that failed.
    SCOPED_TRACE(std::string("Host: ") + c.host);
    HttpRequest req = request("GET", "/status.json", c.host);
    // The predicate and the handler's reply are checked together, so a Host that hostOK accepts
    // cannot still be refused by the handler, or the reverse.
    EXPECT_EQ(hostOK(req), c.accepted);
    HttpResponse r = call(req);
    if (c.accepted) {
      EXPECT_EQ(r.status, 200);
    } else {
      // A refusal has a fixed status and body, whatever the path.
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "Niet toegestaan\n");
      // The refusal carries only the plain-text error headers, and ends the connection.
      EXPECT_EQ(r.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                    {"X-Content-Type-Options", "nosniff"},
                                    {"Connection", "close"}}));
    }
  }
}

TEST_F(GuardTest, MissingHostHeaderIsRefused) {
  HttpRequest req = request("GET", "/");
  // Clearing the headers leaves no Host at all, which is a different case from the empty Host in
  // the table above.
  req.headers.clear();
  EXPECT_FALSE(hostOK(req));
  EXPECT_EQ(call(req).status, 403);
}

// The token is set first so the unpair action can be seen to have had no effect. A 403 alone would
// not show that the action never ran.
TEST_F(GuardTest, RefusedHostReachesNoAction) {
  setConfig([](Config& c) { c.Token = "tok"; });
  HttpRequest req = act("ontkoppel");
  req.headers = {{"Host", "192.168.1.20:9180"}};
  EXPECT_EQ(call(req).status, 403);
  // The token is unchanged, so the action was stopped before it ran and not just answered with 403
  // afterwards.
  EXPECT_EQ(getConfig().Token, "tok");
}

TEST_F(GuardTest, StatusJsonCarriesExactlyTheProgramHeaders) {
  HttpResponse r = get("/status.json");
  EXPECT_EQ(r.status, 200);
  // The full list is compared, so any extra, missing or reordered header fails.
  EXPECT_EQ(r.headers, (Headers{kFrame, kCsp, kReferrer, {"Content-Type", "application/json"},
                                {"Cache-Control", "no-store"}}));
  // The served body is the direct statusDocument() plus a newline, so the route adds nothing else
  // to the document.
  EXPECT_EQ(r.body, statusDocument() + "\n");
}

// The browser's icon: the bridge's own, not a 404.
TEST_F(GuardTest, FaviconIsTheBridgesIcon) {
  // The icon is served inline as SVG, byte for byte what pageIcon() returns, and it carries the
  // routed-reply security headers.
  HttpResponse r = get("/favicon.ico");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(r.get("X-Frame-Options"), "DENY");
  EXPECT_TRUE(startsWith(r.body, "<svg ")) << r.body.substr(0, 40);
  EXPECT_NE(r.body.find("</svg>"), std::string::npos);
  EXPECT_EQ(r.body, std::string(pageIcon()));
}

TEST_F(GuardTest, UnknownPathIs404WithSecurityHeaders) {
  // Each target is near a real route: a trailing slash, a different icon extension, a child of
  // /actie, or a double slash. All of them miss, which shows routes match the exact path.
  for (const char* target : {"/favicon.png", "/status.json/", "/actie/x", "/index.html", "//"}) {
    SCOPED_TRACE(target);
    HttpResponse r = get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.headers, (Headers{kFrame, kCsp, kReferrer, {"Content-Type", "text/plain; charset=utf-8"},
                                  {"X-Content-Type-Options", "nosniff"}}));
  }
}

// A POST to the status route and a DELETE to the root both get 200, so the method plays no part in
// routing.
TEST_F(GuardTest, RoutesDoNotRestrictTheMethod) {
  EXPECT_EQ(call(request("POST", "/status.json")).status, 200);
  EXPECT_EQ(call(request("DELETE", "/")).status, 200);
}

TEST_F(GuardTest, LokaalBypassesTheGuard) {
  // A foreign Host is not refused here; the local print API's loopback instance
  // refuses it itself, and its reply carries none of the guard's headers.
  HttpResponse r = get("/lokaal/status", "192.168.1.20:9180");
  // The 403 here comes from the local API, not the guard, which the missing guard headers below
  // confirm.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.get("X-Frame-Options"), "");
  EXPECT_EQ(r.get("Content-Security-Policy"), "");
  EXPECT_EQ(r.get("Referrer-Policy"), "");

  // With a loopback Host the local API answers itself (no guard headers either).
  HttpResponse ok = get("/lokaal/status", "127.0.0.1:9180");
  EXPECT_EQ(ok.get("X-Frame-Options"), "");

  // "/lokaal" without the slash is no local API path: the guard routes it (404).
  HttpResponse short7 = get("/lokaal", "127.0.0.1:9180");
  // "/lokaal" is seven characters with no trailing slash, so it does not match the "/lokaal/"
  // prefix and falls through to the guard's 404 with DENY.
  EXPECT_EQ(short7.status, 404);
  EXPECT_EQ(short7.get("X-Frame-Options"), "DENY");
}

// The precheck runs before the body is read. When it refuses, its reply must equal the full
// handler's reply exactly. The cases mix guard refusals with the local API's own refusals: foreign
// Host, missing Origin, and OPTIONS from a non-loopback Host.
TEST_F(GuardTest, PrecheckGivesTheGuardsRefusalsBeforeTheBody) {
  struct Case {
    const char* method;
    const char* path;
    const char* host;
    bool refused;
  };
  const Case cases[] = {
      {"GET", "/", "192.168.1.20:9180", true},
      {"POST", "/actie", "[::1]:9180", true},
      {"GET", "/lokaal", "", true},
      {"POST", "/lokaal/print", "192.168.1.20:9180", true},  // the local API's own refusal
      {"POST", "/lokaal/print", "127.0.0.1:9180", true},     // no Origin
      {"OPTIONS", "/lokaal/print", "kassa.local:9180", true},
      {"GET", "/", "127.0.0.1:9180", false},
      {"POST", "/actie", "localhost:9180", false},  // the form's key is in the body
      {"GET", "/favicon.ico", "127.0.0.1", false},
  };
  // A returned value is the early reply; nullopt lets the request go on to have its body read.
  const HttpPrecheck precheck = uiPrecheck();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " Host: " + c.host);
    HttpRequest req = request(c.method, c.path, c.host);
    std::optional<HttpResponse> early = precheck(req);
    // ASSERT stops this test at the first mismatch, because the comparisons below would
    // dereference an empty optional.
    ASSERT_EQ(early.has_value(), c.refused);
    if (!c.refused) continue;
    // Exactly the reply the handler gives once the body is read.
    HttpResponse full = call(req);
    EXPECT_EQ(early->status, full.status);
    EXPECT_EQ(early->headers, full.headers);
    EXPECT_EQ(early->body, full.body);
  }
}

// The status document as JSON text, built directly by statusDocument() from the shared state.
class StatusDocTest : public UiTest {};

// The queues section when no queue service is installed: source "notread" and an empty printer
// array.
const std::string kNoQueues = R"("queues":{"source":"notread","printers":[]})";

TEST_F(StatusDocTest, EmptyBoardUnpaired) {
  // Top-level keys come in alphabetical order. Empty lists serialize as null, but queues.printers
  // stays [].
  const std::string doc = R"({"connected":false,"error":"","events":null,"found":null,"last_seen":"","log":null,)"
                          R"("paired":false,"printers":null,)" +
                          kNoQueues + R"(,"scanning":false,"scans":0})";
  EXPECT_EQ(statusDocument(), doc);
  EXPECT_EQ(get("/status.json").body, doc + "\n");
}

// Inner objects keep their own field order (when, text, ok, count, first) even though the top
// level is alphabetical.
TEST_F(StatusDocTest, FullBoard) {
  setConfig([](Config& c) { c.Token = "abc"; });
  {
    // The state is filled under its mutex and the lock is released before statusDocument() runs,
    // which needs that lock itself.
    std::lock_guard<std::mutex> lock(state.mu);
    state.connected = true;
    state.lastErr = "website niet bereikbaar: x";
    state.lastSeen = "12:00:01";
    state.printers = {ApiPrinter{7, "Bar", "epson", "192.168.1.50", 9100, 80},
                      ApiPrinter{9, "Keuken & co", "star", "10.0.0.9", 0, 58}};
    // The status map is keyed by printer id. Id 9 has "papier op", so printer 9 shows that text
    // with checked true. Id 7 has no entry, so printer 7 shows "" with checked false. Id 3 has no
    // printer and does not appear.
    state.status = {{9, "papier op"}, {3, "OK"}};
    state.found = {Found{"192.168.1.50", 9100, "", "TM-T20III", "epson"}};
    state.scanning = true;
    state.scans = 4;
    state.log = {LogLine{"12:00:02", "Bon geprint op Bar", true}, LogLine{"12:00:01", "Keuken: uit", false},
                 LogLine{"11:59:58", "Keuken: uit", false}};
    // The fifth argument becomes "when" and the fourth becomes "first". The second group,
    // "11:59:58" to "12:00:01" with count 2, comes out as when "12:00:01", first "11:59:58".
    state.events = {EventGroup{"Bon geprint op Bar", true, 1, "12:00:02", "12:00:02"},
                    EventGroup{"Keuken: uit", false, 2, "11:59:58", "12:00:01"}};
  }
  EXPECT_EQ(statusDocument(),
            R"({"connected":true,"error":"website niet bereikbaar: x",)"
            R"("events":[{"when":"12:00:02","text":"Bon geprint op Bar","ok":true,"count":1,"first":"12:00:02"},)"
            R"({"when":"12:00:01","text":"Keuken: uit","ok":false,"count":2,"first":"11:59:58"}],)"
            R"("found":[{"ip":"192.168.1.50","port":9100,"mac":"","model":"TM-T20III","brand":"epson"}],)"
            R"("last_seen":"12:00:01","log":[{"when":"12:00:02","text":"Bon geprint op Bar","ok":true},)"
            R"({"when":"12:00:01","text":"Keuken: uit","ok":false},{"when":"11:59:58","text":"Keuken: uit","ok":false}],)"
            R"("paired":true,"printers":[)"
            R"({"id":7,"name":"Bar","brand":"epson","ip":"192.168.1.50","port":9100,"width":80,"status":"","checked":false},)"
            R"({"id":9,"name":"Keuken \u0026 co","brand":"star","ip":"10.0.0.9","port":0,"width":58,"status":"papier op",)"
            R"("checked":true}],)" +
                kNoQueues + R"(,"scanning":true,"scans":4})");
}

TEST_F(StatusDocTest, PrinterWithoutStatusEntry) {
  {
    std::lock_guard<std::mutex> lock(state.mu);
    state.printers = {ApiPrinter{7, "Bar", "", "192.168.1.50", 9100, 0}};
  }
  const std::string unchecked =
      R"("printers":[{"id":7,"name":"Bar","brand":"","ip":"192.168.1.50","port":9100,"width":0,"status":"","checked":false}])";
  // No status entry gives an empty status with checked false.
  EXPECT_NE(statusDocument().find(unchecked), std::string::npos) << statusDocument();
  {
    // Checked, and it did not answer: the same empty status.
    std::lock_guard<std::mutex> lock(state.mu);
    // An entry with empty text still sets checked true, so "checked" tells a printer that was
    // never asked apart from one that gave no answer.
    state.status = {{7, ""}};
  }
  EXPECT_NE(statusDocument().find(R"("width":0,"status":"","checked":true}])"), std::string::npos);
}

// The page's list of printers of this computer, live.
TEST_F(StatusDocTest, PrintersOfThisComputer) {
  // The fake system holds one queue whose name has angle brackets. The service gets a map file in
  // the fixture's data folder and a free first port.
  auto system = std::make_shared<fakes::FakeQueueSystem>();
  system->setQueues({fakes::FakeQueueSystem::queue("Bon <1>", "EPSON TM-T20III")});
  QueueService::Options o;
  o.system = system;
  o.mapPath = dataDir_ + "/queues.json";
  o.firstPort = fakes::freePort();
  auto service = std::make_shared<QueueService>(o);
  // The service is refreshed before it is installed, so the document sees a "read" snapshot and
  // not a "notread" one.
  service->refresh();
  setQueueService(service);
  const std::string doc = statusDocument();
  // The service is removed right after the document is taken, before any expectation runs.
  setQueueService(nullptr);
  EXPECT_NE(doc.find(R"("queues":{"source":"read","printers":[{"name":"Bon \u003c1\u003e",)"
                     R"("description":"EPSON TM-T20III","state":"klaar","address":"127.0.0.1:)"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"(","dot":"dot on"}]})"), std::string::npos) << doc;
}

TEST_F(StatusDocTest, EventMarkupIsEscaped) {
  // The text mixes markup, an ampersand, and the UTF-8 bytes of U+2028, a line separator that is
  // not allowed raw inside a JavaScript string literal.
  addLog(false, "<b>vet</b> & \xe2\x80\xa8");
  std::string when;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    ASSERT_EQ(state.log.size(), 1u);
    // addLog stamps its own time, so that time is read back from the state to build the expected
    // entry.
    when = state.log[0].When;
  }
  std::string doc = statusDocument();
  EXPECT_NE(doc.find(R"("log":[{"when":")" + when +
                     R"(","text":"\u003cb\u003evet\u003c/b\u003e \u0026 \u2028","ok":false}])"),
            std::string::npos)
      << doc;
  // No raw '<' is left anywhere in the document, so escaping covers every field, not just this log
  // line.
  EXPECT_EQ(doc.find('<'), std::string::npos);
}

TEST_F(StatusDocTest, InvalidUtf8BecomesReplacementCharacter) {
  {
    std::lock_guard<std::mutex> lock(state.mu);
    // The literal is split so that 'b' is not read as part of the \xff hex escape. A lone 0xff
    // byte is not valid UTF-8.
    state.lastErr = "a\xff" "b";
  }
  // The expected bytes EF BF BD are U+FFFD in UTF-8; the byte is replaced and the text around it
  // is kept.
  EXPECT_NE(statusDocument().find("\"error\":\"a\xef\xbf\xbd" "b\""), std::string::npos);
}

}  // namespace
}  // namespace zd::uitest
