// Interned texts: up to 7 bytes held inside the handle, longer texts once
// per process in a shared pool. Handles are immutable; thread-safe.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "docengine/common/fx_hash.h"

namespace velkor::docengine {

class InternalString {
 public:
  static constexpr std::size_t kMaxInlineLen = 7;

  InternalString() noexcept = default;
  // `InternalString::from`: inline up to 7 bytes, pooled from 8 bytes on.
  explicit InternalString(std::string_view text);
  InternalString(const InternalString& other) noexcept;
  InternalString(InternalString&& other) noexcept : word_(other.word_) { other.word_ = kEmptyInline; }
  InternalString& operator=(const InternalString& other) noexcept;
  InternalString& operator=(InternalString&& other) noexcept;
  ~InternalString() { release(); }

  std::string_view as_str() const noexcept;
  std::size_t size() const noexcept { return as_str().size(); }
  bool empty() const noexcept { return size() == 0; }
  bool is_inline() const noexcept { return (word_ & 1) != 0; }
  // Strong references to the pool entry (the pool's and every handle's);
  // 0 for an inline text. Diagnostics only: other threads may change it.
  std::size_t ref_count() const noexcept;

  // InternalString("text") with the text quoted and escaped.
  std::string debug_string() const;
  // The text hash of the text (kept with a pooled entry).
  std::uint64_t hash() const noexcept;

  friend bool operator==(const InternalString& a, const InternalString& b) noexcept {
    return a.word_ == b.word_ || a.as_str() == b.as_str();
  }
  friend bool operator==(const InternalString& a, std::string_view b) noexcept { return a.as_str() == b; }
  // Bytewise; a prefix sorts before the longer text.
  friend std::strong_ordering operator<=>(const InternalString& a, const InternalString& b) noexcept {
    // The first eight bytes, zero-padded, decide most comparisons without a
    // byte-string compare.
    const std::uint64_t pa = a.leading_bytes();
    const std::uint64_t pb = b.leading_bytes();
    if (pa != pb) return pa <=> pb;
    return a.as_str() <=> b.as_str();
  }

  struct Entry;  // a pool entry; opaque outside the pool

 private:
  // Inline form: bit 0 set, bits 1-3 the length, bytes 1-7 the text.
  // Pooled form: the address of the entry (8-byte aligned, bit 0 clear).
  static constexpr std::uint64_t kEmptyInline = 1;

  Entry* entry() const noexcept { return reinterpret_cast<Entry*>(static_cast<std::uintptr_t>(word_)); }
  // The first eight bytes as a big-endian number, zero-padded: two texts
  // whose numbers differ order as the numbers do.
  std::uint64_t leading_bytes() const noexcept {
    // Inline bytes 1-7 hold the text and zeros after it.
    if (is_inline()) return std::byteswap(word_) << 8;
    return pooled_leading_bytes();
  }
  std::uint64_t pooled_leading_bytes() const noexcept;
  void release() noexcept;

  std::uint64_t word_ = kEmptyInline;
};

struct InternPoolStats {
  std::size_t entries = 0;
  std::size_t capacity = 0;
  std::size_t sweep_threshold = 0;
};

// A snapshot of the process-wide pool, taken under its lock.
InternPoolStats intern_pool_stats();

}  // namespace velkor::docengine

template <>
struct std::hash<velkor::docengine::InternalString> {
  std::size_t operator()(const velkor::docengine::InternalString& s) const noexcept { return s.hash(); }
};
