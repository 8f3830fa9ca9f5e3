#include <gtest/gtest.h>

#include "support/net.h"
#include "support/text.h"

namespace zd {
namespace {

TEST(Text, TrimSpaceUnicode) {
  EXPECT_EQ(trimSpace(" \t\n a b \xC2\xA0\r"), "a b");
  EXPECT_EQ(trimSpace("\xE2\x80\x83x\xE3\x80\x80"), "x");
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(Text, UrlEncodedForms) {
  auto v = parseUrlEncoded("a=1&b=x+y%21&a=2&bad=%zz&c&;d=1&e=%E2%80%A6");
  EXPECT_EQ(formValue(v, "a"), "1");
  EXPECT_EQ(formValue(v, "b"), "x y!");
  EXPECT_EQ(formValue(v, "bad"), "");
  EXPECT_EQ(formValue(v, "e"), "\xE2\x80\xA6");
  bool hasC = false;
  for (auto& [k, val] : v) hasC = hasC || (k == "c" && val.empty());
  EXPECT_TRUE(hasC);
}

TEST(Text, ClipTextCountsCodePoints) {
  EXPECT_EQ(clipText("kort"), "kort");
  EXPECT_EQ(clipText(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(clipText(std::string(201, 'a')), std::string(200, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(clipText(std::string(1 << 20, 'x')).size(), 203u);
  // Multi-byte characters count once and are never split.
  EXPECT_EQ(clipText("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9\xE2\x80\xA6");
  EXPECT_EQ(clipText("a\xFF", 5), "a\xEF\xBF\xBD");
}

TEST(Text, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  EXPECT_EQ(randomHex(16).size(), 32u);
  EXPECT_NE(randomHex(16), randomHex(16));
}

TEST(Text, Base64RoundTrip) {
  std::string out;
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    ASSERT_TRUE(base64Decode(base64Encode(s), out));
    EXPECT_EQ(out, s);
  }
  EXPECT_FALSE(base64Decode("abc", out));
  EXPECT_FALSE(base64Decode("ab=c", out));
}

TEST(Net, SplitHostPortTable) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  };
  const Case cases[] = {
      {"127.0.0.1:9180", true, "127.0.0.1", "9180"}, {"[::1]:9180", true, "::1", "9180"},
      {":9181", true, "", "9181"},                   {"host:", true, "host", ""},
      {"fe80::1", false, "", ""},                    {"host", false, "", ""},
      {"[::1]", false, "", ""},                      {"a:b:c", false, "", ""},
      {"[a]b:1", false, "", ""},                     {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string h, p;
    EXPECT_EQ(splitHostPort(c.in, h, p), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(h, c.host) << c.in;
      EXPECT_EQ(p, c.port) << c.in;
    }
  }
}

TEST(Net, AddressForms) {
  EXPECT_TRUE(parseIPv4("192.168.1.1"));
  EXPECT_FALSE(parseIPv4("192.168.01.1"));
  EXPECT_FALSE(parseIPv4("192.168.1.256"));
  EXPECT_FALSE(parseIPv4("192.168.1"));
  EXPECT_FALSE(parseIPv4("1.2.3.4 "));
  EXPECT_EQ(ipv4Form("::ffff:10.0.0.1"), (IPv4{10, 0, 0, 1}));
  EXPECT_FALSE(ipv4Form("fe80::1"));
  EXPECT_TRUE(isIPv6Text("fe80::1"));
  EXPECT_FALSE(isIPv6Text("fe80::1%en0"));
  EXPECT_TRUE(isPrivate4({172, 31, 0, 1}));
  EXPECT_FALSE(isPrivate4({172, 32, 0, 1}));
  EXPECT_FALSE(isPrivate4({100, 64, 0, 5}));
  EXPECT_EQ(hostOfHostHeader("localhost:9180"), "localhost");
  EXPECT_EQ(hostOfHostHeader("[::1]:9180"), "::1");
  EXPECT_EQ(hostOfHostHeader("fe80::1"), "fe80::1");
}

}  // namespace
}  // namespace zd
