// pair: exchanging a pairing code for a token.
#include <gtest/gtest.h>

#include <string>

#include "api.h"
#include "api_fixture.h"
#include "fakes/fake_backoffice.h"

namespace zd {
namespace {

using fakes::FakeBackoffice;
using fakes::Reply;
using testing_api::ApiTest;

const std::string kKoppel = FakeBackoffice::api("brug/koppel");

std::string tokenReply(size_t len) {
  return R"({"token":")" + std::string(len, 'a') + R"(","location":12,"name":"Kassa voor","extra":[1]})";
}

using Pair = ApiTest;

TEST_F(Pair, SuccessSendsCodeThenNaamWithoutCredentials) {
  FakeBackoffice bo;
  bo.setDefault(kKoppel, Reply::json(200, tokenReply(64)));
  PairResult r;
  ASSERT_FALSE(pair(bo.url(), "AB12CD34", "Mac <mini> & co", r));
  EXPECT_EQ(r.token, std::string(64, 'a'));
  EXPECT_EQ(r.location, 12);
  EXPECT_EQ(r.name, "Kassa voor");

  auto reqs = bo.requests(kKoppel);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"code":"AB12CD34","naam":"Mac \u003cmini\u003e \u0026 co"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // Even with a LAN address at hand, pairing carries neither.
  EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
  EXPECT_FALSE(reqs[0].hasHeader("X-Brug-Lan"));
}

TEST_F(Pair, Failures) {
  struct Case {
    Reply reply;
    std::string want;
  };
  const Case cases[] = {
      {Reply::json(200, tokenReply(63)), "onverwacht antwoord van de website"},
      {Reply::json(200, tokenReply(65)), "onverwacht antwoord van de website"},
      {Reply::json(200, R"({"location":3,"name":"x"})"), "onverwacht antwoord van de website"},
      {Reply::json(200, R"({"token":null})"), "onverwacht antwoord van de website"},
      {Reply::json(201, "null"), "onverwacht antwoord van de website"},
      {Reply::json(401, R"({"message":"Code onbekend"})"), "niet (meer) gekoppeld"},
      {Reply::json(400, R"({"code":"bad_code","message":"Deze code is verlopen"})"),
       "Deze code is verlopen"},
      {Reply::html(404, "<html>weg</html>"), "de website gaf fout 404"},
  };
  for (const auto& c : cases) {
    FakeBackoffice bo;
    bo.setDefault(kKoppel, c.reply);
    PairResult r;
    r.name = "ongewijzigd";
    Error e = pair(bo.url(), "AB12CD34", "mac", r);
    ASSERT_TRUE(e) << c.reply.body;
    EXPECT_EQ(e.text(), c.want) << c.reply.body;
    EXPECT_EQ(r.name, "ongewijzigd");
  }
}

TEST_F(Pair, WronglyTypedReplyFailsTheDecode) {
  for (const std::string& body :
       {R"({"token":")" + std::string(64, 'a') + R"(","location":"12"})",
        R"({"token":")" + std::string(64, 'a') + R"(","location":1.5})",
        R"({"token":")" + std::string(64, 'a') + R"(","name":7})", std::string("{"),
        std::string("[]")}) {
    FakeBackoffice bo;
    bo.setDefault(kKoppel, Reply::json(200, body));
    PairResult r;
    Error e = pair(bo.url(), "AB12CD34", "mac", r);
    ASSERT_TRUE(e) << body;
    // The decoder's own text, not the pairing message.
    EXPECT_NE(e.text(), "onverwacht antwoord van de website") << body;
    EXPECT_TRUE(r.token.empty());
  }
}

TEST_F(Pair, NotReachable) {
  std::string url;
  {
    FakeBackoffice gone;
    url = gone.url();
  }
  PairResult r;
  Error e = pair(url, "AB12CD34", "mac", r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("website niet bereikbaar: ", 0), 0u) << e.text();
}

}  // namespace
}  // namespace zd
