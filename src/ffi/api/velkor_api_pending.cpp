// Placeholder bodies of the messaging, contact and link methods while they
// are written.
#include "ffi/api/velkor_api.h"

namespace velkor::ffi {

namespace {
// Supplies the error for the four methods here that return std::expected, so a host calling them
// is told the call failed and cannot take it for one that had an effect.
VelkorError not_built() { return VelkorError::internal("not available yet"); }
}  // namespace

std::expected<void, VelkorError> VelkorApi::internet_status_changed(bool) { return std::unexpected(not_built()); }
// An empty optional tells a polling host there is no frame to carry; it is an ordinary answer and
// not an error.
std::optional<InternetOutboundMessage> VelkorApi::internet_get_next_message() { return std::nullopt; }
// With a void return there is no way to report an outcome, so the id is dropped and the host
// learns nothing from the call.
void VelkorApi::internet_confirm_sent(std::string_view) {}
void VelkorApi::internet_send_failed(std::string_view) {}
void VelkorApi::internet_send_failed_with_reason(std::string_view, std::optional<std::string_view>) {}
std::expected<void, VelkorError> VelkorApi::internet_message_received(std::string_view, ByteView) {
  return std::unexpected(not_built());
}
void VelkorApi::internet_peer_presence(std::string_view, bool, std::optional<std::uint64_t>) {}
// The empty list names no peer whose presence the host should follow.
std::vector<std::string> VelkorApi::internet_presence_watchlist() { return {}; }
std::expected<void, VelkorError> VelkorApi::internet_relay_capabilities(const std::vector<std::string>&) {
  return std::unexpected(not_built());
}
std::expected<void, VelkorError> VelkorApi::reticulum_status_changed(bool) { return std::unexpected(not_built()); }
// As on the Internet side, the poll answers that nothing is waiting and does not fail.
std::optional<ReticulumOutboundMessage> VelkorApi::reticulum_get_next_message() { return std::nullopt; }
void VelkorApi::reticulum_confirm_sent(std::string_view) {}
void VelkorApi::reticulum_send_failed(std::string_view) {}
void VelkorApi::reticulum_send_failed_with_reason(std::string_view, std::optional<std::string_view>) {}
std::expected<void, VelkorError> VelkorApi::reticulum_message_received(std::string_view, ByteView) {
  return std::unexpected(not_built());
}
void VelkorApi::reticulum_peer_presence(std::string_view, bool, std::optional<std::uint64_t>) {}
std::vector<std::string> VelkorApi::reticulum_presence_watchlist() { return {}; }
std::expected<void, VelkorError> VelkorApi::reticulum_gateway_capabilities(const std::vector<std::string>&) {
  return std::unexpected(not_built());
}

}  // namespace velkor::ffi
