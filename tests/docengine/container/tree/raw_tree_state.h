// Test helper: the stored state of a tree written row by row, for inputs the
// writer never makes.
#pragma once

#include <optional>
#include <vector>

#include "docengine/columnar/delta_rle.h"
#include "docengine/columnar/primitives.h"
#include "docengine/encoding/block_arena.h"
#include "docengine/encoding/state_ids.h"

namespace velkor::docengine::tree_test {

// The columns are parallel: row i of the tree is element i of each one. Adding rows through node()
// keeps their lengths equal; a test that wants a malformed state edits a column directly.
struct RawTree {
  std::vector<PeerID> peers{7};
  // Written out as it stands, and it also cuts the tail: 3 drops the final empty string, 2 drops
  // the position arena as well.
  std::uint64_t field_count = 4;
  std::vector<std::uint64_t> id_peer;
  std::vector<std::int32_t> id_counter;
  std::vector<std::uint64_t> parent_code, move_peer, position_idx;
  std::vector<std::int32_t> move_counter, move_lamport_sub;
  std::vector<Bytes> positions{Bytes{0x80}};
  std::optional<Bytes> arena;  // replaces the positions' arena when set

  // Both peer columns get index 0, which is peer 7 in the default table. The position is an index
  // into positions, so 0 picks the first entry.
  void node(std::int32_t counter, std::uint64_t parent, std::uint64_t pos = 0, std::int32_t move_counter_ = 0) {
    id_peer.push_back(0);
    id_counter.push_back(counter);
    parent_code.push_back(parent);
    move_peer.push_back(0);
    move_counter.push_back(move_counter_);
    move_lamport_sub.push_back(0);
    position_idx.push_back(pos);
  }

  Bytes bytes() const {
    Bytes out;
    write_peer_table(out, peers);
    write_u64(out, field_count);
    write_u64(out, 2);
    write_byte_string(out, encode_delta_rle(id_peer));
    write_byte_string(out, encode_delta_rle(id_counter));
    write_u64(out, 5);
    write_byte_string(out, encode_delta_rle(parent_code));
    write_byte_string(out, encode_delta_rle(move_peer));
    write_byte_string(out, encode_delta_rle(move_counter));
    write_byte_string(out, encode_delta_rle(move_lamport_sub));
    Bytes plain;
    // Unlike the delta-RLE columns, this one is a count followed by the bare values.
    write_u64(plain, position_idx.size());
    for (const std::uint64_t v : position_idx) write_u64(plain, v);
    write_byte_string(out, plain);
    std::vector<ByteView> views(positions.begin(), positions.end());
    // An arena set by the test goes in unchanged, so it need not match positions.
    if (field_count >= 3) write_byte_string(out, arena ? *arena : encode_position_arena(views));
    if (field_count >= 4) write_byte_string(out, ByteView{});
    return out;
  }
};

}  // namespace velkor::docengine::tree_test
