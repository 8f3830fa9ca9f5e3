// Byte-exact tests of the ESC/POS command stream for plain receipt text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "escpos.h"
#include "hex_listing.h"

namespace zd {
namespace {

using testing_hex::hex;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kDrawer = hex("1B 40 1B 70 00 19 FA");
const std::string kTail = hex("1B 64 04 1D 56 42 00");
const std::string kOn = hex("1B 45 01 1D 21 11");
const std::string kOff = hex("1D 21 00 1B 45 00");

struct Case {
  const char* name;
  std::string text;
  long long copies;
  std::string brand;
  bool lade;
  std::string want;
};

TEST(Escpos, Table) {
  const std::string receipt = "##Tafel 4\n1x Café €3,50";
  const std::string bodyA = hex("1B 40 41 0A") + kTail;
  const std::vector<Case> cases = {
      {"epson receipt, 46 bytes", receipt, 1, "epson", false,
       hex("1B 40 1B 74 10 1B 45 01 1D 21 11 54 61 66 65 6C 20 34 1D 21 00 1B 45 00 0A 31 78 20 43 "
           "61 66 E9 20 80 33 2C 35 30 0A 1B 64 04 1D 56 42 00")},
      {"star receipt, 45 bytes", receipt, 1, "star", false,
       hex("1B 40 1B 45 01 1D 21 11 54 61 66 65 6C 20 34 1D 21 00 1B 45 00 0A 31 78 20 43 61 66 "
           "65 20 45 55 52 33 2C 35 30 0A 1B 64 04 1D 56 42 00")},
      {"empty text with drawer", "", 1, "epson", true, kDrawer},
      {"empty text without drawer", "", 1, "epson", false, ""},
      {"white space only without drawer", "  \n \r\n\t\u00A0\u3000", 3, "star", false, ""},
      {"white space only with drawer", " \n\n ", 3, "star", true, kDrawer},
      {"two copies with drawer", "A", 2, "star", true,
       hex("1B 40 1B 70 00 19 FA 1B 40 41 0A 1B 64 04 1D 56 42 00 1B 40 41 0A 1B 64 04 1D 56 42 00")},
      {"copies 0 prints one", "A", 0, "star", false, bodyA},
      {"copies -3 prints one", "A", -3, "star", false, bodyA},
      {"copies 9 prints five", "A", 9, "star", false, repeat(bodyA, 5)},
      {"copies 5 prints five", "A", 5, "star", false, repeat(bodyA, 5)},
      {"copies 3 prints three", "A", 3, "", false, repeat(bodyA, 3)},
      {"huge copies clamp", "A", 1LL << 62, "star", false, repeat(bodyA, 5)},
      {"Epson in other case takes ascii path", "é", 1, "Epson", false, hex("1B 40 65 0A") + kTail},
      {"EPSON takes ascii path", "é", 1, "EPSON", false, hex("1B 40 65 0A") + kTail},
      {"epson with blank takes ascii path", "é", 1, "epson ", false, hex("1B 40 65 0A") + kTail},
      {"final line feed adds empty line", "A\n", 1, "star", false, hex("1B 40 41 0A 0A") + kTail},
      {"carriage returns dropped", "A\r\nB", 1, "star", false, hex("1B 40 41 0A 42 0A") + kTail},
      {"lone carriage return dropped", "A\rB", 1, "star", false, hex("1B 40 41 42 0A") + kTail},
      {"empty middle line kept", "A\n\nB", 1, "star", false, hex("1B 40 41 0A 0A 42 0A") + kTail},
      {"line of only ##", "##", 1, "star", false, hex("1B 40") + kOn + kOff + hex("0A") + kTail},
      {"### prints #x large", "###x", 1, "star", false, hex("1B 40") + kOn + "#x" + kOff + hex("0A") + kTail},
      {"space before ## is normal", " ##x", 1, "star", false, hex("1B 40 20 23 23 78 0A") + kTail},
      {"single # is normal", "#x", 1, "star", false, hex("1B 40 23 78 0A") + kTail},
      {"large line on epson", "##Café", 1, "epson", false,
       hex("1B 40 1B 74 10") + kOn + hex("43 61 66 E9") + kOff + hex("0A") + kTail},
      {"tab on star", "a\tb", 1, "star", false, hex("1B 40 61 3F 62 0A") + kTail},
      {"tab on epson", "a\tb", 1, "epson", false, hex("1B 40 1B 74 10 61 3F 62 0A") + kTail},
      {"emoji on both", "\U0001F600", 1, "star", false, hex("1B 40 3F 0A") + kTail},
      {"emoji on epson", "\U0001F600", 1, "epson", false, hex("1B 40 1B 74 10 3F 0A") + kTail},
      {"combining accent", "e\u0301", 1, "epson", false, hex("1B 40 1B 74 10 65 3F 0A") + kTail},
      {"invalid bytes", "A\xC3", 1, "star", false, hex("1B 40 41 3F 0A") + kTail},
      {"text with drawer", "A", 1, "epson", true, kDrawer + hex("1B 40 1B 74 10 41 0A") + kTail},
      {"leading blank lines kept", "\nA", 1, "star", false, hex("1B 40 0A 41 0A") + kTail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escpos(c.text, c.copies, c.brand, c.lade), c.want) << c.name;
  }
}

TEST(Escpos, ExampleLengths) {
  const std::string receipt = "##Tafel 4\n1x Café €3,50";
  EXPECT_EQ(escpos(receipt, 1, "epson", false).size(), 46u);
  EXPECT_EQ(escpos(receipt, 1, "star", false).size(), 45u);
}

TEST(Escpos, DrawerOnlyOnceAtFront) {
  std::string out = escpos("A\nB", 4, "epson", true);
  ASSERT_TRUE(out.starts_with(kDrawer));
  EXPECT_EQ(out.find(hex("1B 70")), 2u);
  EXPECT_EQ(out.find(hex("1B 70"), 3), std::string::npos);
  // Every copy is complete from initialisation to the cut.
  std::string body = out.substr(kDrawer.size());
  ASSERT_EQ(body.size() % 4, 0u);
  std::string one = body.substr(0, body.size() / 4);
  EXPECT_TRUE(one.starts_with(hex("1B 40 1B 74 10")));
  EXPECT_TRUE(one.ends_with(kTail));
  EXPECT_EQ(body, repeat(one, 4));
}

TEST(Escpos, LongLineIsNotWrapped) {
  std::string line(500, 'x');
  EXPECT_EQ(escpos(line, 1, "star", false), hex("1B 40") + line + "\n" + kTail);
}

}  // namespace
}  // namespace zd
