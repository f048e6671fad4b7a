// Control frames signed the way peers sign them, for engine tests: the
// sender is the address of an RFC 8032 test key, the transport peer is the
// sender, the recipient the engine's own user id.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/message.h"
#include "mls/fixtures.h"
#include "mls/identity_keys.h"
#include "mls/control/control_signature.h"

namespace velkor::engine::testing {

inline std::string test_key_address(std::string_view seed = mls::testing::kSeed1) {
  return *mls::derive_address(mls::testing::identity(seed).public_key());
}

// Signs `m` (its sender the test key's address) under the freshness-bound
// payload, as that key's holder does.
inline void sign_with_test_key(core::Message& m, std::string_view seed = mls::testing::kSeed1) {
  auto signed_frame = mls::control::sign_control_message_with(m, mls::testing::identity(seed),
                                                                 mls::control::ControlPayloadVersion::V2);
  if (!signed_frame) throw std::runtime_error(signed_frame.error().display());
}

// Signs under the freshness-bound payload; `timestamp_ms` is the signed time.
inline core::Message signed_control_frame(std::string content, std::string recipient, std::int64_t timestamp_ms,
                                          std::string_view seed = mls::testing::kSeed1) {
  core::Message m = core::Message::build(
      core::Message::builder(test_key_address(seed), std::move(recipient), "chat").content(std::move(content)));
  m.timestamp = timestamp_ms;
  m.transport_peer_id = m.sender;
  sign_with_test_key(m, seed);
  return m;
}

}  // namespace velkor::engine::testing
