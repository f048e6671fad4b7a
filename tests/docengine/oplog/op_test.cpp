/*
 * Checks single ops and their contents: cutting them, measuring them in atoms and in estimated
 * storage, creating them from raw local edits, and finding the containers they create. Faults are
 * compared by their exact text, so rewording a message in the op code breaks these tests. The
 * arena tests let the arena assign positions and then compare the ranges stored in the op with
 * what the arena holds.
 */
#include "docengine/oplog/op.h"

#include <gtest/gtest.h>

#include "docengine/arena/shared_arena.h"
#include "docengine/oplog/op_value_containers.h"
#include "platform/base/internal_fault.h"
#include "support/fault_text.h"

namespace velkor::docengine {
namespace {

using CT = ContainerType;

using test_support::fault_text;

const ContainerIdx kOpText = ContainerIdx::from_parts(CT::kText, 0);
const ContainerIdx kOpList = ContainerIdx::from_parts(CT::kList, 1);
const ContainerIdx kMap = ContainerIdx::from_parts(CT::kMap, 2);

Op text_op(Counter counter, std::string_view text) {
  return Op{counter, kOpText,
            InnerListOp(InnerListOp::InsertText{BytesSlice::copy_from(as_bytes(text)), 0,
                                                static_cast<std::uint32_t>(text.size()), 0})};
}

TEST(Op, Slice) {
  const Op op = text_op(10, "hello");
  // The offsets are relative to the op, so the cut starts at counter 10 + 1 and holds two atoms.
  const Op cut = op.slice(1, 3);
  EXPECT_EQ(cut.counter, 11);
  EXPECT_EQ(cut.atom_len(), 2u);
  EXPECT_EQ(cut.container, kOpText);
  EXPECT_EQ(fault_text([&] { (void)op.slice(3, 3); }), "3 should be greater than 3");
  // The message names the end first and the start second. An empty range, as in (3, 3), is refused
  // in the same way as a reversed one.
  EXPECT_EQ(fault_text([&] { (void)op.slice(4, 2); }), "2 should be greater than 4");
  EXPECT_EQ(fault_text([&] { (void)op.slice(2, 6); }), "assertion failed: to <= self.atom_len()");

  const Op map_set{4, kMap, MapSet{InternalString("k"), SorvValue::i64(1)}};
  EXPECT_EQ(map_set.slice(0, 1), map_set);
  // A map set is a single atom. Through Op::slice the end 2 already fails the op's length check;
  // calling slice on the content directly reaches the content's own check, which has a different
  // text.
  EXPECT_EQ(fault_text([&] { (void)map_set.slice(0, 2); }), "assertion failed: to <= self.atom_len()");
  EXPECT_EQ(fault_text([&] { (void)map_set.content.slice(0, 2); }), "assertion failed: from == 0 && to == 1");
}

TEST(OpContent, AtomLengthsOfEveryKind) {
  EXPECT_EQ(OpContent(MapSet{}).atom_len(), 1u);
  EXPECT_EQ(OpContent(std::make_shared<const TreeOp>(TreeOp{TreeOp::Delete{{1, 2}}})).atom_len(), 1u);
  EXPECT_EQ(OpContent(OpContent(CounterIncrement{2.5})).atom_len(), 1u);
  EXPECT_EQ(OpContent(OpContent(UnknownOp{3, {}})).atom_len(), 1u);
  // The sign of a deletion gives only its direction; len -4 still counts as four atoms.
  EXPECT_EQ(OpContent(InnerListOp(InnerListOp::Delete{{1, 0}, {3, -4}})).atom_len(), 4u);
}

TEST(OpContent, StorageSizeEstimates) {
  const InnerListOp insert3 = InnerListOp::Insert{{0, 3}, 0};
  // The same three-atom insert is estimated at 4 per element in both list kinds but at 1 per atom
  // in text, so the container type has to be passed in. A map cannot hold a list insert, and
  // asking for that is a fault.
  EXPECT_EQ(OpContent(insert3).estimate_storage_size(CT::kList), 12u);
  EXPECT_EQ(OpContent(insert3).estimate_storage_size(CT::kMovableList), 12u);
  EXPECT_EQ(OpContent(insert3).estimate_storage_size(CT::kText), 3u);
  EXPECT_THROW((void)OpContent(insert3).estimate_storage_size(CT::kMap), InternalFault);
  EXPECT_EQ(text_op(0, "h\xC3\xA9").content.estimate_storage_size(CT::kText), 3u);
  const struct {
    OpContent content;
    std::size_t size;
  } cases[] = {
      {InnerListOp(InnerListOp::Delete{}), 8},
      {InnerListOp(InnerListOp::Move{}), 8},
      {InnerListOp(InnerListOp::Set{}), 7},
      {InnerListOp(InnerListOp::StyleStart{}), 10},
      {InnerListOp(InnerListOp::StyleEnd{}), 1},
      {MapSet{}, 3},
      {std::make_shared<const TreeOp>(TreeOp{TreeOp::Delete{{1, 2}}}), 8},
      {OpContent(UnknownOp{1, BlockValue{ValueTypeCode::Opaque, BlockValue::Opaque{20, Bytes(5)}}}), 14},
      {OpContent(UnknownOp{1, BlockValue{ValueTypeCode::I64, std::int64_t{3}}}), 4},
      {OpContent(CounterIncrement{1}), 4},
  };
  // Each case is measured as if in a text container, the map, tree and counter contents included.
  // For these the container type is not checked against the content.
  for (const auto& c : cases) EXPECT_EQ(c.content.estimate_storage_size(CT::kText), c.size);
}

TEST(Op, FromLocalPlacesValuesAndTextInTheArena) {
  SharedArena arena;
  // One value is stored beforehand, so the op's values land at 1 to 3 and a range that wrongly
  // starts at 0 would show.
  arena.alloc_values({SorvValue::i64(0)});
  const Op list =
      Op::from_local(RawListOp(RawListInsert{{SorvValue::i64(1), SorvValue::i64(2)}, 4}), kOpList, 7, arena);
  EXPECT_EQ(list.counter, 7);
  EXPECT_EQ(list.content, OpContent(InnerListOp(InnerListOp::Insert{{1, 3}, 4})));
  EXPECT_EQ(arena.get_values(1, 3), (std::vector<SorvValue>{SorvValue::i64(1), SorvValue::i64(2)}));

  // The two characters stored first push the new text to unicode start 2. The new text takes three
  // bytes but only two code points, so unicode_len must be 2; a byte count would give 3.
  arena.alloc_str("ab");
  const Op text = Op::from_local(RawListOp(RawTextInsert{"\xC3\xA9z", 2, 9}), kOpText, 0, arena);
  const auto* t = text.content.list()->get<InnerListOp::InsertText>();
  EXPECT_EQ(t->slice.as_text(), "\xC3\xA9z");
  EXPECT_EQ(t->unicode_start, 2u);
  EXPECT_EQ(t->unicode_len, 2u);
  EXPECT_EQ(t->pos, 9u);

  const Op counter = Op::from_local(CounterIncrement{1.5}, ContainerIdx::from_parts(CT::kCounter, 3), 2, arena);
  EXPECT_EQ(counter.content, OpContent(OpContent(CounterIncrement{1.5})));
  // A deletion brings no values or text to store, so its content passes through unchanged.
  const Op del = Op::from_local(RawListOp(InnerListOp::Delete{{5, 1}, {2, 1}}), kOpText, 3, arena);
  EXPECT_EQ(del.content, OpContent(InnerListOp(InnerListOp::Delete{{5, 1}, {2, 1}})));
}

TEST(VisitOpValueContainers, CreatedContainersOnly) {
  SharedArena arena;
  const ContainerID child_list = ContainerID::normal(7, 1, CT::kList);
  const ContainerID child_map = ContainerID::normal(7, 2, CT::kMap);
  // Container ids sit at the second and fourth place between plain values, so the visitor has to
  // skip some values and report the rest in order.
  const auto [start, end] = arena.alloc_values({SorvValue::i64(1), child_list, SorvValue::null(), child_map});
  // Collects the reported ids in call order, which lets the expectations below check order and
  // duplicates as well as membership.
  const auto visit = [&](const OpContent& content) {
    std::vector<ContainerID> out;
    visit_op_value_containers(content, arena, [&](const ContainerID& id) { out.push_back(id); });
    return out;
  };
  const SliceRange range{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)};
  EXPECT_EQ(visit(InnerListOp(InnerListOp::Insert{range, 0})), (std::vector<ContainerID>{child_list, child_map}));
  EXPECT_EQ(visit(MapSet{InternalString("k"), SorvValue(child_map)}), (std::vector<ContainerID>{child_map}));
  // A map set without a value creates no container, so nothing is reported.
  EXPECT_TRUE(visit(MapSet{InternalString("k"), std::nullopt}).empty());
  // Only the new value is reported, not the id of the list element being set.
  EXPECT_EQ(visit(InnerListOp(InnerListOp::Set{{1, 1}, child_list})), (std::vector<ContainerID>{child_list}));
  // Creating a tree node also creates a map container with the node's own id. Moving a node
  // creates nothing, so the same id in a move is not reported.
  EXPECT_EQ(visit(std::make_shared<const TreeOp>(TreeOp{TreeOp::Create{{9, 4}, std::nullopt, FractionalIndex()}})),
            (std::vector<ContainerID>{ContainerID::normal(9, 4, CT::kMap)}));
  EXPECT_TRUE(visit(std::make_shared<const TreeOp>(TreeOp{TreeOp::Move{{9, 4}, std::nullopt, FractionalIndex()}}))
                  .empty());
  // A container id used as a style value is not reported, since the visitor does not treat it as
  // created by the op.
  EXPECT_TRUE(visit(InnerListOp(InnerListOp::StyleStart{0, 1, InternalString("b"), SorvValue(child_map), {}})).empty());
}

}  // namespace
}  // namespace velkor::docengine
