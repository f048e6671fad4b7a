/*
 * Turns raw bytes into a store key, or into an error with readable text. Both copying factories
 * place the bytes in a SecretBytes first and then go through reject_zero, the one place here that
 * builds a StoreKey, so a key that exists has kSize bytes and at least one of them is not zero.
 */
#include "file_store/store_key.h"

#include <fmt/format.h>

#include <algorithm>

namespace velkor::file_store {

std::string StoreKeyError::display() const {
  switch (kind) {
    case Kind::NotConfigured: return fmt::format("no store key is configured: {}", detail);
    case Kind::Unusable: return fmt::format("the configured store key is not usable: {}", detail);
    case Kind::SourceFailed: return fmt::format("the store key source failed: {}", detail);
  }
  // Reached only when kind holds a value outside the enumerators; the detail is then given without
  // a prefix.
  return detail;
}

std::expected<StoreKey, StoreKeyError> StoreKey::from_slice(ByteView bytes) {
  if (bytes.size() != kSize) {
    return std::unexpected(StoreKeyError{StoreKeyError::Kind::Unusable,
                                         fmt::format("a store key is {} bytes, got {}", kSize, bytes.size())});
  }
  return reject_zero(platform::crypto::SecretBytes(bytes));
}

// The array type fixes the length, so only the zero check is left to do.
std::expected<StoreKey, StoreKeyError> StoreKey::from_array(const std::array<std::uint8_t, kSize>& bytes) {
  return reject_zero(platform::crypto::SecretBytes(ByteView(bytes)));
}

std::expected<StoreKey, StoreKeyError> StoreKey::reject_zero(platform::crypto::SecretBytes bytes) {
  const ByteView view = bytes.view();
  if (std::all_of(view.begin(), view.end(), [](std::uint8_t b) { return b == 0; })) {
    // `bytes` wipes itself as it goes out of scope.
    return std::unexpected(StoreKeyError{StoreKeyError::Kind::Unusable,
                                         "an all-zero store key is an unset buffer, not a key"});
  }
  return StoreKey(std::move(bytes));
}

}  // namespace velkor::file_store
