// Pairing from the control page against a fake backoffice on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/fake_backoffice.h"
#include "support/json.h"
#include "support/sys.h"
#include "ui_test.h"

namespace zd::uitest {
namespace {

using fakes::FakeBackoffice;
using fakes::Reply;

const std::string kToken(64, 'k');
const std::string kOkLocation = "/?ok=Gekoppeld.+De+zendoor+haalt+nu+de+bonnen+op.";
const std::string kBadCode =
    "/?fout=De+koppelcode+heeft+8+tekens.+Je+vindt+hem+in+de+backoffice+onder+Printers.";

class PairTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    fake_.setDefault(FakeBackoffice::api("brug/koppel"),
                     Reply::json(200, R"({"token":")" + kToken + R"(","location":12,"name":"Zaak Noord"})"));
  }

  std::string pairWith(const std::string& server, const std::string& code, const std::string& naam) {
    HttpResponse r = call(act("koppel", "server=" + server + "&code=" + code + "&naam=" + naam));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.body, "");
    return r.get("Location");
  }

  // The body of the n-th pairing request, decoded.
  Json sent(size_t n = 0) {
    auto reqs = fake_.requests(FakeBackoffice::api("brug/koppel"));
    if (reqs.size() <= n) {
      ADD_FAILURE() << "no pairing request " << n;
      return Json();
    }
    EXPECT_EQ(reqs[n].method, "POST");
    Json j;
    EXPECT_FALSE(jsonParse(reqs[n].body, j)) << reqs[n].body;
    return j;
  }

  FakeBackoffice fake_;
};

TEST_F(PairTest, SuccessStoresTheConfigurationAndLogs) {
  setConfig([](Config& c) {
    c.Server = "https://old.example";
    c.Token = "old";
    c.Extra = {"10.0.5"};
  });
  EXPECT_EQ(pairWith(fake_.url(), "abcd-2345", "Kassa+1"), kOkLocation);
  EXPECT_EQ(sent(), Json::parse(R"({"code":"ABCD2345","naam":"Kassa 1"})"));
  EXPECT_EQ(fake_.requests(FakeBackoffice::api("brug/koppel"))[0].body, R"({"code":"ABCD2345","naam":"Kassa 1"})");

  Config c = getConfig();
  EXPECT_EQ(c.Server, fake_.url());
  EXPECT_EQ(c.Token, kToken);
  EXPECT_EQ(c.Location, 12);
  EXPECT_EQ(c.Name, "Zaak Noord");  // the backoffice's name, not the one sent
  EXPECT_EQ(c.Extra, (std::vector<std::string>{"10.0.5"}));
  // This program lies outside an application bundle, so login start stays off.
  EXPECT_FALSE(c.Autostart);
  EXPECT_FALSE(c.Gekozen);
  EXPECT_FALSE(std::filesystem::exists(loginFile(home_)));
  {
    std::lock_guard<std::mutex> lock(state.mu);
    ASSERT_FALSE(state.log.empty());
    EXPECT_EQ(state.log[0].Text, "Gekoppeld met Zaak Noord");
    EXPECT_TRUE(state.log[0].OK);
  }
  EXPECT_TRUE(takeScanSignal());
  // The page now shows the paired layout.
  EXPECT_NE(get("/").body.find("Gekoppeld met <b>Zaak Noord</b> via " + fake_.url() + "."), std::string::npos);
}

TEST_F(PairTest, CodeNormalisation) {
  struct Case {
    const char* typed;  // form-encoded
    const char* sent;
  };
  const Case cases[] = {
      {"ABCD+2345", "ABCD2345"},
      {"abcd-2345", "ABCD2345"},
      {"+a.b.c.d+2+3+4+5+", "ABCD2345"},
      {"abcd%C3%A92345", "ABCD2345"},  // the accented letter is dropped, not counted
      {"ab%0Acd%092345", "ABCD2345"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(pairWith(fake_.url(), c.typed, "x"), kOkLocation);
    EXPECT_EQ(sent(n++)["code"], c.sent);
  }
}

TEST_F(PairTest, WrongLengthIsRefusedBeforeAnyCall) {
  for (const char* code : {"ABC2345", "ABCD23456", "", "abcd%C3%A9234", "ABCD+234%21"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(pairWith(fake_.url(), code, "x"), kBadCode);
  }
  EXPECT_EQ(fake_.total(), 0u);
  EXPECT_EQ(getConfig().Token, "");
  EXPECT_FALSE(takeScanSignal());
}

TEST_F(PairTest, BlankNameSendsTheHostName) {
  EXPECT_EQ(pairWith(fake_.url(), "ABCD2345", "+++%09"), kOkLocation);
  EXPECT_EQ(sent()["naam"], zd::hostName());
  EXPECT_EQ(pairWith(fake_.url(), "ABCD2345", "+Kassa+voor+"), kOkLocation);
  EXPECT_EQ(sent(1)["naam"], "Kassa voor");
}

TEST_F(PairTest, BadAddressIsRefusedBeforeAnyCall) {
  EXPECT_EQ(pairWith("ftp%3A%2F%2Fshop.example", "ABCD2345", "x"), "/?fout=het+adres+moet+met+https://+beginnen");
  EXPECT_EQ(pairWith("", "ABCD2345", "x"),
            std::string("/?fout=vul+het+adres+van+de+website+in,+bijv.+") + defaultServer);
  EXPECT_EQ(fake_.total(), 0u);
}

TEST_F(PairTest, RefusalMessageIsShownAndNothingStored) {
  setConfig([](Config& c) { c.Server = "https://old.example"; });
  fake_.push(FakeBackoffice::api("brug/koppel"), Reply::json(403, R"({"message":"Deze code is verlopen."})"));
  EXPECT_EQ(pairWith(fake_.url(), "ABCD2345", "x"), "/?fout=Deze+code+is+verlopen.");

  // A message with line breaks and letters outside ASCII stays on one header line.
  fake_.push(FakeBackoffice::api("brug/koppel"),
             Reply::json(500, "{\"message\":\"regel een\\r\\nregel twee: caf\xc3\xa9 & co?\"}"));
  EXPECT_EQ(pairWith(fake_.url(), "ABCD2345", "x"), "/?fout=regel+een  regel+twee:+caf%c3%a9+%26+co%3F");

  // A token of the wrong length.
  fake_.push(FakeBackoffice::api("brug/koppel"), Reply::json(200, R"({"token":"short","location":1,"name":"x"})"));
  EXPECT_EQ(pairWith(fake_.url(), "ABCD2345", "x"), "/?fout=onverwacht+antwoord+van+de+website");

  // A member of the wrong type is named, in Dutch; the decoder's text is not shown.
  fake_.push(FakeBackoffice::api("brug/koppel"),
             Reply::json(200, R"({"token":")" + kToken + R"(","location":"12","name":"x"})").outsideContract());
  EXPECT_EQ(pairWith(fake_.url(), "ABCD2345", "x"),
            "/?fout=de+website+gaf+een+antwoord+dat+de+zendoor+niet+begrijpt:+veld+\"location\"+moet+een+getal+zijn");

  Config c = getConfig();
  EXPECT_EQ(c.Server, "https://old.example");
  EXPECT_EQ(c.Token, "");
  EXPECT_FALSE(takeScanSignal());
  std::lock_guard<std::mutex> lock(state.mu);
  EXPECT_TRUE(state.log.empty());
}

TEST_F(PairTest, PairingRunsOffTheCallingThread) {
  // The backoffice takes its time; the handler must return before the reply.
  fake_.push(FakeBackoffice::api("brug/koppel"),
             [] {
               Reply r = Reply::json(200, R"({"token":")" + kToken + R"(","location":3,"name":"Traag"})");
               r.delay = std::chrono::milliseconds(800);
               return r;
             }());
  auto done = std::make_shared<std::promise<HttpResponse>>();
  auto fut = done->get_future();
  std::atomic<bool> returned{false};
  handler_(std::make_shared<const HttpRequest>(act("koppel", "server=" + fake_.url() + "&code=ABCD2345&naam=x")),
           [done, &returned](HttpResponse r) {
             EXPECT_TRUE(returned.load()) << "replied before the handler returned";
             done->set_value(std::move(r));
           });
  returned = true;
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(fut.get().get("Location"), kOkLocation);
  EXPECT_EQ(getConfig().Name, "Traag");
}

}  // namespace
}  // namespace zd::uitest
