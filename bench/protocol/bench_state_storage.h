// An in-memory protocol-state store for benchmarks: an ordered map with no
// call log, so a long run measures the engine rather than the fixture.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/storage/protocol_state_storage.h"

namespace velkor::protocol {

// Nothing here locks, so one store must not be used from several threads at once.
class BenchStateStorage final : public ProtocolStateStorage {
 public:
  std::expected<void, StateStoreError> store(std::string_view category, std::string_view key_id,
                                             ByteView value) override {
    // Creates the record or replaces its whole value. An empty value still leaves a record, which
    // load tells apart from a missing one.
    records_[{std::string(category), std::string(key_id)}].assign(value.begin(), value.end());
    return {};
  }
  std::expected<std::optional<Bytes>, StateStoreError> load(std::string_view category,
                                                            std::string_view key_id) override {
    auto it = records_.find({std::string(category), std::string(key_id)});
    // A missing record is a successful load of nothing, not an error.
    if (it == records_.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second);
  }
  std::expected<void, StateStoreError> delete_record(std::string_view category, std::string_view key_id) override {
    records_.erase({std::string(category), std::string(key_id)});
    return {};
  }
  std::expected<std::vector<std::string>, StateStoreError> list_keys(std::string_view category) override {
    std::vector<std::string> keys;
    // Walks the whole map, so the cost grows with the records of other categories too. Keys come
    // out in ascending order.
    for (const auto& [slot, value] : records_) {
      if (slot.first == category) keys.push_back(slot.second);
    }
    return keys;
  }

 private:
  // Keyed by a pair and not by joined text, so ("ab", "c") and ("a", "bc") stay different records.
  std::map<std::pair<std::string, std::string>, Bytes> records_;
};

}  // namespace velkor::protocol
