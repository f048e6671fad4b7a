// The bodies of the messaging, connection-request and blocking exports:
// each hands its lifted arguments to the VelkorApi method of the same name.
#include <utility>

#include "ffi/export/velkor_bodies.h"

namespace velkor::ffi::bodies {

// Passes direct messages, receipts, presence, connection requests and blocking to the host-API
// object, with one host call per export and no state here. The sends and the connection-request
// steps give back a string or a VelkorError, while incoming messages are pulled with
// velkor_receive_message. Some arguments are moved into the host call; the others stay alive here
// until it returns.
std::expected<std::string, VelkorError> velkor_send_message(VelkorApi& api, std::string recipient,
                                                            std::string content, MessagePriority priority,
                                                            OptionalString reply_to_msg) {
  return api.send_message(recipient, content, priority, std::move(reply_to_msg));
}

std::expected<std::string, VelkorError> velkor_send_message_rich(VelkorApi& api, std::string recipient,
                                                                 std::string content, RichMessageOptions options) {
  // The options are moved as one object, so nothing in them can be read after this call.
  return api.send_message_rich(recipient, content, std::move(options));
}

std::expected<std::string, VelkorError> velkor_forward_message(VelkorApi& api, std::string original_message_json,
                                                               std::string recipient,
                                                               OptionalMessagePriority priority) {
  // The JSON text is not parsed here, and an empty priority stays empty, with no default chosen at
  // this layer.
  return api.forward_message(original_message_json, recipient, priority);
}

std::expected<std::string, VelkorError> velkor_send_presence_update(VelkorApi& api, std::string recipient,
                                                                    PresenceStatus status) {
  return api.send_presence_update(recipient, status);
}

std::expected<std::string, VelkorError> velkor_send_read_receipt(VelkorApi& api, std::string recipient,
                                                                 StringList message_ids) {
  // One call can cover several messages. An empty list is not filtered out and goes on like any
  // other.
  return api.send_read_receipt(recipient, std::move(message_ids));
}

std::expected<std::string, VelkorError> velkor_send_typing_indicator(VelkorApi& api, std::string recipient,
                                                                     std::string conversation_id, bool is_typing) {
  return api.send_typing_indicator(recipient, conversation_id, is_typing);
}

std::expected<std::string, VelkorError> velkor_send_connection_request(VelkorApi& api, std::string recipient,
                                                                       std::string sender_name,
                                                                       OptionalBytes key_package,
                                                                       OptionalString initial_message) {
  // The key package and the first message are independent optionals, so all four combinations can
  // reach the host call. Moving an optional keeps its state: a missing one stays missing.
  return api.send_connection_request(recipient, sender_name, std::move(key_package), std::move(initial_message));
}

std::expected<std::string, VelkorError> velkor_accept_connection_request(VelkorApi& api, std::string requester,
                                                                         std::string accepted_by_name,
                                                                         OptionalBytes key_package) {
  return api.accept_connection_request(requester, accepted_by_name, std::move(key_package));
}

std::expected<std::string, VelkorError> velkor_cancel_connection_request(VelkorApi& api, std::string recipient) {
  // Cancelling is keyed by the recipient of the request, while rejecting, below, is keyed by its
  // requester. Both are plain strings, so the compiler will not catch a mix-up.
  return api.cancel_connection_request(recipient);
}

std::expected<std::string, VelkorError> velkor_reject_connection_request(VelkorApi& api, std::string requester) {
  return api.reject_connection_request(requester);
}

std::expected<void, VelkorError> velkor_block_user(VelkorApi& api, std::string user_id) {
  return api.block_user(user_id);
}

std::expected<void, VelkorError> velkor_unblock_user(VelkorApi& api, std::string user_id) {
  return api.unblock_user(user_id);
}

// A false value means the call worked and said no; a failed lookup comes back as VelkorError.
// Treating both as "not blocked" would lose that difference.
std::expected<bool, VelkorError> velkor_is_user_blocked(VelkorApi& api, std::string user_id) {
  return api.is_user_blocked(user_id);
}

std::expected<StringList, VelkorError> velkor_get_blocked_users(VelkorApi& api) { return api.get_blocked_users(); }

// Gives at most one message per call and has no error channel, so a caller sees either a string or
// an empty optional.
OptionalString velkor_receive_message(VelkorApi& api) { return api.receive_message(); }

}  // namespace velkor::ffi::bodies
