#include <gtest/gtest.h>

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
