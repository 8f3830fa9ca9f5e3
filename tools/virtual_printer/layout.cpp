#include "layout.h"

#include <algorithm>

#include "support/text.h"

namespace zd::vp {

size_t runeCount(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    nextRune(s, i);
    ++n;
  }
  return n;
}

namespace {

// Splits a text into pieces of at most cols code points each (at least one piece).
std::vector<std::string> wrap(const std::string& s, size_t cols) {
  std::vector<std::string> out(1);
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    nextRune(s, i);
    if (count == cols) {
      out.emplace_back();
      count = 0;
    }
    out.back().append(s, start, i - start);
    ++count;
  }
  return out;
}

}  // namespace

std::string eventText(const Item& it) {
  switch (it.kind) {
    case Item::Kind::Init:
      return "[init]";
    case Item::Kind::Table:
      return it.n == 16 ? "[tabel 16: Windows-1252]" : "[tabel " + std::to_string(it.n) + "]";
    case Item::Kind::Feed:
      return "[doorvoer " + std::to_string(it.n) + "]";
    case Item::Kind::Drawer:
      return "[lade open: pin " + std::to_string(it.n) + ", " + std::to_string(it.onMs) +
             " ms aan, " + std::to_string(it.offMs) + " ms uit]";
    case Item::Kind::Cut:
      return it.n == 0 ? "knip" : "knip (deels)";
    case Item::Kind::Unknown:
    case Item::Kind::Line:
      return it.text;
  }
  return it.text;
}

std::vector<Row> layout(const Receipt& r, int width) {
  const size_t w = static_cast<size_t>(std::clamp(width, 8, 64));
  std::vector<Row> rows;
  for (const Item& it : r.items) {
    switch (it.kind) {
      case Item::Kind::Line: {
        const int wide = std::clamp(it.wide, 1, 8);
        const size_t cols = std::max<size_t>(1, w / static_cast<size_t>(wide));
        for (std::string& piece : wrap(it.text, cols)) {
          Row row;
          row.text = std::move(piece);
          row.bold = it.bold;
          row.wide = wide;
          row.tall = std::clamp(it.tall, 1, 8);
          const size_t free = (cols - runeCount(row.text)) * static_cast<size_t>(wide);
          if (it.align == Align::Center) row.indent = static_cast<int>(free / 2);
          if (it.align == Align::Right) row.indent = static_cast<int>(free);
          rows.push_back(std::move(row));
        }
        break;
      }
      case Item::Kind::Feed:
        for (int i = 0; i < std::min(it.n, 255); ++i) rows.push_back(Row{});
        break;
      case Item::Kind::Cut: {
        Row row;
        row.kind = Row::Kind::Cut;
        row.text = eventText(it);
        rows.push_back(std::move(row));
        break;
      }
      default:
        for (std::string& piece : wrap(eventText(it), w)) {
          Row row;
          row.kind = Row::Kind::Marker;
          row.text = std::move(piece);
          rows.push_back(std::move(row));
        }
        break;
    }
  }
  return rows;
}

}  // namespace zd::vp
