// Loading and establishing the per-install protocol-state record key over
// the secure storage (the MLS storage interface): the key the engine's slot
// holds (protocol/storage/record_key.h). Thread-safety is the storage's and
// the slot's.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "mls/mls_error.h"
#include "mls/storage/mls_storage_backend.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secret_bytes.h"
#include "protocol/storage/record_key.h"

namespace velkor::mls {

struct RecordKeyLoad {
  struct Present {
    platform::crypto::SecretBytes key;
  };
  struct Missing {};
  struct NotAKey {
    std::string reason;
    // Set when the storage called the value corrupted (rather than of a
    // wrong length): that answer may be passing.
    std::optional<MlsStorageError> reported;
  };
  struct Failed {
    MlsStorageError error;
  };
  std::variant<Present, Missing, NotAKey, Failed> outcome;
};

RecordKeyLoad load_protocol_state_record_key(MlsStorageBackend& secure_storage);

// Clears the slot, then loads the key, or generates and stores a new one,
// and installs it only once it is stored. A failure leaves the slot empty
// with one warn line and is returned: without the key nothing sealed can be
// kept, so the caller must not report itself ready. No storage: no key.
std::expected<void, MlsError> establish_record_key(protocol::RecordKeySlot& slot, MlsStorageBackend* secure_storage,
                          protocol::SecureStorageKind kind,
                          platform::crypto::RandomSource& random = platform::crypto::system_random());

}  // namespace velkor::mls
