// The encryption-capable set and its records: at most 8192 peers, never
// this device, and one record write per fact and run, retried after a
// failed store.
#include <gtest/gtest.h>

#include "engine/mls/mls_state.h"
#include "engine/storage/engine_storage_fixture.h"
#include "mls/storage/mls_namespaces.h"

namespace velkor::engine::testing {
namespace {

// Feeds peers to the engine and reads the result back through a storage backend that logs its
// calls and can be told to fail. The number of logged store calls shows whether a repeated fact
// caused another write, and the loaded record shows what the last write held. The capacity test
// uses an engine without storage, so there the in-memory sets alone answer.
class EncryptionCapableTest : public ::testing::Test {
 protected:
  Velkor& engine() { return stored.engine(); }
  // The records written for the peer, as text, in order.
  std::vector<std::string> writes_for(std::string_view peer) {
    std::vector<std::string> texts;
    for (const auto& call : stored.secure->calls) {
      if (call.op == "store" && call.name_space == mls::kNsEncryptionCapablePeers && call.key == peer) {
        texts.push_back(call.key);
      }
    }
    return texts;
  }
  // A failed load and a missing record both come back as empty text.
  std::string record_of(std::string_view peer) {
    auto value = stored.secure->load(mls::kNsEncryptionCapablePeers, peer);
    if (!value || !*value) return {};
    return std::string((*value)->begin(), (*value)->end());
  }

  StoredEngine stored;
};

TEST_F(EncryptionCapableTest, EachFactIsWrittenOncePerRunKeepingTheResetMark) {
  // The reset time is put in memory only; the record written next has to pick it up, and so does
  // the rewrite after it.
  engine().mls_state().last_reset_ms.insert_or_assign("peer", 1234);
  engine().record_encryption_capable_peer("peer");
  EXPECT_NE(record_of("peer").find(R"("ctrl_freshness_proved":false,"last_reset_ms":1234})"), std::string::npos);
  engine().record_encryption_capable_peer("peer");
  EXPECT_EQ(writes_for("peer").size(), 1u);

  engine().persist_control_freshness("peer");
  engine().persist_control_freshness("peer");
  // Writes so far: one for the peer, one for its freshness, none for the two repeats, which makes
  // 2.
  engine().record_encryption_capable_peer("peer");
  EXPECT_EQ(writes_for("peer").size(), 2u);
  EXPECT_NE(record_of("peer").find(R"("ctrl_freshness_proved":true,"last_reset_ms":1234})"), std::string::npos);
  EXPECT_TRUE(record_of("peer").starts_with(R"({"last_seen_ms":)"));
}

TEST_F(EncryptionCapableTest, AFailedStoreIsRetriedByTheNextVerifiedFrame) {
  // Only stores fail, so the record can still be looked up while the failure is on.
  stored.secure->failure = [](const mls::testing::TestBackend::Call& call) -> std::optional<mls::MlsStorageError> {
    if (call.op != "store") return std::nullopt;
    return mls::MlsStorageError{.kind = mls::MlsStorageError::Kind::StoreFailed, .text = "disk full"};
  };
  engine().record_encryption_capable_peer("peer");
  // The peer is in the set although its record was not written, so set membership must not be
  // taken as proof of a write.
  EXPECT_TRUE(engine().is_encryption_capable("peer"));
  EXPECT_TRUE(record_of("peer").empty());
  stored.secure->failure = nullptr;
  engine().record_encryption_capable_peer("peer");
  EXPECT_FALSE(record_of("peer").empty());
}

TEST(EncryptionCapableSetTest, RefusesThisDeviceAndEmptyIdsAndStopsAt8192Peers) {
  EngineFixture fixture;  // no storage: the sets still fill
  Velkor& engine = *fixture.engine;
  EXPECT_FALSE(engine.mark_encryption_capable(""));
  EXPECT_FALSE(engine.mark_encryption_capable(engine.local_user_id()));
  for (int i = 0; i < 8191; ++i) ASSERT_TRUE(engine.mark_encryption_capable("p" + std::to_string(i)));
  // p0 to p8190 are 8191 peers and this one makes 8192; after it a new name is refused, while p0,
  // already in, still gets true.
  EXPECT_TRUE(engine.mark_encryption_capable("last"));
  EXPECT_FALSE(engine.mark_encryption_capable("one-too-many"));
  EXPECT_TRUE(engine.mark_encryption_capable("p0"));
  // A peer the full set turned away gains no freshness either; p1, a member, does.
  engine.record_encryption_capable_peer("one-too-many");
  engine.persist_control_freshness("one-too-many");
  EXPECT_FALSE(engine.holds_control_freshness("one-too-many"));
  engine.persist_control_freshness("p1");
  EXPECT_TRUE(engine.holds_control_freshness("p1"));
}

}  // namespace
}  // namespace velkor::engine::testing
