#include "core/sender_hash_memo.h"

namespace velkor::core {

SenderHash SenderHashMemo::of(std::string_view sender) {
  for (const Entry& entry : entries_) {
    if (entry.held && entry.sender == sender) return entry.hash;
  }
  const SenderHash hash = SenderHash::of(sender);
  if (sender.size() > kMaxSenderBytes) return hash;
  Entry& entry = entries_[next_];
  next_ = (next_ + 1) % kEntries;
  // The text's room is reused: a full memo allocates nothing more.
  entry.sender.assign(sender);
  entry.hash = hash;
  entry.held = true;
  return hash;
}

}  // namespace velkor::core
