// A list that is replaced whole, never changed in place, and shared by every
// copy: copying it costs a reference, not its elements. It reads like a const
// std::vector (and converts to one), so a list handed from a poll reply to the
// status board, the configuration and a status report exists once however many
// hold it. Thread-safe as a value: a copy may be read on any thread while
// another thread replaces the list it was taken from.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace zd {

template <typename T>
class SharedList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;

  SharedList() = default;
  SharedList(std::vector<T> items)  // NOLINT: a vector becomes a shared list implicitly
      : items_(items.empty() ? nullptr : std::make_shared<const std::vector<T>>(std::move(items))) {}
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}

  const std::vector<T>& items() const { return items_ ? *items_ : none(); }
  operator const std::vector<T>&() const { return items(); }  // NOLINT: reads as the vector it holds

  std::size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  const T& operator[](std::size_t i) const { return items()[i]; }
  const T& front() const { return items().front(); }
  const T& back() const { return items().back(); }
  // Replaces the list with an empty one; other holders keep theirs.
  void clear() { items_.reset(); }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    return a.items_ == b.items_ || a.items() == b.items();
  }
  friend bool operator!=(const SharedList& a, const SharedList& b) { return !(a == b); }

 private:
  static const std::vector<T>& none() {
    static const std::vector<T> list;
    return list;
  }
  std::shared_ptr<const std::vector<T>> items_;
};

}  // namespace zd
