// SenderHashMemo: the SenderHash of the few senders met last, so that the
// frames of a conversation cost one SHA-256 per sender rather than one each.
// Fixed in size whatever peers send: kEntries sender texts of at most
// kMaxSenderBytes each, the one held longest replaced; a longer text is
// hashed every time. Not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/sender_hash.h"

namespace velkor::core {

class SenderHashMemo {
 public:
  static constexpr std::size_t kEntries = 4;
  static constexpr std::size_t kMaxSenderBytes = 128;

  SenderHash of(std::string_view sender);

 private:
  struct Entry {
    std::string sender;
    SenderHash hash;
    bool held = false;
  };
  std::array<Entry, kEntries> entries_;
  std::size_t next_ = 0;  // the entry replaced next
};

}  // namespace velkor::core
