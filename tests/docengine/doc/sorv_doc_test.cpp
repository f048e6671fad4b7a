/*
 * Checks how a document and its transactions work together: when editing is allowed, who may open
 * a transaction, how operations are numbered and when they become stored changes. Edits take two
 * routes. Text and counter handlers use the transaction in the document's slot, while some tests
 * open a Transaction themselves and apply raw operations. An operation shows in the state as soon
 * as it is applied, but in stored_changes only after a commit, so a commit also separates setup
 * edits from those a test inspects.
 */
#include "docengine/doc/sorv_doc.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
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

TEST(SorvDoc, NewDocumentIsEmptyEditableAndWithoutTransaction) {
  DocFixture f;
  EXPECT_EQ(f.doc.peer_id(), kDocPeer);
  EXPECT_TRUE(f.doc.state_frontiers().is_empty());
  EXPECT_TRUE(f.doc.frontiers_under_lock().is_empty());
  EXPECT_TRUE(f.doc.oplog_vv().empty());
  EXPECT_TRUE(f.doc.shallow_root_version().empty());
  EXPECT_TRUE(f.doc.can_edit());
  EXPECT_FALSE(f.doc.is_auto_commit());
  EXPECT_FALSE((*f.doc.block()->txn.lock()).has_value());
  EXPECT_EQ(f.doc.config().merge_interval->load(), 1000);

  // The first peer id is never the placeholder content's peer.
  testing::ScriptedRandom random({std::numeric_limits<PeerID>::max(), 42});
  const SorvDoc drawn(DocServices{&random, nullptr});
  // The script hands out the maximum value first, so 42 means the constructor threw that draw away
  // and made a second one.
  EXPECT_EQ(drawn.peer_id(), 42U);
  // Two documents on the system source differ.
  EXPECT_NE(SorvDoc().peer_id(), SorvDoc().peer_id());
}

TEST(SorvDoc, DetachedDocumentEditsOnlyWithDetachedEditing) {
  DocFixture f;
  const TextHandler text = f.text();
  f.doc.set_detached(true);
  EXPECT_FALSE(f.doc.can_edit());

  const auto refused = Transaction::open(f.doc, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), SorvError::Kind::TransactionError);
  EXPECT_EQ(refused.error().display(),
            "Transaction error (SorvDoc is in readonly detached mode. To make it writable in detached mode, call "
            "`set_detached_editing(true)`.)");

  // Auto-commit switches on, but no transaction can start: edits refused.
  f.doc.start_auto_commit();
  EXPECT_TRUE(f.doc.is_auto_commit());
  EXPECT_FALSE((*f.doc.block()->txn.lock()).has_value());
  // is_auto_commit() is already true, yet the slot is empty, so the handler answers
  // AutoCommitNotStarted and not the TransactionError that Transaction::open gave above.
  const auto edit = text.insert(0, "x", IndexKind::Unicode);
  ASSERT_FALSE(edit.has_value());
  EXPECT_EQ(edit.error().kind(), SorvError::Kind::AutoCommitNotStarted);
  EXPECT_EQ(text.to_string(), "");
  EXPECT_EQ(f.doc.operation_count(), 0);

  f.doc.set_detached_editing(true);
  EXPECT_TRUE(f.doc.can_edit());
  EXPECT_TRUE(text.insert(0, "x", IndexKind::Unicode).has_value());
  EXPECT_EQ(text.to_string(), "x");
}

TEST(Transaction, SecondTransactionOnTheStateIsRefusedFirstUnaffected) {
  DocFixture f;
  auto first = Transaction::open(f.doc, "");
  ASSERT_TRUE(first.has_value());
  const auto second = Transaction::open(f.doc, "");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), SorvError::Kind::DuplicatedTransactionError);

  const CounterHandler counter = f.doc.get_counter("c");
  ASSERT_TRUE(first->apply_local_op(f.doc.block()->arena->id_to_idx(ContainerID::root("c", ContainerType::kCounter))
                                        .value(),
                                    CounterIncrement{2}, EventHint::Counter{2}, f.doc)
                  .has_value());
  EXPECT_EQ(counter_value(counter), 2.0);
}

TEST(Transaction, OpOfAnotherDocumentIsRefusedAndChangesNothing) {
  DocFixture f;
  testing::ScriptedRandom random({kOtherPeer});
  const SorvDoc second(DocServices{&random, nullptr});
  const CounterHandler counter = second.get_counter("c");
  auto txn = Transaction::open(f.doc, "");
  ASSERT_TRUE(txn.has_value());
  const auto idx = second.block()->arena->id_to_idx(ContainerID::root("c", ContainerType::kCounter)).value();
  // The index comes from the arena of second, but the transaction belongs to f.doc. The mismatch
  // must be found before anything is touched: the counter stays 0, no op is recorded and no
  // counter is used up.
  const auto refused = txn->apply_local_op(idx, CounterIncrement{1}, EventHint::Counter{1}, second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), SorvError::Kind::UnmatchedContext);
  // Peer order matters in this error: the transaction's document comes first, the document passed
  // in second.
  EXPECT_EQ(refused.error().display(), SorvError::unmatched_context(kDocPeer, kOtherPeer).display());
  EXPECT_EQ(counter_value(counter), 0.0);
  EXPECT_TRUE(txn->local_ops().empty());
  EXPECT_EQ(txn->next_counter(), 0);
}

TEST(Transaction, CountersLamportsFrontiersAndFirstChangeOfPeer) {
  DocFixture f;
  const TextHandler text = f.text();
  ASSERT_TRUE(text.insert(0, "abc", IndexKind::Unicode).has_value());
  ASSERT_TRUE(text.insert(3, "de", IndexKind::Unicode).has_value());
  with_slot_txn(f.doc, [](Transaction& txn) {
    EXPECT_TRUE(txn.first_change_of_peer());
    // Each character takes one counter and one lamport: "abc" uses 0 to 2 and "de" uses 3 and 4,
    // so 5 is next.
    EXPECT_EQ(txn.next_counter(), 5);
    EXPECT_EQ(txn.next_lamport(), 5U);
    ASSERT_EQ(txn.local_ops().size(), 1U);  // typing merged into one op
  });
  // Frontiers name the last operation, not the next one, so five atoms give counter 4. They
  // already include the uncommitted edits.
  EXPECT_EQ(f.doc.state_frontiers(), Frontiers(ID{kDocPeer, 4}));
  EXPECT_EQ(f.doc.frontiers_under_lock(), Frontiers(ID{kDocPeer, 4}));
  EXPECT_EQ(f.doc.operation_count(), 5);

  f.doc.commit();
  ASSERT_TRUE(text.insert(0, "z", IndexKind::Unicode).has_value());
  with_slot_txn(f.doc, [](Transaction& txn) {
    EXPECT_FALSE(txn.first_change_of_peer());
    // start_frontiers keeps the point where this transaction began, so it stays at counter 4
    // although "z" has taken counter 5 and moved the next lamport to 6.
    EXPECT_EQ(txn.start_frontiers(), Frontiers(ID{kDocPeer, 4}));
    EXPECT_EQ(txn.next_lamport(), 6U);
  });
}

TEST(Transaction, TypingHintsMergeOnlyWhenTheyContinue) {
  struct Case {
    std::uint64_t second_pos;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> hints;  // pos, event_len
  };
  // "xy" at 3 fills positions 3 and 4. "zw" at 5 continues it, which gives one hint at 3 of length
  // 4; at 6 it leaves a gap and stays a hint of its own.
  const Case cases[] = {{5, {{3, 4}}}, {6, {{3, 2}, {6, 2}}}};
  for (const Case& c : cases) {
    DocFixture f;
    const TextHandler text = f.text();
    ASSERT_TRUE(text.insert(0, "abcdefgh", IndexKind::Unicode).has_value());
    f.doc.commit();
    ASSERT_TRUE(text.insert(3, "xy", IndexKind::Unicode).has_value());
    ASSERT_TRUE(text.insert(c.second_pos, "zw", IndexKind::Unicode).has_value());
    with_slot_txn(f.doc, [&](Transaction& txn) {
      ASSERT_EQ(txn.event_hints().size(), 1U);
      const std::vector<EventHint>& hints = txn.event_hints().begin()->second;
      ASSERT_EQ(hints.size(), c.hints.size()) << c.second_pos;
      for (std::size_t i = 0; i < hints.size(); ++i) {
        const auto& insert = std::get<EventHint::InsertText>(hints[i].variant());
        EXPECT_EQ(insert.pos, c.hints[i].first);
        EXPECT_EQ(insert.event_len, c.hints[i].second);
        EXPECT_EQ(insert.unicode_len, c.hints[i].second);
      }
    });
  }
}

TEST(Transaction, StartingAutoCommitAgainKeepsTheTransactionInTheSlot) {
  DocFixture f;
  const TextHandler text = f.text();
  ASSERT_TRUE(text.insert(0, "ab", IndexKind::Unicode).has_value());
  f.doc.start_auto_commit();
  with_slot_txn(f.doc, [](Transaction& txn) { EXPECT_EQ(txn.local_ops().size(), 1U); });
  // The slot still holds an open transaction, so this call neither replaces nor commits it: the
  // options are dropped, the message stays null and no change is stored.
  f.doc.renew_txn_if_auto_commit(CommitOptions{}.set_message("ignored"));
  with_slot_txn(f.doc, [](Transaction& txn) { EXPECT_EQ(txn.message(), nullptr); });
  EXPECT_TRUE(stored_changes(f.doc).empty());
}

TEST(Transaction, DroppedUnfinishedTransactionCommits) {
  DocFixture f;
  const CounterHandler counter = f.doc.get_counter("c");
  const auto idx = f.doc.block()->arena->id_to_idx(ContainerID::root("c", ContainerType::kCounter)).value();
  {
    auto txn = Transaction::open(f.doc, "");
    ASSERT_TRUE(txn.has_value());
    // No commit follows. The end of this scope destroys the transaction, and that must store the
    // op and clear the state's in-transaction flag. An increment of 4 is one op and one atom.
    ASSERT_TRUE(txn->apply_local_op(idx, CounterIncrement{4}, EventHint::Counter{4}, f.doc).has_value());
  }
  const std::vector<Change> changes = stored_changes(f.doc);
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(changes[0].atom_len(), 1U);
  EXPECT_FALSE(f.doc.with_state([](DocState& state) { return state.is_in_txn(); }));
  // A new transaction can open at once.
  EXPECT_TRUE(Transaction::open(f.doc, "").has_value());
}

TEST(SorvDoc, EditsAndCommitsFromTwoThreadsAreSerialised) {
  DocFixture f;
  const TextHandler text = f.text();
  const CounterHandler counter = f.doc.get_counter("c");
  constexpr int kEdits = 200;
  const auto typist = [&](const char* letter) {
    for (int i = 0; i < kEdits; ++i) {
      ASSERT_TRUE(text.insert(0, letter, IndexKind::Unicode).has_value());
      ASSERT_TRUE(counter.increment(1).has_value());
      if (i % 7 == 0) f.doc.commit();
    }
  };
  std::thread first(typist, "a");
  std::thread second(typist, "b");
  first.join();
  second.join();
  // Edits from i = 197 to 199 come after a thread's last own commit and may still be open; without
  // this call the stored atoms could fall short.
  f.doc.commit();
  EXPECT_EQ(text.len_unicode(), 2U * kEdits);
  EXPECT_EQ(counter_value(counter), 2.0 * kEdits);
  std::uint64_t stored_atoms = 0;
  for (const Change& change : stored_changes(f.doc)) stored_atoms += change.atom_len();
  // Two threads each make 200 one-character inserts and 200 increments, one atom apiece: 4 * 200 =
  // 800. A lost or doubled edit would change the sum.
  EXPECT_EQ(stored_atoms, 4U * kEdits);
}

}  // namespace
}  // namespace velkor::docengine
