/*
 * Adds up the variable-length parts of a message to give the size that custody quotas charge for
 * it.
 */
#include "reliability/custody/custody_entry.h"

namespace velkor::reliability::custody {

std::uint64_t custody_footprint(const core::Message& message) {
  std::uint64_t size = message.content.size() + message.sender.size() + message.recipient.size() + message.app_id.size();
  for (const auto& [key, value] : message.metadata) size += key.size() + value.size();
  // Optional parts that are absent add nothing; the thumbnail is looked at only when media is
  // present.
  if (message.binary_content) size += message.binary_content->size();
  if (const auto& media = message.media_metadata) {
    size += media->mime_type.size() + media->file_name.size();
    if (media->thumbnail_base64) size += media->thumbnail_base64->size();
  }
  return size;
}

}  // namespace velkor::reliability::custody
