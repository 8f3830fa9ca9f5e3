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

int paperDots(int width) {
  const int w = std::clamp(width, 8, 64);
  return std::max(w * kCellWidth, w <= 32 ? 384 : 576);
}

int textLeft(int width) {
  const int w = std::clamp(width, 8, 64);
  return (paperDots(w) - w * kCellWidth) / 2;
}

int pictureLeft(int width, int w, Align align) {
  const int paper = paperDots(width);
  const int margin = textLeft(width);
  int x = margin;
  if (align == Align::Center) x = (paper - w) / 2;
  if (align == Align::Right) x = paper - margin - w;
  return std::max(0, std::min(x, paper - w));
}

namespace {

int clampWide(int wide, size_t w) { return std::clamp(wide, 1, static_cast<int>(std::min<size_t>(w, 8))); }

// The rows of a text line: its runs wrapped where the paper's columns run out.
void textRows(const Item& it, size_t w, std::vector<Row>& rows) {
  const size_t firstRow = rows.size();
  auto newRow = [&] {
    Row row;
    row.wide = 1;
    row.tall = 1;
    rows.push_back(std::move(row));
  };
  newRow();
  size_t used = 0;
  std::vector<Run> runs = it.runs;
  if (runs.empty()) {
    // A line without text: one blank row with the line's marks.
    Run blank;
    blank.style.bold = it.bold;
    blank.style.wide = it.wide;
    blank.style.tall = it.tall;
    runs.push_back(std::move(blank));
  }
  for (const Run& run : runs) {
    const int wide = clampWide(run.style.wide, w);
    const int tall = std::clamp(run.style.tall, 1, 8);
    Style style = run.style;
    style.wide = wide;
    style.tall = tall;
    auto mark = [&](Row& row) {
      if (row.runs.empty() || !(row.runs.back().style == style)) row.runs.push_back(Run{{}, style});
      row.bold = row.bold || style.bold;
      row.wide = std::max(row.wide, wide);
      row.tall = std::max(row.tall, tall);
    };
    if (run.text.empty()) mark(rows.back());
    for (size_t i = 0; i < run.text.size();) {
      const size_t start = i;
      nextRune(run.text, i);
      if (used + static_cast<size_t>(wide) > w) {
        newRow();
        used = 0;
      }
      Row& row = rows.back();
      mark(row);
      row.runs.back().text.append(run.text, start, i - start);
      row.text.append(run.text, start, i - start);
      used += static_cast<size_t>(wide);
    }
  }
  // Columns and height of each row.
  for (size_t k = firstRow; k < rows.size(); ++k) {
    Row& row = rows[k];
    size_t cols = 0;
    for (const Run& run : row.runs) cols += runeCount(run.text) * static_cast<size_t>(run.style.wide);
    const size_t free = w - std::min(w, cols);
    if (it.align == Align::Center) row.indent = static_cast<int>(free / 2);
    if (it.align == Align::Right) row.indent = static_cast<int>(free);
    row.dots = std::max(kCellHeight * row.tall, it.dots > 0 ? it.dots : kDefaultSpacing);
  }
}

}  // namespace

std::string eventText(const Item& it) {
  switch (it.kind) {
    case Item::Kind::Init:
      return "[init]";
    case Item::Kind::Table: {
      const std::string name = tableName(it.n);
      return "[tabel " + std::to_string(it.n) + (name.empty() ? "" : ": " + name) + "]";
    }
    case Item::Kind::Feed:
      return "[doorvoer " + std::to_string(it.n) + "]";
    case Item::Kind::Drawer:
      return "[lade open: pin " + std::to_string(it.n) + ", " + std::to_string(it.onMs) +
             " ms aan, " + std::to_string(it.offMs) + " ms uit]";
    case Item::Kind::Cut:
      return it.n == 0 ? "knip" : "knip (deels)";
    case Item::Kind::Picture:
      return "[afbeelding " + std::to_string(it.picture.w) + "x" + std::to_string(it.picture.h) + "]";
    case Item::Kind::Barcode:
      return std::string("[") + symbologyName(it.symbology) + " " + it.text + "]";
    case Item::Kind::Qr:
      return "[QR " + it.text + "]";
    case Item::Kind::Unknown:
    case Item::Kind::Line:
      return it.text;
  }
  return it.text;
}

std::vector<Row> layout(const Receipt& r, int width) {
  const size_t w = static_cast<size_t>(std::clamp(width, 8, 64));
  std::vector<Row> rows;
  std::vector<std::string> pending;  // notes waiting for the next row
  auto place = [&](size_t firstNew, const std::vector<Item>& own) {
    if (rows.size() == firstNew) {
      for (const Item& n : own) pending.push_back(eventText(n));
      return;
    }
    std::vector<std::string>& notes = rows[firstNew].notes;
    notes.insert(notes.end(), pending.begin(), pending.end());
    pending.clear();
    for (const Item& n : own) notes.push_back(eventText(n));
  };
  for (const Item& it : r.items) {
    const size_t first = rows.size();
    switch (it.kind) {
      case Item::Kind::Line:
        textRows(it, w, rows);
        break;
      case Item::Kind::Feed:
        for (int i = 0; i < std::min(it.n, 255); ++i) {
          Row row;
          row.dots = std::max(1, it.dots / std::max(1, it.n));
          rows.push_back(std::move(row));
        }
        break;
      case Item::Kind::Cut: {
        Row row;
        row.kind = Row::Kind::Cut;
        row.text = eventText(it);
        row.dots = kCellHeight;
        rows.push_back(std::move(row));
        break;
      }
      case Item::Kind::Picture:
      case Item::Kind::Barcode:
      case Item::Kind::Qr: {
        Row row;
        row.kind = Row::Kind::Picture;
        row.item = &it;
        row.text = eventText(it);
        const size_t len = std::min(w, runeCount(row.text));
        if (it.align == Align::Center) row.indent = static_cast<int>((w - len) / 2);
        if (it.align == Align::Right) row.indent = static_cast<int>(w - len);
        row.dots = it.kind == Item::Kind::Picture ? it.dots : 0;
        rows.push_back(std::move(row));
        break;
      }
      default:
        pending.push_back(eventText(it));
        continue;
    }
    place(first, it.notes);
  }
  if (!pending.empty()) {
    if (rows.empty()) {
      Row row;
      row.kind = Row::Kind::Marker;
      row.dots = kCellHeight;
      rows.push_back(std::move(row));
    }
    std::vector<std::string>& notes = rows.back().notes;
    notes.insert(notes.end(), pending.begin(), pending.end());
  }
  return rows;
}

}  // namespace zd::vp
