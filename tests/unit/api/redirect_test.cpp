// Redirects: where the token may follow (a pure rule, then over real loopback
// connections with "localhost" names, which libcurl resolves itself).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api.h"
#include "api_fixture.h"
#include "fakes/fake_backoffice.h"
#include "support/curl_compat.h"

namespace zd {
namespace {

using fakes::FakeBackoffice;
using fakes::Reply;
using testing_api::ApiTest;

const std::string kToken(64, 'r');

TEST(TokenMayGoTo, SameHostOrSubdomainOnly) {
  struct Case {
    const char* origin;
    const char* target;
    bool ok;
  };
  const Case cases[] = {
      {"winkel.nl", "winkel.nl", true},
      {"winkel.nl", "WINKEL.NL", true},
      {"Winkel.NL", "www.winkel.nl", true},
      {"winkel.nl", "a.b.winkel.nl", true},
      {"localhost", "www.localhost", true},
      {"winkel.nl", "evilwinkel.nl", false},
      {"winkel.nl", ".winkel.nl", false},
      {"winkel.nl", "winkel.nl.evil.com", false},
      {"www.winkel.nl", "winkel.nl", false},  // never to a parent
      {"www.winkel.nl", "shop.winkel.nl", false},
      {"winkel.nl", "winkel.com", false},
      {"winkel.nl", "", false},
      {"", "winkel.nl", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"0.0.1", "127.0.0.1", false},  // an address is nobody's subdomain
      {"localhost", "127.0.0.1", false},
      {"[::1]", "[::1]", true},
      {"[::1]", "[::2]", false},
      {"1]", "[::1]", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tokenMayGoTo(c.origin, c.target), c.ok) << c.origin << " -> " << c.target;
}

using Redirects = ApiTest;

TEST_F(Redirects, TokenFollowsToASubdomainButNotToAnotherAddress) {
  FakeBackoffice bo;
  FakeBackoffice elsewhere(false, "127.0.0.2");
  const std::string port = std::to_string(bo.port());
  bo.setDefault("/eind", Reply::json(200, R"({"poll":7})"));
  elsewhere.setDefault("/eind", Reply::json(200, R"({"poll":7})"));
  struct Case {
    std::string target;
    FakeBackoffice* server;
    bool token;
  };
  const Case cases[] = {
      {"http://www.localhost:" + port + "/eind", &bo, true},
      {"http://a.b.localhost:" + port + "/eind", &bo, true},
      {"/eind", &bo, true},
      {"http://127.0.0.1:" + port + "/eind", &bo, false},  // the same machine, named otherwise
      {elsewhere.url() + "/eind", &elsewhere, false},
  };
  for (const auto& c : cases) {
    bo.clearRequests();
    elsewhere.clearRequests();
    Reply moved = Reply::redirect(302, c.target);
    moved.body = "<html>Verhuisd</html>";  // left unread
    bo.setDefault(FakeBackoffice::api("brug/werk"), moved);
    Werk w;
    Error e = callTo(bo.localhostUrl(), kToken, "GET", "brug/werk", std::nullopt,
                     [&](const std::string& b) { return decodeWerk(b, w); });
    ASSERT_FALSE(e) << c.target << ": " << e.text();
    EXPECT_EQ(w.poll, 7) << c.target;
    auto reqs = c.server->requests("/eind");
    ASSERT_EQ(reqs.size(), 1u) << c.target;
    EXPECT_EQ(reqs[0].hasHeader("Authorization"), c.token) << c.target;
    if (c.token) {
      EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kToken);
    }
    // The other headers go along on every step.
    EXPECT_EQ(reqs[0].header("User-Agent"), "Kovra-Zendoor/0.1.8") << c.target;
    EXPECT_EQ(reqs[0].header("Accept"), "application/json") << c.target;
  }
}

TEST_F(Redirects, TokenOnceDroppedStaysDropped) {
  // localhost -> 127.0.0.1 -> www.localhost: once the chain has left the site,
  // the token does not come back on a later step.
  FakeBackoffice bo;
  const std::string port = std::to_string(bo.port());
  bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::redirect(307, "http://127.0.0.1:" + port + "/tussen"));
  bo.setDefault("/tussen", Reply::redirect(307, "http://www.localhost:" + port + "/eind"));
  bo.setDefault("/eind", Reply::empty(204));
  ASSERT_FALSE(callTo(bo.localhostUrl(), kToken, "GET", "brug/werk", std::nullopt, nullptr));
  ASSERT_EQ(bo.count("/tussen"), 1u);
  EXPECT_FALSE(bo.requests("/tussen")[0].hasHeader("Authorization"));
  ASSERT_EQ(bo.count("/eind"), 1u);
  EXPECT_FALSE(bo.requests("/eind")[0].hasHeader("Authorization"));
}

TEST_F(Redirects, RedirectWithoutLocationIsTheAnswer) {
  FakeBackoffice bo;
  Reply r = Reply::json(302, R"({"message":"ergens anders"})");
  r.headers.push_back({"Location", ""});
  bo.setDefault(FakeBackoffice::api("brug/klaar"), r);
  Error e = callTo(bo.url(), kToken, "POST", "brug/klaar", Json::object(), nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "ergens anders");
  EXPECT_EQ(bo.total(), 1u);
}

// A Location with spaces is followed with them encoded, the same with a libcurl
// that takes the protocol lists as text and with one that takes only the bit
// masks (macOS 11's and 12's).
TEST_F(Redirects, SpacesInLocationAndOlderLibcurl) {
  for (bool masksOnly : {false, true}) {
    setProtocolTextRefused(masksOnly);
    FakeBackoffice bo;
    bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::redirect(302, "/eind met spatie?a b"));
    bo.setDefault("/eind%20met%20spatie", Reply::json(200, R"({"poll":7})"));
    Werk w;
    Error e = callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt,
                     [&](const std::string& b) { return decodeWerk(b, w); });
    setProtocolTextRefused(false);
    ASSERT_FALSE(e) << masksOnly << ": " << e.text();
    EXPECT_EQ(w.poll, 7);
    auto reqs = bo.requests("/eind%20met%20spatie");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, "a+b");
  }
}

TEST_F(Redirects, UnreadableAddressesInDutch) {
  Error e = callTo("http://127.0.0.1:99999", kToken, "GET", "brug/werk", std::nullopt, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "parse \"http://127.0.0.1:99999/wp-json/kovra-printen/v1/brug/werk\": het poortnummer is ongeldig");
  FakeBackoffice bo;
  bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::redirect(302, "http://winkel.nl:99999/"));
  e = callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "website niet bereikbaar: de website verwijst naar een onbruikbaar adres");
  EXPECT_EQ(e.detail(), "bad redirect address: het poortnummer is ongeldig");
}

}  // namespace
}  // namespace zd
