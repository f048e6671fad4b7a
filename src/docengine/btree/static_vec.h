// Fixed-capacity vector stored inline (a node's children, a leaf update's pieces).
// Not thread-safe; a plain value type.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "docengine/btree/btree_fault.h"

namespace velkor::docengine {

// Positions are checked: a bad position is a broken invariant, never UB.
// Vacated entries are reset to T{} so that shared payloads are released; plain
// values (trivially destructible) are left as they are, never read again.
template <class T, std::size_t N>
class StaticVec {
  static_assert(N < 256);

 public:
  static constexpr std::size_t kCapacity = N;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == N; }

  T& operator[](std::size_t i) {
    if (i >= size_) btree_fault::index_out_of_bounds(size_, i);
    return items_[i];
  }
  const T& operator[](std::size_t i) const {
    if (i >= size_) btree_fault::index_out_of_bounds(size_, i);
    return items_[i];
  }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }

  T* begin() { return items_.data(); }
  T* end() { return items_.data() + size_; }
  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + size_; }
  std::span<const T> span() const { return {items_.data(), size_}; }

  void push_back(T value) {
    if (size_ == N) btree_fault::capacity_exceeded(N);
    items_[size_++] = std::move(value);
  }

  void insert(std::size_t pos, T value) {
    if (pos > size_) btree_fault::insertion_out_of_bounds(size_, pos);
    if (size_ == N) btree_fault::capacity_exceeded(N);
    std::move_backward(items_.begin() + pos, items_.begin() + size_, items_.begin() + size_ + 1);
    items_[pos] = std::move(value);
    ++size_;
  }

  // Removes [from, to), keeping the order of the rest.
  void erase(std::size_t from, std::size_t to) {
    if (from > to) btree_fault::index_out_of_bounds(to, from);
    if (to > size_) btree_fault::index_out_of_bounds(size_, to);
    const std::size_t n = to - from;
    std::move(items_.begin() + to, items_.begin() + size_, items_.begin() + from);
    if constexpr (!std::is_trivially_destructible_v<T>) {
      std::fill(items_.begin() + (size_ - n), items_.begin() + size_, T{});
    }
    size_ = static_cast<std::uint8_t>(size_ - n);
  }
  void erase(std::size_t pos) { erase(pos, pos + 1); }

  // Keeps the first n entries.
  void truncate(std::size_t n) {
    if (n > size_) btree_fault::index_out_of_bounds(size_, n);
    erase(n, size_);
  }
  // Removes the first n entries, moving the rest to the front.
  void remove_front(std::size_t n) { erase(0, n); }
  void clear() { erase(0, size_); }

 private:
  // The count comes first: a search reads it and the first entries from one cache line.
  std::uint8_t size_ = 0;
  std::array<T, N> items_{};
};

}  // namespace velkor::docengine
