// What the opener learns about the two stores' pairing: the MLS pair
// file's reading and the state store's verdict on the record key.
// Value types.
#pragma once

#include <cstdint>

#include "platform/crypto/secret_bytes.h"

namespace velkor::file_store {

inline constexpr std::size_t kPairingIdSize = 32;

// "mls-store.pair" as read: absent, a 32-byte id, or a file that is over
// its ceiling, does not open or does not hold 32 bytes.
struct PairingRead {
  enum class Kind : std::uint8_t { Absent, Present, Unreadable };
  Kind kind = Kind::Absent;
  platform::crypto::SecretBytes id;  // Present only
};

// What the state store's records say about the current record key.
enum class StateProbe : std::uint8_t {
  Empty = 0,       // no record was probed
  Opens = 1,       // a record opens under the key, or the pair files match
  Foreign = 2,     // records exist and none opens
  KeyDamaged = 3,  // records exist and the stored record key is not a key
};

}  // namespace velkor::file_store
