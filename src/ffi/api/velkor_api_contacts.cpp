// Connection requests and the blocked users, as the host reaches them.
#include "engine/velkor.h"
#include "ffi/api/velkor_api.h"

namespace velkor::ffi {

namespace {

// Makes a view that borrows the caller's buffer, so the optional passed in must outlive the view.
// Both callers pass their own by-value parameter, which lives until the method returns. A buffer
// that is present but empty becomes an empty view, not nullopt, which keeps "no key package"
// distinct from "empty key package".
std::optional<ByteView> optional_view(const std::optional<Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  return ByteView(*bytes);
}

}  // namespace

// Runs the request under the protocol lock and leaves it to sent_id_text to turn the core's result
// into the host's id text or error. The accept, cancel and reject methods follow the same path.
std::expected<std::string, VelkorError> VelkorApi::send_connection_request(std::string_view recipient_id,
                                                                           std::string_view sender_name,
                                                                           std::optional<Bytes> key_package,
                                                                           std::optional<std::string> initial_message) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return sent_id_text(with_core(*guard, [&](engine::Velkor& core) {
    // Borrows initial_message without copying it. An absent message stays absent, while an empty
    // string is still passed on as a message.
    std::optional<std::string_view> first_message;
    if (initial_message) first_message = *initial_message;
    return core.send_connection_request(recipient_id, sender_name, optional_view(key_package), first_message);
  }));
}

std::expected<std::string, VelkorError> VelkorApi::accept_connection_request(std::string_view requester_id,
                                                                             std::string_view display_name,
                                                                             std::optional<Bytes> key_package) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return sent_id_text(with_core(*guard, [&](engine::Velkor& core) {
    return core.accept_connection_request(requester_id, display_name, optional_view(key_package));
  }));
}

// Cancelling is for the side that sent the request, so it names the recipient; rejecting is for
// the side that received it and names the requester. Keep the two ids apart when changing either
// method.
std::expected<std::string, VelkorError> VelkorApi::cancel_connection_request(std::string_view recipient_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return sent_id_text(
      with_core(*guard, [&](engine::Velkor& core) { return core.cancel_connection_request(recipient_id); }));
}

std::expected<std::string, VelkorError> VelkorApi::reject_connection_request(std::string_view requester_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return sent_id_text(
      with_core(*guard, [&](engine::Velkor& core) { return core.reject_connection_request(requester_id); }));
}

// Blocking and unblocking return no value on success, so both can go through run_core, which
// converts the core's error.
std::expected<void, VelkorError> VelkorApi::block_user(std::string_view user_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return run_core(*guard, [user_id](engine::Velkor& core) { return core.block_user(user_id); });
}

std::expected<void, VelkorError> VelkorApi::unblock_user(std::string_view user_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return run_core(*guard, [user_id](engine::Velkor& core) { return core.unblock_user(user_id); });
}

// A failed lock is returned as an error and not as false, so the host cannot mistake it for "this
// user is not blocked".
std::expected<bool, VelkorError> VelkorApi::is_user_blocked(std::string_view user_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return with_core(*guard, [user_id](engine::Velkor& core) { return core.is_user_blocked(user_id); });
}

std::expected<std::vector<std::string>, VelkorError> VelkorApi::get_blocked_users() {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The lambda returns the list by value, so what leaves it does not refer to the core's own
  // storage.
  return with_core(*guard, [](engine::Velkor& core) { return core.blocked_users(); });
}

}  // namespace velkor::ffi
