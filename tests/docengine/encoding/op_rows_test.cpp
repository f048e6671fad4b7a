/*
 * Turns single ops into rows and checks the property, type code, length and bytes written for each
 * op kind. A helper owns the registers and buffers that the row functions fill, so a test can look
 * at the side effects of an op as well as its row. Expected bytes depend on the order in which
 * peers, keys and positions were registered. Ops whose content does not fit their container type
 * must raise an internal fault.
 */
#include "docengine/encoding/op_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "block_fixture.h"
#include "docengine/encoding/value_encoding.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

using testing::BlockFixture;

// State gathers across calls to row: values are appended, and registered peers and keys keep their
// indexes. Tests clear the value bytes between ops when they want to see one op alone.
struct Rows {
  BlockFixture f;
  PeerRegister peers;
  KeyRegister keys;
  StringRegister positions;
  Bytes values;
  std::vector<DeleteRow> deletes;
  // The context refers to the members above, so it must be declared after them. A copied Rows
  // would still write into the original's buffers.
  OpRowContext ctx{f.arena, peers, keys, positions, values, deletes};

  // Gives the block's own peer index 0, so the next new peer, such as kOther, gets index 1.
  Rows() { peers.register_peer(testing::kPeer); }

  // The type is taken from the container and passed next to the content, which is how an op on the
  // wrong kind of container is noticed.
  OpRow row(const Op& op) {
    const ContainerType type = op.container.get_type();
    OpRow r;
    r.prop = operation_prop(op.content, ctx);
    r.value_type = write_operation_value(op.content, type, ctx);
    r.len = operation_atom_length(op.content);
    return r;
  }
};

// Whole amounts below 2^27 are stored as signed LEB128 integers, others as big-endian doubles. So
// 134217727 takes four integer bytes and 134217728 becomes a double. The value 1e-20 is close
// enough to zero to be stored as integer 0.
TEST(OpRows, CounterAmounts) {
  const struct {
    double amount;
    ValueTypeCode kind;
    Bytes value;
  } cases[] = {
      {3.0, ValueTypeCode::I64, {0x03}},
      {-5.0, ValueTypeCode::I64, {0x7B}},
      {2.5, ValueTypeCode::F64, {0x40, 0x04, 0, 0, 0, 0, 0, 0}},
      {134217727.0, ValueTypeCode::I64, {0xFF, 0xFF, 0xFF, 0x3F}},
      {134217728.0, ValueTypeCode::F64, {0x41, 0xA0, 0, 0, 0, 0, 0, 0}},
      {1e-20, ValueTypeCode::I64, {0x00}},
      {std::numeric_limits<double>::infinity(), ValueTypeCode::F64, {0x7F, 0xF0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // A new Rows for each case keeps earlier bytes out of the comparison.
    Rows r;
    const Op op = r.f.counter_op(0, c.amount);
    const OpRow row = r.row(op);
    EXPECT_EQ(row.value_type, static_cast<std::uint8_t>(c.kind)) << c.amount;
    EXPECT_EQ(r.values, c.value) << c.amount;
    EXPECT_EQ(row.prop, 0);
    EXPECT_EQ(row.len, 1u);
  }
  // Checks just the type for NaN and leaves its exact bit pattern open.
  Rows nan;
  const Op nan_op = nan.f.counter_op(0, std::nan(""));
  EXPECT_EQ(nan.row(nan_op).value_type, static_cast<std::uint8_t>(ValueTypeCode::F64));
}

// Setting null writes one byte for the nested null, while a delete is told by its type code alone
// and writes nothing.
TEST(OpRows, MapSetsAndDeletesDiffer) {
  Rows r;
  const OpRow set_null = r.row(r.f.map_set(0, "k", SorvValue::null()));
  EXPECT_EQ(set_null.value_type, static_cast<std::uint8_t>(ValueTypeCode::Nested));
  EXPECT_EQ(r.values, Bytes{0x00});
  const OpRow del = r.row(r.f.map_set(1, "k", std::nullopt));
  EXPECT_EQ(del.value_type, static_cast<std::uint8_t>(ValueTypeCode::MapDelete));
  EXPECT_EQ(r.values, Bytes{0x00});  // nothing added
  EXPECT_EQ(set_null.prop, 0);
  EXPECT_EQ(del.prop, 0);
  // A style key equal to a map key reuses its index.
  const OpRow style = r.row(BlockFixture::list_op(
      2, r.f.text, InnerListOp::StyleStart{3, 5, InternalString("k"), SorvValue::null(), TextStyleInfo::from_byte(2)}));
  EXPECT_EQ(style.prop, 3);
  EXPECT_EQ(style.value_type, static_cast<std::uint8_t>(ValueTypeCode::StyleBegin));
  // The first byte belongs to the null set above. The rest is the style info 2, the length 5 - 3 =
  // 2, key index 0 and the null value.
  EXPECT_EQ(Bytes(r.values.begin() + 1, r.values.end()), (Bytes{0x02, 0x02, 0x00, 0x00}));
  EXPECT_EQ(r.keys.size(), 1u);
}

// The property is the position and the length counts atoms. The list value is its tag 7, the count
// 3 and then a tag and number for each item.
TEST(OpRows, InsertsAndDeletes) {
  Rows r;
  const OpRow list =
      r.row(r.f.list_insert(0, r.f.list, {SorvValue::i64(1), SorvValue::i64(2), SorvValue::i64(3)}, 4));
  EXPECT_EQ(list.len, 3u);
  EXPECT_EQ(list.prop, 4);
  EXPECT_EQ(r.values, (Bytes{0x07, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03}));
  r.values.clear();
  const OpRow text = r.row(r.f.text_insert(3, "\xF0\x9F\x98\x80", 9));
  // One character of four bytes is one atom, while the length prefix in the values counts bytes.
  EXPECT_EQ(text.len, 1u);
  EXPECT_EQ(text.value_type, static_cast<std::uint8_t>(ValueTypeCode::Str));
  EXPECT_EQ(r.values, (Bytes{0x04, 0xF0, 0x9F, 0x98, 0x80}));
  const OpRow del = r.row(BlockFixture::list_op(4, r.f.text, InnerListOp::Delete{{testing::kOther, 6}, {8, -4}}));
  // The row holds the absolute length 4. The sign, which gives the direction, stays in the delete
  // row together with the start id.
  EXPECT_EQ(del.len, 4u);
  EXPECT_EQ(del.prop, 8);
  ASSERT_EQ(r.deletes.size(), 1u);
  EXPECT_EQ(r.deletes[0].peer_idx, 1u);
  EXPECT_EQ(r.deletes[0].counter, 6);
  EXPECT_EQ(r.deletes[0].signed_len, -4);
  // The first call puts list content on a map, the second a map entry on a text.
  EXPECT_THROW(r.row(r.f.list_insert(0, r.f.map, {SorvValue::i64(1)}, 0)), InternalFault);
  EXPECT_THROW(r.row(Op{0, r.f.text, MapSet{InternalString("k"), std::nullopt}}), InternalFault);
}

TEST(OpRows, TreeOps) {
  Rows r;
  // The position is registered beforehand so that the op can refer to it as index 0.
  r.positions.register_string(FractionalIndex(Bytes{0x80}));
  const OpRow create = r.row(r.f.tree_op(5, TreeOp{TreeOp::Create{{testing::kPeer, 5}, std::nullopt, FractionalIndex(Bytes{0x80})}}));
  EXPECT_EQ(create.value_type, static_cast<std::uint8_t>(ValueTypeCode::TreeMoveById));
  EXPECT_EQ(r.values, (Bytes{0x00, 0x05, 0x00, 0x01}));  // peer 0, counter 5, position 0, root flag
  r.values.clear();
  (void)r.row(r.f.tree_op(6, TreeOp{TreeOp::Delete{{testing::kPeer, 5}}}));
  EXPECT_EQ(r.peers.items().back(), kDeletedTreeRoot.peer);
  // A delete is written as a move under the deleted root: target peer 0 and counter 5, position 0,
  // no root flag, then parent peer 1 and the parent counter INT32_MAX in five bytes.
  EXPECT_EQ(r.values, (Bytes{0x00, 0x05, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}));
  EXPECT_THROW(r.row(Op{0, r.f.map, std::make_shared<const TreeOp>(TreeOp{TreeOp::Delete{{1, 1}}})}), InternalFault);
}

TEST(OpRows, MovesSetsAndUnknownOps) {
  Rows r;
  const OpRow move = r.row(BlockFixture::list_op(0, r.f.movable, InnerListOp::Move{2, IdLp{testing::kOther, 40}, 7}));
  EXPECT_EQ(move.prop, 7);
  // The bytes are the source position 2, peer index 1 and Lamport 40. The destination 7 travels in
  // the property instead.
  EXPECT_EQ(r.values, (Bytes{0x02, 0x01, 0x28}));
  r.values.clear();
  const OpRow set = r.row(BlockFixture::list_op(1, r.f.movable, InnerListOp::Set{IdLp{testing::kPeer, 3}, SorvValue::i64(1)}));
  EXPECT_EQ(set.prop, 0);
  EXPECT_EQ(r.values, (Bytes{0x00, 0x03, 0x03, 0x01}));
  r.values.clear();
  const OpRow unknown = r.row(Op{2, r.f.unknown, OpContent(UnknownOp{-9, BlockValue{ValueTypeCode::Opaque, BlockValue::Opaque{20, {7}}}})});
  EXPECT_EQ(unknown.prop, -9);
  // An opaque code is written with the high bit set: 20 is 0x14, and 0x80 + 0x14 = 0x94.
  EXPECT_EQ(unknown.value_type, 0x94);
  EXPECT_EQ(unknown.len, 1u);
  EXPECT_EQ(r.values, (Bytes{0x01, 0x07}));
  const OpRow end = r.row(BlockFixture::list_op(3, r.f.text, InnerListOp::StyleEnd{}));
  EXPECT_EQ(end.value_type, 0);
  EXPECT_EQ(end.prop, 0);
}

}  // namespace
}  // namespace velkor::docengine
