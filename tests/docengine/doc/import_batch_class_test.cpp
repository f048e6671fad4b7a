// Classifying a decoded batch before the merge: what applies now, what rests
// on unknown history, and when list or tree ops need the rollback guard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/text_handler.h"

namespace velkor::docengine {
namespace {

// Builds small batches of changes by hand and checks the flags classify_import_batch returns for
// them, against a document whose history holds only its own text insert. The table rows differ in
// peer, dependencies and whether the op goes to the text or the list. Batches are classified but
// not imported, so the rows can share one document.
constexpr PeerID kOther = 0x99;

TEST(ImportBatchClassTest, FlagsFollowTheBatchAndTheParkedChanges) {
  SorvDoc doc;
  ASSERT_TRUE(doc.get_text("t")->insert(0, "ab", IndexKind::Unicode).has_value());
  doc.commit();
  // The two characters of "ab" take counters 0 and 1, so counter 1 names the last op the document
  // holds.
  const ID mine{doc.peer_id(), 1};
  doc.with_oplog([&](const OpLog& oplog) {
    SharedArena& arena = *oplog.arena();
    const ContainerIdx text = arena.register_container(ContainerID::root("t", ContainerType::kText)).value();
    const ContainerIdx list = arena.register_container(ContainerID::root("l", ContainerType::kList)).value();
    const auto change = [&](PeerID peer, Counter at, Frontiers deps, ContainerIdx idx) {
      Change c;
      c.id = ID{peer, at};
      c.deps = std::move(deps);
      RawListOp raw = idx == list ? RawListOp(RawListInsert{{SorvValue::i64(1)}, 0}) : RawListOp(RawTextInsert{"x", 1, 0});
      c.ops.push_back(Op::from_local(RawOpContent(std::move(raw)), idx, at, arena));
      return c;
    };
    struct Case {
      std::string name;
      std::vector<Change> changes;
      ImportBatchClass expected;
    };
    std::vector<Case> cases;
    // Counter 0 of the document's own peer is already in its history, so nothing is left to apply.
    cases.push_back({"fully known", {change(doc.peer_id(), 0, {}, text)}, {false, false, false}});
    cases.push_back({"text on known history", {change(kOther, 0, Frontiers(mine), text)}, {true, false, false}});
    cases.push_back({"list on known history", {change(kOther, 0, Frontiers(mine), list)}, {true, false, true}});
    cases.push_back({"only a missing dependency", {change(kOther, 0, Frontiers(ID{0x77, 4}), list)}, {false, false, false}});
    // The list change waits for 0x77 and the text change has no dependencies. Something applies,
    // yet no guard is expected, because the op that would call for it is the parked one.
    cases.push_back({"a list op parked, a text op applied",
                     {change(kOther, 0, Frontiers(ID{0x77, 4}), list), change(0x55, 0, {}, text)},
                     {true, false, false}});
    for (const Case& c : cases) {
      const ImportBatchClass got = oplog.classify_import_batch(c.changes);
      EXPECT_EQ(got.has_applicable, c.expected.has_applicable) << c.name;
      EXPECT_EQ(got.depends_on_trimmed, c.expected.depends_on_trimmed) << c.name;
      EXPECT_EQ(got.needs_rollback_guard, c.expected.needs_rollback_guard) << c.name;
    }
  });
}

}  // namespace
}  // namespace velkor::docengine
