// What relays hand the Nostr link: the input as the event text of a
// key-package look-up and of a username look-up, and as the content bytes
// of a received event (unsealed, then queued for the receive core). Every
// path ends in a record, a clean refusal or nothing; a record of a
// username look-up always comes from an event whose signature verified.
#include <memory>

#include "core/peer_address.h"
#include "fuzz_support.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/time/clock.h"
#include "transport/nostr/nostr_event.h"
#include "transport/nostr_link/nostr_transport.h"

using namespace velkor;
using namespace velkor::transport;

namespace {

std::string address_of(std::uint8_t n) {
  core::PeerAddress address;
  address.bytes.fill(n);
  return core::encode_address(address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto clock = std::make_shared<platform::time::ManualClock>();
  auto link = NostrTransport::create(address_of(1), clock);
  fuzz::require(link.has_value(), "the link is built");
  NostrTransport& nostr = **link;
  nostr.set_username_discovery_enabled(true);
  fuzz::require(nostr.request_key_package_lookup(address_of(2)), "a key-package look-up queues");
  fuzz::require(nostr.request_username_query("alice") == UsernameQueryAnswer::Queued, "a username look-up queues");
  const auto key_package_query = nostr.get_next_query();
  const auto username_query = nostr.get_next_query();
  fuzz::require(key_package_query && *key_package_query && username_query && *username_query, "both are minted");

  const std::string_view text = fuzz::input_text(data, size);
  (void)nostr.query_event_received((*key_package_query)->query_id, text);
  if (auto record = nostr.query_event_received((*username_query)->query_id, text); record && *record) {
    const auto parsed = platform::json::parse(text);
    fuzz::require(parsed && nostr::verify_event(*parsed), "a username record comes from a verified event");
  }

  const Bytes frame = nostr.unseal_event_payload(std::string(64, 'a'), fuzz::input_bytes(data, size));
  (void)nostr.on_data_received(frame);
  while (auto message = nostr.receive()) {
    if (!*message) break;
  }
  return 0;
}
