// The per-install record key that seals sensitive protocol-state records:
// the engine's slot for it, its load from the secure storage (namespace
// "protocol_state_record_key", key "current", the 32 raw bytes) and its
// establishment at initialisation. The slot is not thread-safe; the engine
// guards it with its protocol lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mls/storage/mls_storage_backend.h"
#include "platform/base/bytes.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secret_bytes.h"
#include "protocol/storage/sealed_record.h"

namespace velkor::protocol {

inline constexpr std::string_view kRecordKeyNamespace = "protocol_state_record_key";
inline constexpr std::string_view kRecordKeyName = "current";

// Holds at most one key; the bytes are zeroed whenever it is cleared,
// replaced or destroyed.
class RecordKeySlot {
 public:
  RecordKeySlot() = default;
  ~RecordKeySlot() { clear(); }
  RecordKeySlot(const RecordKeySlot&) = delete;
  RecordKeySlot& operator=(const RecordKeySlot&) = delete;

  // REQUIRES: key.size() == kRecordKeySize.
  void install(ByteView key);
  void clear();
  bool present() const { return present_; }
  // Empty when no key is held.
  ByteView key() const { return present_ ? ByteView(bytes_) : ByteView(); }
  const RecordKeySlot* if_present() const { return present_ ? this : nullptr; }

 private:
  std::array<std::uint8_t, kRecordKeySize> bytes_{};
  bool present_ = false;
};

struct RecordKeyLoad {
  struct Present {
    platform::crypto::SecretBytes key;
  };
  struct Missing {};
  struct NotAKey {
    std::string reason;
    // Set when the storage called the value corrupted (rather than of a
    // wrong length): that answer may be passing.
    std::optional<mls::MlsStorageError> reported;
  };
  struct Failed {
    mls::MlsStorageError error;
  };
  std::variant<Present, Missing, NotAKey, Failed> outcome;
};

RecordKeyLoad load_protocol_state_record_key(mls::MlsStorageBackend& secure_storage);

// Whose word a "corrupted" answer about the stored key is.
enum class SecureStorageKind : std::uint8_t {
  // The host's storage: treated like any other load failure.
  Host,
  // The built-in MLS file store, which has proved its key: the key is replaced.
  BuiltInFileStore,
};

// Clears the slot, then loads the key, or generates and stores a new one,
// and installs it only once it is stored. Never fails: each failure leaves
// the slot empty with one warn line. No storage: no key.
void establish_record_key(RecordKeySlot& slot, mls::MlsStorageBackend* secure_storage, SecureStorageKind kind,
                          platform::crypto::RandomSource& random = platform::crypto::system_random());

}  // namespace velkor::protocol
