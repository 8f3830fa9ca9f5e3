// Every decoder of JSON from outside the process that this program links (the
// backoffice's work reply, the configuration file, the local print request)
// survives a 100,000-level value that comes before another member. The local
// print request, kept as a tree, refuses nesting beyond the limit with its
// usual decode error; the work reply and the configuration file are streamed
// into their records, so a deep member they do not read is skipped unkept and
// the rest is taken.
#include <gtest/gtest.h>

#include <functional>

#include "api.h"
#include "config.h"
#include "fakes/bridge_process.h"
#include "lokaal.h"
#include "support/process.h"

namespace zd {
namespace {

std::string nested(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

TEST(JsonEntryPoints, DeepNestingIsSkippedOrRefused) {
  struct Case {
    const char* name;
    std::string rest;  // the members after the deep one
    // Decodes text; true when it was taken.
    std::function<bool(const std::string&)> taken;
    bool deepTaken;  // whether a member deeper than the limit is skipped rather than refused
  } cases[] = {
      {"brug/werk reply", R"(,"printers":[],"jobs":[{"id":7,"printer":1,"escpos":"QQ=="}],"poll":1})",
       [](const std::string& t) {
         Werk w;
         return decodeWerk(t, w).ok() && w.jobs.size() == 1 && w.poll == 1;
       },
       true},
      {"config.json", R"(,"token":"abc","name":"Zaak"})",
       [](const std::string& t) {
         Config c;
         return decodeConfig(t, c).ok() && c.Token == "abc";
       },
       true},
      {"local print request", R"(,"printer":3,"text":"a"})",
       [](const std::string& t) {
         LokaalJob j;
         return decodeLokaalJob(t, j).ok() && j.Printer == 3;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.taken("{\"x\":" + nested(63) + c.rest));
    EXPECT_EQ(c.taken("{\"x\":" + nested(64) + c.rest), c.deepTaken);
    EXPECT_EQ(c.taken("{\"x\":" + nested(100000) + c.rest), c.deepTaken);
    // Within the local print body limit.
    EXPECT_EQ(c.taken("{\"x\":" + nested(32000) + c.rest), c.deepTaken);
    // Cut off inside the deep member: refused by all.
    EXPECT_FALSE(c.taken("{\"x\":" + std::string(100000, '[') + c.rest));
  }
}

// A configuration file with a deep member nobody reads keeps its pairing; one
// cut off inside such a member loads nothing.
TEST(JsonEntryPoints, DeepConfigFileKeepsItsPairing) {
  fakes::TempDir t;
  const std::string before = envText("KOVRA_ZENDOOR_DIR");
  setEnv("KOVRA_ZENDOOR_DIR", t.path());
  (void)setConfig([](Config& c) { c = Config{}; });
  fakes::writeFile(t / "config.json", "{\"x\":" + std::string(100000, '[') + ",\"token\":\"abc\"}");
  EXPECT_FALSE(loadConfig().ok());
  EXPECT_EQ(getConfig().Token, "");
  fakes::writeFile(t / "config.json", "{\"x\":" + nested(100000) + ",\"token\":\"abc\"}");
  EXPECT_TRUE(loadConfig().ok());
  EXPECT_EQ(getConfig().Token, "abc");
  setEnv("KOVRA_ZENDOOR_DIR", before.empty() ? std::nullopt : std::optional<std::string>(before));
}

}  // namespace
}  // namespace zd
