// StorageError, the declared error of the host's storage callbacks: a flat
// enum sent as exactly four bytes (index + 1), and the engine storage error
// each value stands for. Pure.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "ffi/boundary/lift_error.h"
#include "ffi/boundary/value_codec.h"
#include "mls/mls_error.h"
#include "platform/base/bytes.h"

namespace velkor::ffi {

enum class StorageError : std::uint8_t {
  StoreFailed = 0,
  LoadFailed = 1,
  DeleteFailed = 2,
  KeyNotFound = 3,
  CorruptedData = 4,
};

// The flat error prints its name as "#ident" in its out-of-range text.
template <>
struct EnumTraits<StorageError> {
  static constexpr std::string_view name = "#ident";
  static constexpr std::int32_t count = 5;
};

// "Store failed", "Load failed", "Delete failed", key-not-found with an
// empty text, "Data corrupted".
mls::MlsStorageError to_engine_storage_error(StorageError error);

}  // namespace velkor::ffi
