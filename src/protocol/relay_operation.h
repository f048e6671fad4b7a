// The group operations the Internet relay carries out itself, recognised
// on the engine's own outbound control messages. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/message.h"

namespace velkor::protocol {

struct RelayOperation {
  std::string_view operation;  // "group_mls_leave", "group_relay_register", "group_relay_broadcast"
  std::string payload;         // the content after the control prefix
  friend bool operator==(const RelayOperation&, const RelayOperation&) = default;
};

// Only a message this node originated (hop count 0) with the local user as
// sender qualifies; a registration or a broadcast must also be addressed to
// the local user.
std::optional<RelayOperation> relay_operation_of(std::string_view local_user_id, const core::Message& message);

}  // namespace velkor::protocol
