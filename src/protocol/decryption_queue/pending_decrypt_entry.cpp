/*
 * Turns drop reasons and limits into the fixed texts that logs, counter keys and notices use, and
 * measures a message for the byte budgets.
 */
#include "protocol/decryption_queue/pending_decrypt_entry.h"

#include "platform/base/arith.h"

namespace velkor::protocol {

std::string_view drop_reason_text(DropReason reason) {
  switch (reason) {
    case DropReason::OverflowDropOldest:
      return "overflow_drop_oldest";
    case DropReason::OverflowDropNewest:
      return "overflow_drop_newest";
    case DropReason::TtlExpired:
      return "ttl_expired";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn about an enumerator without a case.
  return "ttl_expired";
}

std::string_view drop_limit_text(DropLimit limit) {
  switch (limit) {
    case DropLimit::Ttl:
      return "ttl";
    case DropLimit::PerPeer:
      return "per_peer";
    case DropLimit::Global:
      return "global";
    case DropLimit::PerPeerBytes:
      return "per_peer_bytes";
    case DropLimit::GlobalBytes:
      return "global_bytes";
  }
  return "ttl";
}

// Counts string lengths, not allocated memory, and absent optional parts add nothing. Sender 5,
// recipient 3, app id 4, content 10 and one metadata pair of 1 and 2 give 25.
std::uint64_t pending_message_size(const core::Message& message) {
  std::uint64_t size = 0;
  auto add = [&size](std::size_t length) { size = saturating_add<std::uint64_t>(size, length); };
  add(message.sender.size());
  add(message.recipient.size());
  add(message.app_id.size());
  add(message.content.size());
  if (message.binary_content) add(message.binary_content->size());
  for (const auto& [key, value] : message.metadata) {
    add(key.size());
    add(value.size());
  }
  if (const auto& media = message.media_metadata) {
    add(media->mime_type.size());
    add(media->file_name.size());
    if (media->thumbnail_base64) add(media->thumbnail_base64->size());
  }
  return size;
}

}  // namespace velkor::protocol
