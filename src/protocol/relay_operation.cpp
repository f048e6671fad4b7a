/*
 * Recognises a locally sent message whose content starts with a known marker and splits it into an
 * operation name and the remaining text.
 */
#include "protocol/relay_operation.h"

namespace velkor::protocol {

namespace {

constexpr std::string_view kGroupLeavePrefix = "__GRP_MLS_LEAVE__";
constexpr std::string_view kRelayRegisterPrefix = "__GRP_RELAY_REG__";
constexpr std::string_view kRelayBroadcastPrefix = "__GRP_RELAY_BCAST__";

RelayOperation operation_after(std::string_view name, std::string_view prefix, std::string_view content) {
  // Content equal to the prefix gives an empty payload.
  return {.operation = name, .payload = std::string(content.substr(prefix.size()))};
}

}  // namespace

std::optional<RelayOperation> relay_operation_of(std::string_view local_user_id, const core::Message& message) {
  if (message.hop_count != 0 || message.sender != local_user_id) return std::nullopt;
  const std::string_view content = message.content;
  // Tested before the recipient check, so a leave counts whoever it is addressed to, while the two
  // relay markers count only when sent to the local user.
  if (content.starts_with(kGroupLeavePrefix)) return operation_after("group_mls_leave", kGroupLeavePrefix, content);
  if (message.recipient != local_user_id) return std::nullopt;
  if (content.starts_with(kRelayRegisterPrefix)) {
    return operation_after("group_relay_register", kRelayRegisterPrefix, content);
  }
  if (content.starts_with(kRelayBroadcastPrefix)) {
    return operation_after("group_relay_broadcast", kRelayBroadcastPrefix, content);
  }
  return std::nullopt;
}

}  // namespace velkor::protocol
