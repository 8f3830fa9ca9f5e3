// Identification and scanning over real loopback sockets against the fake SNMP
// agent and fake device pages: answers, failures and bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_device.h"
#include "fakes/fake_snmp.h"
#include "fakes/tcp_listener.h"
#include "scan.h"
#include "scan_test_util.h"
#include "support/net.h"

namespace zd {
namespace {

using fakes::FakeDevicePage;
using fakes::FakeSnmpAgent;
using fakes::PageReply;
using fakes::TcpListener;
using testing::closedPort;
using testing::DeviceSet;
using testing::EnvGuard;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Bounds against hanging, never speed goals: each call is allowed far more than
// its own time limits.
constexpr seconds kCallBound{10};

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class Identify : public ::testing::Test {
 protected:
  void TearDown() override { setIdentificationPorts(161, 80); }
};

// ----------------------------------------------------------------- SNMP

TEST_F(Identify, SnmpAnswerGivesDescription) {
  FakeSnmpAgent agent;
  agent.describe("EPSON TM-T20III Receipt");
  setIdentificationPorts(agent.port(), closedPort(SOCK_STREAM));
  EXPECT_EQ(snmpSysDescr("127.0.0.1"), "EPSON TM-T20III Receipt");
  // One request, exactly the request bytes, no retry.
  ASSERT_EQ(agent.requests(), 1);
  const std::string req = agent.lastRequest();
  ASSERT_EQ(req.size(), 43u);
  EXPECT_EQ(req.substr(0, 13), std::string("\x30\x29\x02\x01\x00\x04\x06public", 13));
}

TEST_F(Identify, SnmpLongDescriptionsUpToTheBuffer) {
  FakeSnmpAgent agent;
  setIdentificationPorts(agent.port(), closedPort(SOCK_STREAM));
  const std::string d300(300, 'D');
  agent.describe(d300);
  EXPECT_EQ(snmpSysDescr("127.0.0.1"), d300);
  // A 1453-byte datagram fits the 1500-byte buffer.
  const std::string d1400(1400, 'E');
  agent.describe(d1400);
  EXPECT_EQ(snmpSysDescr("127.0.0.1"), d1400);
  // A 1533-byte datagram is cut to 1500 bytes: the value runs past the end.
  agent.describe(std::string(1480, 'F'));
  EXPECT_EQ(snmpSysDescr("127.0.0.1"), "");
}

TEST_F(Identify, SnmpFailuresGiveEmpty) {
  FakeSnmpAgent agent;
  setIdentificationPorts(agent.port(), closedPort(SOCK_STREAM));
  const struct {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"NULL value", [&] { agent.setMode(FakeSnmpAgent::Mode::Null); }},
      {"exception value", [&] { agent.setMode(FakeSnmpAgent::Mode::NoSuchObject); }},
      {"garbage", [&] { agent.replyRaw("\x30\x82\xff\xff garbage \x06\x08\x2b"); }},
      {"empty datagram", [&] { agent.replyRaw(""); }},
      {"truncated answer",
       [&] {
         agent.replyRaw(FakeSnmpAgent::response("", FakeSnmpAgent::tlv(0x04, std::string(200, 'x'))).substr(0, 150));
       }},
      {"no answer", [&] { agent.setMode(FakeSnmpAgent::Mode::Silent); }},
  };
  for (const auto& c : cases) {
    c.setup();
    const int before = agent.requests();
    const auto start = Clock::now();
    EXPECT_EQ(snmpSysDescr("127.0.0.1"), "") << c.name;
    EXPECT_LT(secondsSince(start), kCallBound.count()) << c.name;
    // The agent may see the datagram only after the query gave up (a loaded machine).
    for (int i = 0; i < 100 && agent.requests() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(agent.requests(), before + 1) << c.name << ": one datagram, no retry";
  }
}

TEST_F(Identify, SnmpNobodyListeningOrNoAddress) {
  setIdentificationPorts(closedPort(SOCK_DGRAM), closedPort(SOCK_STREAM));
  const auto start = Clock::now();
  EXPECT_EQ(snmpSysDescr("127.0.0.1"), "");
  EXPECT_EQ(snmpSysDescr(""), "");  // this computer, where nobody listens either
  EXPECT_LT(secondsSince(start), 4 * kCallBound.count());
}

TEST_F(Identify, SnmpAnswerFromAnotherAddressIgnored) {
  if (!testing::udpKeepsLoopbackAddresses()) GTEST_SKIP() << testing::kNoUdpPerLoopbackAddress;
  // The agent sits on 127.0.0.2; a request to 127.0.0.3 on the same port reaches
  // nobody, and the socket takes datagrams from its peer only.
  DeviceSet set({"127.0.0.2"});
  set[0].snmp()->describe("EPSON TM-T20III Receipt");
  EXPECT_EQ(snmpSysDescr("127.0.0.2"), "EPSON TM-T20III Receipt");
  EXPECT_EQ(snmpSysDescr("127.0.0.3"), "");
}

// ----------------------------------------------------------------- web page

class WebTitle : public Identify {
 protected:
  std::string titleFrom(const PageReply& reply, FakeDevicePage** out = nullptr) {
    page_ = std::make_unique<FakeDevicePage>(reply);
    setIdentificationPorts(closedPort(SOCK_DGRAM), page_->port());
    if (out) *out = page_.get();
    const auto start = Clock::now();
    std::string got = httpTitle("127.0.0.1");
    EXPECT_LT(secondsSince(start), kCallBound.count());
    return got;
  }
  std::unique_ptr<FakeDevicePage> page_;
};

TEST_F(WebTitle, ServerHeaderAndTitle) {
  FakeDevicePage* page = nullptr;
  EXPECT_EQ(titleFrom(PageReply::titled("Boa/0.94.13", "Printer Setup"), &page), "Boa/0.94.13 Printer Setup");
  EXPECT_EQ(page->requests(), 1);
  EXPECT_EQ(page->lastRequest().rfind("GET / HTTP/1.1\r\n", 0), 0u) << page->lastRequest();
}

TEST_F(WebTitle, TitleOverThreeLinesWithoutServer) {
  EXPECT_EQ(titleFrom(PageReply::titled("", "\n    Epson TM-T88VI\n  ")), "Epson TM-T88VI");
}

TEST_F(WebTitle, NeitherServerNorTitle) { EXPECT_EQ(titleFrom(PageReply::titled("", "")), ""); }

TEST_F(WebTitle, RedirectIsNotFollowed) {
  FakeDevicePage* page = nullptr;
  EXPECT_EQ(titleFrom(PageReply::redirect("lighttpd", "/elsewhere"), &page), "lighttpd");
  EXPECT_EQ(page->requests(), 1);
}

TEST_F(WebTitle, ErrorStatusStillUsed) {
  PageReply r = PageReply::titled("Apache", "Not Found");
  r.status = 404;
  r.reason = "Not Found";
  EXPECT_EQ(titleFrom(r), "Apache Not Found");
}

TEST_F(WebTitle, OnlyTheFirst65536BodyBytesAreSearched) {
  const std::string title = "<title>Seen</title>";
  // Title ending exactly at byte 65536: seen.
  PageReply edge = PageReply::titled("srv", "");
  edge.body = std::string(65536 - title.size(), 'x') + title + "tail";
  EXPECT_EQ(titleFrom(edge), "srv Seen");
  // Its closing tag one byte past the limit: not seen.
  PageReply over = edge;
  over.body = std::string(65537 - title.size(), 'x') + title;
  EXPECT_EQ(titleFrom(over), "srv");
  // A title that starts after the first 65536 bytes.
  PageReply beyond = edge;
  beyond.body = std::string(70000, 'x') + "<title>Hidden</title>";
  EXPECT_EQ(titleFrom(beyond), "srv");
}

TEST_F(WebTitle, EndlessPageReadOnlyToTheLimit) {
  FakeDevicePage* page = nullptr;
  EXPECT_EQ(titleFrom(PageReply::endless("Big/1.0", "<title>Front</title>"), &page), "Big/1.0 Front");
}

TEST_F(WebTitle, SlowDripCountsWhatArrivedInTime) {
  // The title arrives within the time limit; the page goes on dripping after it.
  EXPECT_EQ(titleFrom(PageReply::slowDrip("Drip/1", "<title>Slow</title>", std::chrono::milliseconds(10))),
            "Drip/1 Slow");
}

TEST_F(WebTitle, SlowDripHeadIsNoReply) {
  PageReply r = PageReply::slowDrip("Drip/1", "<title>Slow</title>", std::chrono::milliseconds(100));
  r.dripHead = true;
  EXPECT_EQ(titleFrom(r), "");
}

TEST_F(WebTitle, SilentGarbageAndNobody) {
  EXPECT_EQ(titleFrom(PageReply::silent()), "");
  EXPECT_EQ(titleFrom(PageReply::garbage(std::string("\x00\x01\xff<title>junk</title>\r\n\r\n", 27))), "");
  setIdentificationPorts(closedPort(SOCK_DGRAM), closedPort(SOCK_STREAM));
  EXPECT_EQ(httpTitle("127.0.0.1"), "");
  EXPECT_EQ(httpTitle(""), "");
}

TEST_F(WebTitle, HeaderNameCaseFirstValueAndControls) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nserver:   Tiny\t\r\nServer: Second\r\n\r\n"
      "<title>Line\r\nbreak \xE9t\x7F\x01</title>.....";
  EXPECT_EQ(titleFrom(PageReply::garbage(reply)), "Tiny Line  break \xEF\xBF\xBDt");
}

TEST_F(WebTitle, OnlyTheFinalReplyCounts) {
  const std::string reply =
      "HTTP/1.1 100 Continue\r\nServer: Interim\r\n\r\n"
      "HTTP/1.1 200 OK\r\nServer: Final\r\nContent-Length: 24\r\n\r\n<title>Done</title>.....";
  EXPECT_EQ(titleFrom(PageReply::garbage(reply)), "Final Done");
}

// ----------------------------------------------------------------- scan

class Scan : public Identify {
 protected:
  void SetUp() override { setInterfaceLister([] { return std::vector<NetInterface>{}; }); }
  void TearDown() override {
    setInterfaceLister(nullptr);
    Identify::TearDown();
  }
};

TEST_F(Scan, FindsDevicesSortedWithBrandAndModel) {
  if (!testing::udpKeepsLoopbackAddresses()) GTEST_SKIP() << testing::kNoUdpPerLoopbackAddress;
  DeviceSet set({"127.0.0.10", "127.0.0.9", "127.0.0.11", "127.0.0.12"});
  set[0].snmp()->describe("EPSON TM-T20III Receipt");
  set[0].web()->setReply(PageReply::titled("never", "asked"));
  set[1].snmp()->setMode(FakeSnmpAgent::Mode::Null);
  set[1].web()->setReply(PageReply::titled("lighttpd/1.4", "Star mC-Print3"));
  set[2].snmp()->setMode(FakeSnmpAgent::Mode::Silent);
  set[2].web()->setReply(PageReply::garbage("nonsense"));
  set[3].snmp()->describe("Apache Welcome");
  const int refused = closedPort(SOCK_STREAM, "127.0.0.13");
  EnvGuard env("KOVRA_ZENDOOR_SCAN", set[0].target() + ", 127.0.0.13:" + std::to_string(refused) + "," +
                                         set[1].target() + " ,\t" + set[2].target() + "," + set[3].target());
  const auto start = Clock::now();
  const std::vector<Found> got = scan();
  EXPECT_LT(secondsSince(start), 30.0);
  const std::vector<Found> want = {
      {"127.0.0.9", set[1].printerPort(), "", "mC-Print3", "star"},
      {"127.0.0.10", set[0].printerPort(), "", "TM-T20III", "epson"},
      {"127.0.0.11", set[2].printerPort(), "", "", ""},
      {"127.0.0.12", set[3].printerPort(), "", "Apache Welcome", ""},
  };
  EXPECT_EQ(got, want);
  // SNMP answered: the web page was not asked.
  EXPECT_EQ(set[0].web()->requests(), 0);
  EXPECT_EQ(set[1].web()->requests(), 1);
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(set[i].printerConnections(), 1) << i;
}

TEST_F(Scan, SameHostTwiceWithTwoOpenPorts) {
  if (!testing::udpKeepsLoopbackAddresses()) GTEST_SKIP() << testing::kNoUdpPerLoopbackAddress;
  DeviceSet set({"127.0.0.20"});
  set[0].snmp()->describe("Star Micronics TSP143IIIU");
  TcpListener second([](int) {}, "127.0.0.20", 0);
  EnvGuard env("KOVRA_ZENDOOR_SCAN", set[0].target() + "," + second.address());
  std::vector<Found> got = scan();
  ASSERT_EQ(got.size(), 2u);
  std::sort(got.begin(), got.end(), [](const Found& a, const Found& b) { return a.Port < b.Port; });
  std::vector<Found> want = {{"127.0.0.20", set[0].printerPort(), "", "TSP143IIIU", "star"},
                             {"127.0.0.20", second.port(), "", "TSP143IIIU", "star"}};
  std::sort(want.begin(), want.end(), [](const Found& a, const Found& b) { return a.Port < b.Port; });
  EXPECT_EQ(got, want);
}

TEST_F(Scan, NothingToProbeOrNothingAnswering) {
  {
    EnvGuard env("KOVRA_ZENDOOR_SCAN", std::nullopt);
    EXPECT_TRUE(scan().empty());
  }
  {
    EnvGuard env("KOVRA_ZENDOOR_SCAN", "127.0.0.1:" + std::to_string(closedPort(SOCK_STREAM)) +
                                           ",127.0.0.2:" + std::to_string(closedPort(SOCK_STREAM)) +
                                           ",[::1]:" + std::to_string(closedPort(SOCK_STREAM)));
    EXPECT_TRUE(scan().empty());
  }
}

// Devices that accept on the printer port and then misbehave in every way
// identification can meet: silence, garbage, endless pages, slow drips.
TEST_F(Scan, MisbehavingDevicesStayWithinBounds) {
  if (!testing::udpKeepsLoopbackAddresses()) GTEST_SKIP() << testing::kNoUdpPerLoopbackAddress;
  DeviceSet set({"127.0.0.30", "127.0.0.31", "127.0.0.32", "127.0.0.33"});
  set[0].snmp()->setMode(FakeSnmpAgent::Mode::Silent);
  set[0].web()->setReply(PageReply::silent());
  set[1].snmp()->replyRaw(std::string("\x06\x08\x2b\x06\x01\x02\x01\x01\x01\x00\x04\x82\xff\xff", 14));
  set[1].web()->setReply(PageReply::garbage(std::string(5000, '\x80')));
  set[2].snmp()->setMode(FakeSnmpAgent::Mode::NoSuchObject);
  set[2].web()->setReply(PageReply::endless("Huge/1", "<html>"));
  set[3].snmp()->setMode(FakeSnmpAgent::Mode::Silent);
  set[3].web()->setReply(PageReply::slowDrip("Drip/1", "<html><body>", std::chrono::milliseconds(50)));

  std::string targets;
  for (int i = 0; i < 253; i++) targets += (i ? "," : "") + set[i % 4].target();
  EnvGuard env("KOVRA_ZENDOOR_SCAN", targets);
  const auto start = Clock::now();
  const std::vector<Found> got = scan();
  // Four rounds of at most ~2.4 s each; allow far more before calling it a hang.
  EXPECT_LT(secondsSince(start), 120.0);
  ASSERT_EQ(got.size(), 253u);
  std::map<std::string, int> perHost;
  for (const auto& f : got) {
    perHost[f.IP]++;
    EXPECT_EQ(f.Brand, "") << f.IP;
  }
  EXPECT_EQ(perHost["127.0.0.30"], 64);
  EXPECT_EQ(perHost["127.0.0.31"], 63);
  EXPECT_EQ(perHost["127.0.0.32"], 63);
  EXPECT_EQ(perHost["127.0.0.33"], 63);
  // Sorted by address.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const Found& a, const Found& b) { return ipLess(a.IP, b.IP); }));
  for (const auto& f : got) {
    if (f.IP == "127.0.0.32") {
      EXPECT_EQ(f.Model, "Huge/1");
    }
    if (f.IP == "127.0.0.33") {
      EXPECT_EQ(f.Model, "Drip/1");
    }
  }
  // Every probe asked SNMP once, and never more than 64 probes ran at once.
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(set[i].snmp()->requests(), i == 0 ? 64 : 63) << i;
}

TEST_F(Scan, AtMost64ProbesAtOnce) {
  // Every target is the same silent device, so each probe holds its web request
  // open until the time limit: the page sees how many run side by side.
  DeviceSet set({"127.0.0.40"});
  set[0].snmp()->setMode(FakeSnmpAgent::Mode::Silent);
  set[0].web()->setReply(PageReply::silent());
  std::string targets;
  for (int i = 0; i < 150; i++) targets += (i ? "," : "") + set[0].target();
  EnvGuard env("KOVRA_ZENDOOR_SCAN", targets);
  const std::vector<Found> got = scan();
  EXPECT_EQ(got.size(), 150u);
  EXPECT_EQ(set[0].web()->requests(), 150);
  EXPECT_LE(set[0].web()->maxOpen(), 64);
  EXPECT_GT(set[0].web()->maxOpen(), 1) << "probes should run side by side";
}

}  // namespace
}  // namespace zd
