// A Nostr link on a manual clock with a random source that can be made to
// fail, peer addresses, and readers of the relay messages it hands out.
// Not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/peer_address.h"
#include "platform/base/internal_fault.h"
#include "platform/codec/base64.h"
#include "platform/crypto/random.h"
#include "platform/json/value.h"
#include "platform/log/log.h"
#include "platform/time/clock.h"
#include "transport/nostr/nip44.h"
#include "transport/nostr_link/nostr_transport.h"
#include "nostr_test_support.h"

namespace velkor::transport::testing {

// The system source, except that the next `fail_next` draws fail the way
// the OS generator does when it cannot be read.
class FlakyRandom final : public platform::crypto::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    if (fail_next > 0) {
      --fail_next;
      throw InternalFault("System random source failed");
    }
    platform::crypto::system_random().fill(out);
  }
  int fail_next = 0;
};

inline std::string address_of(std::uint8_t n) {
  core::PeerAddress address;
  address.bytes.fill(n);
  return core::encode_address(address);
}

struct NostrLinkFixture {
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  FlakyRandom random;
  std::string own = address_of(1);
  std::shared_ptr<NostrTransport> link = make(own);
  int notified = 0;

  NostrLinkFixture() { link->set_on_messages_available([this] { ++notified; }); }

  std::shared_ptr<NostrTransport> make(const std::string& address) {
    auto made = NostrTransport::create(address, clock, random);
    if (!made) throw std::runtime_error(made.error().display());
    return *made;
  }

  // The next signed event; fails the test when there is none.
  NostrOutboundEvent next() {
    auto event = link->get_next_signed_event();
    EXPECT_TRUE(event) << (event ? "" : event.error().display());
    if (!event || !*event) {
      ADD_FAILURE() << "nothing to drain";
      return {};
    }
    return **event;
  }
};

// The event object of an ["EVENT", {...}] relay message.
inline platform::json::Value event_of(const std::string& relay_message) {
  return nostr::testing::parse_json(relay_message).as_array()[1];
}

inline std::string event_text_of(const std::string& relay_message) { return event_of(relay_message).to_json(); }

inline std::uint64_t kind_of(const std::string& relay_message) {
  return std::stoull(event_of(relay_message).find("kind")->as_number().token);
}

inline std::string text_member(const std::string& relay_message, std::string_view name) {
  return event_of(relay_message).find(name)->as_string();
}

// Opens a sealed relay message's content with `keys`.
inline std::expected<Bytes, nostr::NostrCryptoError> open_with(const nostr::NostrKeys& keys,
                                                               const std::string& relay_message) {
  const auto payload = platform::codec::base64_decode(text_member(relay_message, "content"));
  if (!payload) return std::unexpected(nostr::NostrCryptoError::crypto("not base64"));
  return nostr::nip44_decrypt(keys, text_member(relay_message, "pubkey"), *payload);
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::size_t count_records(const platform::log::CaptureSink& sink, std::string_view message) {
  std::size_t n = 0;
  for (const auto& r : sink.records()) n += r.message == message ? 1 : 0;
  return n;
}

}  // namespace velkor::transport::testing
