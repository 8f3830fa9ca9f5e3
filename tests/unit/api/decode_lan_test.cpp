// decodeWerk (strict decoding of the poll reply) and lanIP (own shop address).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api.h"
#include "api_fixture.h"

namespace zd {
namespace {

using testing_api::ApiTest;

// The unknown key "onbekend" is ignored and does not fail the decode.
TEST(DecodeWerk, FullReply) {
  const std::string body = R"({
    "printers": [
      {"id": 3, "name": "Keuken", "brand": "epson", "ip": "192.168.1.50", "port": 0, "width": 48, "x": 1},
      {"id": 4, "name": "Bar", "brand": "star", "ip": "192.168.1.51", "port": 9101, "width": 32}
    ],
    "jobs": [
      {"id": 900, "printer": 3, "copies": 2, "text": "Bon", "escpos": "G0AbYQFIYWxsbw0K"},
      {"id": 901, "printer": 4, "escpos": ""}
    ],
    "poll": 5, "check": true, "kassa": "/kassa/", "onbekend": {"a": [1, 2]}
  })";
  Werk w;
  ASSERT_FALSE(decodeWerk(body, w));
  ASSERT_EQ(w.printers.size(), 2u);
  // Port 0 is kept as given, and the extra field "x" of the first printer is ignored.
  EXPECT_EQ(w.printers[0], (ApiPrinter{3, "Keuken", "epson", "192.168.1.50", 0, 48}));
  EXPECT_EQ(w.printers[1], (ApiPrinter{4, "Bar", "star", "192.168.1.51", 9101, 32}));
  ASSERT_EQ(w.jobs.size(), 2u);
  EXPECT_EQ(w.jobs[0].id, 900);
  EXPECT_EQ(w.jobs[0].printer, 3);
  EXPECT_EQ(w.jobs[0].copies, 2);
  EXPECT_EQ(w.jobs[0].text, "Bon");
  // escpos arrives as base64 and is stored as raw bytes. The expected string is its decoded form.
  EXPECT_EQ(w.jobs[0].escpos, std::string("\x1b@\x1b" "a\x01Hallo\r\n"));
  // An empty escpos string decodes to empty bytes without an error.
  EXPECT_EQ(w.jobs[1].escpos, "");
  EXPECT_EQ(w.poll, 5);
  EXPECT_TRUE(w.check);
  EXPECT_EQ(w.kassa, "/kassa/");
}

// A JSON null anywhere, even as a whole array element, leaves the zero value, just as an absent
// key does.
TEST(DecodeWerk, NullAndAbsentLeaveZero) {
  const std::string body =
      R"({"printers":[null,{"id":null,"name":null,"port":null}],"jobs":[{"id":7,"escpos":null,"text":null}],)"
      R"("poll":null,"check":null,"kassa":null})";
  Werk w;
  ASSERT_FALSE(decodeWerk(body, w));
  ASSERT_EQ(w.printers.size(), 2u);
  // A null array element still adds an entry: a default ApiPrinter.
  EXPECT_EQ(w.printers[0], ApiPrinter{});
  EXPECT_EQ(w.printers[1], ApiPrinter{});
  ASSERT_EQ(w.jobs.size(), 1u);
  EXPECT_EQ(w.jobs[0].id, 7);
  EXPECT_EQ(w.jobs[0].escpos, "");
  EXPECT_EQ(w.poll, 0);
  EXPECT_FALSE(w.check);
  EXPECT_EQ(w.kassa, "");

  Werk empty;
  // An empty object is accepted and yields empty lists.
  ASSERT_FALSE(decodeWerk("{}", empty));
  EXPECT_TRUE(empty.printers.empty());
  EXPECT_TRUE(empty.jobs.empty());
  Werk nul;
  ASSERT_FALSE(decodeWerk(R"({"printers":null,"jobs":null})", nul));
  EXPECT_TRUE(nul.printers.empty());
  EXPECT_TRUE(nul.jobs.empty());
}

TEST(DecodeWerk, KeysMatchWithoutRegardToCase) {
  Werk w;
  // Keys match case-insensitively at every level, including inside array elements.
  ASSERT_FALSE(decodeWerk(R"({"POLL":7,"Kassa":"/k","Printers":[{"ID":2,"Name":"A"}]})", w));
  EXPECT_EQ(w.poll, 7);
  EXPECT_EQ(w.kassa, "/k");
  ASSERT_EQ(w.printers.size(), 1u);
  EXPECT_EQ(w.printers[0].id, 2);
  EXPECT_EQ(w.printers[0].name, "A");
}

TEST(DecodeWerk, WrongTypesFailTheWholeDecode) {
  // Integers must be written as plain integers: 3.0, 1e1 and values beyond 64-bit range are
  // rejected. Base64 must use the standard alphabet with complete padding. The input must be a
  // single whole JSON object, with no trailing text.
  const std::vector<std::string> bad = {
      R"({"poll":"3"})",
      R"({"poll":3.5})",
      R"({"poll":3.0})",
      R"({"poll":1e1})",
      R"({"poll":true})",
      R"({"poll":99999999999999999999})",
      R"({"check":"true"})",
      R"({"check":1})",
      R"({"kassa":5})",
      R"({"kassa":["/k"]})",
      R"({"printers":{}})",
      R"({"printers":"geen"})",
      R"({"printers":[{"id":"3"}]})",
      R"({"printers":[{"port":9100.5}]})",
      R"({"printers":[{"name":3}]})",
      R"({"printers":[5]})",
      R"({"jobs":[{"id":1.25}]})",
      R"({"jobs":[{"printer":"3"}]})",
      R"({"jobs":[{"escpos":"!!!!"}]})",
      R"({"jobs":[{"escpos":"QQ"}]})",
      R"({"jobs":[{"escpos":"QQ=="},{"escpos":"QQ="}]})",
      R"({"jobs":[{"escpos":"QUJD-_=="}]})",
      R"({"jobs":[{"escpos":5}]})",
      R"({"jobs":[{"escpos":[27,64]}]})",
      R"({"poll":5,"jobs":[{"id":1}],"check":"ja"})",
      R"([])",
      R"("werk")",
      R"({"poll":5)",
      R"({"poll":5} x)",
      "",
      "<html></html>",
  };
  for (const auto& body : bad) {
    Werk w;
    // The case with poll 5 followed by a bad check shows that the earlier value survives even when
    // the error is found after a valid field.
    w.poll = 42;
    Error e = decodeWerk(body, w);
    ASSERT_TRUE(e) << body;
    // Every failure carries a non-empty message.
    EXPECT_FALSE(e.text().empty()) << body;
    EXPECT_EQ(w.poll, 42) << "a failed decode leaves the record alone: " << body;
  }
}

TEST(DecodeWerk, ValidBase64Variants) {
  Werk w;
  // Groups ending in two, one or no '=' decode to 1, 2 and 3 bytes.
  ASSERT_FALSE(decodeWerk(R"({"jobs":[{"escpos":"QQ=="},{"escpos":"QUI="},{"escpos":"QUJD"}]})", w));
  ASSERT_EQ(w.jobs.size(), 3u);
  EXPECT_EQ(w.jobs[0].escpos, "A");
  EXPECT_EQ(w.jobs[1].escpos, "AB");
  EXPECT_EQ(w.jobs[2].escpos, "ABC");
}

using LanIP = ApiTest;

TEST_F(LanIP, Table) {
  using Ifaces = std::vector<NetInterface>;
  // Judging by the case names, each interface is given as name, up flag, loopback flag and
  // addresses.
  const Ifaces shop = testing_api::shopInterfaces();
  struct Case {
    std::string name;
    std::string setting;
    Ifaces ifaces;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"default setting", ":9181", shop, "192.168.68.23:9181"},
      {"own port", "0.0.0.0:9200", shop, "192.168.68.23:9200"},
      {"every address, IPv6 form", "[::]:9181", shop, "192.168.68.23:9181"},
      // A listener bound to one address is announced only there.
      {"bound to the second interface's address", "10.0.0.5:9181", shop, "10.0.0.5:9181"},
      {"bound to the first interface's address", "192.168.68.23:9300", shop, "192.168.68.23:9300"},
      {"bound to loopback only", "127.0.0.1:9181", shop, ""},
      {"bound to an address this computer lacks", "10.9.9.9:9181", shop, ""},
      {"bound by name", "localhost:9181", shop, ""},
      {"bound to a public address", "203.0.113.7:9181", {{"en0", true, false, {"203.0.113.7"}}}, ""},
      {"bound to a down interface's address", "192.168.1.9:9181",
       {{"en0", false, false, {"192.168.1.9"}}, {"en1", true, false, {"10.0.0.5"}}}, ""},
      {"switched off", "uit", shop, ""},
      {"public only", ":9181", {{"en0", true, false, {"203.0.113.7", "2001:db8::7"}}}, ""},
      {"link-local only", ":9181", {{"en0", true, false, {"169.254.3.4", "fe80::1"}}}, ""},
      {"no interfaces", ":9181", {}, ""},
      {"no port", "9181", shop, ""},
      {"empty port", "0.0.0.0:", shop, ""},
      {"port zero", ":0", shop, ""},
      {"port not a number", ":abc", shop, ""},
      {"negative port", ":-1", shop, ""},
      {"empty setting", "", shop, ""},
      {"port text as written", ":09181", shop, "192.168.68.23:09181"},
      {"down interface skipped", ":9181",
       {{"en0", false, false, {"192.168.1.9"}}, {"en1", true, false, {"10.0.0.5"}}}, "10.0.0.5:9181"},
      {"loopback skipped even when private", ":9181",
       {{"lo1", true, true, {"10.1.1.1"}}, {"en1", true, false, {"172.16.0.4"}}}, "172.16.0.4:9181"},
      {"first private address of the interface", ":9181",
       {{"en0", true, false, {"fe80::1", "8.8.8.8", "192.168.1.7", "10.1.1.1"}}}, "192.168.1.7:9181"},
      {"IPv4-mapped counts", ":9181", {{"en0", true, false, {"::ffff:172.20.5.4"}}}, "172.20.5.4:9181"},
      {"172.16/12 upper edge", ":9181", {{"en0", true, false, {"172.31.255.254"}}}, "172.31.255.254:9181"},
      {"outside 172.16/12", ":9181", {{"en0", true, false, {"172.32.0.1", "172.15.255.1"}}}, ""},
      {"public first interface, private second", ":9181",
       {{"en0", true, false, {"198.51.100.2"}}, {"en5", true, false, {"192.168.0.2"}}}, "192.168.0.2:9181"},
  };
  for (const auto& c : cases) {
    settleAddresses("127.0.0.1:9180", c.setting);
    testing_api::useInterfaces(c.ifaces);
    // The case name in the failure message identifies which row broke.
    EXPECT_EQ(lanIP(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zd
