// callTo: the request as the backoffice sees it (method, address, headers, body).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <thread>

#include "api.h"
#include "api_fixture.h"
#include "fakes/bridge_process.h"
#include "fakes/fake_backoffice.h"

namespace zd {
namespace {

using fakes::FakeBackoffice;
using fakes::Reply;
using fakes::Request;
using testing_api::ApiTest;
using ::testing::UnorderedElementsAreArray;

// A 64-character token made of one repeated letter. Tests compare the Authorization header against
// "Bearer " followed by it, so its content has no meaning of its own.
const std::string kToken(64, 't');

// The lower-cased names of all header lines of a request.
std::vector<std::string> headerNames(const Request& r) {
  std::vector<std::string> out;
  for (const auto& h : r.headers) {
    std::string n = h.first;
    // Lower-casing lets the expected sets below be written once in lower case, whatever case the
    // names had on the wire. The cast to unsigned char keeps tolower defined for bytes above 127.
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    out.push_back(n);
  }
  return out;
}

using CallHeaders = ApiTest;

// The set comparison is unordered, so header order on the wire may vary, but the number and the
// names of the header lines are fixed.
TEST_F(CallHeaders, WerkPollCarriesExactlyTheAgreedHeaders) {
  FakeBackoffice bo;
  bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::json(200, "{}"));
  // callTo returns an Error that tests as false on success. nullptr is passed where other calls
  // give a handler for the reply body.
  ASSERT_FALSE(callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt, nullptr));

  auto reqs = bo.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Request& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/wp-json/kovra-printen/v1/brug/werk");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "Kovra-Zendoor/0.1.8");
  EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
  // This value comes from the fixture's shop interfaces and its default listener setting, the same
  // pair that LanAddressOnlyWhenKnown gives for ":9181".
  EXPECT_EQ(r.header("X-Brug-Lan"), "192.168.68.23:9181");
  // The fake listens on loopback at a port of its own choosing, so Host must carry that port.
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(bo.port()));
  // Nothing else: no Content-Type, no length, no body, nothing libcurl adds.
  EXPECT_THAT(headerNames(r), UnorderedElementsAreArray({"host", "accept", "user-agent",
                                                         "authorization", "x-brug-lan"}));
  EXPECT_EQ(r.body, "");
}

TEST_F(CallHeaders, PostSendsCompactJsonWithItsLength) {
  FakeBackoffice bo;
  bo.setDefault(FakeBackoffice::api("brug/klaar"), Reply::empty(204));
  // A report as the work loop builds it: map keys in byte order.
  Json report = Json::object();
  report["id"] = 7;
  report["message"] = "papier <op> & \xe2\x80\xa8 zo";
  report["ok"] = false;
  report["retry"] = true;
  ASSERT_FALSE(callTo(bo.url(), kToken, "POST", "brug/klaar", report, nullptr));

  auto reqs = bo.requests(FakeBackoffice::api("brug/klaar"));
  ASSERT_EQ(reqs.size(), 1u);
  const Request& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  const std::string want =
      R"({"id":7,"message":"papier \u003cop\u003e \u0026 \u2028 zo","ok":false,"retry":true})";
  EXPECT_EQ(r.body, want);
  // The body goes out in one piece, not chunked, and its Content-Length equals the byte count of
  // the expected text.
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_THAT(headerNames(r),
              UnorderedElementsAreArray({"host", "accept", "user-agent", "content-type",
                                         "content-length", "authorization", "x-brug-lan"}));
}

TEST_F(CallHeaders, RecordFieldsKeepTheirOrderAndInvalidUtf8IsReplaced) {
  FakeBackoffice bo;
  bo.setDefault(FakeBackoffice::api("brug/status"), Reply::empty(204));
  Json entry;  // a record: fields in declared order, not sorted
  entry["id"] = 3;
  entry["online"] = false;
  // The lone 0xff byte is not valid UTF-8. The writer replaces it with the three bytes
  // \xef\xbf\xbd and the call does not fail.
  entry["message"] = std::string("kapot \xff teken");
  Json body;
  body["printers"] = Json::array({entry});
  ASSERT_FALSE(callTo(bo.url(), kToken, "POST", "brug/status", body, nullptr));
  ASSERT_EQ(bo.requests().size(), 1u);
  EXPECT_EQ(bo.requests()[0].body,
            "{\"printers\":[{\"id\":3,\"online\":false,\"message\":\"kapot \xef\xbf\xbd teken\"}]}");
}

// libcurl can add an Expect: 100-continue header to large POSTs and then wait for the server. This
// test requires no Expect header and a single Content-Length body.
TEST_F(CallHeaders, LargeBodyGoesWithoutWaitingForContinue) {
  FakeBackoffice bo;
  bo.setDefault(FakeBackoffice::api("brug/gevonden"), Reply::empty(204));
  Json list = Json::array();
  // Each of the 20000 entries takes about 80 bytes, which pushes the compact form past the 1 MiB
  // checked below.
  for (int i = 0; i < 20000; ++i) {
    Json f;
    f["ip"] = "192.168.1." + std::to_string(i % 250);
    f["port"] = 9100;
    f["mac"] = "";
    f["model"] = "TM-T20III";
    f["brand"] = "epson";
    list.push_back(f);
  }
  Json body;
  body["printers"] = list;
  // The body that callTo sends must equal this text byte for byte, as the last check shows.
  const std::string wire = jsonCompact(body);
  ASSERT_GT(wire.size(), 1024u * 1024u);
  ASSERT_FALSE(callTo(bo.url(), kToken, "POST", "brug/gevonden", body, nullptr));
  auto reqs = bo.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].hasHeader("Expect"));
  EXPECT_FALSE(reqs[0].chunked);
  EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(wire.size()));
  EXPECT_EQ(reqs[0].body, wire);
}

TEST_F(CallHeaders, PostWithoutBodyHasNoContentType) {
  FakeBackoffice bo;
  bo.setDefault(FakeBackoffice::api("brug/klaar"), Reply::empty(204));
  // A POST without a body still sends Content-Length 0, but it sends no Content-Type.
  ASSERT_FALSE(callTo(bo.url(), kToken, "POST", "brug/klaar", std::nullopt, nullptr));
  auto reqs = bo.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));
  EXPECT_EQ(reqs[0].header("Content-Length"), "0");
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(CallHeaders, WithoutTokenNeitherAuthorizationNorLanAddress) {
  FakeBackoffice bo;
  bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::json(200, "{}"));
  // An empty token drops both Authorization and X-Brug-Lan, while Accept and User-Agent stay.
  ASSERT_FALSE(callTo(bo.url(), "", "GET", "brug/werk", std::nullopt, nullptr));
  auto reqs = bo.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
  EXPECT_FALSE(reqs[0].hasHeader("X-Brug-Lan"));
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), "Kovra-Zendoor/0.1.8");
}

TEST_F(CallHeaders, LanAddressOnlyWhenKnown) {
  struct Case {
    std::string setting;
    std::vector<NetInterface> ifaces;
    std::string want;  // "" = header absent
  };
  // A setting of "uit", or interfaces with only public or link-local addresses, produce no header
  // at all.
  const Case cases[] = {
      {":9181", testing_api::shopInterfaces(), "192.168.68.23:9181"},
      {"0.0.0.0:9200", testing_api::shopInterfaces(), "192.168.68.23:9200"},
      {"uit", testing_api::shopInterfaces(), ""},
      // The local print API on loopback only: no shop-network address to announce.
      {"127.0.0.1:9181", testing_api::shopInterfaces(), ""},
      {"10.0.0.5:9181", testing_api::shopInterfaces(), "10.0.0.5:9181"},
      {":9181", {{"en0", true, false, {"203.0.113.9"}}}, ""},
      {":9181", {{"en0", true, false, {"169.254.10.20"}}}, ""},
  };
  for (const auto& c : cases) {
    FakeBackoffice bo;
    bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::json(200, "{}"));
    // Both inputs are reset before each call, so the header reflects the current case and none of
    // the earlier ones.
    settleAddresses("127.0.0.1:9180", c.setting);
    testing_api::useInterfaces(c.ifaces);
    ASSERT_FALSE(callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt, nullptr));
    auto reqs = bo.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Authorization is present in every case. Only the LAN header varies.
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kToken) << c.setting;
    if (c.want.empty()) {
      EXPECT_FALSE(reqs[0].hasHeader("X-Brug-Lan")) << c.setting;
    } else {
      EXPECT_EQ(reqs[0].header("X-Brug-Lan"), c.want) << c.setting;
    }
  }
}

TEST_F(CallHeaders, CallUsesTheStoredServerAndToken) {
  fakes::TempDir dir;
  // The environment variable points the stored settings at the temporary directory, for this test
  // only.
  setEnv("KOVRA_ZENDOOR_DIR", dir.path());
  FakeBackoffice bo;
  bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::json(200, R"({"poll":9})"));
  setConfig([&](Config& c) {
    c.Server = bo.url();
    c.Token = "opgeslagen-token";
  });
  Werk w;
  // call reads Server and Token from the stored config instead of taking them as arguments. The
  // handler decodes the reply into w.
  ASSERT_FALSE(call("GET", "brug/werk", std::nullopt,
                    [&](const std::string& b) { return decodeWerk(b, w); }));
  EXPECT_EQ(w.poll, 9);
  auto reqs = bo.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer opgeslagen-token");
  // Unpaired (a report that outlived its pairing): no call goes out without the token.
  setConfig([](Config& c) { c.Token.clear(); });
  // With the token cleared, call returns an isNotPaired error for both body forms, raw JsonText
  // and Json. The total of 1 below shows that neither call reached the server.
  EXPECT_TRUE(call("POST", "brug/status", JsonText{R"({"printers":[]})"}, nullptr).isNotPaired());
  EXPECT_TRUE(call("POST", "brug/gevonden", Json::object(), nullptr).isNotPaired());
  EXPECT_EQ(bo.total(), 1u);
  // Resetting to a default Config stops the cleared state from leaking into later tests.
  setConfig([](Config& c) { c = Config{}; });
}

TEST_F(CallHeaders, ConnectionsAreKeptAlive) {
  FakeBackoffice bo;
  bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::json(200, "{}"));
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(callTo(bo.url(), kToken, "GET", "brug/werk", std::nullopt, nullptr));
  auto reqs = bo.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The fake tags each request with the connection it came on. Equal tags across three calls in a
  // row show that the client reuses one connection.
  EXPECT_EQ(reqs[1].connection, reqs[0].connection);
  EXPECT_EQ(reqs[2].connection, reqs[0].connection);
}

TEST_F(CallHeaders, ManyCallsAtOnce) {
  FakeBackoffice bo;
  bo.setHandler(FakeBackoffice::api("brug/status"), [](const Request& r) {
    // Echoing the body lets each thread check that the reply it got belongs to its own request.
    return Reply::json(200, r.body);  // echo
  });
  constexpr int kThreads = 12, kCalls = 15;
  std::vector<std::thread> threads;
  std::vector<int> good(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        Json body;
        // t*1000+i gives every call a distinct number, at most 11*1000+14 = 11014, so a reply that
        // crossed between threads would be caught.
        body["n"] = t * 1000 + i;
        int64_t echoed = -1;
        Error e = callTo(bo.url(), kToken, "POST", "brug/status", body, [&](const std::string& b) {
          JsonFields f;
          f.i64("n", echoed);
          Json j;
          // A parse failure is returned as the call's error, so it counts as a miss below.
          if (Error pe = jsonParse(b, j)) return pe;
          return f.decode(j, true);
        });
        // Each thread writes only its own element of good, so no two threads touch the same
        // counter.
        if (!e && echoed == t * 1000 + i) good[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kCalls) << "thread " << t;
  // 12 threads × 15 calls gives 180 requests, so no call was lost or repeated.
  EXPECT_EQ(bo.total(), static_cast<size_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace zd
