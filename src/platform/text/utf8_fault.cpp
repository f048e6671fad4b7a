/*
 * Finds where a byte string first stops being UTF-8: a whole-input validity check lets good text
 * out early, and only bad text is walked sequence by sequence.
 */
#include "platform/text/utf8_fault.h"

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace velkor::platform::text {

std::string Utf8Fault::description() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Fault> find_utf8_fault(ByteView bytes) {
  if (platform::text::is_valid_utf8(bytes)) return std::nullopt;
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Width of the sequence and the allowed range of its second byte, which
    // excludes overlong forms, surrogates and values above U+10FFFF.
    std::size_t width = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      // No sequence starts with 80 to C1 or F5 to FF, so the single byte is the fault.
      return Utf8Fault{i, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
      // The input ran out while every byte so far fitted: E2 82 at the end gives no length, since
      // more bytes could complete it.
      if (i + k >= n) return Utf8Fault{i, std::nullopt};
      const std::uint8_t next = bytes[i + k];
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
        // k counts the good bytes before the bad one, which is left out: E2 82 41 gives 2.
        return Utf8Fault{i, static_cast<std::uint8_t>(k)};
      }
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace velkor::platform::text
