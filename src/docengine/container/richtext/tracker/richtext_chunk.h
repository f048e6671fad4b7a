// The content of a tracker span in two words: a text or list range, a style or move
// anchor, or content the tracker does not hold. A plain value.
#pragma once

#include <cstdint>
#include <string>

#include "docengine/richtext/richtext_state_chunk.h"

namespace velkor::docengine {

class RichtextChunk {
 public:
  static constexpr std::uint32_t kMoveAnchor = 0xFFFF'FFFC;
  static constexpr std::uint32_t kStyleEnd = 0xFFFF'FFFD;
  static constexpr std::uint32_t kStyleStart = 0xFFFF'FFFE;
  static constexpr std::uint32_t kUnknown = 0xFFFF'FFFF;
  static constexpr std::uint32_t kMaxTextStart = 0xFFFF'FFFB;

  // REQUIRES: start <= end <= kMaxTextStart + 1 (else InternalFault).
  static RichtextChunk text(std::uint32_t start, std::uint32_t end);
  static RichtextChunk style_anchor(std::uint32_t id, AnchorType type) {
    return {type == AnchorType::Start ? kStyleStart : kStyleEnd, id};
  }
  static RichtextChunk move_anchor() { return {kMoveAnchor, kMoveAnchor}; }
  static RichtextChunk unknown(std::uint32_t len) { return {kUnknown, len}; }

  std::uint32_t start() const { return start_; }
  std::uint32_t end() const { return end_; }
  bool is_text() const { return start_ <= kMaxTextStart; }
  bool is_unknown() const { return start_ == kUnknown; }
  bool is_style_anchor() const { return start_ == kStyleStart || start_ == kStyleEnd; }
  bool is_move_anchor() const { return start_ == kMoveAnchor; }

  std::uint32_t rle_len() const {
    if (is_text()) return end_ - start_;
    if (is_unknown()) return end_;
    return 1;
  }
  // Atoms [from, to) of this chunk; anchors only whole.
  RichtextChunk slice(std::uint32_t from, std::uint32_t to) const;
  // Adjacent text ranges, or two unknown runs; anchors never.
  static bool can_merge(const RichtextChunk& left, const RichtextChunk& right);
  // Appends `right`. REQUIRES: can_merge(*this, right).
  void merge_right(const RichtextChunk& right);
  // Puts `left` in front. REQUIRES: can_merge(left, *this).
  void merge_left(const RichtextChunk& left);

  // RichtextChunk { value: Text(0..5) }, … StyleAnchor { id: 3, anchor_type: Start } …
  std::string debug_string() const;

  friend bool operator==(const RichtextChunk&, const RichtextChunk&) = default;

 private:
  RichtextChunk(std::uint32_t start, std::uint32_t end) : start_(start), end_(end) {}

  std::uint32_t start_;
  std::uint32_t end_;
};

}  // namespace velkor::docengine
