// Pure parts of identification: brand and model, the SNMP request and answer
// parser, the title expression and printable.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fakes/fake_snmp.h"
#include "scan.h"

namespace zd {
namespace {

using fakes::FakeSnmpAgent;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

const std::string kOID = bytes({0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00});

struct BrandCase {
  std::string text;
  std::string brand;
  std::string model;
};

TEST(BrandModel, Table) {
  const std::string sixtyOne = "Generic Network Device Firmware 4.2.1 build 20231105 x86 edit";
  const std::string eightyBytes(80, 'q');
  const BrandCase cases[] = {
      {"EPSON TM-T20III Receipt", "epson", "TM-T20III"},
      {"EPSON Built-in 11b/g/n Print Server", "epson", ""},
      {"TM-T88 V", "epson", "TM-T88 V"},
      {"TM-m30II-H", "epson", "TM-m30II"},
      {"tm-t20ii", "epson", "tm-t20ii"},
      {"Epson TM-T88VI-iHub", "epson", "TM-T88VI"},
      {"Star Micronics TSP143IIIU", "star", "TSP143IIIU"},
      {"Star mC-Print3", "star", "mC-Print3"},
      {"SM-L200", "star", "SM-L200"},
      {"TSP 654II", "star", "TSP 654II"},
      {"lighttpd/1.4 Star WebPRNT", "star", ""},
      {"Startpagina", "", "Startpagina"},
      {"Apache Welcome", "", "Apache Welcome"},
      {"", "", ""},
      // Surrounding white space goes before classification and cutting.
      {"  \tEPSON TM-T20III Receipt\r\n", "epson", "TM-T20III"},
      {"   Apache Welcome  ", "", "Apache Welcome"},
      // Both brands named: Epson wins.
      {"Star Micronics emulation on EPSON TM-T88V", "epson", "TM-T88V"},
      {"EPSON compatible, Star TSP100 mode", "epson", ""},
      // The first match is the model.
      {"TM-T20II and TM-T88V", "epson", "TM-T20II"},
      {"Star TSP654II or mPOP", "star", "TSP654II"},
      {"star micronics", "star", ""},
      {"mPOP", "star", "mPOP"},
      {"Printer SP700 series", "star", "SP700"},
      // Word boundaries: no match inside a word.
      {"XTM-T20", "", "XTM-T20"},
      {"Starlight router", "", "Starlight router"},
      // Longer than 60 bytes and no brand: cut to the first 60 bytes.
      {sixtyOne, "", sixtyOne.substr(0, 60)},
      {eightyBytes, "", std::string(60, 'q')},
  };
  for (const auto& c : cases) {
    auto [brand, model] = brandModel(c.text);
    EXPECT_EQ(brand, c.brand) << "text: " << c.text;
    EXPECT_EQ(model, c.model) << "text: " << c.text;
  }
}

TEST(BrandModel, CutCountsBytesNotCharacters) {
  // 59 ASCII bytes and then "é" (two bytes): the cut lands inside the character.
  const std::string text = std::string(59, 'a') + "\xC3\xA9" + "zzz";
  auto [brand, model] = brandModel(text);
  EXPECT_EQ(brand, "");
  EXPECT_EQ(model.size(), 60u);
  EXPECT_EQ(model, text.substr(0, 60));
}

struct ParseCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(SnmpParse, Table) {
  const std::string a150(150, 'A'), b300(300, 'B');
  const std::string tm = "TM-T20III";
  const ParseCase cases[] = {
      {"short length", kOID + bytes({0x04, 0x09}) + tm, tm},
      {"whole answer", FakeSnmpAgent::response("", FakeSnmpAgent::tlv(0x04, tm)), tm},
      {"bytes after the value are ignored", kOID + bytes({0x04, 0x09}) + tm + "trailing", tm},
      {"81 96", kOID + bytes({0x04, 0x81, 0x96}) + a150, a150},
      {"82 01 2C", kOID + bytes({0x04, 0x82, 0x01, 0x2C}) + b300, b300},
      {"82 with a short form length", kOID + bytes({0x04, 0x82, 0x00, 0x03}) + "abc", "abc"},
      {"83: three length bytes", kOID + bytes({0x04, 0x83, 0x00, 0x00, 0x03}) + "abc", ""},
      {"80: indefinite length", kOID + bytes({0x04, 0x80}) + "abc" + bytes({0, 0}), ""},
      {"length past the end", kOID + bytes({0x04, 0x0A}) + tm, ""},
      {"long length past the end", kOID + bytes({0x04, 0x81, 0x96}) + std::string(149, 'A'), ""},
      {"long length bytes missing", kOID + bytes({0x04, 0x82, 0x01}), ""},
      {"long length byte missing", kOID + bytes({0x04, 0x81}), ""},
      {"only the tag after the identifier", kOID + bytes({0x04}), ""},
      {"nothing after the identifier", kOID, ""},
      {"identifier cut short", kOID.substr(0, 9), ""},
      {"no identifier", bytes({0x30, 0x03, 0x04, 0x01, 'x'}), ""},
      {"empty input", "", ""},
      {"NULL value", FakeSnmpAgent::response("", bytes({0x05, 0x00})), ""},
      {"noSuchObject", FakeSnmpAgent::response("", bytes({0x80, 0x00})), ""},
      {"noSuchInstance", FakeSnmpAgent::response("", bytes({0x81, 0x00})), ""},
      {"integer value", kOID + bytes({0x02, 0x01, 0x05}), ""},
      {"empty string", kOID + bytes({0x04, 0x00}), ""},
      {"first identifier wins", kOID + bytes({0x05, 0x00}) + kOID + bytes({0x04, 0x01}) + "x", ""},
      {"CR LF become two blanks", kOID + bytes({0x04, 0x05}) + "a\r\nbc", "a  bc"},
      {"tab, NUL and DEL become blanks", kOID + bytes({0x04, 0x04, 'a', 0x09, 0x00, 0x7F}), "a   "},
      {"0xE9 becomes U+FFFD", kOID + bytes({0x04, 0x04}) + "Caf\xE9", "Caf\xEF\xBF\xBD"},
      {"valid UTF-8 kept", kOID + bytes({0x04, 0x05}) + "Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"not trimmed", kOID + bytes({0x04, 0x04}) + " x  ", " x  "},
  };
  for (const auto& c : cases) EXPECT_EQ(snmpParse(c.in), c.want) << c.name;
}

TEST(SnmpParse, EveryTruncationStaysInside) {
  // Every prefix of a well-formed long answer: either the whole value or nothing,
  // and (under the address sanitizer) never a read past the bytes given.
  const std::string value(300, 'V');
  const std::string full = FakeSnmpAgent::response("", FakeSnmpAgent::tlv(0x04, value));
  for (size_t n = 0; n <= full.size(); n++) {
    const std::string cut = full.substr(0, n);
    const std::string got = snmpParse(cut);
    EXPECT_TRUE(got.empty() || got == value) << n;
    EXPECT_EQ(got == value, n == full.size()) << n;
  }
}

TEST(SnmpRequest, FixedBytesAndFreshIdentifier) {
  const std::string fixedHead = bytes({0x30, 0x29, 0x02, 0x01, 0x00, 0x04, 0x06, 0x70, 0x75, 0x62, 0x6C, 0x69,
                                       0x63, 0xA0, 0x1C, 0x02, 0x04});
  const std::string fixedTail = bytes({0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x0E, 0x30, 0x0C, 0x06,
                                       0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00, 0x05, 0x00});
  std::set<std::string> ids;
  for (int i = 0; i < 200; i++) {
    const std::string r = snmpRequest();
    ASSERT_EQ(r.size(), 43u);
    EXPECT_EQ(r.substr(0, 17), fixedHead);
    EXPECT_EQ(r.substr(21), fixedTail);
    EXPECT_EQ(static_cast<unsigned char>(r[17]) & 0x80, 0) << "identifier must be non-negative";
    ids.insert(r.substr(17, 4));
  }
  // 200 random 31-bit identifiers: a repeat is all but impossible.
  EXPECT_EQ(ids.size(), 200u);
}

TEST(SnmpRequest, TopBitIsTheOnlyOneCleared) {
  // Over many requests every bit of the identifier but the top one shows up set.
  unsigned char seen[4] = {0, 0, 0, 0};
  for (int i = 0; i < 500; i++) {
    const std::string r = snmpRequest();
    for (int k = 0; k < 4; k++) seen[k] |= static_cast<unsigned char>(r[17 + k]);
  }
  EXPECT_EQ(seen[0], 0x7F);
  EXPECT_EQ(seen[1], 0xFF);
  EXPECT_EQ(seen[2], 0xFF);
  EXPECT_EQ(seen[3], 0xFF);
}

TEST(SnmpRequest, ParserFindsNoValueInARequest) {
  // A request echoed back (a broken agent) carries NULL: nothing is taken from it.
  EXPECT_EQ(snmpParse(snmpRequest()), "");
}

TEST(Printable, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a\r\nb", "a  b"},
      {std::string("x\0y", 3), "x y"},
      {"\x1F\x7F", "  "},
      {"\x1B[1m", " [1m"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE9t\xE9", "\xEF\xBF\xBDt\xEF\xBF\xBD"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate is invalid
      {"\xC2\x85", "\xC2\x85"},                                  // U+0085 is above U+007F: kept
      {"\xF0\x9F\x96\xA8", "\xF0\x9F\x96\xA8"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(printable(in), want) << in;
}

TEST(TitleOf, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"<html><head><title>Printer Setup</title></head></html>", "Printer Setup"},
      {"<TITLE>Upper</TITLE>", "Upper"},
      {"<Title lang=\"nl\">Met attribuut</tITLE>", "Met attribuut"},
      {"<title>\n  Epson TM-T88VI\n</title>", "\n  Epson TM-T88VI\n"},
      {"<title>first</title><title>second</title>", "first"},
      {"<title></title>", ""},
      {"<title>never closed", ""},
      {"no title here", ""},
      {"", ""},
      {"<title>a &amp; b</title>", "a &amp; b"},
      {"<title>Caf\xE9</title>", "Caf\xE9"},  // raw bytes, no conversion
      {std::string("<title>nul\0byte</title>", 23), std::string("nul\0byte", 8)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(titleOf(in), want) << in;
}

}  // namespace
}  // namespace zd
