// The control page: its Dutch HTML template, held inside the program, and the
// small template engine that fills it.
//
// Template syntax: literal HTML, {{Name}} placeholders, and sections
// {{#Name}}...{{/Name}} (kept when the value is non-empty) and
// {{^Name}}...{{/Name}} (kept when it is empty). When Name is a list, {{#Name}}
// repeats its section once per item, whose values come first inside it, and
// {{^Name}} is kept when the list is empty. Parsing refuses unknown names,
// unbalanced sections and placeholders outside element text or a quoted,
// non-URL, non-script attribute value. Every inserted value is HTML-escaped,
// which is correct for both places a placeholder may stand.
//
// A parsed template is immutable and may be rendered from any thread at once.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "queues.h"
#include "support/error.h"
#include "support/text.h"

namespace zd {

class HtmlTemplate {
 public:
  using Values = std::map<std::string, std::string, std::less<>>;
  using Lists = std::map<std::string, std::vector<Values>, std::less<>>;

  // Parses text; names lists every placeholder and section name the data offers.
  // On failure the error names the line and the fault.
  static Error parse(std::string_view text, const std::set<std::string>& names, HtmlTemplate& out);
  // Fills the template; a name without a value reads as empty.
  std::string render(const Values& values, const Lists& lists = {}) const;

 private:
  struct Part {
    enum class Kind { Text, Value, Section } kind = Kind::Text;
    std::string text;  // literal text, or the name
    bool inverted = false;
    std::vector<Part> children;
  };
  // scopes: the values of the enclosing list items, innermost last, then the page's.
  static void renderParts(const std::vector<Part>& parts, std::vector<const Values*>& scopes, const Lists& lists,
                          std::string& out);
  std::vector<Part> parts_;
};

// One printer of this computer (a print queue) as the page shows it.
struct QueueRow {
  std::string name;
  std::string description;
  std::string state;    // Dutch, or why it is not served
  std::string address;  // "127.0.0.1:port", or "-"
  std::string dot;      // the status dot's classes
};
std::vector<QueueRow> queueRows(const QueueSnapshot& snapshot);
// The snapshot's source for the page's script: "notread", "nosystem" or "read".
const char* queueSourceName(QueueSnapshot::Source source);

// What one page request shows.
struct PageView {
  std::string Version;
  std::string Key;
  ::zd::Config Config;
  std::string Msg;
  // With a Msg that waits for a scan: the finished scan runs when it was asked.
  std::string MsgScans;
  std::string Err;
  // Unpaired because the backoffice revoked the pairing: the reason, on top.
  std::string Revoked;
  std::string Computer;
  std::string Start;
  std::string StartList;
  std::string KassaURL;
  std::string KassaHint;
  // The printers of this computer (print queues) as last read, and where a shop
  // adds a USB printer on this system.
  QueueSnapshot Queues;
  std::string QueueHint;
  std::string NoSystemText;
};

// The page's template text.
std::string_view pageTemplateText();
// Parses the page template; call once before serving. Throws std::runtime_error
// with the parser's message when the template is broken.
void parsePageTemplate();
// Fills the parsed page template from v.
std::string renderPage(const PageView& v);

}  // namespace zd
