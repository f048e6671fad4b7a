/*
 * Checks how container handlers read and edit, both when bound to a document and when standing
 * alone. A bound handler carries a container id and its arena index, and its edits pass through
 * the document's open transaction, so they can be read back before any commit. A detached handler
 * has no document and keeps its own value. The tests also cover how handlers are made from root
 * names and from values read out of a map, and what happens to an edit when no transaction is
 * open.
 */
#include "docengine/doc/handler.h"

#include <gtest/gtest.h>

#include "docengine/doc/doc_fixture.h"
#include "docengine/doc/transaction.h"
#include "map_fixture.h"

namespace velkor::docengine {
namespace {

using testing::DocFixture;
using testing::stored_changes;

// Builds the bound base by hand, for root types the debug test wants without going through a
// document getter. The index has to come from the arena of the same document, as the two are used
// together.
BasicHandler attached_root(const SorvDoc& doc, std::string_view name, ContainerType type) {
  const ContainerID id = ContainerID::root(name, type);
  return BasicHandler{id, doc.block()->arena->register_container(id).value(), doc};
}

TEST(CounterHandler, IncrementsApplyAtOnceAndZeroIsRecorded) {
  DocFixture f;
  const CounterHandler counter = f.doc.get_counter("c");
  EXPECT_EQ(counter.get_value(), SorvValue::f64(0.0));
  ASSERT_TRUE(counter.increment(2.5).has_value());
  ASSERT_TRUE(counter.increment(-1.0).has_value());
  EXPECT_EQ(counter_value(counter), 1.5);
  ASSERT_TRUE(counter.increment(0.0).has_value());
  // The zero increment leaves the value at 1.5 but still takes an operation counter, so three
  // calls give three operations.
  EXPECT_EQ(f.doc.operation_count(), 3);
  f.doc.commit();
  const std::vector<Change> changes = stored_changes(f.doc);
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(changes[0].atom_len(), 3U);
}

TEST(CounterHandler, ReadOnlyDetachedDocumentRefusesIncrements) {
  DocFixture f;
  const CounterHandler counter = f.doc.get_counter("c");
  // This detaches the document from its latest version, which is unrelated to a detached handler.
  // Without detached editing no transaction can be opened, so the increment is refused and the
  // value stays at zero.
  f.doc.set_detached(true);
  const auto refused = counter.increment(1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), SorvError::Kind::AutoCommitNotStarted);
  EXPECT_EQ(counter_value(counter), 0.0);
}

TEST(CounterHandler, DetachedCounterKeepsItsOwnValue) {
  const CounterHandler counter = CounterHandler::new_detached();
  ASSERT_TRUE(counter.increment(4).has_value());
  ASSERT_TRUE(counter.increment(-1.5).has_value());
  EXPECT_EQ(counter_value(counter), 2.5);
}

TEST(Handler, DebugTexts) {
  DocFixture f;
  const TextHandler text = f.text("t");
  struct Case {
    std::string text;
    const char* expected;
  };
  // The text and the tree are both named "t" and do not clash, because the container type is part
  // of a root id.
  const Case cases[] = {
      {TextHandler::new_detached().debug_string(), "TextHandler(Unattached)"},
      {text.debug_string(), "TextHandler(Root(\"t\" Text))"},
      {TreeHandler::new_detached().debug_string(), "TreeHandler Detached"},
      {TreeHandler(attached_root(f.doc, "t", ContainerType::kTree)).debug_string(), "TreeHandler cid:root-t:Tree"},
      {CounterHandler::new_detached().debug_string(), "CounterHandler Detached"},
      {f.doc.get_counter("n").debug_string(), "CounterHandler cid:root-n:Counter"},
      {Handler::new_attached(attached_root(f.doc, "m", ContainerType::kMap)).debug_string(),
       "MapHandler cid:root-m:Map"},
      {ListHandler::new_detached().debug_string(), "ListHandler Detached"},
      {Handler::new_attached(attached_root(f.doc, "l", ContainerType::kList)).debug_string(),
       "ListHandler cid:root-l:List"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(Handler, RootGettersShareIdAndIndexAndCreateTheState) {
  DocFixture f;
  const TextHandler first = f.text("notes");
  const TextHandler second = f.text("notes");
  EXPECT_EQ(first.attached().id, second.attached().id);
  EXPECT_EQ(first.attached().idx, second.attached().idx);
  // Asking for the root is enough to load its state, so the read that follows finds an empty text
  // although nothing was written.
  EXPECT_TRUE(f.doc.container_state_loaded(first.attached().idx));
  EXPECT_EQ(first.to_string(), "");

  // A root is addressed by name and type alone and so counts as present from the start; a normal
  // id names the op that created it, and this document has no op 3 of peer 7.
  EXPECT_TRUE(f.doc.has_container(ContainerID::root("never written", ContainerType::kMap)));
  EXPECT_FALSE(f.doc.has_container(ContainerID::normal(7, 3, ContainerType::kMap)));
}

TEST(Handler, ValuesFromAMapReadBecomeHandlersOnlyForContainers) {
  DocFixture f;
  const ValueOrHandler plain = value_or_handler_from_value(f.doc, SorvValue::f64(3));
  ASSERT_TRUE(plain.is_value());
  EXPECT_EQ(*plain.value(), SorvValue::f64(3));

  // No op of this document created that id. The conversion goes by the value's kind alone and
  // registers the id in the arena, which the index lookup below confirms.
  const ContainerID child = ContainerID::normal(9, 4, ContainerType::kText);
  const ValueOrHandler handler = value_or_handler_from_value(f.doc, SorvValue(child));
  ASSERT_TRUE(handler.is_handler());
  const TextHandler* text = (*handler.handler())->as_text();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->attached().id, child);
  EXPECT_EQ(f.doc.block()->arena->id_to_idx(child), text->attached().idx);

  // A list child comes back as a working list handler.
  const std::optional<ContainerID> list_id = testing::create_child(f.doc, f.doc.get_map("m"), "l", ContainerType::kList);
  ASSERT_TRUE(list_id);
  const std::shared_ptr<Handler> list = testing::handler_of(f.doc, *list_id);
  const ListHandler* handler_list = list->as_list();
  ASSERT_NE(handler_list, nullptr);
  EXPECT_EQ(list->attached_id(), list_id);
  ASSERT_TRUE(handler_list->push(SorvValue::i64(1)));
  EXPECT_EQ(handler_list->values(), std::vector<SorvValue>{SorvValue::i64(1)});
}

TEST(Handler, EditAfterACommitOpensTheNextTransaction) {
  DocFixture f;
  const TextHandler text = f.text();
  ASSERT_TRUE(text.insert(0, "a", IndexKind::Unicode).has_value());
  CommitOptions options;
  // Leaves the transaction slot empty after the commit, the situation in which the next edit has
  // to open a transaction for itself.
  options.renew_after_commit = false;
  f.doc.commit_internal(options, false);
  // The lock guard is a temporary that is gone once this check is done, so it is not held while
  // the next insert runs.
  EXPECT_FALSE((*f.doc.block()->txn.lock()).has_value());
  ASSERT_TRUE(text.insert(1, "b", IndexKind::Unicode).has_value());
  EXPECT_EQ(text.to_string(), "ab");
}

}  // namespace
}  // namespace velkor::docengine
