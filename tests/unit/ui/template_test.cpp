// The page's template engine: parsing, refusal of unsafe places, escaping.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ui_page.h"

namespace zd {
namespace {

const std::set<std::string> kNames = {"A", "B", "Flag"};

TEST(HtmlTemplateTest, ParseErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"<p>{{C}}</p>", "template: line 1: unknown name \"C\""},
      {"x\n{{#C}}y{{/C}}", "template: line 2: unknown name \"C\""},
      {"<p>{{#A}}x</p>", "template: line 1: section \"A\" is never closed"},
      {"x{{/A}}", "template: line 1: {{/A}} closes no section"},
      {"{{#A}}\n{{#B}}{{/A}}{{/B}}", "template: line 2: {{/A}} closes the section \"B\" opened on line 2"},
      {"<p>{{A</p>", "template: line 1: unterminated {{"},
      {"<p>{{}}</p>", "template: line 1: empty tag {{}}"},
      {"<script>var a = \"{{A}}\";</script>", "template: line 1: placeholder {{A}} stands inside <script>"},
      {"<STYLE>p{color:{{A}}}</STYLE>", "template: line 1: placeholder {{A}} stands inside <style>"},
      {"<a href=\"{{A}}\">x</a>",
       "template: line 1: placeholder {{A}} stands inside the URL, script or style attribute \"href\""},
      {"<p onclick='f(\"{{A}}\")'>",
       "template: line 1: placeholder {{A}} stands inside the URL, script or style attribute \"onclick\""},
      {"<p style=\"color:{{A}}\">",
       "template: line 1: placeholder {{A}} stands inside the URL, script or style attribute \"style\""},
      {"<input value={{A}}>", "template: line 1: placeholder {{A}} stands inside a tag"},
      {"<input value=x{{A}}>", "template: line 1: placeholder {{A}} stands inside an unquoted attribute value"},
      {"<p {{A}}>", "template: line 1: placeholder {{A}} stands inside a tag"},
      {"<!-- {{A}} -->", "template: line 1: placeholder {{A}} stands inside a comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HtmlTemplate t;
    Error e = HtmlTemplate::parse(c.text, kNames, t);
    EXPECT_EQ(e.text(), c.error);
  }
}

TEST(HtmlTemplateTest, PlacesThatAreAllowed) {
  const char* ok[] = {
      "<p>{{A}}</p>",
      "<input value=\"{{A}}\" title='{{B}}'>",
      "<script>var x = 1 < 2;</script><p>{{A}}</p>",
      "<style>p{}</style>{{A}}",
      "<!-- note --><p>{{A}}</p>",
      "<details{{#Flag}} open{{/Flag}}><p>{{A}}</p></details>",
      "<p>a < b {{A}}</p>",
      "<title>{{A}}</title><textarea>{{B}}</textarea>",
  };
  for (const char* text : ok) {
    SCOPED_TRACE(text);
    HtmlTemplate t;
    EXPECT_FALSE(HtmlTemplate::parse(text, kNames, t));
  }
}

TEST(HtmlTemplateTest, RenderSectionsAndEscaping) {
  HtmlTemplate t;
  ASSERT_FALSE(HtmlTemplate::parse(
      "<p title=\"{{A}}\">{{A}}</p>{{#Flag}}[on{{#B}} B={{B}}{{/B}}]{{/Flag}}{{^Flag}}[off]{{/Flag}}", kNames, t));
  struct Case {
    HtmlTemplate::Values values;
    const char* want;
  };
  const Case cases[] = {
      {{{"A", "x"}}, "<p title=\"x\">x</p>[off]"},
      {{{"A", "<a href='x'>&\"</a>"}, {"Flag", "1"}},
       "<p title=\"&lt;a href=&#39;x&#39;&gt;&amp;&#34;&lt;/a&gt;\">&lt;a href=&#39;x&#39;&gt;&amp;&#34;&lt;/a&gt;</p>"
       "[on]"},
      {{{"Flag", "1"}, {"B", "b&b"}}, "<p title=\"\"></p>[on B=b&amp;b]"},
      {{{"A", "\xff"}}, "<p title=\"\xef\xbf\xbd\">\xef\xbf\xbd</p>[off]"},
      {{}, "<p title=\"\"></p>[off]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.render(c.values), c.want);
  }
}

TEST(HtmlTemplateTest, ListSectionsRepeatPerItem) {
  const std::set<std::string> names = {"A", "Items", "Item.Name", "Item.Class"};
  HtmlTemplate t;
  ASSERT_FALSE(HtmlTemplate::parse(
      "<ul>{{#Items}}<li class=\"{{Item.Class}}\">{{Item.Name}}/{{A}}</li>{{/Items}}</ul>{{^Items}}<p>geen</p>{{/Items}}",
      names, t));
  struct Case {
    std::vector<HtmlTemplate::Values> items;
    const char* want;
  };
  const Case cases[] = {
      {{}, "<ul></ul><p>geen</p>"},
      {{{{"Item.Name", "Bon"}, {"Item.Class", "dot on"}}}, "<ul><li class=\"dot on\">Bon/buiten</li></ul>"},
      {{{{"Item.Name", "<b>&"}}, {{"Item.Name", "Keuken"}, {"A", "binnen"}}},
       "<ul><li class=\"\">&lt;b&gt;&amp;/buiten</li><li class=\"\">Keuken/binnen</li></ul>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(t.render({{"A", "buiten"}}, {{"Items", c.items}}), c.want);
  }
  // A list name without a list is an ordinary (empty) value.
  EXPECT_EQ(t.render({{"A", "x"}}), "<ul></ul><p>geen</p>");
  // A placeholder inside an item stays where the parser allows it.
  EXPECT_EQ(HtmlTemplate::parse("{{#Items}}<a href=\"{{Item.Name}}\">x</a>{{/Items}}", names, t).text(),
            "template: line 1: placeholder {{Item.Name}} stands inside the URL, script or style attribute \"href\"");
}

TEST(HtmlTemplateTest, HtmlEscapeTable) {
  EXPECT_EQ(htmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
  EXPECT_EQ(htmlEscape("&amp;"), "&amp;amp;");
  EXPECT_EQ(htmlEscape("Programma’s → é"), "Programma’s → é");
  EXPECT_EQ(htmlEscape(""), "");
}

TEST(HtmlTemplateTest, PageTemplateParses) {
  EXPECT_NO_THROW(parsePageTemplate());
  EXPECT_NE(pageTemplateText().find("<!DOCTYPE html>"), std::string_view::npos);
}

}  // namespace
}  // namespace zd
