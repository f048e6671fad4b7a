// Locating the first UTF-8 fault in a byte string and describing it, for
// decoders that report where a text field went wrong. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/bytes.h"

namespace velkor::platform::text {

struct Utf8Fault {
  std::size_t valid_up_to = 0;            // length of the valid prefix
  std::optional<std::uint8_t> error_len;  // bytes of the bad sequence; none when the input ends inside a sequence

  // "invalid utf-8 sequence of 1 bytes from index 3" or
  // "incomplete utf-8 byte sequence from index 3".
  std::string description() const;
  friend bool operator==(const Utf8Fault&, const Utf8Fault&) = default;
};

// None when `bytes` is valid UTF-8.
std::optional<Utf8Fault> find_utf8_fault(ByteView bytes);

}  // namespace velkor::platform::text
