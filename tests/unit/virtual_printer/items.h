// The items of one kind in a decoded receipt, for the tests.
#pragma once

#include <vector>

#include "decoder.h"

namespace zd::vp {

inline std::vector<const Item*> itemsOf(const Receipt& r, Item::Kind k) {
  std::vector<const Item*> out;
  for (const Item& it : r.items) {
    if (it.kind == k) out.push_back(&it);
  }
  return out;
}

}  // namespace zd::vp
