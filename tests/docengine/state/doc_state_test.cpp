/*
 * Drives a document state through its two ways of changing, local ops and batches of container
 * diffs, and reads the outcome back through its store. The fixture shares one arena between the
 * test and the state, so indexes registered by a test are the ones the state resolves. Local edits
 * are converted through that arena, stamped with the next counter and applied; the transaction
 * flag decides whether touched containers are recorded. Diff batches need that flag off, and they
 * move the frontiers once applied.
 */
#include "docengine/state/doc_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "docengine/arena/shared_arena.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"

namespace velkor::docengine {
namespace {

constexpr PeerID kPeer = 3;

// The arena and the peer cell are declared before the state because members are initialized in
// declaration order and the state is built from both.
struct DocStateFixture {
  std::shared_ptr<SharedArena> arena = std::make_shared<SharedArena>();
  PeerCell peer = std::make_shared<std::atomic<PeerID>>(kPeer);
  DocState state{arena, Configure::make_default(), peer};
  Counter next_counter = 0;

  ContainerIdx root(std::string_view name, ContainerType type) {
    return arena->register_container(ContainerID::root(name, type)).value();
  }

  // Applies the edit as a transaction would: converted through the arena,
  // with the next counter and Lamport.
  std::expected<void, SorvError> apply(ContainerIdx container, RawOpContent content) {
    // With a single peer and no imports the Lamport can simply equal the counter.
    const IdFull id{kPeer, static_cast<Lamport>(next_counter), next_counter};
    const Op op = Op::from_local(std::move(content), container, next_counter, *arena);
    // One op may cover several counters, so the next edit starts after all of them. This runs
    // before the op is applied, so the counter moves on even when the state refuses it.
    next_counter += static_cast<Counter>(op.atom_len());
    return state.apply_local_op(id, op);
  }

  std::string text_of(ContainerIdx idx) {
    // Looking up a container that has no state yet creates one, so this read can change the store.
    const RichtextState* text = state.store().get_or_create_state_mut(idx).richtext();
    return text != nullptr ? text->to_string() : "<not a text>";
  }
};

// The caller supplies chars, which counts characters and not bytes: "h\xC3\xA9llo" is six bytes
// but five characters.
RawOpContent text_insert(std::string text, std::uint32_t chars, std::uint32_t pos) {
  return RawListOp(RawTextInsert{std::move(text), chars, pos});
}

TEST(DocState, AppliesTextEditsCreatingTheStateOnFirstUse) {
  DocStateFixture f;
  const ContainerIdx text = f.root("body", ContainerType::kText);
  ASSERT_TRUE(f.apply(text, text_insert("h\xC3\xA9llo", 5, 0)).has_value());
  // Position 5 is the end of the five characters already there; a byte offset would have been 6.
  ASSERT_TRUE(f.apply(text, text_insert(" world", 6, 5)).has_value());
  ASSERT_TRUE(f.apply(text, text_insert("!", 1, 0)).has_value());
  EXPECT_EQ(f.text_of(text), "!h\xC3\xA9llo world");
  // Positions count characters here too: removing two from position 1 of "!h\xC3\xA9llo world"
  // takes the h and the two-byte character after it.
  ASSERT_TRUE(f.apply(text, RawListOp(InnerListOp::Delete{DeleteSpanWithId{ID{kPeer, 1}, DeleteSpan{1, 2}}}))
                  .has_value());
  EXPECT_EQ(f.text_of(text), "!llo world");
}

TEST(DocState, CountsIncrementsAndRecordsTouchedContainersDuringATransaction) {
  DocStateFixture f;
  const ContainerIdx hits = f.root("hits", ContainerType::kCounter);
  const ContainerIdx misses = f.root("misses", ContainerType::kCounter);
  ASSERT_TRUE(f.apply(hits, CounterIncrement{2.5}).has_value());
  // Outside a transaction the edit is applied but not recorded as touched.
  EXPECT_TRUE(f.state.changed_idx_in_txn().empty());

  f.state.set_in_txn(true);
  ASSERT_TRUE(f.apply(hits, CounterIncrement{-1}).has_value());
  // An increment of zero leaves the value at 0.0 yet still marks its container as touched.
  ASSERT_TRUE(f.apply(misses, CounterIncrement{0}).has_value());
  EXPECT_EQ(f.state.changed_idx_in_txn(), (std::unordered_set<ContainerIdx>{hits, misses}));
  EXPECT_EQ(f.state.store().get_or_create_state_mut(hits).counter()->value, 1.5);
  EXPECT_EQ(f.state.store().get_or_create_state_mut(misses).counter()->value, 0.0);

  // Repeated edits of one container are recorded once; a reset forgets them,
  // and the next edit of that same container is recorded again.
  ASSERT_TRUE(f.apply(misses, CounterIncrement{1}).has_value());
  EXPECT_EQ(f.state.changed_idx_in_txn().size(), 2u);
  f.state.reset_after_failed_import();
  EXPECT_TRUE(f.state.changed_idx_in_txn().empty());
  // The flag is raised again before the next edit, since recording depends on it.
  f.state.set_in_txn(true);
  ASSERT_TRUE(f.apply(misses, CounterIncrement{1}).has_value());
  EXPECT_EQ(f.state.changed_idx_in_txn(), (std::unordered_set<ContainerIdx>{misses}));
}

// An edit that does not fit its container is a programming error, so it throws instead of coming
// back as an SorvError.
TEST(DocState, EditsOfTheWrongKindAreFaults) {
  DocStateFixture f;
  const ContainerIdx hits = f.root("hits", ContainerType::kCounter);
  const ContainerIdx text = f.root("body", ContainerType::kText);
  EXPECT_THROW((void)f.apply(hits, text_insert("a", 1, 0)), InternalFault);
  EXPECT_THROW((void)f.apply(text, CounterIncrement{1}), InternalFault);
  // A container of unknown kind can be registered, but ops on it are refused in the same way.
  const ContainerIdx unknown = f.root("future", ContainerType::unknown(3));
  EXPECT_THROW((void)f.apply(unknown, CounterIncrement{1}), InternalFault);
}

// Copies each record in order of arrival, so a test can check the count, level and text after the
// call that logged them.
class RecordingSink final : public platform::log::Sink {
 public:
  void write(const platform::log::Record& record) override { records.push_back(record); }
  std::vector<platform::log::Record> records;
};

// Any tree op names its node's metadata map: the map takes its place under
// the tree for a move or a delete as for a create, even when the tree
// refuses the op.
TEST(DocState, EveryTreeOpPlacesItsNodesMetadataMap) {
  for (const bool move : {true, false}) {
    DocStateFixture f;
    const ContainerIdx tree = f.root("tree", ContainerType::kTree);
    // No earlier op created this node, so the tree has nothing to move or delete; the result of
    // apply is dropped because only the arena's bookkeeping matters.
    const TreeID node{9, 4};
    TreeOp op = move ? TreeOp{TreeOp::Move{node, std::nullopt, FractionalIndex(Bytes{0x80})}} : TreeOp{TreeOp::Delete{node}};
    (void)f.apply(tree, OpContent::Tree(std::make_shared<const TreeOp>(std::move(op))));
    const std::optional<ContainerIdx> meta = f.arena->id_to_idx(tree_node_meta_container(node));
    ASSERT_TRUE(meta.has_value()) << move;
    const SharedArena::ParentLookup parent = f.arena->find_parent(*meta);
    EXPECT_EQ(parent.kind, SharedArena::ParentLookup::Kind::Parent) << move;
    EXPECT_EQ(parent.parent, tree) << move;
  }
}

TEST(DocStateApplyDiff, RefusesInTransactionAndSkipsContainersTheArenaCannotPlace) {
  DocStateFixture f;
  const ContainerIdx counter = f.root("c", ContainerType::kCounter);
  const auto counter_diff = [](ContainerIdx idx, double delta) {
    std::vector<ContainerDiff> diffs;
    diffs.push_back(ContainerDiff{idx, false, CounterDiff{ExactSum::of(delta)}, DiffMode::Linear});
    return diffs;
  };
  f.state.set_in_txn(true);
  const auto refused = f.state.apply_diff(counter_diff(counter, 1), Frontiers(ID{9, 0}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), SorvError::Kind::TransactionError);
  EXPECT_EQ(refused.error().display(), "Transaction error (apply_diff should not be called in a transaction)");
  // A refused batch must leave the frontiers where they were.
  EXPECT_TRUE(f.state.frontiers().is_empty());
  f.state.set_in_txn(false);

  // A child whose parent the arena does not know has no depth: warned
  // about and skipped; the rest of the batch applies and the frontiers move.
  const ContainerID orphan = ContainerID::normal(ID{7, 3}, ContainerType::kCounter);
  // Registered without naming a parent, unlike a root, which needs none; this is what leaves its
  // depth unknown.
  const ContainerIdx orphan_idx = f.arena->register_container(orphan).value();
  auto sink = std::make_shared<RecordingSink>();
  const auto previous = platform::log::set_sink(sink);
  std::vector<ContainerDiff> batch = counter_diff(orphan_idx, 5);
  batch.push_back(ContainerDiff{counter, false, CounterDiff{ExactSum::of(2)}, DiffMode::Linear});
  batch.push_back(ContainerDiff{counter, true, std::nullopt, DiffMode::Checkout});  // nothing of its own
  const auto applied = f.state.apply_diff(std::move(batch), Frontiers(ID{9, 0}));
  // The earlier sink goes back before any ASSERT, because a failing ASSERT returns from the test
  // at once and would leave the recording sink installed for later tests.
  platform::log::set_sink(previous);
  ASSERT_TRUE(applied.has_value());
  // The value is 2 and not 3, so the batch refused above, with its delta of 1, left nothing
  // behind.
  EXPECT_EQ(f.state.store().get_or_create_state_mut(counter).counter()->value, 2.0);
  EXPECT_EQ(f.state.frontiers(), Frontiers(ID{9, 0}));
  // One record means the orphan alone was warned about; the diff that carries nothing passed
  // silently.
  ASSERT_EQ(sink->records.size(), 1U);
  EXPECT_EQ(sink->records[0].level, platform::log::Level::Warn);
  EXPECT_EQ(sink->records[0].message,
            "Some(" + orphan.debug_string() +
                ") is not in arena. It could be a dangling container that was deleted before the shallow start "
                "version.");
}

}  // namespace
}  // namespace velkor::docengine
