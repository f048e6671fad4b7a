// Shared helpers of the list-state suites: values, ids and containers.
#pragma once

#include <cstdint>
#include <vector>

#include "docengine/common/container_id.h"
#include "docengine/common/container_idx.h"
#include "docengine/common/ids.h"
#include "docengine/common/sorv_value.h"

namespace velkor::docengine::list_test {

inline SorvValue num(std::int64_t i) { return SorvValue::i64(i); }
// The peer and type are fixed, so two of these ids are equal exactly when their counters are, and
// one number is enough to name a child.
inline ContainerID child(Counter c) { return ContainerID::normal(7, c, ContainerType::kMap); }
// Takes the counter before the lamport while IdFull is filled lamport first, so idf(4, 10, 20)
// becomes IdFull{4, 20, 10}. Both are numbers, so keep the swap.
inline IdFull idf(PeerID peer, Counter counter, Lamport lamport) { return IdFull{peer, lamport, counter}; }
inline ContainerIdx list_idx() { return ContainerIdx::from_parts(ContainerType::kList, 1); }
inline ContainerIdx movable_idx() { return ContainerIdx::from_parts(ContainerType::kMovableList, 2); }

inline std::vector<SorvValue> nums(std::initializer_list<std::int64_t> xs) {
  std::vector<SorvValue> out;
  for (std::int64_t x : xs) out.push_back(num(x));
  return out;
}

}  // namespace velkor::docengine::list_test
