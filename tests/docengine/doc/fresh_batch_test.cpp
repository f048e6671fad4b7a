// Fresh-batch detection.
#include "docengine/doc/fresh_batch.h"

#include <gtest/gtest.h>

#include "docengine/doc/doc_fixture.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/map_fixture.h"
#include "docengine/state/mergeable_marker.h"

namespace velkor::docengine {
namespace {

// The stored changes of `from`, their containers registered in `into`'s
// arena as a decoder would.
std::vector<Change> batch_for(const SorvDoc& from, const SorvDoc& into) {
  // Container indices are only meaningful within one arena, so each op goes from its index in
  // `from` to the ContainerID and then to the index that `into` gives that id. With the old index
  // left in place, the op could point at a different container of `into`, or at none.
  std::vector<Change> changes = testing::stored_changes(from);
  for (Change& change : changes) {
    for (Op& op : change.ops) {
      const ContainerID id = *from.block()->arena->idx_to_id(op.container);
      op.container = into.block()->arena->register_container(id).value();
    }
  }
  return changes;
}

// Only asks the question: the batch is checked against the op log of `into` and is not imported,
// so the document stays as the test set it up.
std::optional<FreshBatchInfo> fresh(const SorvDoc& into, const std::vector<Change>& batch) {
  return into.with_oplog([&](const OpLog& oplog) { return fresh_batch_info(oplog, batch); });
}

// The generators stand before the documents because each document is handed a pointer to its
// generator; members are built in this order and destroyed in reverse.
struct Pair {
  testing::ScriptedRandom random_a{{0xA}};
  testing::ScriptedRandom random_b{{0xB}};
  SorvDoc a{DocServices{&random_a, nullptr}};
  SorvDoc b{DocServices{&random_b, nullptr}};
};

TEST(FreshBatch, PlainValuesOfANewPeerInAnUntouchedRootMap) {
  Pair p;
  ASSERT_TRUE(p.a.get_map("m").insert("x", SorvValue::i64(1)).has_value());
  // Deleting a key that was never set still records an op. The insert takes counter 0 and the
  // delete counter 1, which is why the version below ends at 2, one past the last op.
  ASSERT_TRUE(p.a.get_map("m").delete_key("y").has_value());
  p.a.commit();
  const std::optional<FreshBatchInfo> info = fresh(p.b, batch_for(p.a, p.b));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->batch_vv, (VersionVector{{0xA, 2}}));
  EXPECT_EQ(info->root_names, (std::unordered_set<InternalString>{InternalString("m")}));
}

TEST(FreshBatch, BatchesThatAreNotFresh) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> setup;                  // edits of a (and b's own history)
    // An empty function means the batch goes in as decoded; the loop tests for that, since calling
    // an empty std::function throws.
    std::function<void(std::vector<Change>&)> tamper;  // changes to the decoded batch
  };
  const auto plain = [](Pair& p) { ASSERT_TRUE(p.a.get_map("m").insert("x", SorvValue::i64(1)).has_value()); };
  const std::vector<Case> cases = {
      {"root map already written by another peer",
       [&](Pair& p) {
         plain(p);
         ASSERT_TRUE(p.b.get_map("m").insert("z", SorvValue::i64(0)).has_value());
         p.b.commit();
       },
       {}},
      {"starts at counter 5", plain, [](std::vector<Change>& batch) { batch[0].id.counter = 5; }},
      {"depends on a change outside", plain,
       [](std::vector<Change>& batch) { batch[0].deps = Frontiers(ID{0x77, 3}); }},
      {"creates a child container",
       [](Pair& p) { ASSERT_TRUE(testing::create_child(p.a, p.a.get_map("m"), "c", ContainerType::kMap)); }, {}},
      {"writes to a text",
       [](Pair& p) { ASSERT_TRUE(p.a.get_text("t")->insert(0, "a", IndexKind::Unicode).has_value()); }, {}},
      {"writes a mergeable-child marker",
       [](Pair& p) {
         // The marker travels as an ordinary map value, so the op looks like a plain insert and
         // only its value rules the batch out.
         const ContainerID m = ContainerID::root("m", ContainerType::kMap);
         ASSERT_TRUE(p.a.get_map("m").insert("k", testing::mergeable_marker(m, "k", ContainerType::kText)).has_value());
       },
       {}},
      {"the peer is known already",
       [&](Pair& p) {
         plain(p);
         p.a.commit();
         ASSERT_TRUE(p.b.import(*p.a.export_blob(ExportMode{ExportMode::Updates{VersionVector()}})).has_value());
       },
       {}},
  };
  for (const Case& c : cases) {
    Pair p;
    c.setup(p);
    p.a.commit();
    std::vector<Change> batch = batch_for(p.a, p.b);
    // An empty batch is not fresh either, so without this check a setup that wrote nothing would
    // pass for the wrong reason.
    ASSERT_FALSE(batch.empty()) << c.name;
    if (c.tamper) c.tamper(batch);
    EXPECT_FALSE(fresh(p.b, batch).has_value()) << c.name;
  }
  Pair p;
  EXPECT_FALSE(fresh(p.b, {}).has_value()) << "empty batch";
}

TEST(FreshBatch, HistoryOverTheRootNameBudgetIsNeverFresh) {
  Pair p;
  const std::string long_name(1000, 'r');
  // The names are 1001 to 1003 bytes long and all differ, together about 270,700 bytes of root
  // names in the history of b.
  for (int i = 0; i < 270; ++i) {
    ASSERT_TRUE(p.b.get_map(long_name + std::to_string(i)).insert("k", SorvValue::i64(i)).has_value());
  }
  p.b.commit();
  ASSERT_TRUE(p.a.get_map("m").insert("x", SorvValue::i64(1)).has_value());
  p.a.commit();
  EXPECT_FALSE(fresh(p.b, batch_for(p.a, p.b)).has_value());
  // The batch itself is a plain write to a map b never touched, so the exceeded budget is what
  // accounts for the refusal.
  EXPECT_EQ(p.b.with_oplog([](const OpLog& oplog) { return oplog.change_store().root_name_state(); }),
            RootNameBudget::State::Exceeded);
}

}  // namespace
}  // namespace velkor::docengine
