// A document's text store: one append-only buffer, running totals and a sparse
// character-to-byte index. Not thread-safe: the shared arena holds it under a mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "docengine/common/bytes_slice.h"

namespace velkor::docengine {

// Totals at one point of the text, each unsigned 32-bit.
struct StrArenaPoint {
  std::uint32_t bytes = 0;
  std::uint32_t utf16 = 0;
  std::uint32_t unicode = 0;
  friend bool operator==(const StrArenaPoint&, const StrArenaPoint&) = default;
};

class StrArena {
 public:
  static constexpr std::uint32_t kIndexStep = 129;

  struct Allocated {
    BytesSlice slice;
    std::uint32_t unicode_start = 0;
    std::uint32_t unicode_end = 0;
  };

  // Appends valid UTF-8 text (InternalFault otherwise, or past 4 GiB).
  Allocated alloc(std::string_view text);
  // `alloc` of text the caller checked to be valid UTF-8.
  Allocated alloc_checked(std::string_view text);
  // Appends text typed right behind `tail`, the bytes of the last text
  // allocated, growing `tail` over it; returns the text's counts. None, and
  // nothing appended, when `tail` does not end the arena or its block lacks
  // room. REQUIRES: valid UTF-8 (the caller checked it).
  std::optional<StrArenaPoint> append_behind(BytesSlice& tail, std::string_view text) {
    if (text.size() != 1) return append_text_behind(tail, text);
    // Inline for the common keystroke: one byte, so one ASCII character.
    if (!buffer_.append_behind(tail, as_bytes(text))) return std::nullopt;
    count_chunk(StrArenaPoint{1, 1, 1});
    return StrArenaPoint{1, 1, 1};
  }
  // The bytes between two character positions; the empty slice [0, 0) while
  // the arena holds no text.
  BytesSlice slice_by_unicode(std::uint32_t start, std::uint32_t end) const;
  // REQUIRES: pos <= unicode total (else InternalFault).
  std::uint32_t unicode_to_byte(std::uint32_t pos) const;

  std::uint32_t len_bytes() const { return buffer_.len(); }
  const StrArenaPoint& totals() const { return totals_; }
  const std::vector<StrArenaPoint>& index() const { return index_; }

  // Cuts back to an earlier state; slices handed out keep their bytes.
  // REQUIRES: byte_len <= len_bytes().
  void rollback(std::uint32_t byte_len, std::size_t index_len, StrArenaPoint totals);

 private:
  // append_behind of text longer than a byte.
  std::optional<StrArenaPoint> append_text_behind(BytesSlice& tail, std::string_view text);
  // Appends `text` cut into index chunks; returns its counts.
  StrArenaPoint append_chunks(std::string_view text);
  void push_chunk(std::string_view chunk, StrArenaPoint counts);
  // Adds the counts of a chunk just appended to the totals, and an index
  // entry once the last is a step behind.
  void count_chunk(StrArenaPoint counts) {
    totals_.bytes += counts.bytes;
    totals_.utf16 += counts.utf16;
    totals_.unicode += counts.unicode;
    if (index_.empty()) index_.push_back({});
    if (totals_.bytes - index_.back().bytes >= kIndexStep) index_.push_back(totals_);
  }

  SharedByteBuffer buffer_;
  StrArenaPoint totals_;
  std::vector<StrArenaPoint> index_;
};

}  // namespace velkor::docengine
