#include "render_html.h"

#include <algorithm>

#include "layout.h"
#include "render_png.h"
#include "support/text.h"
#include "symbols.h"

namespace zd::vp {

namespace {

std::string escape(const std::string& s) { return htmlEscape(s); }
std::string px(int v) { return std::to_string(v) + "px"; }

std::string runHtml(const Run& run, int rowTall) {
  const Style& s = run.style;
  std::string body = escape(run.text);
  if (s.bold) body = "<b>" + body + "</b>";
  std::string cls;
  std::string style;
  if (s.underline > 0) {
    cls += " u";
    style += "text-decoration-thickness:" + px(s.underline) + ";";
  }
  if (s.inverse) cls += " inv";
  if (s.wide > 1 || s.tall > 1 || s.tall < rowTall) {
    // Monospace: scaling each character by its factors keeps the columns
    // right; the outer box takes the scaled size in the row.
    const int cells = static_cast<int>(runeCount(run.text));
    body = "<span class=\"scale\" style=\"transform:scale(" + std::to_string(s.wide) + "," +
           std::to_string(s.tall) + ")\">" + body + "</span>";
    style += "width:" + px(cells * kCellWidth * s.wide) + ";height:" + px(kCellHeight * s.tall) +
             ";margin-top:" + px(kCellHeight * (rowTall - s.tall)) + ";";
    cls += " big";
  }
  if (cls.empty() && style.empty()) return body;
  std::string out = "<span";
  if (!cls.empty()) out += " class=\"" + cls.substr(1) + "\"";
  if (!style.empty()) out += " style=\"" + style + "\"";
  return out + ">" + body + "</span>";
}

std::string notesHtml(const Row& row, std::string& titleAttr) {
  if (row.notes.empty()) return "";
  const std::string all = join(row.notes, " ");
  titleAttr = " title=\"" + escape(all) + "\"";
  return "<span class=\"note\">" + escape(all) + "</span>";
}

}  // namespace

std::string renderHtml(const Receipt& r, int width, const std::string& title) {
  const int w = std::clamp(width, 8, 64);
  const int paper = paperDots(w);
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"nl\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
      escape(title) +
      "</title>\n<style>\n"
      "body{background:#ddd;margin:2em}\n"
      ".paper{position:relative;background:#fff;width:" + px(paper) +
      ";padding:" + px(kCellHeight) + " 0;font:20px/24px 'DejaVu Sans Mono',monospace;"
      "box-shadow:0 1px 4px #888}\n"
      ".row{position:relative;overflow:visible;white-space:pre;padding-left:" + px(textLeft(w)) + "}\n"
      ".row span{display:inline-block;vertical-align:top}\n"
      ".big{overflow:visible}\n"
      ".scale{transform-origin:0 0}\n"
      ".u{text-decoration:underline}\n"
      ".inv{background:#000;color:#fff}\n"
      ".pic{padding-left:0}\n"
      ".pic img{display:block;image-rendering:pixelated}\n"
      ".hri{text-align:center}\n"
      ".marker{color:#888;font-style:italic}\n"
      ".note{position:absolute;left:100%;top:0;margin-left:2em;color:#888;font-size:14px;"
      "white-space:nowrap}\n"
      ".cut{border-top:1px dashed #888;color:#888;text-align:center;margin:12px 0}\n"
      "</style>\n</head>\n<body>\n<div class=\"paper\">\n";
  for (const Row& row : layout(r, w)) {
    std::string titleAttr;
    const std::string notes = notesHtml(row, titleAttr);
    switch (row.kind) {
      case Row::Kind::Cut:
        out += "<div class=\"row cut\"" + titleAttr + ">&#9986; " + escape(row.text) + notes +
               "</div>\n";
        break;
      case Row::Kind::Marker:
        out += "<div class=\"row marker\" style=\"height:" + px(kCellHeight) + "\"" + titleAttr +
               ">" + notes + "</div>\n";
        break;
      case Row::Kind::Picture: {
        const Item& it = *row.item;
        Bitmap own;
        std::string hriText;
        const Bitmap* bm = &it.picture;
        if (it.kind != Item::Kind::Picture) {
          own = symbolPicture(it, &hriText);
          bm = &own;
        }
        if (bm->empty()) {
          out += "<div class=\"row marker\" style=\"height:" + px(kCellHeight) + "\"" + titleAttr +
                 ">" + std::string(static_cast<size_t>(row.indent), ' ') + escape(row.text) +
                 notes + "</div>\n";
          break;
        }
        const std::string hri = "<div class=\"hri\" style=\"width:" + px(bm->w) + "\">" +
                                escape(hriText) + "</div>";
        const int x = pictureLeft(w, bm->w, it.align);
        const int height = it.kind == Item::Kind::Picture ? std::max(row.dots, bm->h) : bm->h;
        out += "<div class=\"row pic\" style=\"padding-left:" + px(x) + "\"" +
               (titleAttr.empty() ? " title=\"" + escape(row.text) + "\"" : titleAttr) + ">";
        if (it.kind == Item::Kind::Barcode && (it.hri & 1)) out += hri;
        out += "<div style=\"height:" + px(height) + "\"><img src=\"data:image/png;base64," +
               base64Encode(bitmapPng(*bm)) + "\" width=\"" + std::to_string(bm->w) +
               "\" height=\"" + std::to_string(bm->h) + "\" alt=\"" + escape(row.text) +
               "\"></div>";
        if (it.kind == Item::Kind::Barcode && (it.hri & 2)) out += hri;
        out += notes + "</div>\n";
        break;
      }
      case Row::Kind::Text: {
        std::string body(static_cast<size_t>(row.indent), ' ');
        for (const Run& run : row.runs) body += runHtml(run, row.tall);
        out += "<div class=\"row\" style=\"height:" + px(std::max(row.dots, kCellHeight)) + "\"" +
               titleAttr + ">" + body + notes + "</div>\n";
        break;
      }
    }
  }
  out += "</div>\n</body>\n</html>\n";
  return out;
}

}  // namespace zd::vp
