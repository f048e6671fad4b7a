// Creating child containers in a map the way a peer's op does (a map set
// whose value is the new container's id), for the map and event tests.
#pragma once

#include <gtest/gtest.h>

#include "docengine/doc/handler.h"
#include "docengine/doc/map_handler.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/transaction.h"

namespace velkor::docengine::testing {

// The id of the child now under `key`, or none when the edit was refused.
inline std::optional<ContainerID> create_child(const SorvDoc& doc, const MapHandler& map, std::string_view key,
                                               ContainerType type) {
  ContainerID id;
  const auto made = doc.with_txn([&](Transaction& txn) {
    id = ContainerID::normal(txn.peer(), txn.next_counter(), type);
    const InternalString interned(key);
    return txn.apply_local_op(map.attached().idx, MapSet{interned, SorvValue(id)},
                              EventHint::MapSet{interned, SorvValue(id)}, doc);
  });
  if (!made) return std::nullopt;
  return id;
}

inline std::shared_ptr<Handler> handler_of(const SorvDoc& doc, const ContainerID& id) {
  return *value_or_handler_from_value(doc, SorvValue(id)).handler();
}

}  // namespace velkor::docengine::testing
