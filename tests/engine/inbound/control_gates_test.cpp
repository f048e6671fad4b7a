// The control gates as one table over frames signed with test keys (the
// senders' user ids are their keys' addresses).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/fixtures.h"
#include "mls/identity_keys.h"
#include "mls/fixtures.h"
#include "mls/control/control_signature.h"

namespace velkor::engine::testing {
namespace {

using protocol::SecurityWarningCode;
using mls::control::ControlPayloadVersion;
using protocol::TransportType;
using Outcome = DispatchOutcome::Kind;

// 24 * 60 * 60 * 1000 ms. The type is 64 bits wide because 30 days come to 2,592,000,000 ms, more
// than a signed 32-bit integer holds.
constexpr std::int64_t kDay = 86'400'000;
// The timestamp_ms inside the payload stays at 5 however old a row's frame is; the freshness gate
// goes by the frame's own timestamp.
constexpr std::string_view kPresence = R"(__PRESENCE__{"status":"online","timestamp_ms":5})";
// Stands for the sender's address, which is derived at run time. It is distinct from an empty
// optional, which means the frame has no transport peer.
constexpr std::string_view kSameAsSender = "=";

enum class Signing { None, V1, V2, SignatureOnly };

// The defaults describe a frame that passes each gate, so a row names only what it changes.
// Designated initialisers must follow declaration order, so moving a field here means reordering
// the rows that set it.
struct GateCase {
  std::string name;
  Signing signing = Signing::V2;
  std::string content = std::string(kPresence);
  std::optional<std::string> transport_peer = std::string(kSameAsSender);
  std::uint8_t hop_count = 0;
  // Empty means the frame arrived over no link, as when it is replayed.
  std::optional<TransportType> transport = TransportType::Ble;
  bool require_identity = false;
  bool freshness = false;
  std::int64_t age_ms = 0;           // now minus the frame's timestamp
  bool sender_proved_v2 = false;     // a verified version-2 frame came first
  Outcome expected = Outcome::Handled;
  // Empty is checked as well: such a row fails if any security warning is raised.
  std::optional<SecurityWarningCode> warning{};
};

// Derived from the same test key that signs the frames, so the sender's id matches the signing
// key.
std::string sender_address() { return *mls::derive_address(mls::testing::identity().public_key()); }

// Sets timestamp, hop count and transport peer before signing, so that whatever the signature
// covers already has its final value.
core::Message gated_frame(const GateCase& c, std::int64_t now_ms) {
  auto builder = core::Message::builder(sender_address(), "alice", "chat");
  builder.content(c.content);
  core::Message m = core::Message::build(std::move(builder));
  // A negative age puts the frame in the future: -2 * kDay gives now plus 172,800,000 ms.
  m.timestamp = now_ms - c.age_ms;
  m.hop_count = c.hop_count;
  if (c.transport_peer) m.transport_peer_id = *c.transport_peer == kSameAsSender ? m.sender : *c.transport_peer;
  if (c.signing == Signing::V1 || c.signing == Signing::V2) {
    auto signed_frame = mls::control::sign_control_message_with(
        m, mls::testing::identity(), c.signing == Signing::V1 ? ControlPayloadVersion::V1 : ControlPayloadVersion::V2);
    // Throws instead of returning an unsigned frame, which could make a row that expects a
    // rejection pass for the wrong reason.
    if (!signed_frame) throw std::runtime_error(signed_frame.error().display());
  } else if (c.signing == Signing::SignatureOnly) {
    // Only the signature entry is set and the key is left out.
    m.metadata["__ctrl_sig"] = "AAAA";
  }
  return m;
}

std::vector<GateCase> gate_cases() {
  std::vector<GateCase> cases;
  cases.push_back({.name = "v2 from its own transport peer"});
  cases.push_back({.name = "v1 from its own transport peer", .signing = Signing::V1});
  // A transport peer other than the sender is fine once the frame has been relayed. The next row
  // has the same carrier at hop 0, where the peer should be the sender itself, and is refused.
  cases.push_back({.name = "relayed one hop by a carrier", .transport_peer = "carrier", .hop_count = 1});
  cases.push_back({.name = "foreign transport peer at hop 0",
                   .transport_peer = "carrier",
                   .expected = Outcome::Rejected,
                   .warning = SecurityWarningCode::TransportIdentityMismatch});
  // A missing transport peer is tolerated by default and refused only when
  // require_transport_identity is set, as the next row shows.
  cases.push_back({.name = "no transport peer, best effort", .transport_peer = std::nullopt});
  cases.push_back({.name = "no transport peer under require_transport_identity",
                   .transport_peer = std::nullopt,
                   .require_identity = true,
                   .expected = Outcome::Rejected,
                   .warning = SecurityWarningCode::TransportIdentityMismatch});
  const std::string group_info = R"(__GROUP_INFO__{"group_id":"g"})";
  // The one unsigned frame in this table that is let through. It needs group info content, the
  // Internet link and no transport peer; the four rows after it each break one of these
  // conditions.
  cases.push_back({.name = "unsigned group info straight from the Internet relay",
                   .signing = Signing::None,
                   .content = group_info,
                   .transport_peer = std::nullopt,
                   .transport = TransportType::Internet});
  cases.push_back({.name = "unsigned group info over BLE",
                   .signing = Signing::None,
                   .content = group_info,
                   .transport_peer = std::nullopt,
                   .expected = Outcome::Rejected,
                   .warning = SecurityWarningCode::UnsignedControlRejected});
  cases.push_back({.name = "unsigned group info replayed with no link",
                   .signing = Signing::None,
                   .content = group_info,
                   .transport_peer = std::nullopt,
                   .transport = std::nullopt,
                   .expected = Outcome::Rejected,
                   .warning = SecurityWarningCode::UnsignedControlRejected});
  // The transport peer is the default here, the sender itself, and even that is enough to lose the
  // exemption.
  cases.push_back({.name = "unsigned group info over the Internet with a transport peer",
                   .signing = Signing::None,
                   .content = group_info,
                   .transport = TransportType::Internet,
                   .expected = Outcome::Rejected,
                   .warning = SecurityWarningCode::UnsignedControlRejected});
  cases.push_back({.name = "unsigned connection request over the Internet",
                   .signing = Signing::None,
                   .content = R"(__CONN_REQ__{"sender_name":"b","timestamp_ms":1})",
                   .transport_peer = std::nullopt,
                   .transport = TransportType::Internet,
                   .expected = Outcome::Rejected,
                   .warning = SecurityWarningCode::UnsignedControlRejected});
  // A signature that can't be checked counts as invalid, not as missing, hence a different code
  // from the unsigned rows.
  cases.push_back({.name = "signature without key",
                   .signing = Signing::SignatureOnly,
                   .expected = Outcome::Rejected,
                   .warning = SecurityWarningCode::ControlSignatureInvalid});
  // The limit is inclusive: 2,592,000,000 ms passes and one more millisecond is stale. The future
  // limit of 48 hours works the same way.
  cases.push_back({.name = "v2 exactly 30 days old", .freshness = true, .age_ms = 30 * kDay});
  cases.push_back({.name = "v2 30 days and 1 ms old",
                   .freshness = true,
                   .age_ms = 30 * kDay + 1,
                   .expected = Outcome::Rejected,
                   .warning = SecurityWarningCode::StaleControlFrame});
  cases.push_back({.name = "v2 exactly 48 hours ahead", .freshness = true, .age_ms = -2 * kDay});
  cases.push_back({.name = "v2 48 hours and 1 ms ahead",
                   .freshness = true,
                   .age_ms = -2 * kDay - 1,
                   .expected = Outcome::Rejected,
                   .warning = SecurityWarningCode::StaleControlFrame});
  cases.push_back({.name = "v2 of any age without freshness enforcement", .age_ms = 365 * kDay});
  // This frame is brand new. It is refused for its version, since the sender has already proved it
  // can sign version 2, and shares the code used for old frames.
  cases.push_back({.name = "v1 from a peer held to v2",
                   .signing = Signing::V1,
                   .freshness = true,
                   .sender_proved_v2 = true,
                   .expected = Outcome::Rejected,
                   .warning = SecurityWarningCode::StaleControlFrame});
  // Key packages are exempt from that rule, so this one is handled and raises no warning.
  cases.push_back({.name = "v1 key package from a peer held to v2",
                   .signing = Signing::V1,
                   .content = "__MLS_KEY_PKG__{}",
                   .freshness = true,
                   .sender_proved_v2 = true});
  cases.push_back({.name = "v1 from a peer held to v2, freshness off", .signing = Signing::V1, .sender_proved_v2 = true});
  return cases;
}

TEST(ControlGatesTest, Table) {
  for (const GateCase& c : gate_cases()) {
    SCOPED_TRACE(c.name);
    EngineConfig config = valid_config();
    config.protocol.require_transport_identity = c.require_identity;
    config.protocol.control_freshness_check = c.freshness;
    // Each row needs a new engine, because warnings are raised once per peer and code and a proved
    // version 2 is remembered; either would leak into later rows.
    EngineFixture f(std::move(config));
    ASSERT_TRUE(f.engine);
    // Taken from the engine's own clock, so that the rows one millisecond either side of a limit
    // land exactly there.
    const std::int64_t now_ms = f.clock->now_unix_millis();
    if (c.sender_proved_v2) {
      const GateCase proof{.name = "proof"};
      ASSERT_EQ(f.engine->dispatch_inbound_message(gated_frame(proof, now_ms), TransportType::Ble).kind,
                Outcome::Handled);
      ASSERT_TRUE(f.engine->holds_control_freshness(sender_address()));
      f.events->clear();
    }
    const DispatchOutcome outcome = f.engine->dispatch_inbound_message(gated_frame(c, now_ms), c.transport);
    EXPECT_EQ(outcome.kind, c.expected);
    // Collects all the warnings and not just the first, so an extra one fails the row.
    std::vector<SecurityWarningCode> warnings;
    for (const ProtocolEvent& e : *f.events) {
      if (const auto* w = e.get_if<ProtocolEvent::SecurityWarning>()) warnings.push_back(w->reason_code);
    }
    if (c.warning) {
      ASSERT_EQ(warnings.size(), 1U);
      EXPECT_EQ(warnings[0], *c.warning);
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST(ControlGatesTest, VerifiedFramesAreRecordedBeforeFreshnessRefusesThem) {
  EngineConfig config = valid_config();
  config.protocol.control_freshness_check = true;
  EngineFixture f(std::move(config));
  // One day past the limit but correctly signed: the frame is refused, yet what its signature
  // proves about the sender is kept.
  const GateCase stale{.name = "stale", .freshness = true, .age_ms = 31 * kDay};
  EXPECT_EQ(f.engine->dispatch_inbound_message(gated_frame(stale, f.clock->now_unix_millis()), TransportType::Ble).kind,
            Outcome::Rejected);
  EXPECT_TRUE(f.engine->is_encryption_capable(sender_address()));
  EXPECT_TRUE(f.engine->holds_control_freshness(sender_address()));

  const GateCase v1{.name = "v1", .signing = Signing::V1};
  // A second engine is needed because the first already holds this sender to version 2. A version
  // 1 frame proves encryption capability but doesn't start that hold.
  EngineFixture g;
  EXPECT_EQ(g.engine->dispatch_inbound_message(gated_frame(v1, g.clock->now_unix_millis()), TransportType::Ble).kind,
            Outcome::Handled);
  EXPECT_TRUE(g.engine->is_encryption_capable(sender_address()));
  EXPECT_FALSE(g.engine->holds_control_freshness(sender_address()));
}

TEST(ControlGatesTest, EachWarningIsRaisedOncePerPeerAndCode) {
  EngineFixture f;
  const GateCase unsigned_frame{.name = "unsigned", .signing = Signing::None};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.engine->dispatch_inbound_message(gated_frame(unsigned_frame, 0), TransportType::Ble).kind,
              Outcome::Rejected);
  }
  // Only the warning is limited to one; all three frames were still rejected above.
  EXPECT_EQ(std::count_if(f.events->begin(), f.events->end(),
                          [](const ProtocolEvent& e) { return e.name() == "protocol.security.warning"; }),
            1);
}

}  // namespace
}  // namespace velkor::engine::testing
