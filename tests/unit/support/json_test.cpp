#include <gtest/gtest.h>

#include <climits>
#include <limits>

#include "fakes/big_replies.h"
#include "support/json.h"

namespace zd {
namespace {

TEST(JsonOutput, RulesTable) {
  struct Case {
    Json value;
    std::string want;
  };
  Json rec = Json::object();
  rec["z"] = 1;
  rec["a"] = "x";
  const Case cases[] = {
      {Json("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
      {Json("\xE2\x80\xA8|\xE2\x80\xA9"), R"("\u2028|\u2029")"},
      {Json(std::string("caf\xC3\xA9 \xFF!")), "\"caf\xC3\xA9 \xEF\xBF\xBD!\""},
      {Json::array(), "[]"},
      {Json(nullptr), "null"},
      {rec, R"({"z":1,"a":"x"})"},  // records keep field order
      {Json::array({1, true, "t"}), R"([1,true,"t"])"},
      {Json("tab\tquote\"slash\\"), R"("tab\tquote\"slash\\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonCompact(c.value), c.want) << c.want;
}

TEST(JsonOutput, IndentedHasNoFinalNewline) {
  Json j = Json::object();
  j["a"] = Json::array({"x", "y"});
  j["b"] = false;
  EXPECT_EQ(jsonIndented(j), "{\n  \"a\": [\n    \"x\",\n    \"y\"\n  ],\n  \"b\": false\n}");
}

struct Rec {
  std::string s;
  int64_t n = 0;
  bool b = false;
  std::string bytes;
};

Error decodeRec(const std::string& text, Rec& r, bool strict) {
  Json j;
  if (Error e = jsonParse(text, j)) return e;
  JsonFields f;
  f.str("name", r.s).i64("count", r.n).boolean("flag", r.b).bytes("data", r.bytes);
  return f.decode(j, strict);
}

TEST(JsonInput, StrictAndLenientTable) {
  struct Case {
    std::string text;
    bool strictOk;
    Rec lenient;  // what lenient decoding yields
  };
  const Case cases[] = {
      {R"({"name":"a","count":3,"flag":true})", true, {"a", 3, true, ""}},
      {R"({"NAME":"a","Count":3})", true, {"a", 3, false, ""}},
      {R"({"name":"a","NAME":"b"})", true, {"b", 0, false, ""}},  // last key wins
      {R"({"count":1.5,"name":"x"})", false, {"x", 0, false, ""}},
      {R"({"count":1e2})", false, {"", 0, false, ""}},
      {R"({"count":"3"})", false, {"", 0, false, ""}},
      {R"({"count":null,"flag":null})", true, {"", 0, false, ""}},
      {R"({"count":9223372036854775808})", false, {"", 0, false, ""}},
      {R"({"data":"QUJD"})", true, {"", 0, false, "ABC"}},
      {R"({"data":"QUJ"})", false, {"", 0, false, ""}},
      {R"({"data":"QU!D"})", false, {"", 0, false, ""}},
      {R"({"other":1})", true, {"", 0, false, ""}},
  };
  for (const auto& c : cases) {
    Rec strict, lenient;
    EXPECT_EQ(!decodeRec(c.text, strict, true), c.strictOk) << c.text;
    (void)decodeRec(c.text, lenient, false);
    EXPECT_EQ(lenient.s, c.lenient.s) << c.text;
    EXPECT_EQ(lenient.n, c.lenient.n) << c.text;
    EXPECT_EQ(lenient.b, c.lenient.b) << c.text;
    EXPECT_EQ(lenient.bytes, c.lenient.bytes) << c.text;
  }
}

TEST(JsonInput, ParseFirstIgnoresTrailingContent) {
  Json j;
  EXPECT_FALSE(jsonParseFirst(R"({"a":1} trailing garbage)", j));
  EXPECT_EQ(j["a"], 1);
  EXPECT_TRUE(jsonParseFirst(R"({"a":)", j));
  EXPECT_TRUE(jsonParseFirst("", j));
  EXPECT_TRUE(jsonParse(R"({"a":1} x)", j));
}

TEST(JsonInput, InvalidUtf8InStringsBecomesReplacement) {
  Json j;
  ASSERT_FALSE(jsonParse("{\"a\":\"x\xC3\"}", j));
  EXPECT_EQ(j["a"].get<std::string>(), "x\xEF\xBF\xBD");
}

// n nested arrays: "[[...]]".
std::string nested(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// Nesting is refused while parsing, before a tree is built: 100,000 levels in
// a first member followed by another one used to exhaust the stack.
TEST(JsonInput, NestingDeeperThanTheLimitIsRefused) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(64), true},
      {nested(65), false},
      {"{\"a\":" + nested(63) + "}", true},
      {"{\"a\":" + nested(64) + "}", false},
      {std::string(40, '[') + std::string(30, '{') + "\"deep\":" + nested(1) + std::string(30, '}') +
           std::string(40, ']'),
       false},
      {"{\"x\":" + nested(100000) + ",\"printers\":[],\"jobs\":[],\"poll\":1}", false},
      {"{\"x\":" + nested(100000), false},  // cut off as well as deep
      {std::string(100000, '{'), false},
  };
  for (const auto& c : cases) {
    Json j;
    Error whole = jsonParse(c.text, j);
    Error first = jsonParseFirst(c.text, j);
    EXPECT_EQ(whole.ok(), c.ok) << c.text.substr(0, 80) << " " << whole.text();
    EXPECT_EQ(first.ok(), c.ok) << c.text.substr(0, 80) << " " << first.text();
  }
  // Only the first value counts for jsonParseFirst; what follows is not parsed.
  Json j;
  EXPECT_FALSE(jsonParseFirst("{\"a\":1} " + nested(100000), j));
  EXPECT_EQ(j["a"], 1);
}

// A lone surrogate escape (a browser cutting a string inside an emoji) reads as
// U+FFFD; a paired one stays the character it encodes; other malformed escapes
// are still refused.
TEST(JsonInput, LoneSurrogateEscapesBecomeReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;  // the JSON string literal
    bool ok;
    std::string want;
  } cases[] = {
      {R"("\ud83d\ude00")", true, "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", true, "\xF0\x9F\x98\x80"},
      {R"("a\ud800b")", true, "a" + fffd + "b"},
      {R"("a\udc00b")", true, "a" + fffd + "b"},
      {R"("a\ud800")", true, "a" + fffd},
      {R"("\ude00\ud83d")", true, fffd + fffd},
      {R"("\ud800\ud83d\ude00")", true, fffd + "\xF0\x9F\x98\x80"},
      {R"("\ud800\u0041")", true, fffd + "A"},
      {R"("\ud800\n")", true, fffd + "\n"},
      {R"("\\ud800")", true, "\\ud800"},
      {R"("\\\ud800")", true, "\\" + fffd},
      {R"("\u00e9")", true, "\xC3\xA9"},
      {R"("\ud80")", false, ""},
      {R"("\ud800\u12")", false, ""},
      {R"("\x")", false, ""},
      {R"(\ud800)", false, ""},
  };
  for (const auto& c : cases) {
    Json j;
    Error e = jsonParse("{\"t\":" + c.text + "}", j);
    EXPECT_EQ(e.ok(), c.ok) << c.text << " " << e.text();
    if (c.ok && e.ok()) {
      EXPECT_EQ(j["t"].get<std::string>(), c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace zd

namespace zd {
namespace {


// An object this wide used to take minutes (every key was looked up in the
// member list before it was added). The time is the benchmark's business; the
// test checks that it completes with the right tree, and that the streamed
// decode skips all of it.
TEST(JsonInput, WideObjectOfEightMebibytes) {
  const std::string text = wideObject(845844);
  ASSERT_GT(text.size(), 7500000u);
  Json j;
  ASSERT_FALSE(jsonParse(text, j));
  ASSERT_EQ(j.size(), 845844u);
  EXPECT_EQ(j.begin().key(), "0000");
  EXPECT_EQ((--j.end()).key(), "i4nn");
  std::string name = "x";
  JsonFields f;
  f.str("name", name);
  EXPECT_FALSE(f.decodeText(text, true));
  EXPECT_EQ(name, "x");
}

// Large objects get an index while they are built; duplicate keys keep their
// first place and the last value, with and without it.
TEST(JsonInput, DuplicateKeysInSmallAndLargeObjects) {
  for (size_t keys : {4u, 40u}) {
    std::string text = "{";
    for (size_t i = 0; i < keys; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    const std::string lastKey = "k" + std::to_string(keys - 1);
    text += R"("k1":"later","K1":true,"k1":"last",")" + lastKey + R"(":"y","k2":[1],"k2":{"a":2}})";
    Json j;
    ASSERT_FALSE(jsonParse(text, j)) << text;
    ASSERT_EQ(j.size(), keys + 1) << text;
    std::vector<std::string> order;
    for (auto it = j.begin(); it != j.end(); ++it) order.push_back(it.key());
    std::vector<std::string> want;
    for (size_t i = 0; i < keys; ++i) want.push_back("k" + std::to_string(i));
    want.push_back("K1");
    EXPECT_EQ(order, want) << text;
    EXPECT_EQ(j["k0"], 0);
    EXPECT_EQ(j["k1"], "last");
    EXPECT_EQ(j["K1"], true);
    EXPECT_EQ(j["k2"], Json::parse(R"({"a":2})"));
    EXPECT_EQ(j[lastKey], "y");
  }
}

// A number beyond a double's range reads as the largest double of its sign:
// where nothing reads it the document is taken, where an integer is read it
// fails like any fraction. Strings and malformed numbers are left alone.
TEST(JsonInput, NumbersBeyondTheRange) {
  const double big = std::numeric_limits<double>::max();
  struct Case {
    std::string number;
    double want;
  } cases[] = {
      {"1e999", big},
      {"-1e999", -big},
      {"1.5E+400", big},
      {"-10.5e308", -big},
      {"1" + std::string(400, '0'), big},
      {"1e-999", 0.0},
      {"1e308", 1e308},
  };
  for (const auto& c : cases) {
    Json j;
    ASSERT_FALSE(jsonParse("{\"a\":[" + c.number + "],\"s\":\"" + c.number + "\"}", j)) << c.number;
    EXPECT_EQ(j["a"][0].get<double>(), c.want) << c.number;
    EXPECT_EQ(j["s"], c.number);

    int64_t n = 7;
    std::string s;
    JsonFields f;
    f.i64("n", n).str("s", s);
    EXPECT_FALSE(f.decodeText("{\"other\":" + c.number + ",\"s\":\"x\"}", true)) << c.number;
    EXPECT_EQ(s, "x");
    EXPECT_TRUE(f.decodeText("{\"n\":" + c.number + "}", true)) << c.number;
    EXPECT_FALSE(f.decodeText("{\"n\":" + c.number + ",\"s\":\"y\"}", false)) << c.number;
    EXPECT_EQ(n, 7) << c.number;
    EXPECT_EQ(s, "y");
  }
  for (const char* bad : {"1e", "-", "01", "1.", "--1", "1e999e1", "+1"}) {
    Json j;
    EXPECT_TRUE(jsonParse(std::string("[") + bad + "]", j)) << bad;
  }
}

struct Shop {
  std::string name;
  int64_t id = 0;
  bool open = false;
  std::string logo;
  std::vector<std::string> tags;
  struct Printer {
    int64_t id = 0;
    std::string ip;
  };
  std::vector<Printer> printers;
};

void bindShop(JsonFields& f, Shop& s) {
  f.str("name", s.name)
      .i64("id", s.id)
      .boolean("open", s.open)
      .bytes("logo", s.logo)
      .strings("tags", s.tags)
      .records<Shop::Printer>("printers", s.printers, [](JsonFields& pf, Shop::Printer& p) {
        pf.i64("id", p.id).str("ip", p.ip);
      });
}

// The streamed decode follows the same rules as the tree's, for every kind of
// field; the tree's decode gives the same result for documents without
// duplicate keys.
TEST(JsonInput, StreamedDecodeTable) {
  struct Case {
    std::string text;
    bool strictOk;
    bool lenientOk;
    std::string name;
    int64_t id;
    std::vector<std::string> tags;
    size_t printers;
    int64_t firstPrinterId;
  } cases[] = {
      {R"({"name":"a","id":3,"open":true,"logo":"QUJD","tags":["x","y"],"printers":[{"id":5,"ip":"h"}]})", true,
       true, "a", 3, {"x", "y"}, 1, 5},
      {R"({"NAME":"a","Id":3})", true, true, "a", 3, {}, 0, 0},
      {R"({"name":"a","NAME":"b","name":"c"})", true, true, "c", 0, {}, 0, 0},  // the last in the text wins
      {R"({"name":null,"id":null,"tags":null,"printers":null})", true, true, "", 0, {}, 0, 0},
      {R"({"id":1.5,"name":"x"})", false, true, "x", 0, {}, 0, 0},
      {R"({"id":"3","name":"x"})", false, true, "x", 0, {}, 0, 0},
      {R"({"id":9223372036854775808,"name":"x"})", false, true, "x", 0, {}, 0, 0},
      {R"({"id":-9223372036854775808})", true, true, "", INT64_MIN, {}, 0, 0},
      {R"({"logo":"QUJ","name":"x"})", false, true, "x", 0, {}, 0, 0},
      {R"({"tags":["a",3,["b"],null,"c"],"name":"x"})", false, true, "x", 0, {"a", "", "", "", "c"}, 0, 0},
      {R"({"tags":{"a":1},"name":"x"})", false, true, "x", 0, {}, 0, 0},
      {R"({"printers":[null,{"id":2,"x":[[{}]]},5,{"id":"7","ip":"z"}],"name":"x"})", false, true, "x", 0, {}, 4, 0},
      {R"({"printers":{"id":1},"name":"x"})", false, true, "x", 0, {}, 0, 0},
      {R"({"other":{"deep":[[[{"a":[1,2,{"b":null}]}]]]},"name":"x","more":[1,"2",true]})", true, true, "x", 0, {},
       0, 0},
      {"null", true, true, "", 0, {}, 0, 0},
      {"[1]", false, false, "", 0, {}, 0, 0},
      {"\"x\"", false, false, "", 0, {}, 0, 0},
      {R"({"name":"a"} x)", false, false, "", 0, {}, 0, 0},
      {R"({"name":"a")", false, false, "", 0, {}, 0, 0},
      {"", false, false, "", 0, {}, 0, 0},
  };
  for (const auto& c : cases) {
    for (bool strict : {true, false}) {
      Shop s;
      JsonFields f;
      bindShop(f, s);
      Error e = f.decodeText(c.text, strict);
      EXPECT_EQ(e.ok(), strict ? c.strictOk : c.lenientOk) << c.text << " strict " << strict << " " << e.text();
      if (!strict && c.lenientOk) {
        EXPECT_EQ(s.name, c.name) << c.text;
        EXPECT_EQ(s.id, c.id) << c.text;
        EXPECT_EQ(s.tags, c.tags) << c.text;
        ASSERT_EQ(s.printers.size(), c.printers) << c.text;
        if (c.printers > 0) {
          EXPECT_EQ(s.printers[0].id, c.firstPrinterId) << c.text;
        }
      }
    }
  }
  // The second printer of the table's mixed list: its unknown member skipped.
  Shop s;
  JsonFields f;
  bindShop(f, s);
  ASSERT_FALSE(f.decodeText(R"({"printers":[null,{"id":2,"x":[[{}]]},5,{"id":"7","ip":"z"}]})", false));
  EXPECT_EQ(s.printers[1].id, 2);
  EXPECT_EQ(s.printers[3].ip, "z");
  EXPECT_EQ(s.printers[3].id, 0);
  // Decoding from a tree gives the same record.
  Shop t;
  JsonFields g;
  bindShop(g, t);
  Json j;
  ASSERT_FALSE(jsonParse(R"({"name":"a","id":3,"open":true,"logo":"QUJD","tags":["x"],"printers":[{"id":5}]})", j));
  ASSERT_FALSE(g.decode(j, true));
  EXPECT_EQ(t.name, "a");
  EXPECT_TRUE(t.open);
  EXPECT_EQ(t.logo, "ABC");
  EXPECT_EQ(t.tags, std::vector<std::string>{"x"});
  ASSERT_EQ(t.printers.size(), 1u);
  EXPECT_EQ(t.printers[0].id, 5);
}

// Rows of integers are handed over one by one; a row of another shape fails a
// strict decode and is dropped by a lenient one, its neighbours kept.
TEST(JsonInput, IntRowsTable) {
  struct Case {
    std::string text;
    bool strictOk;
    std::vector<std::vector<int64_t>> lenientRows;
  } cases[] = {
      {R"({"rows":[[1,2],[3,-4]]})", true, {{1, 2}, {3, -4}}},
      {R"({"rows":[]})", true, {}},
      {R"({"rows":null})", true, {}},
      {R"({"rows":[[1,2],[3],[5,6]]})", false, {{1, 2}, {5, 6}}},
      {R"({"rows":[[1,2,3],[5,6]]})", false, {{5, 6}}},
      {R"({"rows":[[1,"2"],[1.5,2],[[1],2],{"a":1},7,null,[5,6]]})", false, {{5, 6}}},
      {R"({"rows":[[1,9223372036854775808],[5,6]]})", false, {{5, 6}}},
      {R"({"rows":{"a":[1,2]}})", false, {}},
  };
  for (const auto& c : cases) {
    for (bool strict : {true, false}) {
      std::vector<std::vector<int64_t>> rows;
      JsonFields f;
      f.intRows("rows", 2, [&rows](const std::vector<int64_t>& r) { rows.push_back(r); });
      Error e = f.decodeText(c.text, strict);
      EXPECT_EQ(e.ok(), strict ? c.strictOk : true) << c.text << " strict " << strict << " " << e.text();
      if (!e.ok()) {
        EXPECT_NE(e.text(), "") << c.text;  // people are told what is wrong
      }
      if (!strict) {
        EXPECT_EQ(rows, c.lenientRows) << c.text;
      }
    }
  }
}

// A failed decode says what is wrong in words, the same from text and from a
// tree, in strict and in lenient decoding of the top level; the decoder's own
// message is the detail.
TEST(JsonInput, FailuresNameTheMemberAndTheTypeInDutch) {
  struct Case {
    std::string text;
    std::string words;
  };
  const Case cases[] = {
      {R"({"tags":"a"})", R"(veld "tags" moet een lijst van teksten zijn)"},
      {R"({"tags":["a",3]})", R"(veld "tags" moet een lijst van teksten zijn)"},
      {R"({"open":"ja"})", R"(veld "open" moet waar/onwaar zijn)"},
      {R"({"logo":"QUJ"})", R"(veld "logo" moet base64 zijn)"},
      {R"({"printers":[{"id":1},{"id":2,"ip":["x"]}]})", R"(veld "ip" moet een tekst zijn (in "printers"))"},
      {R"({"printers":[null,"x"]})", R"(veld "printers" moet een lijst van objecten zijn)"},
      {R"({"id":1e3})", R"(veld "id" moet een geheel getal zijn)"},
      {"[]", "het geheel moet een object zijn"},
  };
  for (const auto& c : cases) {
    Shop s;
    JsonFields f;
    bindShop(f, s);
    Error e = f.decodeText(c.text, true);
    EXPECT_EQ(e.text(), c.words) << c.text;
    EXPECT_EQ(e.detail().rfind("json: cannot unmarshal ", 0), 0u) << e.detail();
    Json tree;
    ASSERT_FALSE(jsonParse(c.text, tree)) << c.text;
    EXPECT_EQ(f.decode(tree, true).text(), c.words) << c.text;
  }
  Shop s;
  JsonFields f;
  bindShop(f, s);
  // Lenient decoding skips a wrongly typed member, but not a top level that is no object.
  EXPECT_FALSE(f.decodeText(R"({"id":"3"})", false));
  EXPECT_EQ(f.decodeText("5", false).text(), "het geheel moet een object zijn");
  Error e = f.decodeText("{\"name\":", true);
  EXPECT_EQ(e.text(), "geen geldige JSON");
  EXPECT_NE(e.detail(), "");
  EXPECT_EQ(f.decodeText("", true).text(), "geen JSON (leeg)");
}

// Malformed text inside strings is mended as the text streams by, the same as
// for trees; a decoder's message about a huge token is cut.
TEST(JsonInput, StreamedDecodeMendsStringsAndCutsMessages) {
  std::string name;
  JsonFields f;
  f.str("name", name);
  ASSERT_FALSE(f.decodeText("{\"name\":\"a\\ud800\xC3(\"}", true));
  EXPECT_EQ(name, "a\xEF\xBF\xBD\xEF\xBF\xBD(");
  Error e = f.decodeText("{\"name\":\"" + std::string(1000000, 'x'), true);
  ASSERT_TRUE(e);
  EXPECT_LT(e.text().size(), 300u) << e.text().substr(0, 300);
  Json j;
  e = jsonParse("[\"" + std::string(1000000, 'x'), j);
  ASSERT_TRUE(e);
  EXPECT_LT(e.text().size(), 300u);
}

}  // namespace
}  // namespace zd
