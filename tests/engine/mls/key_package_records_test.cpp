// The key-package payload, the kept key packages of peers (lifetimes,
// capacity, records) and the capability adverts, on one engine with
// storages attached.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/mls/key_package_payload.h"
#include "engine/mls/mls_state.h"
#include "engine/mls/peer_capability_record.h"
#include "engine/storage/engine_storage_fixture.h"
#include "transport/transport_manager.h"

namespace velkor::engine::testing {
namespace {

// Checks key-package handling at three levels: the text forms of payload and capability record,
// the map of peers' packages, and the version sets that an advert fills. The text tests call free
// functions alone. The store tests look at the in-memory map and the raw record table side by
// side, so a change that reaches only one of them shows. The advert tests hand a payload to the
// engine, then compare its peer sets with the record loaded back, since the sets obey the local
// switches and the record does not.
constexpr std::uint64_t kThirtyDaysMs = 2'592'000'000;

TEST(KeyPackagePayloadTest, WritesElevenKeysInOrderAndReadsThemBack) {
  KeyPackagePayload payload{.user_id = "vel1peer",
                            .key_package_data = {0, 7, 255},
                            .remaining_lifetime_ms = 5,
                            .timestamp_ms = 1'700'000'000'000,
                            .session_reset = false,
                            .wire_versions = {},
                            .env_versions = {},
                            .rich_versions = {},
                            .data_versions = {},
                            .ctrl_versions = {2},
                            .nostr_pubkey = std::nullopt};
  // Fixes the exact text: key order, no spaces, bytes as decimal numbers. Empty version lists are
  // still written, but an absent Nostr key is left out, so this text has ten keys and the eleventh
  // appears only once the key is set.
  const std::string golden =
      R"({"user_id":"vel1peer","key_package_data":[0,7,255],"remaining_lifetime_ms":5,"timestamp_ms":1700000000000,)"
      R"("session_reset":false,"wire_versions":[],"env_versions":[],"rich_versions":[],"data_versions":[],)"
      R"("ctrl_versions":[2]})";
  EXPECT_EQ(write_key_package_payload(payload), golden);
  EXPECT_EQ(read_key_package_payload(golden), payload);
  payload.nostr_pubkey = "ab";
  EXPECT_TRUE(write_key_package_payload(payload).ends_with(R"("ctrl_versions":[2],"nostr_pubkey":"ab"})"));
}

TEST(KeyPackagePayloadTest, RefusesWhatTheHandlerMustDrop) {
  // User id and package data are enough; the other fields may be missing, an unknown key is
  // skipped and a null Nostr key is accepted.
  EXPECT_TRUE(read_key_package_payload(R"({"user_id":"p","key_package_data":[1],"extra":1})").has_value());
  EXPECT_TRUE(read_key_package_payload(R"({"user_id":"p","key_package_data":[1],"nostr_pubkey":null})").has_value());
  // One broken rule per text: no package data, a version that does not fit a byte, a negative
  // version, a negative lifetime, a repeated key, text after the object, and an array in place of
  // the object.
  for (const std::string_view text : {
           R"({"user_id":"p"})",
           R"({"user_id":"p","key_package_data":[1],"data_versions":[256]})",
           R"({"user_id":"p","key_package_data":[1],"ctrl_versions":[-1]})",
           R"({"user_id":"p","key_package_data":[1],"remaining_lifetime_ms":-5})",
           R"({"user_id":"p","user_id":"q","key_package_data":[1]})",
           R"({"user_id":"p","key_package_data":[1]} x)",
           R"(["p",[1]])",
       }) {
    EXPECT_FALSE(read_key_package_payload(text).has_value()) << text;
  }
}

// Only the send time and the remaining lifetime may differ between a push
// and the copy of it a re-push sends.
TEST(KeyPackagePayloadTest, SamePackageAndAdvertLooksPastTheSendTimeAlone) {
  const KeyPackagePayload base{.user_id = "vel1peer",
                               .key_package_data = {1, 2},
                               .remaining_lifetime_ms = 5'000,
                               .timestamp_ms = 1'700'000'000'000,
                               .session_reset = false,
                               .wire_versions = {1},
                               .env_versions = {1},
                               .rich_versions = {1},
                               .data_versions = {1},
                               .ctrl_versions = {2},
                               .nostr_pubkey = std::nullopt};
  // Each change touches at most one field. The lifetime row takes off 60,000 / 60 = 1,000 ms, so
  // 5,000 becomes 4,000 and the unsigned value cannot wrap below zero.
  const std::vector<std::pair<std::string, std::function<void(KeyPackagePayload&)>>> changes = {
      {"same", [](KeyPackagePayload&) {}},
      {"sent later", [](KeyPackagePayload& p) { p.timestamp_ms += 60'000; }},
      {"less lifetime left", [](KeyPackagePayload& p) { p.remaining_lifetime_ms -= 60'000 / 60; }},
      {"another package", [](KeyPackagePayload& p) { p.key_package_data.back() = 3; }},
      {"a reset", [](KeyPackagePayload& p) { p.session_reset = true; }},
      {"another user", [](KeyPackagePayload& p) { p.user_id = "vel1other"; }},
      {"a version less", [](KeyPackagePayload& p) { p.rich_versions.clear(); }},
      {"a Nostr key", [](KeyPackagePayload& p) { p.nostr_pubkey = "ab"; }},
  };
  for (const auto& [name, change] : changes) {
    // A fresh copy per row keeps the changes from adding up.
    KeyPackagePayload other = base;
    change(other);
    // The expected answer hangs on the row's name, so renaming one of these three rows turns its
    // expectation round.
    const bool same = name == "same" || name == "sent later" || name == "less lifetime left";
    // Compared both ways, because the answer must not depend on which payload came first.
    EXPECT_EQ(same_package_and_advert(base, other), same) << name;
    EXPECT_EQ(same_package_and_advert(other, base), same) << name;
  }
}

TEST(PeerCapabilityRecordTest, WritesOnlyNonEmptyListsAndReadsBothForms) {
  PeerCapabilityRecord record;
  record.env_versions = {1};
  record.rich_versions = {1};
  record.data_versions = {1, 2, 3, 4, 5, 6, 7};
  record.ctrl_versions = {2};
  const std::string text = write_peer_capability_record(record);
  EXPECT_EQ(text, R"({"env_versions":[1],"rich_versions":[1],"data_versions":[1,2,3,4,5,6,7],"ctrl_versions":[2]})");
  EXPECT_EQ(read_peer_capability_record(text), record);
  // The wire versions go last, where a reader that does not know them skips them.
  record.wire_versions = {1};
  const std::string with_wire = write_peer_capability_record(record);
  // The old text without its closing brace, then the new key: the earlier keys must keep their
  // bytes and order.
  EXPECT_EQ(with_wire, text.substr(0, text.size() - 1) + R"(,"wire_versions":[1]})");
  EXPECT_EQ(read_peer_capability_record(with_wire), record);
  PeerCapabilityRecord wire_only;
  wire_only.wire_versions = {1};
  // Wire versions alone make a record worth keeping; an emptiness check that left them out would
  // lose it.
  EXPECT_FALSE(wire_only.is_empty());
  EXPECT_EQ(write_peer_capability_record({}), "{}");
  // The second form is a bare array read by position, with the control versions in the sixth
  // place.
  EXPECT_EQ(read_peer_capability_record(R"([[1],[],[],[],[],[2]])")->ctrl_versions, Bytes{2});
  // A repeated key makes the whole record unreadable; neither value wins.
  EXPECT_FALSE(read_peer_capability_record(R"({"env_versions":[1],"env_versions":[1]})").has_value());
}

class PeerKeyPackageStoreTest : public ::testing::Test {
 protected:
  Velkor& engine() { return stored.engine(); }
  std::uint64_t now_ms() { return stored.fixture.clock->now_unix_millis_u64(); }
  MlsState& state() { return engine().mls_state(); }

  StoredEngine stored;
};

TEST_F(PeerKeyPackageStoreTest, LocalExpiryFollowsTheAdvertisedLifetimeWithinThirtyDays) {
  // The remaining time a peer advertises and the lifetime expected to be kept for it, both in
  // milliseconds.
  struct Case {
    std::uint64_t remaining;
    std::uint64_t lifetime;
  };
  // Zero gives the full thirty days, 30 x 86,400,000 = 2,592,000,000 ms, and anything longer is
  // cut to that. The largest 64-bit value shows that the cut must come before the current time is
  // added, as the sum would otherwise wrap to a moment in the past.
  for (const Case c : {Case{0, kThirtyDaysMs}, Case{1, 1}, Case{kThirtyDaysMs, kThirtyDaysMs},
                       Case{kThirtyDaysMs + 1, kThirtyDaysMs}, Case{~std::uint64_t{0}, kThirtyDaysMs}}) {
    // The same peer is used throughout, so each round replaces the last entry. The clock has to
    // stand still between this store and the check.
    engine().store_peer_key_package("peer", Bytes{1, 2}, c.remaining);
    EXPECT_EQ(state().peer_key_packages.at("peer").local_expires_at_ms, now_ms() + c.lifetime) << c.remaining;
  }
  EXPECT_TRUE(stored.records->contains({"peer_key_packages", "peer"}));
}

TEST_F(PeerKeyPackageStoreTest, FullMapEvictsTheSoonestToExpireWithItsRecords) {
  // Lifetimes rise with the index: peer-0 gets 1,001 ms, peer-7 1,008 and peer-501 1,502. Peer-500
  // gets 1,000 and so expires first, although it was neither the first nor the last one stored.
  for (std::uint64_t i = 0; i < kPeerKeyPackagesCap; ++i) {
    engine().store_peer_key_package("peer-" + std::to_string(i), Bytes{1}, 1'000 + (i == 500 ? 0 : i + 1));
  }
  (*stored.records)[{"peer_capabilities", "peer-500"}] = Bytes{'{', '}'};
  (*stored.records)[{"peer_capabilities", "peer-501"}] = Bytes{'{', '}'};

  // A peer already kept replaces its entry: nothing is evicted.
  engine().store_peer_key_package("peer-7", Bytes{2}, 5);
  EXPECT_EQ(state().peer_key_packages.size(), kPeerKeyPackagesCap);
  EXPECT_EQ(state().peer_key_packages.at("peer-7").key_package_data, Bytes{2});

  // A remaining time of 0 means thirty days here, so the newcomer does not itself become the next
  // to go.
  engine().store_peer_key_package("newcomer", Bytes{3}, 0);
  EXPECT_EQ(state().peer_key_packages.size(), kPeerKeyPackagesCap);
  EXPECT_FALSE(state().peer_key_packages.contains("peer-7"));  // now the soonest (5 ms)
  EXPECT_FALSE(stored.records->contains({"peer_key_packages", "peer-7"}));
  EXPECT_TRUE(state().peer_key_packages.contains("newcomer"));

  // With peer-7 gone, peer-500 at 1,000 ms is the soonest, just ahead of peer-0 at 1,001.
  engine().store_peer_key_package("second", Bytes{3}, 0);
  EXPECT_FALSE(state().peer_key_packages.contains("peer-500"));
  // No session with it (no MLS at all), so its capability record goes too.
  EXPECT_FALSE(stored.records->contains({"peer_capabilities", "peer-500"}));
  // A neighbour's record stays, which shows that only the evicted peer is cleaned up.
  EXPECT_TRUE(stored.records->contains({"peer_capabilities", "peer-501"}));
}

TEST_F(PeerKeyPackageStoreTest, KeptPackageIsReadBackFromItsRecordOnFirstNeed) {
  engine().store_peer_key_package("peer", Bytes{9, 8}, 60'000);
  // A copy, not a reference, because the map is cleared on the next line.
  const ReceivedKeyPackage kept = state().peer_key_packages.at("peer");
  // With the map empty, the record is the only place the package can come from.
  state().peer_key_packages.clear();
  EXPECT_EQ(engine().load_peer_key_package("peer"), kept);
  engine().cache_peer_key_package("peer");
  EXPECT_EQ(state().peer_key_packages.at("peer"), kept);

  // The map entry and the record have to go together; if the record stayed, the next load would
  // bring the package back.
  engine().delete_peer_key_package_record("peer");
  EXPECT_FALSE(state().peer_key_packages.contains("peer"));
  EXPECT_EQ(engine().load_peer_key_package("peer"), std::nullopt);
  EXPECT_FALSE(stored.records->contains({"peer_key_packages", "peer"}));
}

// The two switches turned on let an advert take effect, and the one left off shows a version that
// is recorded but not acted on.
EngineConfig advert_config() {
  EngineConfig config = valid_config();
  config.protocol.encryption.sealed_envelope_enabled = true;
  config.protocol.data_layer_enabled = true;
  return config;  // rich payloads stay off
}

class CapabilityAdvertTest : public ::testing::Test {
 protected:
  // The advertised env, rich, data and control versions.
  void advertise(Bytes env, Bytes rich, Bytes data, Bytes ctrl, std::optional<std::string> nostr_pubkey = std::nullopt,
                 bool signed_advert = true) {
    // Wire versions are not set here, so they stay empty in these adverts.
    KeyPackagePayload payload;
    payload.user_id = "peer";
    payload.key_package_data = {1};
    payload.env_versions = std::move(env);
    payload.rich_versions = std::move(rich);
    payload.data_versions = std::move(data);
    payload.ctrl_versions = std::move(ctrl);
    payload.nostr_pubkey = std::move(nostr_pubkey);
    engine().apply_capability_advert("peer", payload, signed_advert);
  }
  std::optional<PeerCapabilityRecord> record() {
    // The lookup is held in a local because the pointer below refers into it; the record is copied
    // out before it goes. Any result other than Found becomes nullopt.
    PeerCapabilityLookup lookup = engine().load_peer_capabilities("peer");
    auto* found = std::get_if<PeerCapabilityLookup::Found>(&lookup.result);
    if (!found) return std::nullopt;
    return found->record;
  }
  Velkor& engine() { return stored.engine(); }
  PeerCapabilitySets& sets() { return engine().mls_state().capabilities; }

  StoredEngine stored{nullptr, advert_config()};
};

TEST_F(CapabilityAdvertTest, SetsFollowTheAdvertAndTheLocalSwitches) {
  // Both attested marks are planted by hand. The advert has to remove them even though it carries
  // rich version 1 and data version 2 itself.
  sets().attested_rich_peers.insert("peer");
  sets().attested_data_v2_peers.insert("peer");
  advertise({1}, {1}, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {1, 2});
  EXPECT_TRUE(sets().envelope_v1_peers.contains("peer"));
  EXPECT_FALSE(sets().rich_peers.contains("peer"));  // rich payloads are off here
  EXPECT_TRUE(sets().ctrl_v2_peers.contains("peer"));
  EXPECT_FALSE(sets().data_peers[0].contains("peer"));  // no version 1: no document sync state
  // The index is the version minus one: slot 1 holds the peers of version 2 and slot 6 those of
  // version 7.
  EXPECT_TRUE(sets().data_peers[1].contains("peer"));
  EXPECT_TRUE(sets().data_peers[6].contains("peer"));
  EXPECT_FALSE(sets().attested_rich_peers.contains("peer"));
  EXPECT_FALSE(sets().attested_data_v2_peers.contains("peer"));
  ASSERT_TRUE(record().has_value());
  EXPECT_EQ(record()->rich_versions, Bytes{1});  // stored as advertised
  // Ten data versions were advertised, 2 to 11; the record keeps the first eight, and 10 and 11
  // are gone.
  EXPECT_EQ(record()->data_versions, (Bytes{2, 3, 4, 5, 6, 7, 8, 9}));

  // An advert replaces the one before it: a version no longer listed takes the peer out of its
  // set, and control version 1 does not count as version 2.
  advertise({}, {}, {}, {1});
  EXPECT_FALSE(sets().ctrl_v2_peers.contains("peer"));
  EXPECT_FALSE(sets().envelope_v1_peers.contains("peer"));

  // With nothing advertised the record is deleted, not stored as an empty object.
  advertise({}, {}, {}, {});
  EXPECT_FALSE(record().has_value());
  EXPECT_FALSE(stored.records->contains({"peer_capabilities", "peer"}));
}

TEST_F(CapabilityAdvertTest, OnlyASignedAdvertChangesTheStoredNostrKey) {
  // 64 hex digits in capitals; the record must hold them in lower case.
  const std::string upper(64, 'A');
  advertise({}, {}, {}, {2}, upper);
  EXPECT_EQ(record()->nostr_pubkey, std::string(64, 'a'));
  // A well-formed key from an unsigned advert leaves the stored one alone.
  advertise({}, {}, {}, {2}, std::string(64, 'b'), false);
  EXPECT_EQ(record()->nostr_pubkey, std::string(64, 'a'));
  // At 63 characters the key is malformed, and since the advert is signed this clears the stored
  // key instead of keeping the old one.
  advertise({}, {}, {}, {2}, std::string(63, 'c'));
  EXPECT_EQ(record()->nostr_pubkey, std::nullopt);
  // Puts a good key back, so that the advert without one has something to remove.
  advertise({}, {}, {}, {2}, std::string(64, 'd'));
  advertise({}, {}, {}, {2});
  EXPECT_EQ(record()->nostr_pubkey, std::nullopt);
}

TEST_F(CapabilityAdvertTest, AFullSetIsEmptiedBeforeANewPeerJoins) {
  // Filled exactly to the cap with other peers, so the next one to join triggers the emptying.
  for (std::size_t i = 0; i < kCapabilitySetCap; ++i) sets().ctrl_v2_peers.insert("p" + std::to_string(i));
  advertise({}, {}, {}, {2});
  EXPECT_EQ(sets().ctrl_v2_peers, PeerSet{"peer"});
  // The data reset empties v1 to v6 and the attested data sets, not v7.
  for (std::size_t i = 0; i < kCapabilitySetCap; ++i) sets().data_peers[0].insert("p" + std::to_string(i));
  // One peer in the version 7 set, which must survive, and below it one in the version 3 set,
  // which must not.
  sets().data_peers[6].insert("other");
  sets().data_peers[2].insert("other");
  // Only the version 1 set is full, yet its overflow also empties version 3, which holds a single
  // peer. The advertised peer is added after the emptying, or it would be lost with the rest.
  advertise({}, {}, {1}, {});
  EXPECT_EQ(sets().data_peers[0], PeerSet{"peer"});
  EXPECT_TRUE(sets().data_peers[2].empty());
  EXPECT_TRUE(sets().data_peers[6].contains("other"));
}

}  // namespace
}  // namespace velkor::engine::testing
