// The expand flags of a style mark, held as the one byte that travels in
// change blocks. A plain value.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::docengine {

class TextStyleInfo {
 public:
  static constexpr std::uint8_t kExpandBefore = 2;
  static constexpr std::uint8_t kExpandAfter = 4;

  constexpr TextStyleInfo() = default;
  static constexpr TextStyleInfo from_byte(std::uint8_t byte) { return TextStyleInfo(byte); }
  constexpr std::uint8_t to_byte() const { return byte_; }

  constexpr bool expand_before() const { return (byte_ & kExpandBefore) != 0; }
  constexpr bool expand_after() const { return (byte_ & kExpandAfter) != 0; }

  // "TextStyleInfo { data: 0b10, expand_before: true, expand_after: false }"
  std::string debug_string() const {
    std::string bits;
    for (std::uint8_t rest = byte_; rest != 0; rest >>= 1) bits.insert(bits.begin(), (rest & 1) != 0 ? '1' : '0');
    if (bits.empty()) bits = "0";
    return "TextStyleInfo { data: 0b" + bits + ", expand_before: " + (expand_before() ? "true" : "false") +
           ", expand_after: " + (expand_after() ? "true" : "false") + " }";
  }

  friend constexpr bool operator==(TextStyleInfo, TextStyleInfo) = default;

 private:
  constexpr explicit TextStyleInfo(std::uint8_t byte) : byte_(byte) {}
  std::uint8_t byte_ = 0;
};

}  // namespace velkor::docengine
