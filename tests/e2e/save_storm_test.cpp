// The configuration file under a storm of changes through the control page
// while the program is killed at random moments: it always parses, and after a
// clean finish it holds the last change.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <random>
#include <thread>

#include "fakes/bridge_process.h"

namespace zd::fakes {
namespace {

using namespace std::chrono_literals;

HttpResult action(const BridgeProcess& b, const std::string& key, const std::string& form) {
  return httpRequest(b.uiAddr(), "POST", "/actie", {{"Content-Type", "application/x-www-form-urlencoded"}},
                     "key=" + key + "&" + form, 10s);
}

TEST(SaveStorm, FileAlwaysParsesAndEndsWithTheLastChange) {
  TempDir t;
  std::mt19937 rng(12345);
  for (int round = 0; round < 6; ++round) {
    BridgeProcess::Options o;
    o.dataDir = t / "data";
    o.home = t / "home";
    BridgeProcess b(o);
    const std::string key = b.pageKey();
    ASSERT_EQ(key.size(), 32u);
    std::atomic<bool> stop{false};
    std::vector<std::thread> storm;
    for (int w = 0; w < 6; ++w)
      storm.emplace_back([&, w] {
        for (int i = 0; !stop; ++i) {
          std::string form = (i + w) % 2 ? "do=kassa&aan=1" : "do=kassa&aan=0";
          if (i % 3 == 0) form = "do=netten&netten=192.168." + std::to_string((i + w) % 250);
          action(b, key, form);
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 400));
    b.kill(9);
    stop = true;
    for (auto& th : storm) th.join();
    b.waitExit(10s);
    const std::string text = readFile(t / "data/config.json");
    if (!text.empty()) {
      EXPECT_TRUE(nlohmann::json::accept(text)) << "round " << round << ": " << text;
    }
  }
  // A clean finish: the last change is what the file holds.
  BridgeProcess::Options o;
  o.dataDir = t / "data";
  o.home = t / "home";
  BridgeProcess b(o);
  const std::string key = b.pageKey();
  std::vector<std::thread> storm;
  for (int w = 0; w < 6; ++w)
    storm.emplace_back([&] {
      for (int i = 0; i < 20; ++i) action(b, key, i % 2 ? "do=kassa&aan=1" : "do=kassa&aan=0");
    });
  for (auto& th : storm) th.join();
  ASSERT_EQ(action(b, key, "do=netten&netten=10.0.42").status, 303);
  auto cfg = nlohmann::json::parse(readFile(t / "data/config.json"));
  EXPECT_EQ(cfg["extra"], nlohmann::json::array({"10.0.42"}));
}

}  // namespace
}  // namespace zd::fakes
