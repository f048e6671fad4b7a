/*
 * Opens a transaction on a document state and checks the peer, counters, Lamport, timestamp and
 * frontiers it starts from. These are derived from the op log's nodes and the state's frontiers.
 * Opening marks the state as in a transaction, which blocks a second one. With detached editing, a
 * state behind its own peer's latest op is refused.
 */
#include "docengine/doc/transaction_start.h"

#include <gtest/gtest.h>

#include <memory>

#include "docengine/dag/dag_fixture.h"
#include "docengine/state/doc_state.h"

namespace velkor::docengine {
namespace {

using testing::ids;
using testing::kA;
using testing::kB;

// `peer` comes before `state` because the state is built from it.
struct TxnFixture : testing::DagFixture {
  PeerCell peer = std::make_shared<std::atomic<PeerID>>(kA);
  DocState state{arena_handle, Configure::make_default(), peer};

  std::expected<TransactionStart, SorvError> open(bool detached_editing = false) {
    return open_transaction(*oplog, state, InternalString("origin"), detached_editing);
  }
};

TEST(OpenTransaction, EmptyDocumentStartsAtZero) {
  TxnFixture f;
  const auto start = f.open();
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->peer, kA);
  EXPECT_EQ(start->next_counter, 0);
  EXPECT_EQ(start->start_counter, 0);
  EXPECT_EQ(start->next_lamport, 0U);
  EXPECT_EQ(start->latest_timestamp, 0);
  EXPECT_EQ(start->origin, InternalString("origin"));
  EXPECT_TRUE(f.state.is_in_txn());
}

TEST(OpenTransaction, NextLamportFollowsTheFrontierOpsNode) {
  TxnFixture f;
  // One node of peer A holding counters 3..5 at Lamport 10..12, after 0..2.
  f.add(ID{kA, 0}, 7, {}, 3, 40);
  f.add(ID{kA, 3}, 10, ids({{kA, 2}}), 3, 90);
  f.add(ID{kB, 0}, 0, {}, 2, 20);
  f.state.set_frontiers(ids({{kA, 5}}));
  auto start = f.open();
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->next_counter, 6);
  // The frontier op, counter 5, is two after the node's start at Lamport 10, so it has Lamport 12
  // and the next one is 13.
  EXPECT_EQ(start->next_lamport, 13U);
  // The timestamp comes from the frontier's node, not from the earlier node with 40 or peer B's
  // with 20.
  EXPECT_EQ(start->latest_timestamp, 90);
  EXPECT_EQ(start->start_frontiers, ids({{kA, 5}}));

  // Inside the node: Lamport of (A, 4) is 11.
  TxnFixture g;
  g.add(ID{kA, 0}, 7, {}, 3, 40);
  g.add(ID{kA, 3}, 10, ids({{kA, 2}}), 3, 90);
  g.add(ID{kB, 0}, 0, {}, 2, 20);
  g.state.set_frontiers(ids({{kA, 4}, {kB, 1}}));
  start = g.open();
  ASSERT_TRUE(start.has_value());
  // The higher of the two frontier ops counts: (A, 4) has Lamport 11 and (B, 1) has 1, giving 12.
  EXPECT_EQ(start->next_lamport, 12U);
}

TEST(OpenTransaction, SecondTransactionIsRefused) {
  TxnFixture f;
  ASSERT_TRUE(f.open().has_value());
  const auto second = f.open();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(), "Each AppState can only have one transaction at a time");
  // The refusal leaves the first transaction open.
  EXPECT_TRUE(f.state.is_in_txn());
}

TEST(OpenTransaction, DetachedEditingRefusesAVersionBehindThePeersLatestOp) {
  TxnFixture f;
  // Counters 0 to 3 exist while the state stands at 1, so a new op would be concurrent with the
  // peer's own 2 and 3.
  f.add(ID{kA, 0}, 0, {}, 4);
  f.state.set_frontiers(ids({{kA, 1}}));
  // Without detached editing the check is not made.
  ASSERT_TRUE(f.open(false).has_value());
  // Cleared by hand, or the next open would fail as a second transaction instead of reaching the
  // peer check.
  f.state.set_in_txn(false);

  const auto refused = f.open(true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), SorvError::Kind::ConcurrentOpsWithSamePeerID);
  EXPECT_EQ(refused.error().display(),
            "Concurrent ops with the same peer id is not allowed. PeerID: 1, LastCounter: 1, CurrentCounter: 4");
  // A refused open must not leave the flag set, or the retry below would fail.
  EXPECT_FALSE(f.state.is_in_txn());

  // Counter 3 is the peer's last op, so new ops continue from it.
  f.state.set_frontiers(ids({{kA, 3}}));
  EXPECT_TRUE(f.open(true).has_value());
}

}  // namespace
}  // namespace velkor::docengine
