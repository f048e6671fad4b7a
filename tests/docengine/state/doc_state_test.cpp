#include "docengine/state/doc_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "docengine/arena/shared_arena.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

constexpr PeerID kPeer = 3;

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
    const IdFull id{kPeer, static_cast<Lamport>(next_counter), next_counter};
    const Op op = Op::from_local(std::move(content), container, next_counter, *arena);
    next_counter += static_cast<Counter>(op.atom_len());
    return state.apply_local_op(id, op);
  }

  std::string text_of(ContainerIdx idx) {
    const RichtextState* text = state.store().get_or_create_state_mut(idx).richtext();
    return text != nullptr ? text->to_string() : "<not a text>";
  }
};

RawOpContent text_insert(std::string text, std::uint32_t chars, std::uint32_t pos) {
  return RawListOp(RawTextInsert{std::move(text), chars, pos});
}

TEST(DocState, AppliesTextEditsCreatingTheStateOnFirstUse) {
  DocStateFixture f;
  const ContainerIdx text = f.root("body", ContainerType::kText);
  ASSERT_TRUE(f.apply(text, text_insert("h\xC3\xA9llo", 5, 0)).has_value());
  ASSERT_TRUE(f.apply(text, text_insert(" world", 6, 5)).has_value());
  ASSERT_TRUE(f.apply(text, text_insert("!", 1, 0)).has_value());
  EXPECT_EQ(f.text_of(text), "!h\xC3\xA9llo world");
  ASSERT_TRUE(f.apply(text, RawListOp(InnerListOp::Delete{DeleteSpanWithId{ID{kPeer, 1}, DeleteSpan{1, 2}}}))
                  .has_value());
  EXPECT_EQ(f.text_of(text), "!llo world");
}

TEST(DocState, CountsIncrementsAndRecordsTouchedContainersDuringATransaction) {
  DocStateFixture f;
  const ContainerIdx hits = f.root("hits", ContainerType::kCounter);
  const ContainerIdx misses = f.root("misses", ContainerType::kCounter);
  ASSERT_TRUE(f.apply(hits, CounterIncrement{2.5}).has_value());
  EXPECT_TRUE(f.state.changed_idx_in_txn().empty());

  f.state.set_in_txn(true);
  ASSERT_TRUE(f.apply(hits, CounterIncrement{-1}).has_value());
  ASSERT_TRUE(f.apply(misses, CounterIncrement{0}).has_value());
  EXPECT_EQ(f.state.changed_idx_in_txn(), (std::unordered_set<ContainerIdx>{hits, misses}));
  EXPECT_EQ(f.state.store().get_or_create_state_mut(hits).counter()->value, 1.5);
  EXPECT_EQ(f.state.store().get_or_create_state_mut(misses).counter()->value, 0.0);
}

TEST(DocState, EditsOfTheWrongKindAreFaults) {
  DocStateFixture f;
  const ContainerIdx hits = f.root("hits", ContainerType::kCounter);
  const ContainerIdx text = f.root("body", ContainerType::kText);
  EXPECT_THROW((void)f.apply(hits, text_insert("a", 1, 0)), InternalFault);
  EXPECT_THROW((void)f.apply(text, CounterIncrement{1}), InternalFault);
  const ContainerIdx unknown = f.root("future", ContainerType::unknown(3));
  EXPECT_THROW((void)f.apply(unknown, CounterIncrement{1}), InternalFault);
}

}  // namespace
}  // namespace velkor::docengine
