// The items of one kind in a decoded receipt, for the tests.
#pragma once

#include <string>
#include <vector>

#include "decoder.h"
#include "layout.h"

namespace zd::vp {

inline std::vector<const Item*> itemsOf(const Receipt& r, Item::Kind k) {
  std::vector<const Item*> out;
  for (const Item& it : r.items) {
    if (it.kind == k) out.push_back(&it);
  }
  return out;
}

// How many notes of the last cut's row, as laid out, start with prefix.
inline size_t cutRowNotes(const Receipt& r, const std::string& prefix) {
  size_t n = 0;
  for (const Row& row : layout(r, 42)) {
    if (row.kind != Row::Kind::Cut) continue;
    n = 0;
    for (const std::string& note : row.notes) n += note.rfind(prefix, 0) == 0;
  }
  return n;
}

}  // namespace zd::vp
