// SeenKey: what the seen sets key a message by, its sender and its id, so
// that a message is a duplicate only of one from the same sender and a
// frame of anyone else under its id never stands in for it. Value type.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "core/sender_hash.h"
#include "platform/codec/uuid.h"

namespace velkor::core {
struct Message;
}

namespace velkor::reliability {

struct SeenKey {
  platform::codec::Uuid id;
  core::SenderHash sender;

  static SeenKey of(const platform::codec::Uuid& id, std::string_view sender) {
    return SeenKey{.id = id, .sender = core::SenderHash::of(sender)};
  }
  // The message's id under the sender it names.
  static SeenKey of(const core::Message& message);
  // The id's key under any sender.
  SeenKey any_sender() const { return SeenKey{.id = id, .sender = core::SenderHash::any()}; }

  // Id first, then sender: the order of their texts.
  auto operator<=>(const SeenKey&) const = default;
};
static_assert(sizeof(SeenKey) == 32, "the two parts lie side by side");

// For hash maps keyed by SeenKey.
struct SeenKeyHash {
  std::size_t operator()(const SeenKey& key) const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(&key), sizeof key));
  }
};

}  // namespace velkor::reliability
