// The map handler: writes as map-set ops, reads through the state, markers
// of mergeable children, detached maps, edits of deleted children.
#include "docengine/doc/map_handler.h"

#include <gtest/gtest.h>

#include "docengine/doc/doc_fixture.h"
#include "docengine/doc/map_fixture.h"
#include "docengine/state/mergeable_marker.h"

namespace velkor::docengine {
namespace {

using testing::DocFixture;

// Adds up ops over the stored changes rather than counting the changes, since one change can hold
// several ops. The tests commit before calling it, so the number tells what their edits left in
// the log.
std::size_t stored_op_count(const SorvDoc& doc) {
  std::size_t ops = 0;
  for (const Change& change : testing::stored_changes(doc)) ops += change.ops.size();
  return ops;
}

TEST(MapHandler, EqualValuesRecordNothing) {
  DocFixture f;
  const MapHandler map = f.doc.get_map("m");
  ASSERT_TRUE(map.insert("k", SorvValue::list({SorvValue::i64(1), SorvValue::string("x")})).has_value());
  f.doc.commit();
  // The whole list is the value of a single map set, so two items still make one op.
  EXPECT_EQ(stored_op_count(f.doc), 1U);
  // An equal list made anew is still no operation.
  ASSERT_TRUE(map.insert("k", SorvValue::list({SorvValue::i64(1), SorvValue::string("x")})).has_value());
  // The second insert reported success, so a skipped write is not an error. This commit has
  // nothing to add, and the count stays at 1.
  f.doc.commit();
  EXPECT_EQ(stored_op_count(f.doc), 1U);
  EXPECT_EQ(map.get_value("k"), SorvValue::list({SorvValue::i64(1), SorvValue::string("x")}));
}

TEST(MapHandler, DeletesRecordEvenForAbsentKeys) {
  DocFixture f;
  const MapHandler map = f.doc.get_map("m");
  ASSERT_TRUE(map.delete_key("never").has_value());
  f.doc.commit();
  // The deletion counts as an op although the key had no value before and has none after. Unlike
  // an equal insert, it is not skipped.
  EXPECT_EQ(stored_op_count(f.doc), 1U);
  EXPECT_FALSE(map.get_value("never").has_value());
  // Delete then insert of one key: two ops in that order.
  ASSERT_TRUE(map.delete_key("k").has_value());
  ASSERT_TRUE(map.insert("k", SorvValue::i64(3)).has_value());
  f.doc.commit();
  const std::vector<Change> changes = testing::stored_changes(f.doc);
  std::vector<std::optional<SorvValue>> written;
  // Flattening the ops of all changes keeps the indexes below independent of how commits are
  // grouped into changes. Expected order: [0] deletes "never", [1] deletes "k", [2] sets "k" to 3.
  for (const Change& change : changes) {
    for (const Op& op : change.ops) written.push_back(op.content.map()->value);
  }
  // Must stop the test on a mismatch, because written[1] and written[2] are indexed next.
  ASSERT_EQ(written.size(), 3U);
  EXPECT_FALSE(written[1].has_value());
  EXPECT_EQ(written[2], SorvValue::i64(3));
  EXPECT_EQ(map.get_value("k"), SorvValue::i64(3));
}

TEST(MapHandler, ContainerValuesAreRefused) {
  DocFixture f;
  const MapHandler map = f.doc.get_map("m");
  // The container id sits one level down inside a list, so a check of the outer value's type alone
  // would let it through.
  const SorvValue nested = SorvValue::list({SorvValue(ContainerID::normal(1, 0, ContainerType::kText))});
  const auto refused = map.insert("k", nested);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), SorvError::Kind::ArgErr);
  EXPECT_FALSE(map.get_value("k").has_value());
  const MapHandler detached = MapHandler::new_detached();
  // A detached map has no document to record into, yet refuses the same value.
  EXPECT_FALSE(detached.insert("k", nested).has_value());
}

TEST(MapHandler, MarkersReadAsTheMergeableChild) {
  DocFixture f;
  const MapHandler map = f.doc.get_map("m");
  const ContainerID self = ContainerID::root("m", ContainerType::kMap);
  // The marker is built from the parent id, the key and the child type, the same three inputs that
  // give the child's id below. Reading the key yields that id and not the marker that was
  // inserted.
  ASSERT_TRUE(map.insert("sub", testing::mergeable_marker(self, "sub", ContainerType::kText)).has_value());
  const ContainerID child = mergeable_child_id(self, "sub", ContainerType::kText);
  EXPECT_EQ(map.get_value("sub"), SorvValue(child));
  const std::optional<ValueOrHandler> handler = map.get("sub");
  // The && keeps is_handler() from being called on an empty optional, and the assertion protects
  // the dereferences after it.
  ASSERT_TRUE(handler.has_value() && handler->is_handler());
  EXPECT_EQ((*handler->handler())->attached_id(), child);
  ASSERT_NE((*handler->handler())->as_text(), nullptr);
}

TEST(MapHandler, DetachedMapsKeepTheirOwnEntries) {
  DocFixture f;
  const MapHandler detached = MapHandler::new_detached();
  ASSERT_TRUE(detached.insert("a", SorvValue::i64(1)).has_value());
  ASSERT_TRUE(detached.insert("b", SorvValue::i64(2)).has_value());
  ASSERT_TRUE(detached.delete_key("a").has_value());
  // Deleting a key that was never there succeeds on a detached map too, as it does on an attached
  // one.
  ASSERT_TRUE(detached.delete_key("missing").has_value());
  EXPECT_FALSE(detached.get_value("a").has_value());
  EXPECT_EQ(detached.get_value("b"), SorvValue::i64(2));
  EXPECT_EQ(detached.debug_string(), "MapHandler Detached");
  // The transaction belongs to a real document, but the map has no place in it, so the edit fails
  // with its own error kind and not with a general argument error.
  const auto misuse = f.doc.with_txn([&](Transaction& txn) { return detached.insert_with_txn(txn, "c", SorvValue::i64(3)); });
  ASSERT_FALSE(misuse.has_value());
  EXPECT_EQ(misuse.error().kind(), SorvError::Kind::MisuseDetachedContainer);
  const auto misuse_delete = f.doc.with_txn([&](Transaction& txn) { return detached.delete_with_txn(txn, "b"); });
  EXPECT_EQ(misuse_delete.error().kind(), SorvError::Kind::MisuseDetachedContainer);
}

TEST(MapHandler, EditingADeletedChildFails) {
  DocFixture f;
  const MapHandler root = f.doc.get_map("m");
  const ContainerID child_id = *testing::create_child(f.doc, root, "child", ContainerType::kMap);
  const MapHandler child = *testing::handler_of(f.doc, child_id)->as_map();
  // The text hangs below the child map, not below the root. The later overwrite of "child"
  // therefore reaches it only through its parent.
  const ContainerID grandchild_id = *testing::create_child(f.doc, child, "text", ContainerType::kText);
  ASSERT_TRUE(child.insert("x", SorvValue::i64(1)).has_value());
  f.doc.commit();
  // Shows that both children are reachable before the overwrite. The text created without content
  // reads as an empty string.
  EXPECT_EQ(f.doc.get_deep_value(),
            SorvValue::map({{"m", SorvValue::map({{"child", SorvValue::map({{"x", SorvValue::i64(1)},
                                                                             {"text", SorvValue::string("")}})}})}}));
  // No delete is called on the child: replacing the value under its key with a plain number is
  // enough to make it deleted.
  ASSERT_TRUE(root.insert("child", SorvValue::i64(0)).has_value());
  // The second round checks that the refusal is stable once the first attempt has already found
  // the child deleted.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto refused = child.insert("y", SorvValue::i64(2));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), SorvError::Kind::ContainerDeleted);
  }
  // The child's own entry for the text was never touched, so this refusal depends on looking
  // further up than the direct parent.
  const TextHandler text = *testing::handler_of(f.doc, grandchild_id)->as_text();
  const auto nested = text.insert(0, "a", IndexKind::Unicode);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().kind(), SorvError::Kind::ContainerDeleted);
  // The two are the child map and its text. The bound is a minimum, so further cached entries do
  // not fail the test.
  EXPECT_TRUE(f.doc.with_state([](DocState& state) { return state.dead_containers_cached() >= 2; }));
}

}  // namespace
}  // namespace velkor::docengine
