#include "transport/ble/kept_table.h"

#include "platform/crypto/hash.h"

namespace velkor::transport::ble {

std::uint32_t kept_id_hash(std::string_view id) {
  const std::string_view message = unmarked_id(id);
  const std::uint64_t hash = platform::crypto::process_keyed_hash(
      ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

}  // namespace velkor::transport::ble
