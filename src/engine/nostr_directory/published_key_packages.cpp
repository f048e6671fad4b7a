// Key packages found by a key-package look-up: the opened record is a
// signed "__MLS_KEY_PKG__" message that takes the road of one received
// directly over the Nostr link. Only the looked-up address may answer for
// itself: a record anyone can publish under that address's tag is refused
// unless the message comes from that address.
#include "engine/mls/key_package_payload.h"
#include "engine/nostr_directory/discovery_log_target.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "transport/nostr_link/nostr_transport.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;

std::expected<void, ProtocolError> Velkor::handle_published_key_package(ByteView plaintext,
                                                                        std::string_view queried_address) {
  const std::shared_ptr<transport::NostrTransport> link = transports_->nostr_link();
  if (!link) return std::unexpected(ProtocolError::internal("Nostr transport not installed"));
  auto message = link->deserialize_message(plaintext);
  if (!message) return std::unexpected(ProtocolError::serialization(message.error().display()));
  if (!message->content.starts_with(kKeyPackageMessagePrefix)) {
    log::debug(kDiscoveryLogTarget, "Discarding a non-key-package record returned by a Nostr resolution query",
               {log::field("sender", message->sender)});
    return {};
  }
  if (message->sender != queried_address) {
    log::debug(kDiscoveryLogTarget, "Discarding a published key package that another address published",
               {log::field("sender", message->sender)});
    return {};
  }
  if (is_user_blocked(message->sender)) {
    log::debug(kDiscoveryLogTarget, "Discarding a published key package from a blocked user",
               {log::field("sender", message->sender)});
    return {};
  }
  (void)dispatch_inbound_message(*message, protocol::TransportType::Nostr);
  return {};
}

}  // namespace velkor::engine
