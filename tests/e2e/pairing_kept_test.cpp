// The pairing is kept where it is still valid: a backoffice that redirects to
// its own subdomain still gets the token, and a late 401 for a token that was
// replaced meanwhile does not wipe the new pairing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

#include "fakes/bridge_process.h"
#include "fakes/fake_backoffice.h"
#include "fakes/fake_printer.h"
#include "support/text.h"

namespace zd::fakes {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kOldToken(64, 'o');
const std::string kNewToken(64, 'n');
const std::string kRevoked = "De koppeling is verbroken in de backoffice. Koppel opnieuw met een nieuwe code.";

HttpResult action(const BridgeProcess& b, const std::string& form) {
  return httpRequest(b.uiAddr(), "POST", "/actie", {{"Content-Type", "application/x-www-form-urlencoded"}},
                     "key=" + b.pageKey() + "&" + form, 30s);
}

bool hasEvent(const BridgeProcess& b, const std::string& text) {
  auto s = json::parse(b.statusJson());
  if (s["log"].is_array())
    for (const auto& l : s["log"])
      if (l["text"] == text) return true;
  return false;
}

std::string configToken(const TempDir& t) {
  try {
    return json::parse(readFile(t / "data/config.json"))["token"].get<std::string>();
  } catch (...) {
    return "?";
  }
}

TEST(PairingKept, BackofficeRedirectingToItsSubdomainStaysPairedAndPrints) {
  FakeBackoffice bo;
  FakePrinter printer;
  const std::string port = std::to_string(bo.port());
  const std::string werk = FakeBackoffice::api("brug/werk");
  const std::string printers = R"({"printers":[{"id":1,"name":"Bar","brand":"epson","ip":"127.0.0.1","port":)" +
                               std::to_string(printer.port()) + R"(,"width":42}],"poll":1)";
  std::mutex mu;
  bool jobGiven = false;
  // Like a WordPress site that lives on www.: every call to the bare name moves on.
  bo.setHandler(werk, [&](const Request& r) {
    if (startsWith(r.header("Host"), "localhost:")) return Reply::redirect(301, "http://www.localhost:" + port + werk);
    std::lock_guard<std::mutex> l(mu);
    if (jobGiven || r.header("Authorization") != "Bearer " + kNewToken) return Reply::json(200, printers + "}");
    jobGiven = true;
    return Reply::json(200, printers + R"(,"jobs":[{"id":77,"printer":1,"escpos":")" + base64Encode("Hallo\n") + R"("}]})");
  });
  bo.setDefault(FakeBackoffice::api("brug/koppel"),
                Reply::json(200, R"({"token":")" + kNewToken + R"(","location":3,"name":"Zaak"})"));
  bo.setDefault(FakeBackoffice::api("brug/klaar"), Reply::empty(204));
  bo.setDefault(FakeBackoffice::api("brug/status"), Reply::empty(204));
  bo.setDefault(FakeBackoffice::api("brug/gevonden"), Reply::empty(204));

  TempDir t;
  BridgeProcess::Options o;
  o.dataDir = t / "data";
  BridgeProcess b(o);
  // Paired through the control page with the site's bare local name.
  auto res = action(b, "do=koppel&server=" + urlEncode(bo.localhostUrl()) + "&code=ABCD2345&naam=Kassa");
  ASSERT_EQ(res.status, 303);
  ASSERT_EQ(res.header("Location"), "/?ok=Gekoppeld.+De+zendoor+haalt+nu+de+bonnen+op.");

  ASSERT_TRUE(bo.waitFor(FakeBackoffice::api("brug/klaar"), 1, 30s));
  // The receipt's connection; the status report's probes carry the query alone.
  std::string got;
  for (size_t i = 0; i < printer.connectionCount(); ++i) {
    ASSERT_TRUE(printer.waitForEnd(i, 10s));
    got += printer.jobBytes(i);
  }
  EXPECT_EQ(got, "Hallo\n");
  EXPECT_EQ(bo.requests(FakeBackoffice::api("brug/klaar"))[0].body, R"({"id":77,"ok":true})");
  // Every poll reached www. with the token.
  for (const auto& r : bo.requests(werk)) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kNewToken) << r.header("Host");
  }
  EXPECT_EQ(configToken(t), kNewToken);
  EXPECT_FALSE(hasEvent(b, kRevoked));
  auto s = json::parse(b.statusJson());
  EXPECT_TRUE(s["paired"].get<bool>());
  EXPECT_TRUE(s["connected"].get<bool>());
}

TEST(PairingKept, LateRefusalOfTheOldTokenLeavesTheNewPairing) {
  FakeBackoffice bo;
  const std::string werk = FakeBackoffice::api("brug/werk");
  std::mutex mu;
  std::condition_variable cv;
  bool oldHeld = false, release = false;
  bo.setHandler(werk, [&](const Request& r) {
    if (r.header("Authorization") != "Bearer " + kOldToken) return Reply::json(200, R"({"poll":1})");
    // The old token's poll waits until the test lets it answer 401.
    std::unique_lock<std::mutex> l(mu);
    oldHeld = true;
    cv.notify_all();
    cv.wait_for(l, 15s, [&] { return release; });
    return Reply::json(401, R"({"message":"token ingetrokken"})");
  });
  bo.setDefault(FakeBackoffice::api("brug/koppel"),
                Reply::json(200, R"({"token":")" + kNewToken + R"(","location":3,"name":"Zaak"})"));
  bo.setDefault(FakeBackoffice::api("brug/status"), Reply::empty(204));
  bo.setDefault(FakeBackoffice::api("brug/gevonden"), Reply::empty(204));

  TempDir t;
  writeFile(t / "data/config.json", R"({"server":")" + bo.url() + R"(","token":")" + kOldToken + R"("})");
  BridgeProcess::Options o;
  o.dataDir = t / "data";
  o.args = {"-achtergrond"};
  BridgeProcess b(o);
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return oldHeld; }));
  }
  // Unpaired and paired again while the old poll still waits.
  EXPECT_EQ(action(b, "do=ontkoppel").status, 303);
  auto res = action(b, "do=koppel&server=" + urlEncode(bo.url()) + "&code=ABCD2345&naam=Kassa");
  ASSERT_EQ(res.header("Location"), "/?ok=Gekoppeld.+De+zendoor+haalt+nu+de+bonnen+op.");
  ASSERT_EQ(configToken(t), kNewToken);
  const size_t before = bo.count(werk);
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();

  // The next poll comes with the new token, and the pairing stays.
  ASSERT_TRUE(bo.waitFor(werk, before + 1, 20s));
  const auto polls = bo.requests(werk);
  EXPECT_EQ(polls[before].header("Authorization"), "Bearer " + kNewToken);
  ASSERT_TRUE(BridgeProcess::waitFor([&] { return json::parse(b.statusJson())["connected"].get<bool>(); }, 10s));
  EXPECT_EQ(configToken(t), kNewToken);
  EXPECT_FALSE(hasEvent(b, kRevoked));
  auto s = json::parse(b.statusJson());
  EXPECT_TRUE(s["paired"].get<bool>());
  EXPECT_EQ(s["error"], "");
}

}  // namespace
}  // namespace zd::fakes
