// The text of a text delta insert: a slice of a shared buffer, or owned text with an
// explicit capacity so that joins never depend on the allocator. A value; not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "docengine/common/bytes_slice.h"

namespace velkor::docengine {

// Positions are Unicode scalar values. Owned text holds `capacity()` bytes
// without growing: its length when made from text or copied, what it was made
// with otherwise; it grows (to twice its capacity, or what it needs when more)
// only where a text is put in front of it.
class DeltaText {
 public:
  DeltaText() = default;  // empty owned text of capacity 0
  // REQUIRES: valid UTF-8 (else InternalFault).
  static DeltaText shared(BytesSlice bytes);
  // REQUIRES: valid UTF-8 (else InternalFault).
  static DeltaText owned(std::string text);
  static DeltaText with_capacity(std::size_t capacity);

  DeltaText(const DeltaText& other);
  DeltaText& operator=(const DeltaText& other);
  // The source is left as empty owned text.
  DeltaText(DeltaText&& other) noexcept;
  DeltaText& operator=(DeltaText&& other) noexcept;

  bool is_owned() const { return repr_.index() == 1; }
  std::string_view as_str() const;
  std::size_t len_bytes() const { return as_str().size(); }
  std::size_t unicode_len() const { return chars_; }
  // Owned text only; a shared slice never grows in place.
  std::size_t capacity() const;

  // Keeps the first `pos` characters and returns the rest: a shared slice by
  // narrowing, owned text by cutting its bytes (the rest holds exactly its
  // bytes). REQUIRES: pos <= unicode_len().
  DeltaText split(std::size_t pos);
  // Both shared and touching in one buffer, or both owned with room in this
  // text for both.
  bool can_append(const DeltaText& next) const;
  // REQUIRES: can_append(next) (else InternalFault; "MergeFailed" for shared slices).
  void append(const DeltaText& next);
  // Inserts `other` at character `pos` when this is owned text with room for
  // it; otherwise changes nothing and returns false. REQUIRES: pos <= unicode_len().
  bool try_insert(std::size_t pos, const DeltaText& other);

  // StringSlice { bytes: "text" }
  std::string debug_string() const;

  friend bool operator==(const DeltaText& a, const DeltaText& b) { return a.as_str() == b.as_str(); }

 private:
  friend void text_slice_prepend(DeltaText& slice, DeltaText&& left);

  struct Owned {
    std::string text;
    std::size_t capacity = 0;
  };

  std::variant<BytesSlice, Owned> repr_{Owned{}};
  std::size_t chars_ = 0;
};

// Puts `left` in front of `slice`: shared slices join (`left` must end where
// `slice` starts); owned text gets `left`'s bytes in front, growing if needed.
// A shared and an owned text never join (InternalFault): callers check first.
void text_slice_prepend(DeltaText& slice, DeltaText&& left);

}  // namespace velkor::docengine
