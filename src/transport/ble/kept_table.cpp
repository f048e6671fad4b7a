/*
 * Hashes an id text without its send mark, so all sends of one message hash alike.
 */
#include "transport/ble/kept_table.h"

#include "platform/base/bytes.h"
#include "platform/base/slot_index.h"
#include "platform/crypto/hash.h"

namespace velkor::transport::ble {

std::uint32_t kept_id_hash(std::string_view id) {
  return SlotIndex::fold(platform::crypto::process_keyed_hash(as_bytes(unmarked_id(id))));
}

}  // namespace velkor::transport::ble
