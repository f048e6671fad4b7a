// Builds changes of every op kind in an arena, for the change-block tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "docengine/arena/shared_arena.h"
#include "docengine/oplog/change.h"

namespace velkor::docengine::testing {

// The two non-zero low bytes make the stored byte order visible: the single-change test finds 0x34
// before 0x12 in the block header.
constexpr PeerID kPeer = 0x1234;
constexpr PeerID kOther = 0x99;

// Ops built here refer to this arena by container index and value range, so they must be encoded
// and described with the arena of the same fixture.
struct BlockFixture {
  SharedArena arena;
  ContainerIdx text, list, movable, map, tree, counter, unknown, normal_map;

  BlockFixture() {
    text = reg(ContainerID::root("text", ContainerType::kText));
    list = reg(ContainerID::root("list", ContainerType::kList));
    movable = reg(ContainerID::root("movable", ContainerType::kMovableList));
    map = reg(ContainerID::root("map", ContainerType::kMap));
    tree = reg(ContainerID::root("tree", ContainerType::kTree));
    counter = reg(ContainerID::root("counter", ContainerType::kCounter));
    unknown = reg(ContainerID::root("future", ContainerType::unknown(9)));
    normal_map = reg(ContainerID::normal(kOther, 5, ContainerType::kMap));
  }

  ContainerIdx reg(const ContainerID& id) { return arena.register_container(id).value(); }

  // The op's length comes from the code point range the arena returns, not from the byte count. An
  // 11-byte text with one two-byte and one four-byte character is 7 atoms long.
  Op text_insert(Counter counter, std::string_view text_bytes, std::uint32_t pos) {
    const StrArena::Allocated a = arena.alloc_str(text_bytes);
    return Op{counter, text,
              InnerListOp(InnerListOp::InsertText{a.slice, a.unicode_start, a.unicode_end - a.unicode_start, pos})};
  }
  // The values move into the arena and the op keeps just their start and end, so three values give
  // an op that spans three counters.
  Op list_insert(Counter counter, ContainerIdx c, std::vector<SorvValue> values, std::uint64_t pos) {
    const auto [start, end] = arena.alloc_values(std::move(values));
    return Op{counter, c,
              InnerListOp(InnerListOp::Insert{SliceRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)},
                                              pos})};
  }
  static Op list_op(Counter counter, ContainerIdx c, InnerListOp op) { return Op{counter, c, std::move(op)}; }
  // An empty optional means the key is deleted, which differs from setting it to a null value.
  Op map_set(Counter counter, std::string_view key, std::optional<SorvValue> value) const {
    return Op{counter, map, MapSet{InternalString(key), std::move(value)}};
  }
  Op tree_op(Counter counter, TreeOp op) const { return Op{counter, tree, std::make_shared<const TreeOp>(std::move(op))}; }
  Op counter_op(Counter c, double amount) const { return Op{c, counter, OpContent(CounterIncrement{amount})}; }
};

// The id and the op counters are passed separately, so callers keep them in step. A null message
// leaves commit_msg unset, while an empty string sets a pointer to empty text.
inline Change make_change(ID id, Lamport lamport, Frontiers deps, std::int64_t timestamp, std::vector<Op> ops,
                          const char* message = nullptr) {
  Change c;
  c.id = id;
  c.lamport = lamport;
  c.deps = std::move(deps);
  c.timestamp = timestamp;
  if (message != nullptr) c.commit_msg = std::make_shared<const std::string>(message);
  for (Op& op : ops) c.push_op(std::move(op));
  return c;
}

}  // namespace velkor::docengine::testing
