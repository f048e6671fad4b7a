// Several installs in one process for the session and group tests: each
// has its own in-memory backend, all share one manual clock, and every
// step may reload the manager from storage.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "manager_fixture.h"

namespace velkor::mls::testing {

struct Install {
  explicit Install(std::shared_ptr<platform::time::ManualClock> shared_clock, bool enforcement = true)
      : clock(std::move(shared_clock)), commit_enforcement(enforcement) {
    auto minted = MlsManager::mint_identity(backend);
    if (!minted) throw std::runtime_error(minted.error().display());
    id = core::encode_address(minted->address);
    reload();
  }

  // A fresh manager over the same storage, as after a restart.
  MlsManager& reload() {
    manager = std::make_unique<MlsManager>(backend, id, clock, platform::crypto::system_random(), commit_enforcement);
    if (auto loaded = manager->load_or_create_identity(); !loaded) throw std::runtime_error(loaded.error().display());
    return *manager;
  }
  MlsManager* operator->() { return manager.get(); }

  // A fresh key package of this install, as its bytes.
  Bytes key_package() {
    auto bundle = manager->generate_key_package();
    if (!bundle) throw std::runtime_error(bundle.error().display());
    return bundle->key_package_data;
  }

  std::shared_ptr<TestBackend> backend = std::make_shared<TestBackend>();
  std::shared_ptr<platform::time::ManualClock> clock;
  bool commit_enforcement;
  std::string id;
  std::unique_ptr<MlsManager> manager;
};

inline std::shared_ptr<platform::time::ManualClock> start_clock() {
  auto clock = std::make_shared<platform::time::ManualClock>();
  clock->set_unix_millis(kStartMs);
  return clock;
}

// The value of a call that must succeed.
template <typename T>
T must(std::expected<T, MlsError> result) {
  if (!result) throw std::runtime_error(result.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace velkor::mls::testing
