#include "render_html.h"

#include <algorithm>

#include "layout.h"
#include "support/text.h"

namespace zd::vp {

namespace {
std::string escape(const std::string& s) { return htmlEscape(s); }
}  // namespace

std::string renderHtml(const Receipt& r, int width, const std::string& title) {
  const int w = std::clamp(width, 8, 64);
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"nl\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
      escape(title) +
      "</title>\n<style>\n"
      "body{background:#ddd;margin:2em}\n"
      ".paper{background:#fff;width:" + std::to_string(w) +
      "ch;padding:1em 1ch;font:16px/1.5 'DejaVu Sans Mono',monospace;"
      "box-shadow:0 1px 4px #888;white-space:pre}\n"
      ".row{height:1.5em;overflow:visible}\n"
      ".marker{color:#888;font-style:italic}\n"
      ".cut{border-top:1px dashed #888;color:#888;text-align:center;margin:.75em 0}\n"
      ".big{display:inline-block;transform-origin:0 0}\n"
      "</style>\n</head>\n<body>\n<div class=\"paper\">\n";
  for (const Row& row : layout(r, w)) {
    switch (row.kind) {
      case Row::Kind::Cut:
        out += "<div class=\"cut\">&#9986; " + escape(row.text) + "</div>\n";
        break;
      case Row::Kind::Marker:
        out += "<div class=\"row marker\">" + escape(row.text) + "</div>\n";
        break;
      case Row::Kind::Text: {
        std::string text = std::string(static_cast<size_t>(row.indent), ' ') ;
        std::string body = escape(row.text);
        if (row.bold) body = "<b>" + body + "</b>";
        if (row.wide > 1 || row.tall > 1) {
          // Monospace: scaling a character by its factors keeps the columns right.
          body = "<span class=\"big\" style=\"transform:scale(" + std::to_string(row.wide) +
                 "," + std::to_string(row.tall) + ")\">" + body + "</span>";
        }
        out += "<div class=\"row\" style=\"height:" + std::to_string(row.tall * 1.5).substr(0, 4) +
               "em\">" + text + body + "</div>\n";
        break;
      }
    }
  }
  out += "</div>\n</body>\n</html>\n";
  return out;
}

}  // namespace zd::vp
