// UuidHash: hashes a UUID's 16 bytes, for hash maps keyed by message ids.
// Stateless.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/codec/uuid.h"

namespace velkor::platform::codec {

struct UuidHash {
  std::size_t operator()(const Uuid& id) const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
  }
};

}  // namespace velkor::platform::codec
