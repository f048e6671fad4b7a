// A change store over the change-block fixture's arena, and helpers to
// build oplog tables by hand.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "docengine/change_store/change_store.h"
#include "docengine/change_store/kv_block.h"
#include "docengine/common/id_bytes.h"
#include "docengine/encoding/block_encode.h"
#include "docengine/encoding/block_fixture.h"
#include "docengine/kv_store/mem_store.h"

namespace velkor::docengine::testing {

struct StoreFixture : BlockFixture {
  MergeIntervalCell merge_interval = std::make_shared<std::atomic<std::int64_t>>(0);
  // The fixture owns the arena; the store only borrows it.
  std::shared_ptr<SharedArena> arena_handle{std::shared_ptr<void>(), &arena};
  ChangeStore store{arena_handle, merge_interval};

  ChangeStore fresh_store() { return ChangeStore(arena_handle, merge_interval); }

  // A change of one text insertion of `text` at `pos`.
  Change typing(ID id, Lamport lamport, std::string_view text, std::uint32_t pos, std::int64_t timestamp = 0) {
    Frontiers deps = id.counter > 0 ? Frontiers(ID{id.peer, id.counter - 1}) : Frontiers();
    return make_change(id, lamport, std::move(deps), timestamp, {text_insert(id.counter, text, pos)});
  }
  // A change of `n` map sets.
  Change map_sets(ID id, Lamport lamport, int n, std::int64_t timestamp = 0) {
    std::vector<Op> ops;
    for (int i = 0; i < n; ++i) ops.push_back(map_set(id.counter + i, "k" + std::to_string(i), SorvValue::i64(i)));
    Frontiers deps = id.counter > 0 ? Frontiers(ID{id.peer, id.counter - 1}) : Frontiers();
    return make_change(id, lamport, std::move(deps), timestamp, std::move(ops));
  }
};

// Oplog bytes holding exactly `entries`.
inline BytesSlice table_of(const std::vector<std::pair<Bytes, Bytes>>& entries) {
  MemKvStore kv(4096, CompressionType::LZ4, false);
  for (const auto& [key, value] : entries) kv.set(key, BytesSlice::copy_from(value));
  return kv.export_all();
}

inline Bytes key_of(ID id) {
  const auto k = id_to_bytes(id);
  return Bytes(k.begin(), k.end());
}

inline Bytes text_key(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace velkor::docengine::testing
