// Replies the bridge must survive for weeks: huge, wide or odd work replies are
// decoded in bounded time and memory, numbers the bridge does not read never
// fail a reply, large error bodies give their message without a tree; and the
// LAN address header follows the token's rule on redirects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api.h"
#include "api_fixture.h"
#include "fakes/big_replies.h"
#include "fakes/fake_backoffice.h"
#include "support/text.h"

namespace zd {
namespace {

using fakes::FakeBackoffice;
using fakes::Reply;
using testing_api::ApiTest;

const std::string kToken(64, 'b');
const std::string kJob = R"({"id":7,"printer":3,"escpos":"QUJD"})";


std::string manyPrinters(size_t n) {
  std::string s = R"({"poll":2,"printers":[)";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += R"({"id":)" + std::to_string(i) + R"(,"name":"P","ip":"10.0.0.1","port":9100})";
  }
  return s + R"(],"jobs":[)" + kJob + "]}";
}

TEST(DecodeWerk, NumbersItDoesNotReadNeverFailTheReply) {
  const std::string bodies[] = {
      R"({"x":1e999,"jobs":[)" + kJob + R"(],"poll":2})",
      R"({"jobs":[{"id":7,"printer":3,"escpos":"QUJD","prijs":-1e999}],"poll":2,"y":[1E400,{"z":1e999}]})",
      R"({"printers":[{"id":3,"name":"Bar","gewicht":1e999}],"jobs":[)" + kJob + R"(],"poll":2})",
      R"({"jobs":[)" + kJob + R"(],"poll":2,"groot":1)" + std::string(400, '0') + "}",
  };
  for (const auto& body : bodies) {
    Werk w;
    Error e = decodeWerk(body, w);
    ASSERT_FALSE(e) << body << " " << e.text();
    ASSERT_EQ(w.jobs.size(), 1u) << body;
    EXPECT_EQ(w.jobs[0].id, 7);
    EXPECT_EQ(w.jobs[0].escpos, "ABC");
    EXPECT_EQ(w.poll, 2);
  }
  // One it reads, out of range: the reply fails as any wrongly typed member does.
  const std::string failing[] = {R"({"poll":1e999})", R"({"jobs":[{"id":1e999}]})",
                                 R"({"printers":[{"port":-1e999}]})",
                                 R"({"jobs":[{"printer":1)" + std::string(30, '0') + "}]}"};
  for (const auto& body : failing) {
    Werk w;
    EXPECT_TRUE(decodeWerk(body, w)) << body;
  }
}

TEST(DecodeWerk, WideObjectReplyIsSkippedAndItsJobsTaken) {
  const std::string body = R"({"poll":2,"extra":)" + wideObject(845844) + R"(,"jobs":[)" + kJob + "]}";
  ASSERT_GT(body.size(), 7500000u);
  ASSERT_LT(body.size(), kMaxReplyBody);
  Werk w;
  ASSERT_FALSE(decodeWerk(body, w));
  ASSERT_EQ(w.jobs.size(), 1u);
  EXPECT_EQ(w.jobs[0].escpos, "ABC");
  EXPECT_EQ(w.poll, 2);
}

TEST(DecodeWerk, OneHundredFiftyThousandPrinters) {
  const std::string body = manyPrinters(150001);
  ASSERT_GT(body.size(), 7000000u);
  ASSERT_LT(body.size(), kMaxReplyBody);
  Werk w;
  ASSERT_FALSE(decodeWerk(body, w));
  ASSERT_EQ(w.printers.size(), 150001u);
  EXPECT_EQ(w.printers.back(), (ApiPrinter{150000, "P", "", "10.0.0.1", 9100, 0}));
  ASSERT_EQ(w.jobs.size(), 1u);
}

using BigReplies = ApiTest;

// The message of an error reply is taken without building the body's tree, and
// cut like all outside text before it reaches the page, events and log.
TEST_F(BigReplies, ErrorMessageOfALargeBody) {
  FakeBackoffice bo;
  bo.setDefault(FakeBackoffice::api("brug/werk"),
                Reply::json(500, R"({"data":)" + wideObject(845844) + R"(,"message":"Onderhoud"})"));
  Error e = callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "Onderhoud");

  const std::string huge(1000000, 'm');
  bo.setDefault(FakeBackoffice::api("brug/klaar"), Reply::json(503, R"({"message":")" + huge + "\"}"));
  e = callTo(bo.url(), kToken, "POST", "brug/klaar", Json::object(), nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), std::string(200, 'm') + "\xE2\x80\xA6");
}

// X-Brug-Lan tells where the bridge's local print API listens: it goes only
// where the token goes.
using LanOnRedirects = ApiTest;

TEST_F(LanOnRedirects, FollowsTheTokenToOtherHostsAndOverHttp) {
  FakeBackoffice bo;
  FakeBackoffice elsewhere(false, "127.0.0.2");
  const std::string port = std::to_string(bo.port());
  bo.setDefault("/eind", Reply::empty(204));
  elsewhere.setDefault("/eind", Reply::empty(204));
  struct Case {
    std::string target;
    FakeBackoffice* server;
    bool along;
  } cases[] = {
      {"/eind", &bo, true},
      {"http://www.localhost:" + port + "/eind", &bo, true},
      {"http://127.0.0.1:" + port + "/eind", &bo, false},
      {elsewhere.url() + "/eind", &elsewhere, false},
  };
  for (const auto& c : cases) {
    bo.clearRequests();
    elsewhere.clearRequests();
    bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::redirect(302, c.target));
    ASSERT_FALSE(callTo(bo.localhostUrl(), kToken, "GET", "brug/werk", std::nullopt, nullptr)) << c.target;
    const auto first = bo.requests(FakeBackoffice::api("brug/werk"));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].header("X-Brug-Lan"), "192.168.68.23:9181");
    const auto reqs = c.server->requests("/eind");
    ASSERT_EQ(reqs.size(), 1u) << c.target;
    EXPECT_EQ(reqs[0].hasHeader("Authorization"), c.along) << c.target;
    EXPECT_EQ(reqs[0].hasHeader("X-Brug-Lan"), c.along) << c.target;
    if (c.along) {
      EXPECT_EQ(reqs[0].header("X-Brug-Lan"), "192.168.68.23:9181");
    }
  }
  // Once dropped it stays dropped, also when the chain comes back to the site.
  bo.clearRequests();
  bo.setDefault(FakeBackoffice::api("brug/werk"),
                Reply::redirect(307, "http://127.0.0.1:" + port + "/tussen"));
  bo.setDefault("/tussen", Reply::redirect(307, "http://www.localhost:" + port + "/eind"));
  ASSERT_FALSE(callTo(bo.localhostUrl(), kToken, "GET", "brug/werk", std::nullopt, nullptr));
  ASSERT_EQ(bo.count("/eind"), 1u);
  EXPECT_FALSE(bo.requests("/eind")[0].hasHeader("X-Brug-Lan"));
  EXPECT_FALSE(bo.requests("/eind")[0].hasHeader("Authorization"));
}

TEST_F(LanOnRedirects, StaysBehindAfterAStepFromHttpsToHttp) {
  if (!FakeBackoffice::tlsAvailable()) GTEST_SKIP() << FakeBackoffice::kNoTlsReason;
  FakeBackoffice secure(/*tls=*/true);
  FakeBackoffice plain;
  setTestCertificate(secure.certPem());
  secure.setDefault("/tussen",
                    Reply::redirect(302, "http://localhost:" + std::to_string(plain.port()) + "/eind"));
  plain.setDefault("/eind", Reply::redirect(302, secure.localhostUrl() + "/terug"));
  secure.setDefault("/terug", Reply::empty(204));
  secure.setDefault(FakeBackoffice::api("brug/werk"), Reply::redirect(302, "/tussen"));
  Error e = callTo(secure.localhostUrl(), kToken, "GET", "brug/werk", std::nullopt, nullptr);
  setTestCertificate("");
  ASSERT_FALSE(e) << e.text();
  // Within https on the same host both go along ...
  ASSERT_EQ(secure.count("/tussen"), 1u);
  EXPECT_EQ(secure.requests("/tussen")[0].header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(secure.requests("/tussen")[0].header("X-Brug-Lan"), "192.168.68.23:9181");
  // ... over plain http to that same host neither, and they do not come back.
  ASSERT_EQ(plain.count("/eind"), 1u);
  EXPECT_FALSE(plain.requests("/eind")[0].hasHeader("Authorization"));
  EXPECT_FALSE(plain.requests("/eind")[0].hasHeader("X-Brug-Lan"));
  ASSERT_EQ(secure.count("/terug"), 1u);
  EXPECT_FALSE(secure.requests("/terug")[0].hasHeader("Authorization"));
  EXPECT_FALSE(secure.requests("/terug")[0].hasHeader("X-Brug-Lan"));
}

}  // namespace
}  // namespace zd
