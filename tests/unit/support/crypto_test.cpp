// The crypto unit on this system's library (OpenSSL, or BCrypt on Windows):
// HMAC-SHA256 against RFC 4231's test cases, SHA-256 against FIPS 180-2's
// examples, and the random source.
#include <gtest/gtest.h>

#include <string>

#include "support/crypto.h"
#include "support/text.h"

namespace zd {
namespace {

std::string hex(const Sha256Digest& d) {
  return hexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string bytes(std::size_t n, char c) { return std::string(n, c); }

std::string fromHex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(Crypto, HmacSha256MatchesRfc4231) {
  struct Case {
    std::string key, data, mac;
  };
  const Case cases[] = {
      {bytes(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {bytes(20, '\xaa'), bytes(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), bytes(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // A key longer than the block: hashed first.
      {bytes(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {bytes(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(hmacSha256(c.key, c.data)), c.mac) << c.data;
  // Case 5 compares the first 128 bits only.
  EXPECT_EQ(hex(hmacSha256(bytes(20, '\x0c'), "Test With Truncation")).substr(0, 32),
            "a3b6167473100ee06e0c796c2955552b");
}

TEST(Crypto, Sha256MatchesKnownDigests) {
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Crypto, RandomBytesFillAndDiffer) {
  std::string a(32, '\0'), b(32, '\0');
  ASSERT_TRUE(randomBytes(a.data(), a.size()));
  ASSERT_TRUE(randomBytes(b.data(), b.size()));
  // Two 256-bit draws that are equal, or all zero, mean no random source.
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::string(32, '\0'));
  EXPECT_TRUE(randomBytes(nullptr, 0));
}

}  // namespace
}  // namespace zd
