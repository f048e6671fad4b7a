/*
 * Holds the content of one op and the operations on it: measuring, slicing, comparing, estimating
 * size and building from local input. List contents can span several atoms and delegate to
 * InnerListOp, while the other kinds count as one atom. from_local moves inserted values and text
 * into the arena, so the stored op refers to them by slice.
 */
#include "docengine/oplog/op.h"

#include <fmt/format.h>

#include "docengine/arena/shared_arena.h"
#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"
#include "platform/base/overloaded.h"

namespace velkor::docengine {

OpContent::OpContent(InnerListOp v) : v_(std::move(v)) {}
OpContent::OpContent(MapSet v) : v_(std::move(v)) {}
OpContent::OpContent(Tree v) : v_(std::move(v)) {}
OpContent::OpContent(FutureOp v) : v_(std::move(v)) {}
// Counter increments and unknown ops are both alternatives inside FutureOp, so they need wrapping
// before they fit the outer variant.
OpContent::OpContent(CounterIncrement v) : v_(std::in_place_type<FutureOp>, v) {}
OpContent::OpContent(UnknownOp v) : v_(std::in_place_type<FutureOp>, std::in_place_type<UnknownOp>, std::move(v)) {}

// Faults instead of narrowing, since a length above INT32_MAX would turn into a wrong counter.
Counter atom_len_as_counter(std::uint64_t len) {
  fault_unless(len <= static_cast<std::uint64_t>(INT32_MAX), "atom length does not fit a counter");
  return static_cast<Counter>(len);
}

std::uint64_t OpContent::atom_len() const {
  if (const InnerListOp* l = list()) return l->atom_len();
  return 1;
}

OpContent OpContent::slice(std::uint64_t from, std::uint64_t to) const {
  if (const InnerListOp* l = list()) return l->slice(from, to);
  // A one-atom op cannot be divided, so the full range is the only one accepted.
  fault_unless(from == 0 && to == 1, "assertion failed: from == 0 && to == 1");
  return *this;
}

// Gives a rough size per kind of content, not an encoded length; the container matters only for
// Insert.
std::size_t OpContent::estimate_storage_size(ContainerType container) const {
  return std::visit(
      Overloaded{
          [&](const InnerListOp& l) -> std::size_t {
            return std::visit(
                Overloaded{
                    [&](const InnerListOp::Insert& v) -> std::size_t {
                      switch (container.kind()) {
                        case ContainerType::Kind::List:
                        // Three inserted values count as 12 in a list, but as 3 in a text
                        // container.
                        case ContainerType::Kind::MovableList: return 4 * static_cast<std::size_t>(v.slice.atom_len());
                        case ContainerType::Kind::Text: return v.slice.atom_len();
                        default: throw InternalFault("internal error: entered unreachable code");
                      }
                    },
                    [](const InnerListOp::InsertText& v) -> std::size_t { return v.slice.len(); },
                    [](const InnerListOp::Delete&) -> std::size_t { return 8; },
                    [](const InnerListOp::Move&) -> std::size_t { return 8; },
                    [](const InnerListOp::Set&) -> std::size_t { return 7; },
                    [](const InnerListOp::StyleStart&) -> std::size_t { return 10; },
                    [](const InnerListOp::StyleEnd&) -> std::size_t { return 1; },
                },
                l.variant());
          },
          [](const MapSet&) -> std::size_t { return 3; },
          [](const Tree&) -> std::size_t { return 8; },
          [](const FutureOp& f) -> std::size_t {
            // A stored value's length field is the byte count of an opaque payload.
            const auto* unknown = std::get_if<UnknownOp>(&f);
            const auto* opaque =
                unknown != nullptr ? std::get_if<BlockValue::Opaque>(&unknown->value().payload) : nullptr;
            // An opaque payload of 10 bytes gives 4 + 2 * 10 = 24; a counter increment or a
            // decoded value gives 4.
            return 4 + 2 * (opaque != nullptr ? opaque->bytes.size() : 0);
          },
      },
      v_);
}

bool operator==(const OpContent& a, const OpContent& b) {
  // Equal indexes guarantee that b holds a tree whenever a does, so the dereference of b.tree()
  // below is valid.
  if (a.v_.index() != b.v_.index()) return false;
  // Trees compare by the TreeOp they refer to instead of through the variant's own equality.
  if (const TreeOp* ta = a.tree()) return *ta == *b.tree();
  return a.v_ == b.v_;
}

Counter Op::end_counter() const { return saturating_add(counter, atom_len_as_counter(atom_len())); }

Op Op::slice(std::uint64_t from, std::uint64_t to) const {
  // An empty range is refused as well as an inverted one, so slicing cannot produce an op without
  // atoms.
  if (from >= to) throw InternalFault(fmt::format("{} should be greater than {}", to, from));
  fault_unless(to <= atom_len(), "assertion failed: to <= self.atom_len()");
  // The counter moves with the cut: an op at 20 sliced to [2, 5) starts at 22.
  return Op{saturating_add(counter, atom_len_as_counter(from)), container, content.slice(from, to)};
}

// Takes raw by value so that the visitors can move its parts out. Inserts allocate in the arena as
// a side effect; the other list ops pass through unchanged.
Op Op::from_local(RawOpContent raw, ContainerIdx container, Counter counter, SharedArena& arena) {
  OpContent content = std::visit(
      Overloaded{
          [](MapSet& m) -> OpContent { return std::move(m); },
          [&](RawListOp& l) -> OpContent {
            return std::visit(Overloaded{
                                  [&](RawListInsert& v) -> InnerListOp {
                                    // The values now belong to the arena, and the op keeps only
                                    // their index range, narrowed to 32 bits.
                                    const auto [start, end] = arena.alloc_values(std::move(v.values));
                                    return InnerListOp::Insert{
                                        SliceRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)},
                                        v.pos};
                                  },
                                  [&](RawTextInsert& v) -> InnerListOp {
                                    StrArena::Allocated a = arena.alloc_str(v.text);
                                    // The arena supplies unicode_start, the text's place in its
                                    // storage, whereas the length and the position in the
                                    // container come from the caller.
                                    return InnerListOp::InsertText{std::move(a.slice), a.unicode_start, v.unicode_len,
                                                                   v.pos};
                                  },
                                  [](auto& v) -> InnerListOp { return std::move(v); },
                              },
                              l);
          },
          [](OpContent::Tree& t) -> OpContent { return std::move(t); },
          [](CounterIncrement& c) -> OpContent { return c; },
          [](UnknownOp& u) -> OpContent { return std::move(u); },
      },
      raw);
  return Op{counter, container, std::move(content)};
}

}  // namespace velkor::docengine
