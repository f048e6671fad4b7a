// Tables over a confirmed session between two engines on the test mesh:
// the sealed content's form, the body the payload path seals, the payload
// forms and failure answers of the inbound handler, the failure categories
// of every MLS error kind, the re-key windows, the spent-reset mark and
// what keeps the proactive session confirmation.
#include <gtest/gtest.h>

#include <set>

#include "delivery/outbox.h"
#include "engine/inbound/decrypt_failure.h"
#include "engine/mls/mls_mesh_support.h"
#include "engine/mls/mls_state.h"
#include "engine/sessions/session_layer_state.h"
#include "mls/storage/mls_namespaces.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"
#include "engine/support/logged_count.h"
#include "protocol/rich_payload.h"
#include "reliability/ack_manager.h"
#include "reliability/retry_queue.h"
#include "sealed/envelope.h"

namespace velkor::engine::testing {
namespace {

using protocol::SecurityWarningCode;

ByteView bytes_of_text(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

class SealingTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = add(stores_a, true);
    bob = add(stores_b, false);
    mesh.link_wifi(alice, bob);
    ASSERT_TRUE(engine(bob).send_key_package(alice, false).has_value());
    mesh.settle();
    ASSERT_TRUE(engine(alice).session_layer().confirmed_sessions.contains(bob));
    ASSERT_TRUE(engine(bob).session_layer().confirmed_sessions.contains(alice));
    mesh.node(alice).events->clear();
    mesh.node(bob).events->clear();
  }
  std::string add(MlsStores& stores, bool auto_key_exchange) {
    const std::string address = identity_address(stores);
    EngineConfig config = mls_mesh_config(address);
    config.protocol.encryption.require_encryption = true;
    config.protocol.encryption.auto_key_exchange = auto_key_exchange;
    config.protocol.encryption.auto_establish_sessions = true;
    config.protocol.encryption.rich_payload_enabled = true;
    MeshNode& node = mesh.add_node(address, std::move(config));
    EXPECT_TRUE(node.engine->initialize_mls(stores.secure, stores.state).has_value());
    return node.user_id;
  }
  Velkor& engine(const std::string& who) { return *mesh.node(who).engine; }

  // Bob's handling of a frame from Alice carrying `content`.
  DispatchOutcome bob_handles(const std::string& content) {
    core::Message frame;
    frame.id = platform::codec::Uuid::v4();
    frame.sender = alice;
    frame.recipient = bob;
    frame.content = content;
    return engine(bob).handle_encrypted_payload(alice, std::string_view(content).substr(sealed::kMlsEncPrefix.size()),
                                                frame, protocol::TransportType::WifiDirect);
  }
  // Bob re-keys on `drifted` and on nothing else within the window.
  void expect_rekey_once_per_window(const std::string& drifted) {
    platform::log::ScopedCapture logs;
    EXPECT_EQ(bob_handles(drifted).kind, DispatchOutcome::Kind::Unacknowledged);
    EXPECT_EQ(warnings(bob, SecurityWarningCode::SessionRekeyTriggered), 1u);
    EXPECT_FALSE(*engine(bob).mls_has_session(alice));
    EXPECT_TRUE(bob_failures().empty());

    // Handed again, or Alice still sealing under the old session, within
    // the window: no second re-key and no advert; after it, one advert.
    const std::string under_old_session = sealed_by_alice("still the old session");
    EXPECT_EQ(bob_handles(drifted).kind, DispatchOutcome::Kind::Unacknowledged);
    EXPECT_EQ(bob_handles(under_old_session).kind, DispatchOutcome::Kind::Unacknowledged);
    constexpr std::string_view kAdvertised = "Re-advertised the key package of a re-key the peer has not acted on";
    EXPECT_EQ(logged_count(logs.sink(), kAdvertised), 0u);
    mesh.clock().advance_secs(31);
    EXPECT_EQ(bob_handles(under_old_session).kind, DispatchOutcome::Kind::Unacknowledged);
    EXPECT_EQ(bob_handles(under_old_session).kind, DispatchOutcome::Kind::Unacknowledged);
    EXPECT_EQ(logged_count(logs.sink(), kAdvertised), 1u);
    EXPECT_EQ(warnings(bob, SecurityWarningCode::SessionRekeyTriggered), 1u);
  }

  // Alice's sealed content for Bob, each call one generation further.
  std::string sealed_by_alice(std::string_view text) {
    auto envelope = engine(alice).encrypt_for_peer(bob, bytes_of_text(text));
    EXPECT_TRUE(envelope.has_value());
    return envelope ? sealed::envelope_content(*envelope, sealed::EnvelopeForm::Json) : std::string();
  }
  std::vector<const ProtocolEvent::MessageDecryptionFailed*> bob_failures() {
    std::vector<const ProtocolEvent::MessageDecryptionFailed*> out;
    for (const ProtocolEvent& e : *mesh.node(bob).events) {
      if (const auto* f = e.get_if<ProtocolEvent::MessageDecryptionFailed>()) out.push_back(f);
    }
    return out;
  }
  std::size_t warnings(const std::string& who, SecurityWarningCode code) {
    std::size_t count = 0;
    for (const ProtocolEvent& e : *mesh.node(who).events) {
      if (const auto* w = e.get_if<ProtocolEvent::SecurityWarning>()) count += w->reason_code == code ? 1 : 0;
    }
    return count;
  }

  TestMesh mesh;
  MlsStores stores_a;
  MlsStores stores_b;
  std::string alice;
  std::string bob;
};

TEST_F(SealingTablesTest, SealedContentFormFollowsTheSwitchAndTheAdvert) {
  const sealed::EncryptedMessage envelope{.group_id = *sealed::GroupId::create("session:a:b"),
                                         .message_type = sealed::MlsMessageType::Application,
                                         .epoch = 1,
                                         .ciphertext = {},
                                         .sender_id = alice,
                                         .timestamp_ms = 5};
  Velkor& a = engine(alice);
  PeerSet& binary_peers = a.mls_state().capabilities.envelope_v1_peers;
  struct Row {
    bool switch_on;
    bool advertised;
    bool binary;
  };
  for (const Row row : {Row{false, true, false}, Row{true, false, false}, Row{true, true, true}}) {
    const_cast<ProtocolConfig&>(a.config()).encryption.sealed_envelope_enabled = row.switch_on;
    if (row.advertised) binary_peers.insert(bob); else binary_peers.erase(bob);
    const std::string content = *a.encode_sealed_content(bob, envelope);
    ASSERT_TRUE(content.starts_with("__MLS_ENC__"));
    const std::string_view body = std::string_view(content).substr(11);
    EXPECT_EQ(!body.starts_with("{"), row.binary) << row.switch_on << row.advertised;
    if (row.binary) {
      EXPECT_EQ(body.size() % 4, 0u);
    } else {
      EXPECT_NE(body.find("\"ciphertext\":[]"), std::string_view::npos);
    }
  }
}

TEST_F(SealingTablesTest, PayloadPathSealsTheBodyItsRecipientCanRead) {
  struct Row {
    std::string_view name;
    core::ContentType type;
    bool extras;
    bool rich_capable;
    bool rich_enabled;
    bool rich_body;
  };
  const Row rows[] = {
      {"image, no extras, rich peer", core::ContentType::Image, false, true, true, true},
      {"image, no extras, other peer", core::ContentType::Image, false, false, true, false},
      {"text, no extras, rich peer", core::ContentType::Text, false, true, true, false},
      {"extras, rich payloads off", core::ContentType::Text, true, true, false, false},
      {"extras, rich peer", core::ContentType::Text, true, true, true, true},
  };
  Velkor& a = engine(alice);
  for (const Row& row : rows) {
    const_cast<ProtocolConfig&>(a.config()).encryption.rich_payload_enabled = row.rich_enabled;
    if (row.rich_capable) {
      a.mls_state().capabilities.rich_peers.insert(bob);
    } else {
      a.mls_state().capabilities.rich_peers.erase(bob);
    }
    PayloadRequest request;
    request.recipient = bob;
    request.content = "look";
    request.content_type = row.type;
    if (row.extras) {
      request.extras = protocol::RichSendExtras{};
      request.extras->reply_context = core::ReplyContext{};
    }
    platform::log::ScopedCapture logs;
    auto decision = a.choose_payload_path(request);
    ASSERT_TRUE(decision.has_value()) << row.name << ": " << decision.error().display();
    ASSERT_EQ(decision->kind, PayloadDecision::Kind::Send) << row.name;
    DispatchOutcome opened = bob_handles(decision->payload);
    ASSERT_EQ(opened.kind, DispatchOutcome::Kind::Plaintext) << row.name;
    if (!row.rich_body) {
      EXPECT_EQ(opened.plaintext, "look") << row.name;
    } else if (!row.extras) {
      EXPECT_EQ(opened.plaintext, R"(__RICH_V1__{"text":"look","content_type":"image"})") << row.name;
    } else {
      EXPECT_TRUE(opened.plaintext.starts_with(R"(__RICH_V1__{"text":"look","reply_context":)")) << row.name;
    }
    EXPECT_EQ(logged_count(logs.sink(), "Recipient lacks sealed rich payload capability, dropping rich extras"),
              row.extras && !row.rich_body ? 1u : 0u)
        << row.name;
  }
}

TEST_F(SealingTablesTest, InboundPayloadFormsAndTheWithholdSwitch) {
  const std::string sealed_json =
      sealed::envelope_content(*engine(alice).encrypt_for_peer(bob, bytes_of_text("hello")), sealed::EnvelopeForm::Json);
  const std::string json_text = sealed_json.substr(11);
  struct Row {
    std::string_view name;
    std::string content;
    bool valid;
  };
  const Row rows[] = {
      {"empty", "__MLS_ENC__", false},
      {"leading blank", "__MLS_ENC__ " + json_text, false},
      {"over the limit", "__MLS_ENC__" + std::string(sealed::kMaxEnvelopeBase64Chars + 4, 'A'), false},
      {"base64 of JSON", "__MLS_ENC__" + platform::codec::base64_standard(bytes_of_text(json_text)), true},
  };
  for (const bool withhold : {false, true}) {
    const_cast<ProtocolConfig&>(engine(bob).config()).encryption.decrypt_failure_recovery = withhold;
    for (const Row& row : rows) {
      if (row.valid && withhold) continue;  // the frame decrypts once only
      mesh.node(bob).events->clear();
      DispatchOutcome outcome = bob_handles(row.content);
      if (row.valid) {
        EXPECT_EQ(outcome, DispatchOutcome::decrypted("hello")) << row.name;
        continue;
      }
      EXPECT_EQ(outcome.kind, withhold ? DispatchOutcome::Kind::Unacknowledged : DispatchOutcome::Kind::Handled)
          << row.name;
      const auto failed = bob_failures();
      ASSERT_EQ(failed.size(), 1u) << row.name;
      EXPECT_EQ(failed[0]->code, DecryptionFailureCode::InvalidPayload);
      EXPECT_EQ(failed[0]->reason, withhold ? "Invalid encrypted payload; not acknowledged, so the sender's resend "
                                              "can still deliver it"
                                            : "Invalid encrypted payload");
    }
  }
}

TEST_F(SealingTablesTest, DecryptedPlaintextsAndIdentityFailures) {
  Velkor& a = engine(alice);
  auto sealed_text = [&](std::string_view text) { return *a.seal_for_peer(bob, bytes_of_text(text)); };
  EXPECT_EQ(bob_handles(sealed_text("__MLS_ENC_CONFIRM__")), DispatchOutcome::handled());
  const auto* diag = mesh.node(bob).first<ProtocolEvent::ConvergenceDiag>();
  ASSERT_NE(diag, nullptr);
  EXPECT_EQ(diag->detail, "is_confirm=true");
  EXPECT_EQ(bob_handles(sealed_text("__MLS_ENC_CONFIRM__x")), DispatchOutcome::decrypted("__MLS_ENC_CONFIRM__x"));
  EXPECT_EQ(bob_handles(sealed_text("__DATA_V1__{}")), DispatchOutcome::handled());

  // A frame claimed by someone whose session its group is not.
  const std::string frame = sealed_text("not yours");
  core::Message forged;
  forged.id = platform::codec::Uuid::v4();
  forged.sender = "carol";
  forged.recipient = bob;
  EXPECT_EQ(engine(bob).handle_encrypted_payload("carol", std::string_view(frame).substr(11), forged, std::nullopt),
            DispatchOutcome::rejected());
  EXPECT_EQ(warnings(bob, SecurityWarningCode::SessionSenderGroupMismatch), 1u);
}

// The confirmation is kept like any message that waits for an
// acknowledgement, whether Alice's link takes it (the wait runs) or not (a
// retry is queued).
TEST_F(SealingTablesTest, TheSessionConfirmationIsKeptWhetherALinkTakesItOrNot) {
  Velkor& a = engine(alice);
  for (const bool link_up : {true, false}) {
    platform::log::ScopedCapture capture;
    mesh.node(alice).wifi->set_status(link_up ? transport::TransportStatus::Available
                                              : transport::TransportStatus::Unavailable);
    std::set<platform::codec::Uuid> before;
    for (const auto& [id, entry] : a.outbox().entries()) before.insert(id);
    a.send_encrypted_confirmation(bob);
    std::vector<platform::codec::Uuid> added;
    for (const auto& [id, entry] : a.outbox().entries()) {
      if (!before.contains(id)) added.push_back(id);
    }
    ASSERT_EQ(added.size(), 1u) << link_up;
    const delivery::OutboxEntry& entry = *a.outbox().find(added[0]);
    EXPECT_EQ(entry.message.recipient, bob);
    EXPECT_TRUE(entry.message.content.starts_with("__MLS_ENC__"));
    EXPECT_EQ(a.ack_manager().is_pending(added[0]), link_up);
    EXPECT_EQ(a.retry_queue().contains(added[0].to_string()), !link_up);
    EXPECT_EQ(logged_count(capture.sink(), "Sent proactive encrypted session-confirm to owner"), link_up ? 1u : 0u);
    EXPECT_EQ(logged_count(capture.sink(), "Proactive session-confirm deferred (will retry with welcome)"),
              link_up ? 0u : 1u);
  }
}

TEST_F(SealingTablesTest, EveryMlsErrorKindHasOneCategory) {
  using Kind = mls::MlsError::Kind;
  std::map<Kind, std::uint8_t> expected = {
      {Kind::GroupNotFound, 0},      {Kind::SessionNotFound, 0},    {Kind::NotInitialized, 1},
      {Kind::Decryption, 2},         {Kind::Deserialization, 2},    {Kind::InvalidMessage, 2},
      {Kind::VerificationFailed, 3}, {Kind::InvalidPublicKey, 3},   {Kind::Storage, 4},
      {Kind::CryptoGeneration, 4},   {Kind::Encryption, 4},         {Kind::SessionDesync, 4},
      {Kind::MlsLib, 4},             {Kind::Signing, 4},
  };
  for (int tag = 0; tag <= 37; ++tag) {
    mls::MlsError error;
    error.kind = static_cast<Kind>(tag);
    const auto found = expected.find(error.kind);
    const std::uint8_t category = found == expected.end() ? 5 : found->second;
    EXPECT_EQ(classify_decrypt_failure(error), category) << mls::kind_name(error.kind);
  }
  EXPECT_EQ(decrypt_failure_code(0), DecryptionFailureCode::Unknown);
  EXPECT_EQ(decrypt_failure_code(3), DecryptionFailureCode::IdentityMismatch);
  EXPECT_EQ(decrypt_failure_code(5), DecryptionFailureCode::Unknown);
}

TEST_F(SealingTablesTest, DesyncRekeysOncePerThirtySeconds) {
  Velkor& b = engine(bob);
  b.rekey_after_desync(alice);
  EXPECT_FALSE(*b.mls_has_session(alice));
  EXPECT_EQ(warnings(bob, SecurityWarningCode::SessionRekeyTriggered), 1u);
  mesh.clock().advance_secs(10);
  b.rekey_after_desync(alice);
  EXPECT_EQ(warnings(bob, SecurityWarningCode::SessionRekeyTriggered), 1u);
  mesh.clock().advance_secs(21);
  b.rekey_after_desync(alice);
  EXPECT_EQ(warnings(bob, SecurityWarningCode::SessionRekeyTriggered), 2u);
}

// A session message whose key lies beyond the sender ratchet Bob keeps
// for Alice (behind his out-of-order window of 32, or more than 1000
// generations ahead) re-keys, once per window; while Alice goes on
// sealing under the torn-down session, her key package is offered again
// once a window has passed.
// Behind the window while later messages open, a message only came late
// (the rest of a long frame after a loss): Bob waits for its resend, sealed
// anew. Two in a row with none opened between: the ratchets drifted apart
// (a peer restored from an older copy), and Bob re-keys once per window.
TEST_F(SealingTablesTest, AMessageBehindTheOutOfOrderWindowRekeysOncePerWindowWhenNothingOpensBetween) {
  const std::string late = sealed_by_alice("late");
  const std::string late_too = sealed_by_alice("late too");
  for (int i = 0; i < 40; ++i) EXPECT_EQ(bob_handles(sealed_by_alice("newer")).kind, DispatchOutcome::Kind::Plaintext);
  for (const std::string& came_late : {late, late_too}) {
    EXPECT_EQ(bob_handles(came_late).kind, DispatchOutcome::Kind::Unacknowledged);
    EXPECT_EQ(warnings(bob, SecurityWarningCode::SessionRekeyTriggered), 0u);
    EXPECT_TRUE(*engine(bob).mls_has_session(alice));
    if (came_late == late) {
      EXPECT_EQ(bob_handles(sealed_by_alice("newest")).kind, DispatchOutcome::Kind::Plaintext);
    }
  }
  expect_rekey_once_per_window(late);
}

TEST_F(SealingTablesTest, AMessageTooFarAheadRekeysOncePerWindow) {
  for (int i = 0; i <= 1000; ++i) (void)sealed_by_alice("spent");
  expect_rekey_once_per_window(sealed_by_alice("far"));
}

// A message already opened, handed again under a fresh id (a replay), is
// refused without a re-key.
TEST_F(SealingTablesTest, AReplayOfAnOpenedMessageIsNoReasonToRekey) {
  const std::string content = sealed_by_alice("once");
  EXPECT_EQ(bob_handles(content).kind, DispatchOutcome::Kind::Plaintext);
  (void)bob_handles(content);
  EXPECT_EQ(warnings(bob, SecurityWarningCode::SessionRekeyTriggered), 0u);
  EXPECT_TRUE(*engine(bob).mls_has_session(alice));
  ASSERT_EQ(bob_failures().size(), 1u);
  EXPECT_NE(bob_failures().front()->reason.find("was already used"), std::string::npos);
}

// Alice put back to an older copy of her secure storage after Bob opened
// more of her messages: her next message meets a key Bob opened another
// message with, and he re-keys at once; when more than his out-of-order
// window of 32 came after the copy, her first message lies behind it and
// is waited for, and her second meets a spent key.
struct WentBack {
  int opened_after_the_copy;
  bool rekeys_at_once;
};

class SenderWentBackTest : public SealingTablesTest, public ::testing::WithParamInterface<WentBack> {};

TEST_P(SenderWentBackTest, AMessageUnderAKeyBobOpenedAnotherWithRekeysOncePerWindow) {
  const WentBack row = GetParam();
  const auto copy = stores_a.secure->entries;
  for (int i = 0; i < row.opened_after_the_copy; ++i) {
    ASSERT_EQ(bob_handles(sealed_by_alice("before she went back")).kind, DispatchOutcome::Kind::Plaintext);
  }
  stores_a.secure->entries = copy;
  const std::string first = sealed_by_alice("after she went back");
  if (row.rekeys_at_once) {
    expect_rekey_once_per_window(first);
    return;
  }
  EXPECT_EQ(bob_handles(first).kind, DispatchOutcome::Kind::Unacknowledged);
  EXPECT_EQ(warnings(bob, SecurityWarningCode::SessionRekeyTriggered), 0u);
  EXPECT_TRUE(*engine(bob).mls_has_session(alice));
  expect_rekey_once_per_window(sealed_by_alice("again after she went back"));
}

INSTANTIATE_TEST_SUITE_P(OpenedAfterTheCopy, SenderWentBackTest,
                         ::testing::Values(WentBack{1, true}, WentBack{33, true}, WentBack{34, false}));

// Alice put back to a copy of her secure storage older than the session
// the two made anew: what she seals is sealed under the session Bob
// replaced. One such message is refused and waited for (a frame of the
// replaced session that came late); a second with none of hers opened
// between re-keys, once per window. While Bob's session is not confirmed
// (two sides that created theirs at once) none re-keys.
TEST_F(SealingTablesTest, MessagesSealedUnderASessionBobReplacedRekeyOnTheSecondInARow) {
  const_cast<ProtocolConfig&>(engine(bob).config()).encryption.decrypt_failure_recovery = true;
  const auto older_copy = stores_a.secure->entries;
  ASSERT_EQ(engine(bob).rekey_session(alice), true);
  mesh.settle();
  ASSERT_TRUE(engine(alice).session_layer().confirmed_sessions.contains(bob));
  ASSERT_TRUE(engine(bob).session_layer().confirmed_sessions.contains(alice));
  mesh.clock().advance_secs(31);  // past the window of Bob's own re-key
  const auto current = stores_a.secure->entries;
  const auto sealed_under = [&](const auto& entries, std::string_view text) {
    stores_a.secure->entries = entries;
    return sealed_by_alice(text);
  };
  const auto waited_for = [&](const std::string& content) {
    EXPECT_EQ(bob_handles(content).kind, DispatchOutcome::Kind::Unacknowledged);
    EXPECT_EQ(warnings(bob, SecurityWarningCode::SessionRekeyTriggered), 0u);
    EXPECT_TRUE(*engine(bob).mls_has_session(alice));
  };
  mesh.node(bob).events->clear();

  waited_for(sealed_under(older_copy, "under the replaced session"));
  ASSERT_EQ(bob_failures().size(), 1u);
  EXPECT_EQ(bob_failures().front()->reason,
            "Failed to decrypt MLS message (Decryption failed: sender data does not authenticate); not acknowledged, "
            "so the sender's resend can still deliver it");
  EXPECT_EQ(bob_handles(sealed_under(current, "under the new session")).kind, DispatchOutcome::Kind::Plaintext);
  waited_for(sealed_under(older_copy, "under the replaced session again"));

  engine(bob).session_layer().confirmed_sessions.erase(alice);
  waited_for(sealed_under(older_copy, "while Bob's session waits for its confirmation"));
  engine(bob).session_layer().confirmed_sessions.insert(alice);
  mesh.node(bob).events->clear();
  expect_rekey_once_per_window(sealed_under(older_copy, "once more under the replaced session"));
}

TEST_F(SealingTablesTest, RekeySessionChecksInOrderAndSharesTheWindow) {
  Velkor& a = engine(alice);
  auto refused = a.rekey_session("carol");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "MLS error: Session not found for user: carol");
  EXPECT_TRUE(a.rekey_window_open("carol"));  // the refusal consumed no window

  platform::log::ScopedCapture logs;
  EXPECT_EQ(a.rekey_session(bob), true);
  EXPECT_FALSE(*a.mls_has_session(bob));
  // A new session would be needed for a second request; the window alone answers first.
  ASSERT_TRUE(a.block_user("dave").has_value());
  EXPECT_EQ(a.rekey_session("dave").error().display(), "User is blocked: dave");

  EngineFixture plain;
  EXPECT_EQ(plain.engine->rekey_session(bob).error().display(), "MLS encryption not initialized");
}

TEST_F(SealingTablesTest, RekeyRequestsTenSecondsApartAndAfterThirtyOne) {
  Velkor& a = engine(alice);
  platform::log::ScopedCapture logs;
  EXPECT_TRUE(a.rekey_window_open(bob));
  mesh.clock().advance_secs(10);
  EXPECT_EQ(a.rekey_session(bob), false);
  EXPECT_EQ(logged_count(logs.sink(), "rekey_session: the rate-limit window has not lapsed"), 1u);
  EXPECT_TRUE(*a.mls_has_session(bob));
  mesh.clock().advance_secs(21);
  EXPECT_EQ(a.rekey_session(bob), true);
}

// The host's request that failed (the key package could not go) leaves the
// wait of re-keys forced before it as it was: the host may ask again at
// once, and the next forced one still waits the doubled 60 s.
TEST_F(SealingTablesTest, AFailedRekeyRequestLeavesTheForcedWaitAsItWas) {
  Velkor& a = engine(alice);
  ASSERT_TRUE(a.forced_rekey_window_open(bob));
  mesh.clock().advance_secs(30);
  mesh.node(alice).wifi->set_status(transport::TransportStatus::Unavailable);
  EXPECT_FALSE(a.rekey_session(bob).has_value());
  EXPECT_TRUE(*a.mls_has_session(bob));
  EXPECT_TRUE(a.rekey_window_open(bob));
  mesh.clock().advance_secs(30);
  EXPECT_TRUE(a.forced_rekey_window_open(bob));
  mesh.clock().advance_secs(59);
  EXPECT_FALSE(a.forced_rekey_window_open(bob));
  mesh.clock().advance_secs(1);
  EXPECT_TRUE(a.forced_rekey_window_open(bob));
}

TEST_F(SealingTablesTest, AReplayedResetWithTheSameSignedTimeIsRefused) {
  Velkor& b = engine(bob);
  ASSERT_TRUE(b.is_encryption_capable(alice));
  platform::log::ScopedCapture logs;
  const std::int64_t signed_at = 1'700'000'123'456;
  b.process_session_reset(alice, true, signed_at);
  EXPECT_FALSE(*b.mls_has_session(alice));
  EXPECT_EQ(b.mls_state().last_reset_ms.at(alice), signed_at);
  const auto stored = stores_b.secure->load(mls::kNsEncryptionCapablePeers, alice);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  const std::string entry(stored->value().begin(), stored->value().end());
  EXPECT_NE(entry.find("\"last_reset_ms\":1700000123456"), std::string::npos) << entry;

  b.process_session_reset(alice, true, signed_at);
  EXPECT_EQ(logged_count(logs.sink(),
                         "Ignoring a session reset already acted on; the frame is a replay of one this node has spent"),
            1u);
  b.process_session_reset(alice, false, signed_at + 5);
  EXPECT_EQ(b.mls_state().last_reset_ms.at(alice), signed_at);
  b.process_session_reset(alice, true, signed_at + 1);
  EXPECT_EQ(b.mls_state().last_reset_ms.at(alice), signed_at + 1);
}

}  // namespace
}  // namespace velkor::engine::testing
