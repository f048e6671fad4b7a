// Test helper: the state part of a movable list written field by field, for
// inputs the writer never makes.
#pragma once

#include <vector>

#include "docengine/columnar/bool_rle.h"
#include "docengine/columnar/delta_rle.h"
#include "docengine/columnar/primitives.h"
#include "docengine/container/list_state/id_columns.h"
#include "docengine/encoding/state_ids.h"

namespace velkor::docengine::list_test {

struct ItemRowSpec {
  std::uint64_t hidden;
  bool pos_is_elem;
  bool elem_is_set;
};

// The sections are written in a fixed order: peer table, section count, item flags, item ids,
// element ids, set ids. Row counts and peer indexes are not checked against each other, so a test
// can pass tables that disagree.
inline Bytes movable_state_part(std::vector<PeerID> peers, std::vector<ItemRowSpec> items,
                                std::vector<StoredIdRow> item_ids, std::vector<StoredIdLpRow> elem_ids,
                                std::vector<StoredIdLpRow> set_ids, std::uint64_t fields = 4) {
  Bytes out;
  write_peer_table(out, peers);
  // The count is written exactly as passed, whatever number of sections follows.
  write_u64(out, fields);
  std::vector<std::uint64_t> hidden;
  std::vector<bool> a;
  std::vector<bool> b;
  for (const ItemRowSpec& r : items) {
    hidden.push_back(r.hidden);
    a.push_back(r.pos_is_elem);
    b.push_back(r.elem_is_set);
  }
  // Each section starts with its number of columns, and every column is a length-prefixed byte
  // string.
  auto columns = [&](std::vector<Bytes> cols) {
    write_u64(out, cols.size());
    for (const Bytes& c : cols) write_byte_string(out, c);
  };
  columns({encode_delta_rle(hidden), encode_bool_rle(a), encode_bool_rle(b)});
  std::vector<std::uint64_t> ip;
  std::vector<std::int32_t> ic, il;
  for (const StoredIdRow& r : item_ids) {
    ip.push_back(r.peer_idx);
    ic.push_back(r.counter);
    il.push_back(r.lamport_sub_counter);
  }
  columns({encode_delta_rle(ip), encode_delta_rle(ic), encode_delta_rle(il)});
  // Any value below 4 ends the output after the two item sections, and elem_ids and set_ids are
  // then ignored.
  if (fields < 4) return out;
  // Both tables share one layout, so only this order tells them apart.
  for (const auto* t : {&elem_ids, &set_ids}) {
    std::vector<std::uint64_t> p;
    std::vector<std::uint32_t> l;
    for (const StoredIdLpRow& r : *t) {
      p.push_back(r.peer_idx);
      l.push_back(r.lamport);
    }
    columns({encode_delta_rle(p), encode_delta_rle(l)});
  }
  return out;
}

}  // namespace velkor::docengine::list_test
