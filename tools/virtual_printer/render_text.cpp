#include "render_text.h"

#include <algorithm>

#include "layout.h"
#include "support/text.h"

namespace zd::vp {

std::string renderText(const Receipt& r, int width) {
  const size_t w = static_cast<size_t>(std::clamp(width, 8, 64));
  // Appended piece by piece: GCC 12 at -O3 misreads `"x" + std::string` as an
  // overlapping copy (-Wrestrict).
  std::string border = "+";
  border.append(w, '-');
  border += "+\n";
  std::string out = border;
  for (const Row& row : layout(r, width)) {
    std::string cells;
    size_t used = 0;
    if (row.kind == Row::Kind::Cut) {
      const std::string mark = " " + row.text + " ";
      const size_t side = (w - std::min(w, mark.size())) / 2;
      cells = std::string(side, '-') + mark;
      used = side + mark.size();
      cells += std::string(w - std::min(w, used), '-');
      used = w;
    } else if (row.kind == Row::Kind::Picture) {
      // The label, cut to the paper's width.
      cells.append(static_cast<size_t>(row.indent), ' ');
      used = static_cast<size_t>(row.indent);
      for (size_t i = 0; i < row.text.size() && used < w;) {
        const size_t start = i;
        nextRune(row.text, i);
        cells.append(row.text, start, i - start);
        ++used;
      }
    } else {
      cells.append(static_cast<size_t>(row.indent), ' ');
      used = static_cast<size_t>(row.indent);
      for (const Run& run : row.runs) {
        for (size_t i = 0; i < run.text.size();) {
          const size_t start = i;
          nextRune(run.text, i);
          cells.append(run.text, start, i - start);
          cells.append(static_cast<size_t>(run.style.wide - 1), ' ');
          used += static_cast<size_t>(run.style.wide);
        }
      }
    }
    if (used < w) cells.append(w - used, ' ');
    out += "|" + cells + "|";
    if (row.kind == Row::Kind::Text) {
      bool underline = false, inverse = false;
      for (const Run& run : row.runs) {
        underline = underline || (run.style.underline > 0 && !run.text.empty());
        inverse = inverse || (run.style.inverse && !run.text.empty());
      }
      if (row.bold) out += " vet";
      if (row.wide > 1 || row.tall > 1) {
        out += ' ';
        out += std::to_string(row.wide);
        out += 'x';
        out += std::to_string(row.tall);
      }
      if (underline) out += " onderstreept";
      if (inverse) out += " omgekeerd";
    }
    for (const std::string& n : row.notes) out += " " + n;
    out += "\n";
  }
  out += border;
  return out;
}

}  // namespace zd::vp
