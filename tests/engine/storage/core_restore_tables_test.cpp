// The core restore's own categories as tables: blocked users against both
// caps, peer key packages and capability records against the 1000 cap and
// their delete shares, budget C spent in sequence by its restores, and the
// attested capability writers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/mls/mls_state.h"
#include "engine/mls/peer_capability_record.h"
#include "engine/storage/engine_storage.h"
#include "fake_nostr_link.h"
#include "mls/manager/mls_manager.h"
#include "queued_records_support.h"
#include "transport/transport_manager.h"

namespace velkor::engine::testing {
namespace {

using platform::log::Record;

// Matches the whole message text, so rewording a log line turns its count to 0 here without any
// compile error.
std::size_t count_lines(const std::vector<Record>& records, std::string_view message) {
  return static_cast<std::size_t>(
      std::count_if(records.begin(), records.end(), [&](const Record& r) { return r.message == message; }));
}

// Builds the manager over the engine's own secure store and clock, under the name "alice", which
// these tests treat as the local user. The identity check is an EXPECT because a function that
// returns a value cannot use ASSERT. The manager is moved into the lock, and the returned handle
// shares ownership of it.
MlsManagerHandle manager_over(StoredEngine& stored) {
  auto manager = std::make_unique<mls::MlsManager>(stored.secure, "alice", stored.fixture.clock);
  EXPECT_TRUE(manager->load_or_create_identity().has_value());
  return std::make_shared<core::PoisonableRwLock<std::unique_ptr<mls::MlsManager>>>(std::move(manager));
}

// Goes through the engine's own write path, so the record is sealed as in a live run. Tests that
// call stored.state->put instead write the bytes as they are. A failed ASSERT here leaves only
// this helper, not the calling test.
void put_sealed(StoredEngine& stored, std::string_view category, std::string_view key, const std::string& value) {
  ASSERT_TRUE(stored.engine().store_protocol_state(category, key, as_bytes(value)).has_value());
}

// The doubled braces are fmt escapes for single ones, so 5 gives
// {"key_package_data":[1,2,3],"local_expires_at_ms":5}.
std::string key_package_json(std::uint64_t expires_at_ms) {
  return fmt::format(R"({{"key_package_data":[1,2,3],"local_expires_at_ms":{}}})", expires_at_ms);
}

// The zero padding makes text order equal number order: peer-00999 sorts before peer-01000.
// Without it peer-1000 would sort before peer-999, and the checks on which peers survive a cap
// would pick the wrong ones.
std::string peer_n(int n) { return fmt::format("peer-{:05}", n); }

// The live cap counts restored users, not listed keys. In the first row 9999 + 2 = 10001 keys are
// listed, yet no cap line appears, because the local user and the invalid ID are skipped and leave
// 9999 to restore. The row with 12000 passes the live cap alone, and the one with 20000 passes the
// listing cap as well.
TEST(BlockedUserRestore, TheLiveCapTheLocalUserAndInvalidIds) {
  const struct {
    int valid;
    std::size_t restored;
    bool live_cap_line;
    bool tail_line;
  } cases[] = {{9999, 9999, false, false}, {12000, 10000, true, false}, {20000, 10000, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.valid);
    StoredEngine stored;
    stored.state->put("blocked_users", "alice", {});  // the local user
    stored.state->put("blocked_users", "bad/id", {});
    // The values are empty, as the key alone carries the blocked user's ID.
    for (int n = 0; n < c.valid; ++n) stored.state->put("blocked_users", peer_n(n), {});
    // Capturing starts after the set-up, so the line counts below cover the restore alone.
    platform::log::ScopedCapture capture;
    ASSERT_TRUE(stored.engine().restore_blocked_users().has_value());
    EXPECT_EQ(stored.engine().blocked_users().size(), c.restored);
    EXPECT_FALSE(stored.engine().is_user_blocked("alice"));
    const auto records = capture.sink().records();
    const auto* local = find_line(records, "Skipping blocked user entry naming the local user");
    ASSERT_NE(local, nullptr);
    // The line carries no fields, so the local user's ID is not repeated in the log.
    EXPECT_TRUE(local->fields.empty());
    EXPECT_EQ(count_lines(records, "Skipping blocked user entry with invalid user ID"), 1u);
    const auto* live = find_line(records,
                                 "Blocked-user store holds more entries than the live cap admits; restoring the first "
                                 "10000 and ignoring the rest");
    EXPECT_EQ(live != nullptr, c.live_cap_line);
    if (live != nullptr) {
      EXPECT_EQ(line_field(*live, "cap"), "10000");
      // This figure is the raw listing and includes the two skipped keys: 12000 + 2 = 12002 and
      // 20000 + 2 = 20002.
      EXPECT_EQ(line_field(*live, "listed"), std::to_string(c.valid + 2));
    }
    EXPECT_EQ(find_line(records, "Blocked-user store listed more entries than any legitimate run can produce; "
                                 "ignoring the tail") != nullptr,
              c.tail_line);
  }
}

// Three outcomes meet in one store: 1200 live packages against a cap of 1000, one expired package
// that is deleted, and one that cannot be decoded and stays on disk. The two odd keys start with
// "a-" so that they come before every peer-NNNNN key and would displace live packages if they
// counted towards the cap.
TEST(PeerKeyPackageRestore, OverflowExpiryAndUndecodableRecords) {
  StoredEngine stored;
  const std::uint64_t now_ms = stored.fixture.clock->now_unix_millis_u64();
  for (int n = 0; n < 1200; ++n) put_sealed(stored, kPeerKeyPackagesCategory, peer_n(n), key_package_json(now_ms + 60'000));
  put_sealed(stored, kPeerKeyPackagesCategory, "a-expired", key_package_json(now_ms));  // equal to now: expired
  // Sealed like the others, so it is the decoding of the content that fails and not the opening of
  // the seal.
  put_sealed(stored, kPeerKeyPackagesCategory, "a-garbled", "not a key package");
  MlsManagerHandle manager = manager_over(stored);
  protocol::LaunchDeleteBudget pool;
  platform::log::ScopedCapture capture;
  ASSERT_TRUE(stored.engine().restore_peer_key_packages(pool, manager).has_value());

  const auto& cache = stored.engine().mls_state().peer_key_packages;
  EXPECT_EQ(cache.size(), 1000u);
  EXPECT_FALSE(cache.contains("a-expired"));
  EXPECT_EQ(stored.state->find(kPeerKeyPackagesCategory, "a-expired"), nullptr);
  // An undecodable key package is left stored, unlike a garbled capability record, which its
  // restore deletes.
  EXPECT_NE(stored.state->find(kPeerKeyPackagesCategory, "a-garbled"), nullptr);
  // The garbled and expired ones sort first but take no place in the cache.
  EXPECT_TRUE(cache.contains(peer_n(999)));
  // With numbering from 0, peer 999 is the thousandth live package and peer 1000 the first one
  // over the cap. The latter must be gone from memory and from disk.
  EXPECT_FALSE(cache.contains(peer_n(1000)));
  EXPECT_EQ(stored.state->find(kPeerKeyPackagesCategory, peer_n(1000)), nullptr);
  const auto records = capture.sink().records();
  const auto* pruned =
      find_line(records, "Peer key package store exceeded the cap on restore; pruned overflow from durable storage");
  ASSERT_NE(pruned, nullptr);
  // 1200 live packages less the 1000 kept.
  EXPECT_EQ(line_field(*pruned, "pruned"), "200");
  const auto* dropped =
      find_line(records, "Dropped expired or unreadable peer key packages from durable storage on restore");
  ASSERT_NE(dropped, nullptr);
  // Counts the expired package alone, since the garbled one was not deleted.
  EXPECT_EQ(line_field(*dropped, "pruned"), "1");
  EXPECT_EQ(count_lines(records, "Restored peer key package from storage"), 1000u);

  // With a strict share of nothing an expired package is neither deleted nor returned.
  put_sealed(stored, kPeerKeyPackagesCategory, "late", key_package_json(now_ms));
  // A pool with nothing remaining hands out a share that permits no delete, which separates the
  // refusal to return an expired package from its removal.
  protocol::LaunchDeleteBudget empty{.remaining = 0};
  protocol::DeleteShare share = empty.take_share();
  // The expiry check must hold even when the delete cannot be paid for, otherwise a spent budget
  // would bring expired packages back into use.
  EXPECT_FALSE(stored.engine().load_peer_key_package("late", &share).has_value());
  EXPECT_NE(stored.state->find(kPeerKeyPackagesCategory, "late"), nullptr);
}

// Follows 1204 records to their ends: a-data, a-nostr and the first 998 numbered peers are
// restored, a-empty and a-garbled are dropped, and the last 202 peers are pruned. That is 1000 + 2
// + 202 = 1204.
TEST(PeerCapabilityRestore, TheCapEmptyRecordsNostrKeysAndFeatureSwitches) {
  StoredEngine stored;
  auto link = std::make_shared<FakeNostrLink>(stored.fixture.clock);
  // The link is registered before the restore, so that the Nostr key found in a record has a
  // transport to be handed to.
  stored.engine().transport_manager().register_transport(protocol::TransportType::Nostr, link);
  const std::string key(64, 'a');
  // An empty object is valid JSON but states no capability. It is deleted, though without the
  // corrupt-record line.
  stored.state->put(kPeerCapabilitiesCategory, "a-empty", as_bytes(std::string("{}")));
  // Not valid JSON, so this one is deleted and also logged as corrupt.
  stored.state->put(kPeerCapabilitiesCategory, "a-garbled", as_bytes(std::string("[[[")));
  stored.state->put(kPeerCapabilitiesCategory, "a-nostr", as_bytes(R"({"nostr_pubkey":")" + key + "\"}"));
  stored.state->put(kPeerCapabilitiesCategory, "a-data", as_bytes(std::string(R"({"data_versions":[3]})")));
  for (int n = 0; n < 1200; ++n) {
    // These records are put as plain JSON without the seal, and the restore reads them that way.
    stored.state->put(kPeerCapabilitiesCategory, peer_n(n), as_bytes(std::string(R"({"ctrl_versions":[2]})")));
  }
  MlsManagerHandle manager = manager_over(stored);
  protocol::LaunchDeleteBudget pool;
  platform::log::ScopedCapture capture;
  stored.engine().restore_peer_capabilities(pool, manager);

  const PeerCapabilitySets& sets = stored.engine().mls_state().capabilities;
  EXPECT_EQ(sets.ctrl_v2_peers.size(), 998u);  // a-data and a-nostr took two of the 1000
  EXPECT_TRUE(sets.data_peers[2].empty());       // the data layer is off
  // Shows that the key went through to the transport, not just into the engine's own sets.
  EXPECT_EQ(link->peer_keys.at("a-nostr"), key);
  EXPECT_EQ(stored.state->find(kPeerCapabilitiesCategory, "a-empty"), nullptr);
  EXPECT_EQ(stored.state->find(kPeerCapabilitiesCategory, "a-garbled"), nullptr);
  // A record whose feature is switched off keeps its place on disk and counts towards the cap;
  // only the live set leaves it out.
  EXPECT_NE(stored.state->find(kPeerCapabilitiesCategory, "a-data"), nullptr);
  EXPECT_EQ(stored.state->find(kPeerCapabilitiesCategory, peer_n(1199)), nullptr);
  const auto records = capture.sink().records();
  const auto* restored = find_line(records, "Restored peer capability records from storage");
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(line_field(*restored, "count"), "1000");
  const auto* pruned =
      find_line(records, "Peer capability store exceeded the cap on restore; pruned overflow from durable storage");
  ASSERT_NE(pruned, nullptr);
  // Of the 1200 numbered peers 998 fit beside a-data and a-nostr, which leaves 1200 - 998 = 202.
  EXPECT_EQ(line_field(*pruned, "pruned"), "202");
  const auto* dropped = find_line(records, "Dropped unreadable peer capability records from durable storage on restore");
  ASSERT_NE(dropped, nullptr);
  // The empty and the garbled record together, while the corrupt-record line below is logged for
  // the garbled one alone.
  EXPECT_EQ(line_field(*dropped, "pruned"), "2");
  EXPECT_EQ(count_lines(records, "Corrupt peer capability record, deleting"), 1u);
}

// Each restore must leave 64 deletes for every one that comes after it, so the order of the
// restores decides how much each may spend. The sizes are picked so that the key packages stay
// within their share, while the capabilities and the welcome lifecycles run into theirs.
TEST(LaunchBudgetC, ItsRestoresSpendItInSequence) {
  StoredEngine stored;
  const std::uint64_t now_ms = stored.fixture.clock->now_unix_millis_u64();
  // 1300 of each kind puts both stores 300 over their cap of 1000.
  for (int n = 0; n < 1300; ++n) {
    put_sealed(stored, kPeerKeyPackagesCategory, peer_n(n), key_package_json(now_ms + 60'000));
    stored.state->put(kPeerCapabilitiesCategory, peer_n(n), as_bytes(std::string(R"({"ctrl_versions":[2]})")));
  }
  // Sealed but undecodable, and in this category such records are deleted, so all 100 ask for a
  // delete.
  for (int n = 0; n < 100; ++n) put_sealed(stored, "welcome_lifecycles", peer_n(n), "garbled");
  MlsManagerHandle manager = manager_over(stored);
  LaunchBudgets budgets;
  platform::log::ScopedCapture capture;
  ASSERT_TRUE(stored.engine().restore_persisted_records(budgets, manager).has_value());

  const auto records = capture.sink().records();
  // Key packages: 512 - 3 * 64 = 320 allowed, 300 spent.
  const auto* packages =
      find_line(records, "Peer key package store exceeded the cap on restore; pruned overflow from durable storage");
  ASSERT_NE(packages, nullptr);
  EXPECT_EQ(line_field(*packages, "pruned"), "300");
  // Capabilities: 212 left - 2 * 64 = 84, then the share is spent.
  const auto* capabilities = find_line(
      records, "Peer capability prune hit its share of the launch delete budget; the rest is left on disk for a later "
               "launch");
  ASSERT_NE(capabilities, nullptr);
  // 300 were over the cap, so 300 - 84 = 216 stay on disk for a later launch.
  EXPECT_EQ(line_field(*capabilities, "deleted"), "84");
  // Welcome lifecycles: 128 left - 64 = 64 of the 100 garbled records.
  const auto* welcomes = find_line(
      records, "Welcome lifecycle restore hit its share of the launch delete budget; the rest is left on disk for a "
               "later launch");
  ASSERT_NE(welcomes, nullptr);
  // The other 36 garbled records remain stored.
  EXPECT_EQ(line_field(*welcomes, "deleted"), "64");
  // The whole chain is 512 - 300 - 84 - 64 = 64. A change to the order or to the reserve shows up
  // here.
  EXPECT_EQ(budgets.c.remaining, 64u);  // what the media descriptors may still use
}

// Each row makes one call to one writer on a fresh engine, then checks the stored record and the
// live sets separately, because the two can differ: with the data layer off the record is written
// but no data set gains the peer.
TEST(AttestedCapabilities, TheWritersRulesAsATable) {
  const struct {
    std::string name;
    Bytes versions;
    // Picks the writer: true calls the data one, false the rich one. The next field is the
    // configuration switch for the data layer.
    bool data;
    bool data_layer;
    std::string peer;
    std::string stored;  // the record afterwards, "" for none
    bool in_v2;
    bool in_v6;
  } cases[] = {
      {"first eight kept", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true, true, "bob",
       R"({"attested_data_versions":[1,2,3,4,5,6,7,8]})", true, true},
      {"no version 2", {1, 3}, true, true, "bob", "", false, false},
      {"the local user", {2}, true, true, "alice", "", false, false},
      {"data layer off", {2}, true, false, "bob", R"({"attested_data_versions":[2]})", false, false},
      {"rich", {1}, false, true, "bob", R"({"attested_rich_versions":[1]})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineConfig config = valid_config();
    config.protocol.data_layer_enabled = c.data_layer;
    // On in every row, so that the choice of writer alone decides whether the peer joins
    // attested_rich_peers.
    config.protocol.encryption.rich_payload_enabled = true;
    StoredEngine stored(nullptr, config);
    if (c.data) {
      stored.engine().record_attested_data_capability(c.peer, c.versions);
    } else {
      stored.engine().record_attested_rich_capability(c.peer, c.versions);
    }
    const Bytes* record = stored.state->find(kPeerCapabilitiesCategory, c.peer);
    // A null pointer means that no record was written, which the table spells as an empty string.
    EXPECT_EQ(record ? std::string(as_text(*record)) : "", c.stored);
    const PeerCapabilitySets& sets = stored.engine().mls_state().capabilities;
    EXPECT_EQ(sets.attested_data_v2_peers.contains(c.peer), c.in_v2);
    EXPECT_EQ(sets.attested_data_v6_peers.contains(c.peer), c.in_v6);
    // The peer is in the rich set exactly when the rich writer ran, so a data attestation must not
    // leak into it.
    EXPECT_EQ(sets.attested_rich_peers.contains(c.peer), !c.data);
  }
}

// Covers the live set when it is full and the two ways in which an existing record can fail to be
// read: content that does not parse is replaced, while a failed load leaves the record untouched.
TEST(AttestedCapabilities, TheThousandPeerRuleAndRecordsThatCannotBeRead) {
  EngineConfig config = valid_config();
  config.protocol.encryption.rich_payload_enabled = true;
  StoredEngine stored(nullptr, config);
  PeerSet& rich = stored.engine().mls_state().capabilities.attested_rich_peers;
  // Fills the set directly, without the writer, so that it stands at exactly 1000 before the first
  // call.
  for (int n = 0; n < 1000; ++n) rich.insert(peer_n(n));
  stored.engine().record_attested_rich_capability(peer_n(5), Bytes{1});
  // A peer already in the full set changes nothing.
  EXPECT_EQ(rich.size(), 1000u);
  stored.engine().record_attested_rich_capability("newcomer", Bytes{1});
  // A new peer arriving at 1000 empties the set first, so the newcomer is the sole member left
  // instead of number 1001.
  EXPECT_EQ(rich, (PeerSet{"newcomer"}));

  // A stored value that is not JSON reads as absent: a fresh record.
  stored.state->put(kPeerCapabilitiesCategory, "carol", as_bytes(std::string("not json")));
  stored.engine().record_attested_rich_capability("carol", Bytes{1});
  EXPECT_EQ(as_text(*stored.state->find(kPeerCapabilitiesCategory, "carol")), R"({"attested_rich_versions":[1]})");

  // A read that fails leaves the stored record alone.
  auto failing = std::make_shared<protocol::testing::FaultInjectingStorage>(
      stored.state, protocol::testing::StorageOp::Load, 1, protocol::StateStoreError::load_failed("io"));
  // A second engine over the same records, whose first load fails. Contents are still written and
  // checked through stored.state, which the fault does not touch.
  StoredEngine unreadable(failing, config);
  stored.state->put(kPeerCapabilitiesCategory, "dave", as_bytes(std::string(R"({"rich_versions":[1]})")));
  platform::log::ScopedCapture capture;
  unreadable.engine().record_attested_rich_capability("dave", Bytes{1});
  const auto records = capture.sink().records();
  EXPECT_NE(find_line(records, "Peer capability record unreadable this session; not persisting the attested capability"),
            nullptr);
  // Had the failed read been taken for an absent record, a fresh one would have replaced this and
  // the rich_versions entry would be lost.
  EXPECT_EQ(as_text(*stored.state->find(kPeerCapabilitiesCategory, "dave")), R"({"rich_versions":[1]})");
}

}  // namespace
}  // namespace velkor::engine::testing

namespace velkor::engine::testing {
namespace {

// These records live in the secure store, not in the protocol state store. The keys sort as alice,
// bad/id, broken and then the numbered peers, so the three odd ones fall inside the first 16384 of
// the 20003 listed.
TEST(EncryptionCapabilityRestore, TheListingCapTheLocalUserAndUnusableEntries) {
  StoredEngine stored;
  const std::string entry = R"({"last_seen_ms":5,"ctrl_freshness_proved":true,"last_reset_ms":9})";
  auto& entries = stored.secure->entries;
  entries[{"encryption_capable_peers", "alice"}] = Bytes(entry.begin(), entry.end());  // the local user
  entries[{"encryption_capable_peers", "bad/id"}] = Bytes(entry.begin(), entry.end());
  // A lone opening brace, which fails to parse and is skipped as corrupted.
  entries[{"encryption_capable_peers", "broken"}] = Bytes{'{'};
  // Leaves out the freshness and reset fields. The record still loads, and freshness then reads as
  // not proved, as checked for peer 0 below.
  const std::string minimal = R"({"last_seen_ms":5})";
  for (int n = 0; n < 20000; ++n) {
    entries[{"encryption_capable_peers", peer_n(n)}] = Bytes(minimal.begin(), minimal.end());
  }
  platform::log::ScopedCapture capture;
  stored.engine().restore_encryption_capable_peers();
  Velkor& engine = stored.engine();
  // The local user's record is decoded and counted in the summary, yet must not make the engine
  // report its own user as a capable peer.
  EXPECT_FALSE(engine.is_encryption_capable("alice"));
  EXPECT_TRUE(engine.is_encryption_capable(peer_n(0)));
  EXPECT_FALSE(engine.holds_control_freshness(peer_n(0)));
  EXPECT_EQ(stored.secure->count("encryption_capable_peers"), 20003u);  // nothing is deleted
  const auto records = capture.sink().records();
  EXPECT_EQ(count_lines(records, "Skipping capability record with invalid peer ID"), 1u);
  EXPECT_EQ(count_lines(records, "Skipping corrupted capability record"), 1u);
  const auto* tail = find_line(records,
                               "Capability store listed more peers than any legitimate run can produce; ignoring the "
                               "tail rather than pruning it, since a dropped record re-opens the plaintext gate");
  ASSERT_NE(tail, nullptr);
  // Listed is the full 20000 + 3, so the log shows how far the store is over the cap.
  EXPECT_EQ(line_field(*tail, "listed"), "20003");
  EXPECT_EQ(line_field(*tail, "cap"), "16384");
  const auto* restored = find_line(records, "Restored encryption-capability records from storage");
  ASSERT_NE(restored, nullptr);
  // The first 16384 listed: alice, bad/id, broken and 16381 peers; alice is decoded and counted.
  EXPECT_EQ(line_field(*restored, "count"), "16382");
}

}  // namespace
}  // namespace velkor::engine::testing
