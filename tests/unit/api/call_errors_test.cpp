// callTo: how every outcome of a request becomes a result or an error text,
// redirects, limits and TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <curl/curl.h>

#include "api.h"
#include "api_fixture.h"
#include "fakes/fake_backoffice.h"

namespace zd {
namespace {

using fakes::FakeBackoffice;
using fakes::Reply;
using fakes::Request;
using testing_api::ApiTest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kToken(64, 'k');
const std::string kUnreachable = "website niet bereikbaar: ";

// A decoder that keeps the body it was given and accepts anything.
struct Capture {
  std::string body;
  int calls = 0;
  ReplyDecoder decoder() {
    return [this](const std::string& b) {
      body = b;
      calls++;
      return Error();
    };
  }
};

// The error of step "no reply": plain Dutch wrapped and kept inside, the
// client's own text only as detail (for the log).
void expectUnreachable(const Error& e, const std::string& reason = "") {
  ASSERT_TRUE(e);
  EXPECT_THAT(e.text(), StartsWith(kUnreachable));
  ASSERT_NE(e.inner(), nullptr);
  EXPECT_FALSE(e.inner()->text().empty());
  EXPECT_EQ(e.text(), kUnreachable + e.inner()->text());
  if (!reason.empty()) {
    EXPECT_EQ(e.inner()->text(), reason);
  }
  EXPECT_FALSE(e.detail().empty());
  EXPECT_EQ(e.logText(), e.text() + " (" + e.detail() + ")");
  EXPECT_FALSE(e.isNotPaired());
  EXPECT_FALSE(e.isTemp());
}

// What users read when no reply came, by the client's result code.
TEST(UnreachableReason, Table) {
  const struct {
    CURLcode code;
    const char* reason;
  } cases[] = {
      {CURLE_COULDNT_CONNECT, "geen verbinding"},
      {CURLE_OPERATION_TIMEDOUT, "geen antwoord binnen de tijd"},
      {CURLE_COULDNT_RESOLVE_HOST, "de naam van de website is onbekend"},
      {CURLE_COULDNT_RESOLVE_PROXY, "de naam van de proxy is onbekend"},
      {CURLE_PEER_FAILED_VERIFICATION, "de beveiligde verbinding is niet te vertrouwen"},
      {CURLE_SSL_CONNECT_ERROR, "de beveiligde verbinding lukte niet"},
      {CURLE_GOT_NOTHING, "de verbinding werd verbroken"},
      {CURLE_RECV_ERROR, "de verbinding werd verbroken"},
      {CURLE_SEND_ERROR, "de verbinding werd verbroken"},
      {CURLE_TOO_MANY_REDIRECTS, "de website blijft doorverwijzen"},
      {CURLE_UNSUPPORTED_PROTOCOL, "de website verwijst naar een onbruikbaar adres"},
      {CURLE_URL_MALFORMAT, "de website verwijst naar een onbruikbaar adres"},
      {CURLE_WEIRD_SERVER_REPLY, "de website gaf een onleesbaar antwoord"},
      {CURLE_BAD_FUNCTION_ARGUMENT, "de opgeslagen koppeling is beschadigd"},
      {CURLE_OUT_OF_MEMORY, "de verbinding lukte niet"},
      {CURLE_FAILED_INIT, "de verbinding lukte niet"},
  };
  for (const auto& c : cases) EXPECT_EQ(unreachableReason(c.code), c.reason) << curl_easy_strerror(c.code);
}

using CallErrors = ApiTest;

TEST_F(CallErrors, StatusTable) {
  struct Case {
    Reply reply;
    std::string want;  // "" = success
  };
  const Case cases[] = {
      {Reply::json(200, "{}"), ""},
      {Reply::json(201, "{}"), ""},
      {Reply::empty(204), ""},
      {Reply::json(299, "{}"), ""},
      {Reply::json(500, R"({"code":"rest_error","message":"Printer bestaat niet","data":{"status":500}})"),
       "Printer bestaat niet"},
      {Reply::json(400, R"({"message":"Code verlopen"})"), "Code verlopen"},
      {Reply::json(403, R"({"Message":"Hoofdletters"})"), "Hoofdletters"},
      {Reply::json(500, R"({"message":""})"), "de website gaf fout 500"},
      {Reply::json(500, R"({"message":null})"), "de website gaf fout 500"},
      {Reply::json(500, R"({"message":42})"), "de website gaf fout 500"},
      {Reply::json(502, R"(["message"])"), "de website gaf fout 502"},
      {Reply::json(500, R"({"message":"kapot")"), "de website gaf fout 500"},
      {Reply::html(404, "<!doctype html><title>Niet gevonden</title><p>message</p>"),
       "de website gaf fout 404"},
      {Reply::text(503, ""), "de website gaf fout 503"},
      // A redirect that is not followed is an error status like any other.
      {Reply::empty(304), "de website gaf fout 304"},
      {Reply::json(300, R"({"message":"kies"})"), "kies"},
  };
  for (const auto& c : cases) {
    FakeBackoffice bo;
    bo.setDefault(FakeBackoffice::api("brug/klaar"), c.reply);
    Json body;
    body["id"] = 1;
    body["ok"] = true;
    Error e = callTo(bo.url(), kToken, "POST", "brug/klaar", body, nullptr);
    if (c.want.empty()) {
      EXPECT_FALSE(e) << c.reply.status << ": " << e.text();
    } else {
      ASSERT_TRUE(e) << c.reply.status;
      EXPECT_EQ(e.text(), c.want) << c.reply.status;
      EXPECT_EQ(e.kind(), Error::Kind::Plain);
      EXPECT_EQ(e.inner(), nullptr);
    }
  }
}

TEST_F(CallErrors, Unauthorized401IsTheNotPairedValueWhateverTheBody) {
  for (const std::string& body : {std::string(R"({"message":"Token ingetrokken"})"), std::string(""),
                                  std::string("<html>401</html>")}) {
    FakeBackoffice bo;
    bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::json(401, body));
    Capture cap;
    Error e = callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt, cap.decoder());
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.isNotPaired());
    EXPECT_EQ(e.kind(), Error::Kind::NotPaired);
    EXPECT_EQ(e.text(), "niet (meer) gekoppeld");
    EXPECT_EQ(cap.calls, 0);
  }
  // A plain error with the same text is not the value.
  EXPECT_FALSE(Error::plain("niet (meer) gekoppeld").isNotPaired());
}

TEST_F(CallErrors, EmptySuccessBody) {
  FakeBackoffice bo;
  bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::json(200, ""));
  Werk w;
  Error e = callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt,
                   [&](const std::string& b) { return decodeWerk(b, w); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), std::string(kReplyNotUnderstood) + ": geen JSON (leeg)");
  EXPECT_FALSE(e.detail().empty());
  // Without a reply record the body is not looked at.
  EXPECT_FALSE(callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt, nullptr));
  bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::html(200, "<html>geen json</html>"));
  EXPECT_FALSE(callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt, nullptr));
}

// A reply the bridge cannot use says, in Dutch, which member must hold what;
// the decoder's own message is only the detail, for the log.
TEST_F(CallErrors, ReplyOfTheWrongShapeNamesTheMemberAndTheType) {
  struct Case {
    std::string body;
    std::string words;  // after kReplyNotUnderstood and ": "
  };
  const Case cases[] = {
      {R"({"poll":"3"})", R"(veld "poll" moet een getal zijn)"},
      {R"({"poll":3.5})", R"(veld "poll" moet een geheel getal zijn)"},
      {R"({"poll":99999999999999999999})", R"(veld "poll" moet een geheel getal zijn)"},
      {R"({"check":"true"})", R"(veld "check" moet waar/onwaar zijn)"},
      {R"({"check":1})", R"(veld "check" moet waar/onwaar zijn)"},
      {R"({"kassa":["/k"]})", R"(veld "kassa" moet een tekst zijn)"},
      {R"({"printers":{}})", R"(veld "printers" moet een lijst zijn)"},
      {R"({"printers":[5]})", R"(veld "printers" moet een lijst van objecten zijn)"},
      {R"({"printers":[{"id":"3"}]})", R"(veld "id" moet een getal zijn (in "printers"))"},
      {R"({"printers":[{"id":3,"name":false}]})", R"(veld "name" moet een tekst zijn (in "printers"))"},
      {R"({"jobs":[{"id":"17","printer":1}]})", R"(veld "id" moet een getal zijn (in "jobs"))"},
      {R"({"jobs":[{"id":1,"escpos":"Hallo wereld"}]})", R"(veld "escpos" moet base64 zijn (in "jobs"))"},
      {R"({"jobs":[{"id":1,"escpos":[27,64]}]})", R"(veld "escpos" moet een tekst in base64 zijn (in "jobs"))"},
      {R"({"jobs":[{"id":1,"text":5}]})", R"(veld "text" moet een tekst zijn (in "jobs"))"},
      {R"([{"poll":3}])", "het geheel moet een object zijn"},
      {"<html><body>Fatal error</body></html>", "geen geldige JSON"},
      {R"({"poll":3)", "geen geldige JSON"},
      {" \n", "geen JSON (leeg)"},
  };
  FakeBackoffice bo;
  for (const auto& c : cases) {
    bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::json(200, c.body).outsideContract());
    Werk w;
    Error e = callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt,
                     [&](const std::string& b) { return decodeWerk(b, w); });
    ASSERT_TRUE(e) << c.body;
    EXPECT_EQ(e.text(), std::string(kReplyNotUnderstood) + ": " + c.words) << c.body;
    EXPECT_FALSE(e.isNotPaired());
    // The decoder's text is kept for the log, never shown.
    EXPECT_FALSE(e.detail().empty()) << c.body;
    EXPECT_EQ(e.text().find("json"), std::string::npos) << e.text();
    EXPECT_EQ(e.logText(), e.text() + " (" + e.detail() + ")");
  }
  // The pairing reply says the same of its members.
  bo.setDefault(FakeBackoffice::api("brug/koppel"), Reply::json(200, R"({"token":7,"location":1})").outsideContract());
  PairResult r;
  Error e = pair(bo.url(), "ABCD1234", "Kassa", r);
  EXPECT_EQ(e.text(), std::string(kReplyNotUnderstood) + R"(: veld "token" moet een tekst zijn)");
  bo.setDefault(FakeBackoffice::api("brug/koppel"),
                Reply::json(200, R"({"token":")" + kToken + R"(","location":"3"})").outsideContract());
  e = pair(bo.url(), "ABCD1234", "Kassa", r);
  EXPECT_EQ(e.text(), std::string(kReplyNotUnderstood) + R"(: veld "location" moet een getal zijn)");
}

TEST_F(CallErrors, NoContentToKlaarIsSuccess) {
  FakeBackoffice bo;
  bo.setDefault(FakeBackoffice::api("brug/klaar"), Reply::empty(204));
  Json report;
  report["id"] = 12;
  report["ok"] = true;
  EXPECT_FALSE(callTo(bo.url(), kToken, "POST", "brug/klaar", report, nullptr));
  EXPECT_EQ(bo.count(FakeBackoffice::api("brug/klaar")), 1u);
}

TEST_F(CallErrors, ReplyBodyIsCutAtTheLimit) {
  FakeBackoffice bo;
  const std::string path = FakeBackoffice::api("brug/werk");

  // Exactly at the limit: read whole.
  std::string exact = R"({"kassa":")" + std::string(kMaxReplyBody - 12, 'a') + R"("})";
  ASSERT_EQ(exact.size(), kMaxReplyBody);
  bo.push(path, Reply::json(200, exact));
  Werk w;
  ASSERT_FALSE(callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt,
                      [&](const std::string& b) { return decodeWerk(b, w); }));
  EXPECT_EQ(w.kassa.size(), kMaxReplyBody - 12);

  // One byte more: the decoder sees the first 8 MiB and fails.
  std::string over = R"({"kassa":")" + std::string(kMaxReplyBody - 11, 'a') + R"("})";
  bo.push(path, Reply::json(200, over));
  Werk w2;
  Error e = callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt,
                   [&](const std::string& b) { return decodeWerk(b, w2); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), std::string(kReplyNotUnderstood) + ": het antwoord is groter dan 8 MiB");

  // Far beyond: what arrives is exactly the limit; the rest is not read.
  std::string huge(12 * 1024 * 1024, 'x');
  bo.push(path, Reply::json(200, huge));
  Capture cap;
  ASSERT_FALSE(callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt, cap.decoder()));
  EXPECT_EQ(cap.body.size(), kMaxReplyBody);
  EXPECT_EQ(cap.body, huge.substr(0, kMaxReplyBody));

  // An error status with a huge body: the status decides.
  bo.push(path, Reply::html(500, huge));
  EXPECT_EQ(callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt, nullptr).text(),
            "de website gaf fout 500");
}

TEST_F(CallErrors, NoConnection) {
  std::string url;
  {
    FakeBackoffice gone;
    url = gone.url();
  }
  Error e = callTo(url, kToken, "GET", "brug/werk", std::nullopt, nullptr);
  expectUnreachable(e, "geen verbinding");
  // The library's words stay in the log's form only.
  EXPECT_THAT(e.text(), Not(HasSubstr("onnect")));
  EXPECT_THAT(e.detail(), HasSubstr("onnect"));
}

TEST_F(CallErrors, ConnectionClosedWithoutReply) {
  FakeBackoffice bo;
  Reply r;
  r.hangUp = true;
  bo.setDefault(FakeBackoffice::api("brug/werk"), r);
  expectUnreachable(callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt, nullptr), "de verbinding werd verbroken");
  EXPECT_GE(bo.count(FakeBackoffice::api("brug/werk")), 1u);
}

TEST_F(CallErrors, SelfSignedCertificateIsRefused) {
  if (!FakeBackoffice::tlsAvailable()) GTEST_SKIP() << FakeBackoffice::kNoTlsReason;
  FakeBackoffice bo(/*tls=*/true);
  bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::json(200, "{}"));
  ASSERT_THAT(bo.url(), StartsWith("https://127.0.0.1:"));
  const std::string untrusted = "de beveiligde verbinding is niet te vertrouwen";
  expectUnreachable(callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt, nullptr), untrusted);
  expectUnreachable(callTo(bo.localhostUrl(), kToken, "GET", "brug/werk", std::nullopt, nullptr), untrusted);
  // The handshake was tried, and no request (nor its token) got through.
  EXPECT_GE(bo.connections(), 2);
  EXPECT_EQ(bo.total(), 0u);
}

TEST_F(CallErrors, RequestThatCannotBeBuilt) {
  FakeBackoffice bo;
  for (const std::string& method : {std::string("GE T"), std::string(""), std::string("GET\r\nX: y")}) {
    Error e = callTo(bo.url(), kToken, method, "brug/werk", std::nullopt, nullptr);
    ASSERT_TRUE(e) << method;
    EXPECT_THAT(e.text(), Not(StartsWith(kUnreachable)));
  }
  Error e = callTo("http://exa mple.test", kToken, "GET", "brug/werk", std::nullopt, nullptr);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.text(), Not(StartsWith(kUnreachable)));
  EXPECT_EQ(bo.total(), 0u);
}

TEST_F(CallErrors, TokenWithLineBreakIsNeverSent) {
  FakeBackoffice bo;
  const std::string evil = "abc\r\nX-Injected: 1";
  Error e = callTo(bo.url(), evil, "GET", "brug/werk", std::nullopt, nullptr);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.text(), Not(HasSubstr("abc")));
  EXPECT_EQ(bo.total(), 0u);
}

TEST_F(CallErrors, RedirectLoopEndsAfterTenRedirects) {
  FakeBackoffice bo;
  const std::string path = FakeBackoffice::api("brug/werk");
  bo.setDefault(path, Reply::redirect(302, path));
  Error e = callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt, nullptr);
  expectUnreachable(e, "de website blijft doorverwijzen");
  EXPECT_EQ(e.detail(), "Maximum (10) redirects followed");
  // The first request and ten redirects, no more.
  EXPECT_EQ(bo.count(path), 11u);
}

TEST_F(CallErrors, RedirectChainWithinTheLimitIsFollowed) {
  FakeBackoffice bo;
  for (int i = 1; i < 10; ++i)
    bo.setDefault("/stap" + std::to_string(i), Reply::redirect(307, "/stap" + std::to_string(i + 1)));
  bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::redirect(301, "/stap1"));
  bo.setDefault("/stap10", Reply::json(200, R"({"poll":4})"));
  Werk w;
  ASSERT_FALSE(callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt,
                      [&](const std::string& b) { return decodeWerk(b, w); }));
  EXPECT_EQ(w.poll, 4);
  // Ten redirects in a row: the first request and ten more.
  EXPECT_EQ(bo.total(), 11u);
}

TEST_F(CallErrors, PostRedirectedBy301To303BecomesGetWithoutBody) {
  for (int status : {301, 302, 303}) {
    FakeBackoffice bo;
    bo.setDefault(FakeBackoffice::api("brug/klaar"), Reply::redirect(status, "/elders"));
    bo.setDefault("/elders", Reply::empty(204));
    Json report;
    report["id"] = 5;
    report["ok"] = true;
    ASSERT_FALSE(callTo(bo.url(), kToken, "POST", "brug/klaar", report, nullptr)) << status;
    auto reqs = bo.requests("/elders");
    ASSERT_EQ(reqs.size(), 1u) << status;
    EXPECT_EQ(reqs[0].method, "GET") << status;
    EXPECT_EQ(reqs[0].body, "") << status;
    EXPECT_FALSE(reqs[0].hasHeader("Content-Length")) << status;
    EXPECT_FALSE(reqs[0].hasHeader("Transfer-Encoding")) << status;
    EXPECT_FALSE(reqs[0].hasHeader("Content-Type")) << status;
    // Same host: the token goes along.
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kToken) << status;
  }
}

TEST_F(CallErrors, PostRedirectedBy307Or308KeepsMethodAndBody) {
  for (int status : {307, 308}) {
    FakeBackoffice bo;
    bo.setDefault(FakeBackoffice::api("brug/klaar"), Reply::redirect(status, "/elders"));
    bo.setDefault("/elders", Reply::empty(204));
    Json report;
    report["id"] = 5;
    report["ok"] = true;
    ASSERT_FALSE(callTo(bo.url(), kToken, "POST", "brug/klaar", report, nullptr)) << status;
    auto reqs = bo.requests("/elders");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, R"({"id":5,"ok":true})");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  }
}

TEST_F(CallErrors, TokenFollowsOnlyToTheSameHost) {
  FakeBackoffice home;
  FakeBackoffice other;
  other.setDefault("/buiten", Reply::json(200, R"({"poll":2})"));
  struct Case {
    std::string target;
    bool token;
  };
  // Another port on the same address is the same host; another host name is not.
  const Case cases[] = {{other.url() + "/buiten", true}, {other.localhostUrl() + "/buiten", false}};
  for (const auto& c : cases) {
    other.clearRequests();
    home.setDefault(FakeBackoffice::api("brug/werk"), Reply::redirect(302, c.target));
    Werk w;
    ASSERT_FALSE(callTo(home.url(), kToken, "GET", "brug/werk", std::nullopt,
                        [&](const std::string& b) { return decodeWerk(b, w); }))
        << c.target;
    EXPECT_EQ(w.poll, 2);
    auto reqs = other.requests("/buiten");
    ASSERT_EQ(reqs.size(), 1u) << c.target;
    if (c.token) {
      EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kToken) << c.target;
      continue;
    }
    EXPECT_FALSE(reqs[0].hasHeader("Authorization")) << c.target;
    for (const auto& h : reqs[0].headers) EXPECT_THAT(h.second, Not(HasSubstr(kToken))) << c.target;
    EXPECT_THAT(reqs[0].body, Not(HasSubstr(kToken)));
  }
  // The first host did get it.
  auto first = home.requests(FakeBackoffice::api("brug/werk"));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].header("Authorization"), "Bearer " + kToken);
}

TEST_F(CallErrors, RedirectToAnotherSchemeIsNotFollowed) {
  FakeBackoffice bo;
  bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::redirect(302, "file:///etc/passwd"));
  expectUnreachable(callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt, nullptr));
}

// Both slow cases run at once so the suite waits for the limit only once.
TEST_F(CallErrors, SlowBackofficeIsCutAfterTwentySeconds) {
  FakeBackoffice bo;
  Reply slowHead = Reply::json(200, "{}");
  slowHead.delay = std::chrono::seconds(40);
  bo.setDefault(FakeBackoffice::api("brug/werk"), slowHead);
  Reply slowBody = Reply::json(200, R"({"poll":5})");
  slowBody.bodyDelay = std::chrono::seconds(40);
  bo.setDefault(FakeBackoffice::api("brug/status"), slowBody);
  // Three steps of 8 s each: every one fits in 20 s, the chain does not.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{FakeBackoffice::api("brug/klaar"), "/b"},
                                 {"/b", "/c"}}) {
    Reply slowStep = Reply::redirect(307, to);
    slowStep.delay = std::chrono::seconds(8);
    bo.setDefault(from, slowStep);
  }
  Reply slowEnd = Reply::empty(204);
  slowEnd.delay = std::chrono::seconds(8);
  bo.setDefault("/c", slowEnd);

  auto start = std::chrono::steady_clock::now();
  auto head = std::async(std::launch::async, [&] {
    return callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt, nullptr);
  });
  auto body = std::async(std::launch::async, [&] {
    Werk w;
    return callTo(bo.url(), kToken, "POST", "brug/status", Json::object(),
                  [&](const std::string& b) { return decodeWerk(b, w); });
  });
  auto chain = std::async(std::launch::async, [&] {
    return callTo(bo.url(), kToken, "POST", "brug/klaar", Json::object(), nullptr);
  });
  Error eh = head.get();
  Error eb = body.get();
  Error ec = chain.get();
  auto elapsed = std::chrono::steady_clock::now() - start;

  // No header in time: no reply at all.
  expectUnreachable(eh, "geen antwoord binnen de tijd");
  // The redirects share the request's 20 seconds.
  expectUnreachable(ec, "geen antwoord binnen de tijd");
  EXPECT_EQ(bo.count("/c"), 1u);
  // The reply came, its body did not: the decoder gets what arrived (nothing).
  ASSERT_TRUE(eb);
  EXPECT_THAT(eb.text(), Not(StartsWith(kUnreachable)));
  // The limit is the whole request's 20 seconds, not the server's 40.
  EXPECT_GE(elapsed, std::chrono::seconds(19));
  EXPECT_LT(elapsed, std::chrono::seconds(35));
}

}  // namespace
}  // namespace zd
