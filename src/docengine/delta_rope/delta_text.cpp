/*
 * Holds text either as a slice of a shared buffer or as an owned string with its own logical
 * capacity, and cuts and joins it by character position. Validation and counting happen once, when
 * text comes in; afterwards each operation adjusts `chars_` by arithmetic, so it must change
 * together with `repr_`. Positions are turned into byte offsets just before bytes are touched.
 * Joins keep the representation: shared slices merge by range, owned texts copy bytes, and a mixed
 * pair is refused. For owned text the capacity stays at or above the byte length, and callers ask
 * `can_append` before `append`.
 */
#include "docengine/delta_rope/delta_text.h"

#include <algorithm>
#include <utility>

#include "docengine/common/debug_text.h"
#include "docengine/common/string_slice.h"
#include "platform/base/internal_fault.h"
#include "platform/text/utf8.h"

namespace velkor::docengine {
namespace {

std::size_t checked_chars(std::string_view text) {
  fault_unless(platform::text::is_valid_utf8(text),
               "called `Result::unwrap()` on an `Err` value: invalid UTF-8 in a text slice");
  return platform::text::count_chars(text);
}

// Room for `needed` bytes: twice the old capacity, or exactly what is needed when more.
std::size_t grown(std::size_t capacity, std::size_t needed) {
  // Capacity 4 with 6 bytes needed gives 8, with 11 needed gives 11, and with 3 needed stays 4.
  return needed <= capacity ? capacity : std::max(capacity * 2, needed);
}

}  // namespace

DeltaText DeltaText::shared(BytesSlice bytes) {
  DeltaText out;
  out.chars_ = checked_chars(bytes.as_text());
  out.repr_ = std::move(bytes);
  return out;
}

DeltaText DeltaText::owned(std::string text) {
  DeltaText out;
  out.chars_ = checked_chars(text);
  // Read before the move below, which may leave `text` without its size.
  const std::size_t capacity = text.size();
  out.repr_ = Owned{std::move(text), capacity};
  return out;
}

// The capacity is only a recorded limit; no memory is reserved here. Appends and insertions
// succeed until the text holds that many bytes.
DeltaText DeltaText::with_capacity(std::size_t capacity) {
  DeltaText out;
  out.repr_ = Owned{std::string(), capacity};
  return out;
}

// A copy of owned text holds exactly its bytes.
DeltaText::DeltaText(const DeltaText& other) : chars_(other.chars_) {
  if (const auto* owned = std::get_if<Owned>(&other.repr_)) {
    repr_ = Owned{owned->text, owned->text.size()};
  } else {
    repr_ = other.repr_;
  }
}

DeltaText& DeltaText::operator=(const DeltaText& other) {
  // Without the self check, assigning a text to itself would go through a copy and lose its spare
  // capacity.
  if (this != &other) *this = DeltaText(other);
  return *this;
}

// Exchanging both members keeps the source consistent: its text is empty and its count is 0.
DeltaText::DeltaText(DeltaText&& other) noexcept
    : repr_(std::exchange(other.repr_, Owned{})), chars_(std::exchange(other.chars_, 0)) {}

DeltaText& DeltaText::operator=(DeltaText&& other) noexcept {
  repr_ = std::exchange(other.repr_, Owned{});
  chars_ = std::exchange(other.chars_, 0);
  return *this;
}

std::string_view DeltaText::as_str() const {
  if (const auto* shared = std::get_if<BytesSlice>(&repr_)) return shared->as_text();
  return std::get<Owned>(repr_).text;
}

std::size_t DeltaText::capacity() const {
  const auto* owned = std::get_if<Owned>(&repr_);
  return owned != nullptr ? owned->capacity : 0;
}

DeltaText DeltaText::split(std::size_t pos) {
  fault_unless(pos <= chars_, "text slice cut past its end");
  // For "héllo" cut at 2 the byte offset is 3, as "é" takes two bytes. It must be found while the
  // text is still whole.
  const std::size_t offset = utf8_offset_of_char(as_str(), pos);
  DeltaText tail;
  tail.chars_ = chars_ - pos;
  chars_ = pos;
  if (auto* shared = std::get_if<BytesSlice>(&repr_)) {
    // The tail is taken before the slice is narrowed, since the narrowed slice no longer covers
    // those bytes.
    tail.repr_ = shared->slice(static_cast<std::uint32_t>(offset), shared->len());
    *shared = shared->slice(0, static_cast<std::uint32_t>(offset));
    return tail;
  }
  auto& owned = std::get<Owned>(repr_);
  std::string rest = owned.text.substr(offset);
  const std::size_t rest_len = rest.size();
  tail.repr_ = Owned{std::move(rest), rest_len};
  // The head keeps its old capacity, so the bytes cut off become room for later appends.
  owned.text.resize(offset);
  return tail;
}

bool DeltaText::can_append(const DeltaText& next) const {
  const auto* shared = std::get_if<BytesSlice>(&repr_);
  const auto* next_shared = std::get_if<BytesSlice>(&next.repr_);
  // A mixed pair is refused even when one side is empty.
  if (shared != nullptr || next_shared != nullptr) {
    return shared != nullptr && next_shared != nullptr && shared->can_merge(*next_shared);
  }
  const auto& owned = std::get<Owned>(repr_);
  // Measured in bytes, not characters: capacity 8 holding 5 bytes takes 3 more but not 4.
  return owned.capacity >= owned.text.size() + next.len_bytes();
}

void DeltaText::append(const DeltaText& next) {
  if (auto* shared = std::get_if<BytesSlice>(&repr_)) {
    const auto* next_shared = std::get_if<BytesSlice>(&next.repr_);
    fault_unless(next_shared != nullptr, "called `Result::unwrap()` on an `Err` value: MergeFailed");
    shared->merge(*next_shared);
  } else {
    fault_unless(can_append(next), "owned text appended past its capacity");
    std::get<Owned>(repr_).text += next.as_str();
  }
  chars_ += next.chars_;
}

bool DeltaText::try_insert(std::size_t pos, const DeltaText& other) {
  auto* owned = std::get_if<Owned>(&repr_);
  // Tested before the position, so shared text or a lack of room returns false even for a position
  // past the end.
  if (owned == nullptr || owned->capacity < owned->text.size() + other.len_bytes()) return false;
  fault_unless(pos <= chars_, "text slice insertion past its end");
  owned->text.insert(utf8_offset_of_char(owned->text, pos), other.as_str());
  chars_ += other.chars_;
  return true;
}

std::string DeltaText::debug_string() const { return "StringSlice { bytes: " + debug_quoted(as_str()) + " }"; }

void text_slice_prepend(DeltaText& slice, DeltaText&& left) {
  if (auto* shared = std::get_if<BytesSlice>(&slice.repr_)) {
    auto* left_shared = std::get_if<BytesSlice>(&left.repr_);
    fault_unless(left_shared != nullptr, "internal error: entered unreachable code");
    // Merging extends a slice at its end, so the front part absorbs `slice` and the result is
    // moved back into it.
    left_shared->merge(*shared);
    *shared = std::move(*left_shared);
  } else {
    auto* left_owned = std::get_if<DeltaText::Owned>(&left.repr_);
    fault_unless(left_owned != nullptr, "internal error: entered unreachable code");
    auto& owned = std::get<DeltaText::Owned>(slice.repr_);
    // Unlike `append`, this never refuses for lack of room: 3 bytes at capacity 3 with 2 put in
    // front need 5, and the capacity becomes 6.
    owned.capacity = grown(owned.capacity, owned.text.size() + left_owned->text.size());
    owned.text.insert(0, left_owned->text);
  }
  slice.chars_ += left.chars_;
}

}  // namespace velkor::docengine
