// The per-install record key that seals sensitive protocol-state records:
// its place in the secure storage (namespace "protocol_state_record_key",
// key "current", the 32 raw bytes), the engine's slot for it, and whose word
// a "corrupted" answer about it is. Loading and establishing it over the
// secure storage is mls/storage/record_key_store.h. The slot is not
// thread-safe; the engine guards it with its protocol lock.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/base/bytes.h"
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

// Whose word a "corrupted" answer about the stored key is.
enum class SecureStorageKind : std::uint8_t {
  // The host's storage: treated like any other load failure.
  Host,
  // The built-in MLS file store, which has proved its key: the key is replaced.
  BuiltInFileStore,
};

}  // namespace velkor::protocol
