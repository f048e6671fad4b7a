// The MLS telemetry records: the per-key repeat filter, verbosity, the
// pseudonymous key and identifiers, the call sites on two engines and the
// records of failed decryptions of encrypted payloads.
#include <gtest/gtest.h>

#include "engine/fixtures.h"
#include "engine/mls/mls_mesh_support.h"
#include "engine/telemetry/capturing_sink.h"
#include "engine/telemetry/mls_dedup_window.h"

namespace velkor::engine::testing {
namespace {

using protocol::MlsRecordKind;

// The first admission at 1000 opens the window, and the loop uses up its ten places by 1009. At
// 1999 only 999 ms have passed, so the key is refused while another key is still admitted. The
// admission at 2000 is the first of a new window; nine more at 2500 fill it, and 2999 still falls
// inside it.
TEST(MlsDedupWindow, TenPerKeyInEachWindow) {
  MlsDedupWindow window;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(window.admit("session_missing:p", 1'000 + i));
  EXPECT_FALSE(window.admit("session_missing:p", 1'999));
  EXPECT_TRUE(window.admit("session_missing:q", 1'999));
  EXPECT_TRUE(window.admit("session_missing:p", 2'000));  // the window opened at 1000 has closed
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(window.admit("session_missing:p", 2'500));
  EXPECT_FALSE(window.admit("session_missing:p", 2'999));
}

// Every key is first admitted at 0, so at 999 none of their windows has closed and there is no
// expired entry to make room with. The new key therefore costs the counts of all the others, which
// shows in `k0` being admitted again straight after it was refused at the same time.
TEST(MlsDedupWindow, AFullMapOfYoungKeysIsEmptiedForANewKey) {
  MlsDedupWindow window;
  for (std::size_t i = 0; i < MlsDedupWindow::kCapacity; ++i) window.admit("k" + std::to_string(i), 0);
  // The filling loop already admitted `k0` once, so nine more bring it to ten.
  for (int i = 0; i < 9; ++i) window.admit("k0", 500);  // k0 is at its limit
  EXPECT_FALSE(window.admit("k0", 999));
  EXPECT_TRUE(window.admit("new", 999));
  EXPECT_TRUE(window.admit("k0", 999));  // forgotten with the rest
}

struct MlsTelemetryTest : ::testing::Test {
  EngineFixture fixture;
  Velkor& engine() { return *fixture.engine; }
  void advance(std::uint64_t ms) { fixture.clock->advance_millis(ms); }
};

// Eleven calls of each sort go in at one clock time. The decryption total of 11 is ten admitted
// records of failure 2 plus the single one of failure 4, which would be missing if both shared a
// key. Once the clock has moved a full second, the missing-session record passes again and makes
// the eleventh.
TEST_F(MlsTelemetryTest, RepeatsAreThinnedPerPeerAndKind) {
  auto sink = capture_telemetry(engine());
  for (int i = 0; i < 11; ++i) engine().emit_mls_telemetry_kind3("bob", std::nullopt, false);
  for (int i = 0; i < 11; ++i) engine().emit_mls_decrypt_failure("bob", "g", 2);
  engine().emit_mls_decrypt_failure("bob", "g", 4);  // another failure kind has its own key
  for (int i = 0; i < 11; ++i) engine().emit_mls_telemetry_encrypt("bob");  // never thinned
  EXPECT_EQ(sink->of_kind(MlsRecordKind::SessionMissing).size(), 10U);
  EXPECT_EQ(sink->of_kind(MlsRecordKind::DecryptionFailed).size(), 11U);
  EXPECT_EQ(sink->of_kind(MlsRecordKind::EncryptionUsed).size(), 11U);
  advance(1'000);
  engine().emit_mls_telemetry_kind3("bob", std::nullopt, false);
  EXPECT_EQ(sink->of_kind(MlsRecordKind::SessionMissing).size(), 11U);
}

TEST_F(MlsTelemetryTest, TheFilterCountsWithoutADispatchAndSettingsDecide) {
  // Without a dispatch identifiers stay as they are, so the count carries
  // over to a dispatch that keeps them too.
  for (int i = 0; i < 10; ++i) engine().emit_mls_telemetry_kind3("bob", std::nullopt, false);
  protocol::TelemetrySettings plain;
  plain.pseudonymize_ids = false;
  auto sink = capture_telemetry(engine(), plain);
  // The eleventh call for this peer: the ten made before a sink existed have used up the window,
  // so nothing reaches the new sink.
  engine().emit_mls_telemetry_kind3("bob", std::nullopt, false);
  EXPECT_TRUE(sink->mls_records.empty());

  protocol::TelemetrySettings quiet;
  // Verbosity 0 is tried with the encryption record because that one is not subject to the repeat
  // filter, so an empty sink can only come from the verbosity.
  quiet.mls_verbosity = 0;
  sink = capture_telemetry(engine(), quiet);
  engine().emit_mls_telemetry_encrypt("bob");
  EXPECT_TRUE(sink->mls_records.empty());

  protocol::TelemetrySettings all;
  // The filter is already at its limit for this peer from the calls above, yet all twelve records
  // arrive once it is switched off.
  all.disable_mls_dedup = true;
  sink = capture_telemetry(engine(), all);
  for (int i = 0; i < 12; ++i) engine().emit_mls_telemetry_kind3("bob", std::nullopt, false);
  EXPECT_EQ(sink->mls_records.size(), 12U);

  // The null result does not mean that nothing was detached: the dispatch is gone, as the
  // unchanged count after the next emit shows.
  EXPECT_EQ(engine().detach_telemetry(), nullptr);  // no pipe behind this sink
  engine().emit_mls_telemetry_encrypt("bob");
  EXPECT_EQ(sink->mls_records.size(), 12U);
}

TEST_F(MlsTelemetryTest, IdentifiersArePseudonymisedUnderTheDispatchSalt) {
  protocol::TelemetrySettings settings;
  protocol::InstallSalt salt{};
  salt.fill(3);
  // A fixed salt lets the test compute the expected pseudonyms and key itself.
  settings.salt_override = salt;
  auto sink = capture_telemetry(engine(), settings);
  engine().emit_mls_telemetry_session("bob", "group-1", protocol::MlsContext::Welcome);
  ASSERT_EQ(sink->mls_records.size(), 1U);
  const protocol::MlsRecord& record = sink->mls_records[0];
  EXPECT_EQ(record.kind, MlsRecordKind::SessionReady);
  EXPECT_EQ(record.context, protocol::MlsContext::Welcome);
  EXPECT_EQ(record.peer, protocol::pseudonymize_id(salt, "bob"));
  EXPECT_EQ(record.group, protocol::pseudonymize_id(salt, "group-1"));
  // The key is computed from the plain identifiers and the salt, not from the pseudonyms in the
  // record.
  EXPECT_EQ(record.key, protocol::mls_telemetry_key("bob", "group-1", salt));
  EXPECT_EQ(record.ts_ms, fixture.clock->now_unix_millis());

  // Turning pseudonyms off leaves the peer readable, but the key is still salted and equals the
  // one expected above.
  settings.pseudonymize_ids = false;
  sink = capture_telemetry(engine(), settings);
  engine().emit_mls_telemetry_kind4("bob", "group-1");
  EXPECT_EQ(sink->mls_records.at(0).peer, "bob");
  EXPECT_EQ(sink->mls_records.at(0).key, protocol::mls_telemetry_key("bob", "group-1", salt));
}

// The records a failed decryption of an encrypted payload leaves, by MLS
// error kind: a parked message is a missing session, a refused or re-keyed
// one records nothing, every other failure records its category.
TEST(MlsTelemetryCallSites, EachEncryptedPayloadFailureRowRecordsItsOwn) {
  using Kind = mls::MlsError::Kind;
  using Failure = protocol::MlsDecryptFailure;
  // `withhold` becomes the engine's decrypt_failure_recovery setting. An empty `record` means that
  // neither kind of record may appear. `category` is compared for DecryptionFailed rows alone,
  // which is why the others leave it at its default.
  struct Row {
    Kind kind;
    bool withhold;
    std::optional<MlsRecordKind> record;
    Failure category;
  };
  // Decryption is listed with both settings to show that withholding does not change what is
  // recorded.
  const Row rows[] = {
      {Kind::SessionIdentityMismatch, false, std::nullopt, {}},
      {Kind::SenderIdentityMismatch, false, std::nullopt, {}},
      {Kind::LeafAddressMismatch, false, std::nullopt, {}},
      {Kind::UnsupportedSender, false, std::nullopt, {}},
      {Kind::SessionDesync, true, std::nullopt, {}},
      {Kind::GroupNotFound, true, MlsRecordKind::SessionMissing, {}},
      {Kind::SessionNotFound, false, MlsRecordKind::SessionMissing, {}},
      {Kind::NotInitialized, true, MlsRecordKind::DecryptionFailed, Failure::NotInitialized},
      {Kind::Decryption, true, MlsRecordKind::DecryptionFailed, Failure::InvalidCiphertext},
      {Kind::Decryption, false, MlsRecordKind::DecryptionFailed, Failure::InvalidCiphertext},
      {Kind::VerificationFailed, true, MlsRecordKind::DecryptionFailed, Failure::IdentityMismatch},
      {Kind::Storage, false, MlsRecordKind::DecryptionFailed, Failure::CryptoFailure},
      {Kind::Serialization, true, MlsRecordKind::DecryptionFailed, Failure::Unknown},
      {Kind::WelcomeProcessing, false, MlsRecordKind::DecryptionFailed, Failure::Unknown},
  };
  protocol::TelemetrySettings plain;
  plain.pseudonymize_ids = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(mls::kind_name(row.kind)) + (row.withhold ? " withheld" : ""));
    EngineConfig config = valid_config();
    config.protocol.encryption.decrypt_failure_recovery = row.withhold;
    // A new engine for each row keeps the repeat filter and the records of earlier rows out of the
    // result.
    EngineFixture fixture(std::move(config));
    auto sink = capture_telemetry(*fixture.engine, plain);
    core::Message message;
    message.id = platform::codec::Uuid::v4();
    message.sender = "alice";
    mls::MlsError error;
    error.kind = row.kind;
    // The failure is handed straight to the handler, so no MLS session or real ciphertext is
    // needed to produce each error kind.
    fixture.engine->answer_decrypt_failure("alice", message, "group-1", protocol::TransportType::Ble, error);

    // Both kinds are gathered into one list, so the size check below also catches a failure that
    // leaves a record of each.
    auto recorded = sink->of_kind(MlsRecordKind::SessionMissing);
    const auto failures = sink->of_kind(MlsRecordKind::DecryptionFailed);
    recorded.insert(recorded.end(), failures.begin(), failures.end());
    if (!row.record) {
      EXPECT_TRUE(recorded.empty());
      continue;
    }
    ASSERT_EQ(recorded.size(), 1U);
    EXPECT_EQ(recorded[0].kind, *row.record);
    EXPECT_EQ(recorded[0].peer, "alice");
    EXPECT_EQ(recorded[0].group, "group-1");
    if (*row.record == MlsRecordKind::DecryptionFailed) {
      EXPECT_EQ(recorded[0].failure_kind, row.category);
      EXPECT_EQ(recorded[0].context, protocol::MlsContext::Receive);
    } else {
      EXPECT_FALSE(recorded[0].no_pairing);
    }
  }
}

// Without an MLS component the handler itself answers "not initialised".
TEST(MlsTelemetryCallSites, AnEncryptedPayloadWithoutMlsRecordsItsFailure) {
  // initialize_mls() is never called on this engine, which is the condition under test.
  EngineFixture fixture;
  protocol::TelemetrySettings plain;
  plain.pseudonymize_ids = false;
  auto sink = capture_telemetry(*fixture.engine, plain);
  core::Message message;
  message.id = platform::codec::Uuid::v4();
  message.sender = "b";
  const std::string_view payload = R"({"group_id":"session:a:b","sender_id":"b","message_type":"Application",)"
                                   R"("epoch":1,"timestamp_ms":2,"ciphertext":[1,2,3]})";
  EXPECT_EQ(fixture.engine->handle_encrypted_payload("b", payload, message, std::nullopt),
            DispatchOutcome::handled_unopened());
  const auto failures = sink->of_kind(MlsRecordKind::DecryptionFailed);
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0].failure_kind, protocol::MlsDecryptFailure::NotInitialized);
  // The group comes from the payload's `group_id`, so the payload was parsed before the failure
  // was recorded.
  EXPECT_EQ(failures[0].group, "session:a:b");
}

TEST(MlsTelemetryCallSites, SessionSetUpSealedMessagesAndInitialisation) {
  TestMesh mesh;
  MlsStores stores_a;
  MlsStores stores_b;
  // The same stores later initialise the engine, so its user id is the address of the identity it
  // will use.
  const std::string alice = identity_address(stores_a);
  const std::string bob = identity_address(stores_b);
  // Automatic key exchange is on for Alice alone, so the two sides do not both set out to create a
  // session. The single SessionEstablishing record expected below relies on that.
  auto config = [](const std::string& address, bool creates_sessions) {
    EngineConfig config = mls_mesh_config(address);
    config.protocol.encryption.require_encryption = true;
    config.protocol.encryption.auto_key_exchange = creates_sessions;
    config.protocol.encryption.auto_establish_sessions = true;
    return config;
  };
  MeshNode& a = mesh.add_node(alice, config(alice, true));
  MeshNode& b = mesh.add_node(bob, config(bob, false));
  protocol::TelemetrySettings plain;
  plain.pseudonymize_ids = false;
  // The sinks go in before MLS is initialised; otherwise the Initialized records checked below
  // would be emitted with nobody listening.
  auto sink_a = capture_telemetry(*a.engine, plain);
  auto sink_b = capture_telemetry(*b.engine, plain);
  ASSERT_TRUE(a.engine->initialize_mls(stores_a.secure, stores_a.state).has_value());
  ASSERT_TRUE(b.engine->initialize_mls(stores_b.secure, stores_b.state).has_value());
  EXPECT_EQ(sink_a->of_kind(MlsRecordKind::Initialized).size(), 1U);
  EXPECT_EQ(sink_a->of_kind(MlsRecordKind::Initialized).at(0).context, protocol::MlsContext::Initialize);

  mesh.link_wifi(alice, bob);
  // Sent while no session exists yet, although encryption is required. The call still succeeds,
  // and the message reaches Bob only after his key package has let Alice set up the session during
  // settle().
  auto sent = a.engine->send_message_core(bob, "hello", SendMessageOptions{});
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  ASSERT_TRUE(b.engine->send_key_package(alice, false).has_value());
  mesh.settle();
  ASSERT_EQ(b.delivered.size(), 1U);
  // Alice created the session: its start, then its end once Bob's
  // confirmation decrypted.
  const auto starts = sink_a->of_kind(MlsRecordKind::SessionEstablishing);
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_EQ(starts[0].peer, bob);
  EXPECT_EQ(starts[0].context, protocol::MlsContext::Welcome);
  EXPECT_FALSE(starts[0].group->empty());

  const auto ready = sink_a->of_kind(MlsRecordKind::SessionReady);
  // Only the first record is examined, so further ready records for the same session do not fail
  // the test.
  ASSERT_FALSE(ready.empty());
  EXPECT_EQ(ready[0].peer, bob);
  // settle() does not move the manual clock, so both times may be equal.
  EXPECT_GE(ready[0].ts_ms, starts[0].ts_ms);
  // Bob joined by Welcome: his session is ready in the welcome context.
  const auto joined = sink_b->of_kind(MlsRecordKind::SessionReady);
  ASSERT_FALSE(joined.empty());
  EXPECT_EQ(joined[0].peer, alice);
  EXPECT_EQ(joined[0].context, protocol::MlsContext::Welcome);
  const auto used = sink_a->of_kind(MlsRecordKind::EncryptionUsed);
  ASSERT_FALSE(used.empty());
  EXPECT_EQ(used.back().peer, bob);
  EXPECT_EQ(used.back().context, protocol::MlsContext::Send);
}

}  // namespace
}  // namespace velkor::engine::testing
