// Helpers shared by the files that implement Group and StagedWelcome:
// typed reads and writes of storage entries and early return on errors.
// Not for use outside them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/mls/mls_lib_error.h"
#include "platform/mls/state_codec.h"
#include "platform/mls/storage_provider.h"

// Evaluates an expected<...> and returns its error from the enclosing function.
#define VELKOR_TRY(expr)                               \
  do {                                                 \
    auto tried = (expr);                               \
    if (!tried) return std::unexpected(tried.error()); \
  } while (false)

namespace velkor::platform::mls::detail {

inline MlsLibError invalid_state(std::string text) {
  return MlsLibError(MlsLibError::Kind::InvalidState, std::move(text));
}

template <typename T>
std::expected<void, MlsLibError> write_entry(StorageProvider& storage, StorageEntry entry, const StorageKey& key,
                                             const T& value) {
  return storage.write(entry, key, JsonOut<T>(value));
}

// Reads a single-value entry; a missing one clears `all_present`.
template <typename T>
std::expected<void, MlsLibError> read_entry(StorageProvider& storage, StorageEntry entry, const StorageKey& key,
                                            std::optional<T>& out, bool& all_present) {
  JsonIn<T> in;
  auto found = storage.read(entry, key, in);
  if (!found) return std::unexpected(found.error());
  if (*found) {
    out = std::move(in.value);
  } else {
    all_present = false;
  }
  return {};
}

// Reads a list entry; absent reads as empty.
template <typename T>
std::expected<std::vector<T>, MlsLibError> read_list(StorageProvider& storage, StorageEntry entry,
                                                     const StorageKey& key) {
  JsonIn<std::vector<T>> in;
  auto found = storage.read(entry, key, in);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::vector<T>();
  return std::move(*in.value);
}

}  // namespace velkor::platform::mls::detail
