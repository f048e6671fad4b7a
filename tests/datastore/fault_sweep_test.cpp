// A storage that fails the n-th store, delete or listing, for every n a
// flush, a removal and a wipe reach: each failure is reported with the
// storage's own text or left behind harmlessly, and nothing committed is
// lost. The next flush stores the same changes, an interrupted removal
// finishes at the next load, and a wipe run again clears everything. A
// listing that fails while a document or a space is read after a restart
// fails that operation and writes nothing; the next one reads everything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_fixture.h"
#include "datastore/record_keys.h"

namespace velkor::datastore {
namespace {

using protocol::StateStoreError;
using protocol::testing::StorageOp;
using testing::DataFixture;
using testing::failure;

constexpr std::size_t kMostCalls = 64;  // far above what one operation makes

struct SweptOp {
  StorageOp op;
  StateStoreError error;  // a reported failure ends with its display
};

std::vector<SweptOp> swept_ops() {
  return {{StorageOp::Store, StateStoreError::store_failed("full")},
          {StorageOp::Delete, StateStoreError::delete_failed("locked")},
          {StorageOp::List, StateStoreError::load_failed("unlistable")}};
}

std::size_t content_records(const DataFixture& f, std::string_view space, std::string_view doc) {
  std::size_t count = 0;
  for (const auto& [slot, value] : *f.memory->records()) {
    const bool snapshot = slot.first == kDocsCategory && slot.second == std::string(space) + "/" + std::string(doc);
    const bool delta = slot.first == kDeltaLogCategory && slot.second.starts_with(delta_prefix(space, doc));
    count += snapshot || delta ? 1 : 0;
  }
  return count;
}

// Two flushed documents in space "s" and an edit of "a" not flushed yet.
void two_documents(DataFixture& f) {
  ASSERT_TRUE(f.store.text_insert("s", "a", "t", 0, "first").has_value());
  ASSERT_TRUE(f.store.flush_document("s", "a").has_value());
  ASSERT_TRUE(f.store.text_insert("s", "b", "t", 0, "other").has_value());
  ASSERT_TRUE(f.store.flush_document("s", "b").has_value());
  ASSERT_TRUE(f.store.persist_space_index(f.storage(), "s").has_value());
  ASSERT_TRUE(f.store.text_insert("s", "a", "t", 5, "+more").has_value());
}

// Runs `operation` with the n-th call of each kind failing, n = 1, 2, …
// until a run makes fewer calls than n; `check` judges each failed run.
template <typename Operation, typename Check>
void sweep(Operation operation, Check check) {
  for (const SweptOp& swept : swept_ops()) {
    bool finished = false;
    for (std::size_t nth = 1; nth <= kMostCalls && !finished; ++nth) {
      SCOPED_TRACE(swept.error.display() + " at call " + std::to_string(nth));
      DataFixture f;
      two_documents(f);
      if (::testing::Test::HasFatalFailure()) return;
      auto faulty = f.fail_nth(swept.op, nth, swept.error);
      const auto result = operation(f);
      if (!faulty->fired()) {
        EXPECT_EQ(failure(result), "ok");
        finished = true;
        continue;
      }
      if (!result) {
        EXPECT_TRUE(result.error().display().ends_with(swept.error.display())) << result.error().display();
      }
      faulty->rearm(swept.op, 0, swept.error);
      check(f);
    }
    EXPECT_TRUE(finished) << "more than " << kMostCalls << " calls";
  }
}

TEST(FaultSweep, AFailedFlushLosesNoEdit) {
  sweep([](DataFixture& f) { return f.store.flush_document("s", "a"); },
        [](DataFixture& f) {
          ASSERT_EQ(failure(f.store.flush_document("s", "a")), "ok");
          DataFixture reopened(f.memory);
          EXPECT_EQ(reopened.store.text_value("s", "a", "t"), "first+more");
          EXPECT_EQ(reopened.store.text_value("s", "b", "t"), "other");
        });
}

TEST(FaultSweep, AnInterruptedRemovalFinishesAtTheNextLoad) {
  sweep([](DataFixture& f) { return f.store.remove_doc("s", "a"); },
        [](DataFixture& f) {
          const bool floor_recorded = f.store.is_removed("s", "a");
          {
            // A restart right after the failure: the removal either never
            // began, or the load finishes it.
            DataFixture reopened(f.memory);
            const auto listed = reopened.store.list_docs("s");
            ASSERT_TRUE(listed.has_value());
            if (floor_recorded) {
              EXPECT_EQ(*listed, std::vector<std::string>{"b"});
              EXPECT_EQ(content_records(reopened, "s", "a"), 0U);
            } else {
              EXPECT_EQ(*listed, (std::vector<std::string>{"a", "b"}));
              const auto text = reopened.store.text_value("s", "a", "t");
              EXPECT_TRUE(text == "first" || text == "first+more") << failure(text);
            }
            EXPECT_EQ(reopened.store.text_value("s", "b", "t"), "other");
          }
          // The same engine tries again and completes it.
          if (!floor_recorded) {
            ASSERT_EQ(failure(f.store.remove_doc("s", "a")), "ok");
          }
          DataFixture reopened(f.memory);
          EXPECT_EQ(reopened.store.list_docs("s").value(), std::vector<std::string>{"b"});
          EXPECT_TRUE(reopened.store.is_removed("s", "a"));
          EXPECT_EQ(content_records(reopened, "s", "a"), 0U);
        });
}

TEST(FaultSweep, AWipeRunAgainClearsEveryDataRecord) {
  sweep(
      [](DataFixture& f) {
        f.memory->put("outbox", "keep", Bytes{1});
        return f.store.wipe_all();
      },
      [](DataFixture& f) {
        ASSERT_EQ(failure(f.store.wipe_all()), "ok");
        ASSERT_EQ(f.memory->records()->size(), 1U);
        EXPECT_NE(f.memory->find("outbox", "keep"), nullptr);
        EXPECT_EQ(f.store.list_spaces().value(), std::vector<std::string>{});
      });
}

// A data layer restarted over a copy of `before`'s records whose n-th
// listing fails, for every n that `operation` makes: the failure is the
// storage's own; `check` then goes on with the storage healed and the
// calls of the failed operation in the records' call log.
template <typename Operation, typename Check>
void sweep_listings_after_restart(const DataFixture& before, Operation operation, Check check) {
  const StateStoreError error = StateStoreError::load_failed("unlistable");
  bool finished = false;
  for (std::size_t nth = 1; nth <= kMostCalls && !finished; ++nth) {
    SCOPED_TRACE("listing " + std::to_string(nth));
    DataFixture f(std::make_shared<protocol::testing::MemoryStateStorage>(
        std::make_shared<protocol::testing::StateRecords>(*before.memory->records())));
    auto faulty = f.fail_nth(StorageOp::List, nth, error);
    const auto result = operation(f);
    if (!faulty->fired()) {
      EXPECT_EQ(failure(result), "ok");
      finished = true;
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().display().ends_with(error.display())) << result.error().display();
    faulty->rearm(StorageOp::List, 0, error);
    check(f);
  }
  EXPECT_TRUE(finished) << "more than " << kMostCalls << " listings";
}

TEST(FaultSweep, AFailedListingFailsTheOpenAndTheNextOpenReadsEveryDelta) {
  DataFixture f;
  ASSERT_TRUE(f.store.text_insert("s", "d", "t", 0, "one").has_value());
  ASSERT_TRUE(f.store.flush_document("s", "d").has_value());
  ASSERT_TRUE(f.store.text_insert("s", "d", "t", 3, " two").has_value());
  ASSERT_TRUE(f.store.flush_document("s", "d").has_value());
  ASSERT_NE(f.memory->find(kDeltaLogCategory, delta_key("s", "d", 1)), nullptr);
  sweep_listings_after_restart(
      f, [](DataFixture& g) { return g.store.text_value("s", "d", "t"); },
      [](DataFixture& g) {
        for (const auto& call : g.memory->calls) {
          EXPECT_TRUE(call.op == StorageOp::Load || call.op == StorageOp::List) << call.text();
        }
        EXPECT_EQ(testing::text_of(g.store.text_value("s", "d", "t")), "one two");
        ASSERT_TRUE(g.store.text_insert("s", "d", "t", 7, " three").has_value());
        ASSERT_EQ(failure(g.store.flush_document("s", "d")), "ok");
        DataFixture reopened(g.memory);
        EXPECT_EQ(testing::text_of(reopened.store.text_value("s", "d", "t")), "one two three");
      });
}

TEST(FaultSweep, AFailedListingWhenASpaceLoadsKeepsItsRemovals) {
  // "gone" was removed; creating it again after a restart must revive its
  // removal record, or the next load would finish the removal over it.
  DataFixture f;
  ASSERT_TRUE(f.store.create_doc("s", "gone").has_value());
  ASSERT_TRUE(f.store.text_insert("s", "gone", "t", 0, "old").has_value());
  ASSERT_TRUE(f.store.remove_doc("s", "gone").has_value());
  sweep_listings_after_restart(
      f, [](DataFixture& g) { return g.store.create_doc("s", "gone"); },
      [](DataFixture& g) {
        ASSERT_EQ(failure(g.store.create_doc("s", "gone")), "ok");
        ASSERT_TRUE(g.store.text_insert("s", "gone", "t", 0, "new").has_value());
        ASSERT_EQ(failure(g.store.flush_document("s", "gone")), "ok");
        DataFixture reopened(g.memory);
        EXPECT_EQ(testing::text_of(reopened.store.text_value("s", "gone", "t")), "new");
        EXPECT_EQ(reopened.store.list_docs("s").value(), std::vector<std::string>{"gone"});
      });
}

}  // namespace
}  // namespace velkor::datastore
