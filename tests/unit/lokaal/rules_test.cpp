// Table tests of the local print API's pure rules: the key, origins, the Host
// tests and the print request's decoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lokaal.h"
#include "lokaal_test_util.h"

namespace zd {
namespace {

using testing::kKey;

TEST(LokaalKey, KnownAnswers) {
  EXPECT_EQ(lokaalKey(""), "");
  EXPECT_EQ(lokaalKey("tok-123"), kKey);
  // Computed outside this program: HMAC-SHA-256(hex(SHA-256("a")), label).
  EXPECT_EQ(lokaalKey("a"), "c43405d444ba961436acd5a843541a1390ad6d475736c56e57fd9f4305898a2a");
  std::string k = lokaalKey("another token");
  ASSERT_EQ(k.size(), 64u);
  for (char c : k) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << k;
  EXPECT_NE(k, kKey);
}

TEST(OriginOf, Table) {
  struct Case {
    std::string address, want;
  };
  const std::vector<Case> cases = {
      {"https://winkel.example/backoffice", "https://winkel.example"},
      {"https://winkel.example", "https://winkel.example"},
      {"HTTPS://Winkel.Example/x?y=1#z", "https://Winkel.Example"},
      {"https://winkel.example:443", "https://winkel.example:443"},
      {"http://127.0.0.1:8080/pos", "http://127.0.0.1:8080"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://user:pw@h.example:81/", "http://h.example:81"},
      {"winkel.example", ""},
      {"", ""},
      {"https://", ""},
      {"https:///path", ""},
      {"mailto:x@y.example", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(originOf(c.address), c.want) << c.address;
}

TEST(OriginOK, Table) {
  Config c;
  c.Server = "https://winkel.example/backoffice";
  c.KassaURL = "https://kassa.example:8443/pos";
  struct Case {
    std::string origin;
    bool want;
  };
  const std::vector<Case> cases = {
      {"https://winkel.example", true},
      {"HTTPS://Winkel.Example", true},
      {"https://kassa.example:8443", true},
      {"https://KASSA.example:8443", true},
      {"https://winkel.example:8443", false},
      {"http://winkel.example", false},
      {"https://winkel.example/", false},
      {"https://kassa.example", false},
      {"null", false},
      {"", false},
      {"https://evil.example", false},
  };
  for (const auto& t : cases) EXPECT_EQ(originOK(t.origin, c), t.want) << t.origin;
}

TEST(OriginOK, PortIsPartOfTheOrigin) {
  Config c;
  c.Server = "https://winkel.example:443";
  EXPECT_FALSE(originOK("https://winkel.example", c));
  EXPECT_TRUE(originOK("https://winkel.example:443", c));
}

TEST(OriginOK, EmptyAddressesContributeNothing) {
  Config c;
  EXPECT_FALSE(originOK("https://winkel.example", c));
  c.Server = "https://winkel.example";
  EXPECT_TRUE(originOK("https://winkel.example", c));
  EXPECT_FALSE(originOK("https://kassa.example", c));
}

TEST(OriginOK, UnicodeCaseFolding) {
  Config c;
  c.Server = "https://bücher.example";
  EXPECT_TRUE(originOK("https://BÜCHER.example", c));
  EXPECT_TRUE(originOK("https://bücher.EXAMPLE", c));
  EXPECT_FALSE(originOK("https://bucher.example", c));
}

HttpRequest withHost(const char* host, bool present = true) {
  HttpRequest r;
  r.method = "GET";
  r.path = "/lokaal/status";
  if (present) r.headers.emplace_back("Host", host);
  return r;
}

TEST(HostIsIP, Table) {
  struct Case {
    const char* host;
    bool want;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20:9181", true},
      {"[::1]:9181", true},
      {"[fe80::1]:9181", true},
      {"localhost:9181", true},
      {"localhost", true},
      {"127.0.0.1", true},
      {"10.0.0.1:80", true},
      {"::1", true},
      {"[::ffff:192.168.1.2]:9181", true},
      {"[::1]", true},
      {"kassa.local:9181", false},
      {"", false},
      {"[fe80::1%en0]:9181", false},
      {"LOCALHOST:9181", false},
      {"localhost.:9181", false},
      {"192.168.001.20:9181", false},
      {"256.1.1.1:9181", false},
      {"1.2.3:9181", false},
      {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostIsIP(withHost(c.host)), c.want) << c.host;
  EXPECT_FALSE(hostIsIP(withHost("", false)));
}

TEST(LoopbackHostOK, Table) {
  struct Case {
    const char* host;
    bool want;
  };
  const std::vector<Case> cases = {
      {"localhost:9180", true},   {"127.0.0.1:9180", true},     {"127.0.0.1", true},
      {"localhost", true},        {"[::1]:9180", false},        {"LOCALHOST:9180", false},
      {"localhost.:9180", false}, {"192.168.1.20:9180", false}, {"", false},
      {"127.0.0.2:9180", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackHostOK(withHost(c.host)), c.want) << c.host;
}

TEST(DecodeLokaalJob, Accepted) {
  struct Case {
    std::string body;
    LokaalJob want;
  };
  const std::vector<Case> cases = {
      {R"({"printer":4,"text":"A","copies":2,"lade":true})", {4, "A", 2, true}},
      {R"({"PRINTER":4,"Text":"B","COPIES":3,"Lade":false})", {4, "B", 3, false}},
      {R"({"printer":4})", {4, "", 0, false}},
      {R"({"printer":4,"other":[1,2,{"x":null}]})", {4, "", 0, false}},
      {R"({"printer":null,"text":null})", {0, "", 0, false}},
      {R"({"printer":4,"text":"A"} trailing garbage)", {4, "A", 0, false}},
      {R"({"printer":4,"text":"A"}{"printer":5})", {4, "A", 0, false}},
      {R"(  {"printer":-2,"copies":-9})", {-2, "", -9, false}},
      {R"({"printer":1,"printer":7})", {7, "", 0, false}},
      {"null", {0, "", 0, false}},
  };
  for (const auto& c : cases) {
    LokaalJob job;
    job.Printer = 99;
    Error e = decodeLokaalJob(c.body, job);
    EXPECT_FALSE(e) << c.body << ": " << e.text();
    EXPECT_EQ(job.Printer, c.want.Printer) << c.body;
    EXPECT_EQ(job.Text, c.want.Text) << c.body;
    EXPECT_EQ(job.Copies, c.want.Copies) << c.body;
    EXPECT_EQ(job.Lade, c.want.Lade) << c.body;
  }
}

TEST(DecodeLokaalJob, Refused) {
  const std::vector<std::string> bodies = {
      "",
      "   ",
      "{",
      R"({"printer":4,"text":"A")",
      "not json",
      R"({"printer":"4"})",
      R"({"printer":4.0})",
      R"({"printer":4.5})",
      R"({"printer":4e0})",
      R"({"printer":99999999999999999999})",
      R"({"text":5})",
      R"({"copies":"2"})",
      R"({"lade":"true"})",
      R"({"lade":1})",
      "[]",
      R"("text")",
      "42",
  };
  for (const auto& b : bodies) {
    LokaalJob job;
    EXPECT_TRUE(decodeLokaalJob(b, job)) << b;
  }
}

}  // namespace
}  // namespace zd
