// For the MLS manager benchmarks: an in-memory backend (a map; no
// logging, no faults) whose whole content can be saved and put back, and
// a manager launched over it with a fresh identity.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/peer_address.h"
#include "mls/manager/mls_manager.h"
#include "platform/time/clock.h"

namespace velkor::mls::testing {

// The map is ordered by namespace and then key, so the entries of one namespace lie next to each
// other, which list_keys relies on.
class MemoryBackend final : public MlsStorageBackend {
 public:
  using Entries = std::map<std::pair<std::string, std::string>, Bytes>;

  std::expected<void, MlsStorageError> store(std::string_view ns, std::string_view key, ByteView value) override {
    entries_[{std::string(ns), std::string(key)}] = Bytes(value.begin(), value.end());
    return {};
  }
  std::expected<std::optional<Bytes>, MlsStorageError> load(std::string_view ns, std::string_view key) override {
    auto it = entries_.find({std::string(ns), std::string(key)});
    // A missing entry is a success with an empty optional, not an error.
    if (it == entries_.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second);
  }
  std::expected<void, MlsStorageError> delete_key(std::string_view ns, std::string_view key) override {
    entries_.erase({std::string(ns), std::string(key)});
    return {};
  }
  std::expected<std::vector<std::string>, MlsStorageError> list_keys(std::string_view ns) override {
    std::vector<std::string> keys;
    // The empty string sorts before other keys, so the walk starts at the namespace's first entry
    // and stops at the next namespace. With (a,1), (b,1), (b,2), (c,1), listing b gives 1 and 2.
    for (auto it = entries_.lower_bound({std::string(ns), ""}); it != entries_.end() && it->first.first == ns; ++it) {
      keys.push_back(it->first.second);
    }
    return keys;
  }

  // Returns a reference to the live map, so a caller must copy it to keep a snapshot; later writes
  // show through the reference.
  const Entries& save() const { return entries_; }
  void restore(const Entries& entries) { entries_ = entries; }

 private:
  Entries entries_;
};

inline std::unique_ptr<MlsManager> launch(const SharedMlsStorage& backend) {
  // The identity is minted first because the manager's constructor takes its address.
  auto minted = MlsManager::mint_identity(backend).value();
  auto manager =
      std::make_unique<MlsManager>(backend, core::encode_address(minted.address), platform::time::system_clock());
  if (!manager->load_or_create_identity()) throw std::runtime_error("no identity");
  return manager;
}

}  // namespace velkor::mls::testing
