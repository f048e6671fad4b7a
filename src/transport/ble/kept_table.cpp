#include "transport/ble/kept_table.h"

#include <array>

#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"

namespace velkor::transport::ble {

std::uint64_t kept_id_hash(std::string_view id) {
  static const std::array<std::uint8_t, 16> key = [] {
    std::array<std::uint8_t, 16> drawn{};
    platform::crypto::random_bytes(drawn);
    return drawn;
  }();
  const std::string_view message = unmarked_id(id);
  return platform::crypto::siphash13(
      key, ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

}  // namespace velkor::transport::ble
