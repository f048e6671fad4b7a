/*
 * Turns the content of one op into the parts of its row: a prop number, a value type code and an
 * atom length. Payload bytes are appended to ctx.values, except for list deletes, which go to the
 * side table ctx.deletes. Peers and keys are written as register indexes and registered on first
 * use, so the order of calls shapes the output. Tree positions are the exception: they must
 * already be registered when write_operation_value meets them.
 */
#include "docengine/encoding/op_rows.h"

#include <cmath>
#include <fmt/format.h>

#include "docengine/arena/shared_arena.h"
#include "docengine/encoding/value_encoding.h"
#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"
#include "platform/base/overloaded.h"
#include "platform/codec/leb128.h"
#include "platform/text/utf8.h"

namespace velkor::docengine {
namespace {

namespace codec = platform::codec;

// Counter amounts up to this magnitude that are whole numbers go as I64.
constexpr std::int64_t kMaxIntegralAmount = (std::int64_t{1} << 27) - 1;
constexpr double kF64Epsilon = 2.220446049250313e-16;

// Keeps the low 32 bits and reads them as signed, so 0xFFFFFFFF becomes -1.
std::int32_t low32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// A mismatch is a broken precondition of the caller, so it throws InternalFault and is not
// returned as an error.
void expect_type(ContainerType actual, ContainerType expected) {
  if (actual != expected) {
    throw InternalFault(fmt::format("assertion failed: container type {} == {}", actual.to_string(), expected.to_string()));
  }
}

// A negative counter is sign-extended to 64 bits before the unsigned encoding, so 5 takes one byte
// and -1 takes ten.
void write_counter(Bytes& out, std::int32_t counter) {
  codec::write_uleb128(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(counter)));
}

// Create and move produce the same layout and type code: target, position index, parent flag, then
// the parent if there is one. The row itself does not say which of the two it was.
std::uint8_t write_tree(const TreeOp& op, OpRowContext& ctx) {
  const auto write_move = [&](TreeID target, const std::optional<TreeID>& parent, const FractionalIndex& position) {
    codec::write_uleb128(ctx.values, ctx.peers.register_peer(target.peer));
    write_counter(ctx.values, target.counter);
    // Looked up, not registered: indexes stand for sorted rank, and adding a position here would
    // break that order.
    const std::optional<std::size_t> index = ctx.positions.find(position);
    fault_unless(index.has_value(), "tree position is not registered");
    codec::write_uleb128(ctx.values, *index);
    // The flag is 1 when there is no parent and 0 when a parent's peer and counter follow.
    ctx.values.push_back(parent ? 0 : 1);
    if (parent) {
      codec::write_uleb128(ctx.values, ctx.peers.register_peer(parent->peer));
      write_counter(ctx.values, parent->counter);
    }
  };
  std::visit(Overloaded{
                 [&](const TreeOp::Create& c) { write_move(c.target, c.parent, c.position); },
                 [&](const TreeOp::Move& m) { write_move(m.target, m.parent, m.position); },
                 [&](const TreeOp::Delete& d) {
                   codec::write_uleb128(ctx.values, ctx.peers.register_peer(d.target.peer));
                   write_counter(ctx.values, d.target.counter);
                   // A delete is written as a move under kDeletedTreeRoot, and that parent is what
                   // marks it. The position index 0 is only a filler that keeps the layout,
                   // present even if the block has no positions; the next byte says that a parent
                   // follows.
                   codec::write_uleb128(ctx.values, 0);
                   ctx.values.push_back(0);
                   codec::write_uleb128(ctx.values, ctx.peers.register_peer(kDeletedTreeRoot.peer));
                   write_counter(ctx.values, kDeletedTreeRoot.counter);
                 },
             },
             op.action);
  return static_cast<std::uint8_t>(ValueTypeCode::TreeMoveById);
}

// Picks the shorter integer form where the amount allows it. -3.0 has magnitude 3 and no
// remainder, so it goes out as the signed integer -3; 0.5 leaves a remainder of 0.5 and goes out
// as a double.
std::uint8_t write_counter_amount(double x, Bytes& out) {
  const double a = std::fabs(x);
  const std::int64_t truncated = saturating_cast<std::int64_t>(a);
  // Testing the magnitude makes the limit the same for both signs, and a remainder below
  // kF64Epsilon counts as none. For NaN the second comparison is false, so it takes the double
  // form.
  if (truncated <= kMaxIntegralAmount && a - static_cast<double>(truncated) < kF64Epsilon) {
    codec::write_sleb128(out, saturating_cast<std::int64_t>(x));
    return static_cast<std::uint8_t>(ValueTypeCode::I64);
  }
  const auto bits = std::bit_cast<std::uint64_t>(x);
  // Highest byte first, the opposite of the peer ids in the block header.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return static_cast<std::uint8_t>(ValueTypeCode::F64);
}

// Appends the payload of a list, text or style op and returns its type code. Positions are mostly
// absent here because operation_prop puts them in the prop column. A style end has no payload at
// all, only the code Null.
std::uint8_t write_list(const InnerListOp& op, ContainerType container, OpRowContext& ctx) {
  Bytes& out = ctx.values;
  return std::visit(
      Overloaded{
          [&](const InnerListOp::Insert& v) {
            fault_unless(container == ContainerType::kList || container == ContainerType::kMovableList,
                         "assertion failed: list insert into a List or MovableList");
            // The op holds just a range in the arena; the values themselves are fetched and
            // written, so the block does not depend on arena offsets.
            write_nested_value(out, SorvValue::list(ctx.arena.get_values(v.slice.start, v.slice.end)), ctx.keys);
            return static_cast<std::uint8_t>(ValueTypeCode::Nested);
          },
          [&](const InnerListOp::InsertText& v) {
            const ByteView text = v.slice.bytes();
            fault_unless(platform::text::is_valid_utf8(text), "inserted text is not valid UTF-8");
            // The length counts bytes, not characters: "é" is written with length 2.
            codec::write_uleb128(out, text.size());
            out.insert(out.end(), text.begin(), text.end());
            return static_cast<std::uint8_t>(ValueTypeCode::Str);
          },
          [&](const InnerListOp::Delete& v) {
            // Nothing goes to values. The row does not name its op, so only the order of the rows
            // ties it to the SpanDelete entries in the op table.
            ctx.deletes.push_back(
                DeleteRow{ctx.peers.register_peer(v.id_start.peer), v.id_start.counter, v.span.signed_len});
            return static_cast<std::uint8_t>(ValueTypeCode::SpanDelete);
          },
          [&](const InnerListOp::Move& v) {
            const std::size_t peer = ctx.peers.register_peer(v.elem_id.peer);
            // Only the source position is written; the destination v.to is already the op's prop.
            codec::write_uleb128(out, v.from);
            codec::write_uleb128(out, peer);
            codec::write_uleb128(out, v.elem_id.lamport);
            return static_cast<std::uint8_t>(ValueTypeCode::ElementMove);
          },
          [&](const InnerListOp::Set& v) {
            // The element is found by the peer and Lamport of its id, so no position is stored and
            // the prop is 0.
            codec::write_uleb128(out, ctx.peers.register_peer(v.elem_id.peer));
            codec::write_uleb128(out, v.elem_id.lamport);
            write_nested_value(out, v.value, ctx.keys);
            return static_cast<std::uint8_t>(ValueTypeCode::ElementSet);
          },
          [&](const InnerListOp::StyleStart& v) {
            out.push_back(v.info.to_byte());
            // The start is in the prop, so the length is enough to recover the end: start 4 and
            // end 9 give 5.
            codec::write_uleb128(out, wrapping_sub(v.end, v.start));
            codec::write_uleb128(out, ctx.keys.register_key(v.key));
            write_nested_value(out, v.value, ctx.keys);
            return static_cast<std::uint8_t>(ValueTypeCode::StyleBegin);
          },
          [&](const InnerListOp::StyleEnd&) { return static_cast<std::uint8_t>(ValueTypeCode::Null); },
      },
      op.variant());
}

}  // namespace

// Not a pure query: for a map op it may register the key. The catch-all case covers Set and
// StyleEnd, which have no position to report; tree ops and counter increments also give 0.
std::int32_t operation_prop(const OpContent& content, OpRowContext& ctx) {
  if (const InnerListOp* l = content.list()) {
    return std::visit(Overloaded{
                          [](const InnerListOp::Insert& v) { return low32(v.pos); },
                          [](const InnerListOp::InsertText& v) { return low32(v.pos); },
                          [](const InnerListOp::Delete& v) { return low32(static_cast<std::uint64_t>(v.span.pos)); },
                          [](const InnerListOp::Move& v) { return low32(v.to); },
                          [](const InnerListOp::StyleStart& v) { return low32(v.start); },
                          [](const auto&) { return std::int32_t{0}; },
                      },
                      l->variant());
  }
  if (const MapSet* m = content.map()) return low32(ctx.keys.register_key(m->key));
  if (const FutureOp* f = content.future()) {
    // Returned as it was stored, so an unknown op keeps its prop when written again.
    if (const auto* unknown = std::get_if<UnknownOp>(f)) return unknown->prop;
  }
  return 0;
}

std::uint8_t write_operation_value(const OpContent& content, ContainerType container, OpRowContext& ctx) {
  if (const InnerListOp* l = content.list()) return write_list(*l, container, ctx);
  if (const MapSet* m = content.map()) {
    expect_type(container, ContainerType::kMap);
    // A map op without a value is a deletion. The type code says it all, as the key is already in
    // the prop.
    if (!m->value) return static_cast<std::uint8_t>(ValueTypeCode::MapDelete);
    write_nested_value(ctx.values, *m->value, ctx.keys);
    return static_cast<std::uint8_t>(ValueTypeCode::Nested);
  }
  if (const TreeOp* t = content.tree()) {
    expect_type(container, ContainerType::kTree);
    return write_tree(*t, ctx);
  }
  // With list, map and tree ruled out, the content must be a future op, which is why the pointer
  // is dereferenced without a test.
  const FutureOp& future = *content.future();
  if (const auto* counter = std::get_if<CounterIncrement>(&future)) return write_counter_amount(counter->amount, ctx.values);
  return write_block_value(ctx.values, std::get<UnknownOp>(future).value(), ctx.keys);
}

// Feeds both the length column and change_len32, so op lengths and change lengths are counted in
// the same unit.
std::uint32_t operation_atom_length(const OpContent& content) {
  return static_cast<std::uint32_t>(atom_len_as_counter(content.atom_len()));
}

}  // namespace velkor::docengine
