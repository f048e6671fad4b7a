// What a commit stores: merging by time and message, carried options,
// subscribers around the change, the final commit and peer renewal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docengine/doc/doc_fixture.h"
#include "docengine/doc/transaction.h"

namespace velkor::docengine {
namespace {

using testing::DocFixture;
using testing::kDocPeer;
using testing::kOtherPeer;
using testing::stored_changes;
using testing::with_slot_txn;

std::string message_of(const Change& change) { return change.commit_msg != nullptr ? *change.commit_msg : "<none>"; }

// Each case commits "ab", steps the clock and commits "cd" in a fresh document, then counts the
// stored changes. The interval is inclusive: a gap of 1000 s still gives one change and 1001 s
// gives two. Unequal messages split the commits even when no time has passed.
TEST(CommitRules, CommitsMergeWithinTheIntervalWithEqualMessages) {
  struct Case {
    std::uint64_t gap_secs;
    const char* second_message;
    std::size_t stored;
  };
  const Case cases[] = {{1000, nullptr, 1}, {1001, nullptr, 2}, {0, "other", 2}, {0, nullptr, 1}};
  for (const Case& c : cases) {
    DocFixture f;
    // Needed for the gaps to mean anything: with recording off, a commit takes its dependency's
    // timestamp, and stepping the clock would change nothing.
    f.doc.config().record_timestamps->store(true);
    const TextHandler text = f.text();
    ASSERT_TRUE(text.insert(0, "ab", IndexKind::Unicode).has_value());
    f.doc.commit();
    f.clock->advance_secs(c.gap_secs);
    ASSERT_TRUE(text.insert(2, "cd", IndexKind::Unicode).has_value());
    CommitOptions options;
    if (c.second_message != nullptr) options.set_message(c.second_message);
    f.doc.commit_internal(options, false);
    const std::vector<Change> changes = stored_changes(f.doc);
    EXPECT_EQ(changes.size(), c.stored) << c.gap_secs;
    // The front change keeps the first commit's time even after a merge. The clock has advanced
    // since then, so the gap is taken off again before rounding half up to seconds: a first commit
    // at 1500 ms gives (1500 + 500) / 1000 = 2.
    EXPECT_EQ(changes.front().timestamp, (f.clock->now_unix_millis() - c.gap_secs * 1000 + 500) / 1000);
  }
}

TEST(CommitRules, WithoutRecordedTimestampsTheChangeTakesItsDependenciesLatest) {
  DocFixture f;
  const TextHandler text = f.text();
  ASSERT_TRUE(text.insert(0, "a", IndexKind::Unicode).has_value());
  CommitOptions stamped;
  // A stamp other than zero tells an inherited timestamp from the default of 0.
  stamped.timestamp = 500;
  f.doc.commit_internal(stamped, false);
  ASSERT_TRUE(text.insert(1, "b", IndexKind::Unicode).has_value());
  f.doc.commit();
  std::vector<std::int64_t> timestamps;
  for (const Change& change : stored_changes(f.doc)) timestamps.push_back(change.timestamp);
  // Merged: the second change's timestamp (500, its dependency's) is within 0 s.
  EXPECT_EQ(timestamps, std::vector<std::int64_t>({500}));
}

TEST(CommitRules, EmptyTransactionCarriesItsMessageToTheNextOneButNotTheOrigin) {
  DocFixture f;
  // Opens a transaction that holds no edits. Without one, the commit below would have nothing to
  // end and would return the slot instead of the options.
  f.doc.start_auto_commit();
  CommitOptions options;
  options.set_message("carried").set_origin("this commit only");
  // The second argument asks for the options of an empty commit to be kept. They are both returned
  // in the outcome and left for the next transaction; the origin is dropped because it describes
  // this commit alone.
  const auto outcome = f.doc.commit_internal(options, true);
  EXPECT_TRUE(stored_changes(f.doc).empty());
  ASSERT_TRUE(outcome.options.has_value());
  EXPECT_FALSE(outcome.options->origin.has_value());
  ASSERT_NE(outcome.options->message, nullptr);
  EXPECT_EQ(*outcome.options->message, "carried");
  // The options still ask for renewal after the commit, so a new transaction takes the slot and
  // the caller gets no hold on it.
  EXPECT_FALSE(outcome.slot.has_value());

  ASSERT_TRUE(f.text().insert(0, "x", IndexKind::Unicode).has_value());
  // This commit passes no message of its own, so the "carried" found below can only come from the
  // empty commit.
  f.doc.commit();
  const std::vector<Change> changes = stored_changes(f.doc);
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(message_of(changes[0]), "carried");

  // Without keeping options nothing is carried.
  f.doc.commit_internal(CommitOptions{}.set_message("dropped"), false);
  // An empty commit stores no change to look at, so the message is read from the open transaction
  // itself.
  with_slot_txn(f.doc, [](Transaction& txn) { EXPECT_EQ(txn.message(), nullptr); });
}

TEST(CommitRules, WithoutAutoCommitNothingIsCommittedAndTheSlotComesBackLocked) {
  DocFixture f;
  // Nothing has touched a handler or started auto-commit, so the slot is empty. The outcome hands
  // over the slot itself, holding no transaction, and there are no options to carry.
  auto outcome = f.doc.commit_internal(CommitOptions{}, true);
  ASSERT_TRUE(outcome.slot.has_value());
  EXPECT_FALSE((*outcome.slot)->has_value());
  EXPECT_FALSE(outcome.options.has_value());
}

TEST(CommitRules, PreCommitSubscriberAmendsMessageAndTimestamp) {
  DocFixture f;
  const TextHandler text = f.text();
  ASSERT_TRUE(text.insert(0, "a", IndexKind::Unicode).has_value());
  CommitOptions stamped;
  // Gives the next change a dependency at 900, later than the 100 the subscriber will set.
  stamped.timestamp = 900;
  f.doc.commit_internal(stamped, false);

  std::vector<ChangeMeta> seen;
  const auto registration = f.doc.subscribe_pre_commit([&](const PreCommitPayload& payload) {
    // The metadata is copied before the modifier is used, so it shows what the commit would have
    // stored unamended.
    seen.push_back(payload.change_meta);
    EXPECT_EQ(payload.origin, "typing");
    payload.modifier->set_message("amended");
    payload.modifier->set_timestamp(100);  // below the dependency's 900: kept
    return true;
  });
  ASSERT_TRUE(text.insert(1, "b", IndexKind::Unicode).has_value());
  f.doc.commit_internal(CommitOptions{}.set_origin("typing"), false);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].id, (ID{kDocPeer, 1}));
  // Neither an explicit nor a recorded time applies to this commit, so the proposed timestamp is
  // the dependency's 900. The id has counter 1 because "a" took counter 0.
  EXPECT_EQ(seen[0].timestamp, 900);
  EXPECT_EQ(seen[0].len, 1U);
  const std::vector<Change> changes = stored_changes(f.doc);
  // The amended message differs from the first change's absent one, which keeps the two changes
  // from merging and lets the second be inspected alone.
  ASSERT_EQ(changes.size(), 2U);
  EXPECT_EQ(message_of(changes[1]), "amended");
  EXPECT_EQ(changes[1].timestamp, 100);
}

TEST(CommitRules, FirstCommitOfAPeerNotifiesOnce) {
  DocFixture f;
  std::vector<PeerID> peers;
  const auto registration = f.doc.subscribe_first_commit([&](const PeerID& peer) {
    peers.push_back(peer);
    return true;
  });
  const TextHandler text = f.text();
  // Three separate commits by one peer must give one notification, so the notice depends on the
  // peer's first commit and not on every commit.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(text.insert(0, "a", IndexKind::Unicode).has_value());
    f.doc.commit();
  }
  EXPECT_EQ(peers, std::vector<PeerID>({kDocPeer}));
}

TEST(CommitRules, ReleasingTheLastHandleStoresPendingEdits) {
  // Declared outside the document's scope so the stored changes can still be read once the
  // document is gone.
  std::optional<ChangeStore> store;
  {
    DocFixture f;
    {
      // The handler lives in its own scope, so that after it f.doc is the one handle this test
      // still holds.
      const TextHandler text = f.text();
      ASSERT_TRUE(text.insert(0, "pending", IndexKind::Unicode).has_value());
    }
    // The lambda returns the store by value. The copy still sees what the document writes later,
    // as the last count shows, so it can watch the commit made during destruction.
    store.emplace(f.doc.with_oplog([](const OpLog& oplog) { return oplog.change_store(); }));
    // The insert is still in the open transaction, so the store holds no change yet.
    std::size_t before = 0;
    store->visit_all_changes([&](const Change&) { ++before; });
    EXPECT_EQ(before, 0U);
    // A copy going away is not the last handle.
    { const SorvDoc copy = f.doc; }
    std::size_t after_copy = 0;
    store->visit_all_changes([&](const Change&) { ++after_copy; });
    EXPECT_EQ(after_copy, 0U);
  }
  // The fixture has been destroyed without an explicit commit. The one change of 7 atoms, one for
  // each character of "pending", was therefore stored when the last handle went.
  std::vector<std::uint64_t> lengths;
  store->visit_all_changes([&](const Change& change) { lengths.push_back(change.atom_len()); });
  EXPECT_EQ(lengths, std::vector<std::uint64_t>({7}));
}

TEST(CommitRules, RenewingThePeerCommitsUnderTheOldPeerAndContinuesUnderTheNew) {
  DocFixture f;
  f.random.push(std::numeric_limits<PeerID>::max());  // the placeholder peer is drawn again
  f.random.push(kOtherPeer);
  std::vector<ID> announced;
  const auto registration = f.doc.subscribe_peer_change([&](const ID& id) {
    announced.push_back(id);
    return true;
  });
  const TextHandler text = f.text();
  ASSERT_TRUE(text.insert(0, "old", IndexKind::Unicode).has_value());
  // No commit precedes this call: "old" is still pending, and renewal has to store it under the
  // peer that made it before the id changes.
  f.doc.renew_peer_id();
  EXPECT_EQ(f.doc.peer_id(), kOtherPeer);
  // The announced id is the first one the new peer will use, hence counter 0.
  EXPECT_EQ(announced, std::vector<ID>({ID{kOtherPeer, 0}}));
  const std::vector<Change> committed = stored_changes(f.doc);
  ASSERT_EQ(committed.size(), 1U);
  EXPECT_EQ(committed[0].id, (ID{kDocPeer, 0}));

  ASSERT_TRUE(text.insert(3, "new", IndexKind::Unicode).has_value());
  f.doc.commit();
  const std::vector<Change> changes = stored_changes(f.doc);
  ASSERT_EQ(changes.size(), 2U);
  std::vector<ID> ids;
  for (const Change& change : changes) ids.push_back(change.id);
  // Searched for rather than indexed, so the test does not depend on the order in which the store
  // visits different peers.
  EXPECT_NE(std::find(ids.begin(), ids.end(), ID{kOtherPeer, 0}), ids.end());
  // The handler obtained before the renewal goes on editing the same text under the new peer.
  EXPECT_EQ(text.to_string(), "oldnew");
}

// With no pending transaction there is nothing to commit first, yet the new peer must be adopted
// and announced just the same.
TEST(CommitRules, RenewingThePeerWithoutAutoCommitOutsideATransaction) {
  DocFixture f;
  f.random.push(kOtherPeer);
  std::vector<ID> announced;
  const auto registration = f.doc.subscribe_peer_change([&](const ID& id) {
    announced.push_back(id);
    return true;
  });
  f.doc.renew_peer_id();
  EXPECT_EQ(f.doc.peer_id(), kOtherPeer);
  EXPECT_EQ(announced, std::vector<ID>({ID{kOtherPeer, 0}}));
}

}  // namespace
}  // namespace velkor::docengine
