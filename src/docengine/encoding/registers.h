// Encode-time registers that give peers, keys, byte strings and containers
// dense indexes in first-registration order. Owned by one encoding call.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "docengine/common/container_id.h"
#include "docengine/common/ids.h"
#include "docengine/common/internal_string.h"
#include "docengine/oplog/tree_op.h"

namespace velkor::docengine {

template <typename T, typename Hash = std::hash<T>>
class ValueRegister {
 public:
  // The index of `value`, appending it when new.
  std::size_t register_value(const T& value) {
    const auto [it, inserted] = index_of_.try_emplace(value, items_.size());
    if (inserted) items_.push_back(value);
    return it->second;
  }
  // The index of a registered value; none when absent.
  std::optional<std::size_t> find(const T& value) const {
    const auto it = index_of_.find(value);
    if (it == index_of_.end()) return std::nullopt;
    return it->second;
  }
  const std::vector<T>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }

 private:
  std::vector<T> items_;
  std::unordered_map<T, std::size_t, Hash> index_of_;
};

class PeerRegister : public ValueRegister<PeerID> {
 public:
  std::size_t register_peer(PeerID peer) { return register_value(peer); }
};

// Holds its own reference to every key.
class KeyRegister : public ValueRegister<InternalString> {
 public:
  std::size_t register_key(const InternalString& key) { return register_value(key); }
};

struct FractionalIndexHash {
  std::size_t operator()(const FractionalIndex& f) const noexcept;
};

// Byte strings by content; the same buffer short-cuts the comparison.
class StringRegister : public ValueRegister<FractionalIndex, FractionalIndexHash> {
 public:
  std::size_t register_string(const FractionalIndex& bytes) { return register_value(bytes); }
};

using ContainerRegister = ValueRegister<ContainerID>;

}  // namespace velkor::docengine
