// A pairing revoked by the backoffice: the board shows the failed connection
// before the token goes, so no reader of the status document ever sees "not
// paired" while "connected" is still true.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_backoffice.h"

namespace zd::fakes {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The status document, or null when it could not be read.
json statusOf(const BridgeProcess& b) {
  try {
    return json::parse(b.statusJson());
  } catch (...) {
    return nullptr;
  }
}

bool flag(const json& s, const char* key) { return s.is_object() && s[key].is_boolean() && s[key].get<bool>(); }

TEST(RevokedPairing, NoReaderSeesUnpairedWhileConnected) {
  FakeBackoffice bo;
  const std::string werk = FakeBackoffice::api("brug/werk");
  bo.setDefault(werk, Reply::json(200, R"({"printers":[],"poll":1})"));
  bo.setDefault(FakeBackoffice::api("brug/koppel"),
                Reply::json(200, R"({"token":")" + std::string(64, 'r') + R"(","location":1,"name":"Zaak"})"));
  bo.setDefault(FakeBackoffice::api("brug/gevonden"), Reply::empty(204));
  TempDir t;
  BridgeProcess::Options o;
  o.dataDir = t / "data";
  BridgeProcess b(o);
  std::atomic<int> bad{0}, samples{0};
  // Several rounds: pair, connect, revoke; readers sample the document all along.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    bo.setDefault(werk, Reply::json(200, R"({"printers":[],"poll":1})"));
    auto r = httpRequest(b.uiAddr(), "POST", "/actie", {{"Content-Type", "application/x-www-form-urlencoded"}},
                         "key=" + b.pageKey() + "&do=koppel&server=" + urlEncode(bo.url()) + "&code=ABCD2345", 30s);
    ASSERT_EQ(r.status, 303);
    ASSERT_TRUE(BridgeProcess::waitFor(
        [&] {
          auto s = statusOf(b);
          return flag(s, "paired") && flag(s, "connected");
        },
        30s));
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
      readers.emplace_back([&] {
        while (!done) {
          auto s = statusOf(b);
          if (!s.is_object()) continue;
          ++samples;
          if (!flag(s, "paired") && flag(s, "connected")) ++bad;
        }
      });
    bo.setDefault(werk, Reply::json(401, R"({"message":"weg"})"));
    const bool unpaired = BridgeProcess::waitFor(
        [&] {
          auto s = statusOf(b);
          return s.is_object() && !flag(s, "paired");
        },
        30s);
    std::this_thread::sleep_for(200ms);
    done = true;
    for (auto& th : readers) th.join();
    ASSERT_TRUE(unpaired);
    auto s = statusOf(b);
    ASSERT_TRUE(s.is_object());
    EXPECT_FALSE(flag(s, "connected"));
    EXPECT_EQ(s["error"], "niet (meer) gekoppeld");
  }
  EXPECT_GT(samples.load(), 0);
  EXPECT_EQ(bad.load(), 0) << "of " << samples.load() << " documents";
}

}  // namespace
}  // namespace zd::fakes
