// StorageError, the declared error of the host's storage callbacks: a flat
// enum sent as exactly four bytes (index + 1). The storage adapters
// (host_storage.h) translate it. Pure.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "ffi/boundary/lift_error.h"
#include "ffi/boundary/value_codec.h"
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

}  // namespace velkor::ffi
