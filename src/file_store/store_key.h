// StoreKey, the host's 32-byte root key of the built-in file stores, and
// StoreKeyError, why a key could not be had. Move-only; the key bytes are
// wiped when the key is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/base/bytes.h"
#include "platform/crypto/secret_bytes.h"

namespace velkor::file_store {

struct StoreKeyError {
  enum class Kind : std::uint8_t { NotConfigured = 0, Unusable = 1, SourceFailed = 2 };

  Kind kind = Kind::Unusable;
  std::string detail;

  // "no store key is configured: {}", "the configured store key is not
  // usable: {}", "the store key source failed: {}"
  std::string display() const;

  friend bool operator==(const StoreKeyError&, const StoreKeyError&) = default;
};

class StoreKey {
 public:
  static constexpr std::size_t kSize = 32;

  // Exactly 32 bytes, not all zero.
  static std::expected<StoreKey, StoreKeyError> from_slice(ByteView bytes);
  // The array is copied; the caller wipes its own.
  static std::expected<StoreKey, StoreKeyError> from_array(const std::array<std::uint8_t, kSize>& bytes);
  // Refuses an all-zero key, wiping the refused copy.
  static std::expected<StoreKey, StoreKeyError> reject_zero(platform::crypto::SecretBytes bytes);

  ByteView view() const { return key_.view(); }

 private:
  explicit StoreKey(platform::crypto::SecretBytes key) : key_(std::move(key)) {}
  platform::crypto::SecretBytes key_;
};

}  // namespace velkor::file_store
