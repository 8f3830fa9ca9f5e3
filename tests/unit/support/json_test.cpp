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

}  // namespace
}  // namespace zd
