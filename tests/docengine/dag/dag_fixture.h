// An operation log over the change-block fixture's arena, and builders of
// remote changes made of text insertions (one atom per character).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "docengine/dag/causal_iter.h"
#include "docengine/dag/op_log.h"
#include "docengine/encoding/block_fixture.h"
#include "docengine/kv_store/kv_store.h"

namespace velkor::docengine::testing {

constexpr PeerID kA = 1;
constexpr PeerID kB = 2;
constexpr PeerID kC = 3;
constexpr PeerID kD = 4;

inline Frontiers ids(std::initializer_list<ID> list) { return Frontiers::from_ids(std::vector<ID>(list)); }

struct DagFixture : BlockFixture {
  std::shared_ptr<SharedArena> arena_handle{std::shared_ptr<void>(), &arena};
  std::unique_ptr<OpLog> oplog = std::make_unique<OpLog>(arena_handle);

  SorvDag& dag() { return oplog->dag(); }

  // A change of `len` atoms starting at `id` (the store merges remote
  // changes that continue each other only at equal time stamps).
  Change change(ID id, Lamport lamport, Frontiers deps, int len, std::int64_t timestamp = 0) {
    return make_change(id, lamport, std::move(deps), timestamp, {text_insert(id.counter, std::string(len, 'x'), 0)});
  }
  // Records a remote change directly (no pending logic).
  void add(ID id, Lamport lamport, Frontiers deps, int len, std::int64_t timestamp = 0) {
    oplog->insert_new_change(change(id, lamport, std::move(deps), len, timestamp), false);
  }
  // Flushes the log and answers its oplog bytes.
  BytesSlice export_bytes() {
    oplog->change_store().flush_all(dag().vv(), dag().frontiers());
    auto kv = oplog->change_store().external_kv()->lock();
    return (*kv)->export_all();
  }
  // A fresh log over the same arena, loaded from `bytes`.
  std::unique_ptr<OpLog> reopened(BytesSlice bytes) {
    auto fresh = std::make_unique<OpLog>(arena_handle);
    auto loaded = fresh->set_version_from_snapshot(std::move(bytes));
    if (!loaded) throw std::runtime_error(loaded.error().display());
    return fresh;
  }
};

}  // namespace velkor::docengine::testing
