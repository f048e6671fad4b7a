/*
 * Stores text as a shared byte slice or an owned string and translates character positions into
 * byte offsets. The offset helpers scan the UTF-8 bytes, so split and insert cost time in
 * proportion to the distance walked. Other methods read through as_str(), which hides the form in
 * use.
 */
#include "docengine/common/string_slice.h"

#include "docengine/common/debug_text.h"
#include "platform/base/internal_fault.h"
#include "platform/text/utf8.h"

namespace velkor::docengine {
namespace {

// UTF-8 bytes after the first of a character have the form 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Steps over one lead byte and its continuation bytes per character. In "aé", position 2 gives
// offset 3, as é takes two bytes.
std::size_t utf8_offset_of_char(std::string_view text, std::size_t pos) {
  std::size_t offset = 0;
  for (std::size_t seen = 0; seen < pos; ++seen) {
    fault_unless(offset < text.size(), "character position past the end of the text");
    ++offset;
    while (offset < text.size() && is_continuation(text[offset])) ++offset;
  }
  return offset;
}

// Walks backwards until it meets a lead byte. For "aé" and count 1 the offset goes from 3 over 2
// to 1.
std::size_t utf8_offset_of_char_from_end(std::string_view text, std::size_t count) {
  std::size_t offset = text.size();
  for (std::size_t seen = 0; seen < count; ++seen) {
    fault_unless(offset > 0, "character position past the end of the text");
    --offset;
    while (offset > 0 && is_continuation(text[offset])) --offset;
  }
  return offset;
}

std::size_t utf16_len_of(std::string_view text) {
  std::size_t units = 0;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    units += (b & 0xC0) != 0x80 ? 1 : 0;
    // Lead bytes from 0xF0 start four-byte characters, which need a surrogate pair, hence a second
    // unit.
    units += b >= 0xF0 ? 1 : 0;
  }
  return units;
}

StringSlice StringSlice::from_bytes_slice(BytesSlice slice) {
  fault_unless(platform::text::is_valid_utf8(slice.bytes()),
               "called `Result::unwrap()` on an `Err` value: invalid UTF-8 in a text slice");
  return StringSlice(std::move(slice));
}

// The view points into this slice, so changing or destroying an owned text invalidates it.
std::string_view StringSlice::as_str() const {
  if (const auto* shared = std::get_if<BytesSlice>(&repr_)) return shared->as_text();
  return std::get<std::string>(repr_);
}

std::size_t StringSlice::unicode_len() const { return platform::text::count_chars(as_str()); }

std::size_t StringSlice::utf16_len() const { return utf16_len_of(as_str()); }

StringSlice StringSlice::split(std::size_t pos) {
  const std::size_t offset = utf8_offset_of_char(as_str(), pos);
  if (auto* shared = std::get_if<BytesSlice>(&repr_)) {
    // The tail must be taken before *shared is narrowed to the head, or its range would be gone.
    BytesSlice tail = shared->slice(static_cast<std::uint32_t>(offset), shared->len());
    *shared = shared->slice(0, static_cast<std::uint32_t>(offset));
    return StringSlice(std::move(tail));
  }
  auto& owned = std::get<std::string>(repr_);
  StringSlice tail(owned.substr(offset));
  owned.resize(offset);
  return tail;
}

// The insertion fits the present capacity: with size 10 and capacity 16, six bytes go in and seven
// are refused. A refusal returns before pos is looked at.
std::expected<void, StringSlice> StringSlice::try_insert(std::size_t pos, StringSlice other) {
  auto* owned = std::get_if<std::string>(&repr_);
  if (owned == nullptr || owned->capacity() < owned->size() + other.len_bytes())
    return std::unexpected(std::move(other));
  owned->insert(utf8_offset_of_char(*owned, pos), other.as_str());
  return {};
}

std::string StringSlice::debug_string() const { return "StringSlice { bytes: " + debug_quoted(as_str()) + " }"; }

}  // namespace velkor::docengine
