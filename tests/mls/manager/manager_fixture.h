// Shared set-up of the MLS manager tests: a manager over a recording
// in-memory backend and a manual clock, log capture helpers, and key
// packages of other installs made with the library directly.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/peer_address.h"
#include "mls/identity_keys.h"
#include "mls/manager/mls_manager.h"
#include "mls/storage/test_backend.h"
#include "platform/crypto/random.h"
#include "platform/log/log.h"
#include "platform/mls/key_packages.h"
#include "platform/mls/tls_codec.h"
#include "platform/time/clock.h"

namespace velkor::mls {

// Reaches into the manager where a test needs a state no public call makes.
struct MlsManagerTestAccess {
  // Leaves the signer slot's lock poisoned, as a writer that failed inside would.
  static void poison_signer_slot(MlsManager& manager) {
    try {
      auto guard = manager.signer_slot_.lock_exclusive();
      throw std::runtime_error("failure while writing the signer slot");
    } catch (const std::runtime_error&) {
    }
  }
  // Groups and sessions the manager holds in memory.
  static std::size_t cached_groups(const MlsManager& manager) {
    return manager.session_store_.cached_groups() + manager.group_store_.cached_groups();
  }
};

namespace testing {

namespace lib = platform::mls;

// 2023-11-14T22:13:20Z
inline constexpr std::int64_t kStartMs = 1'700'000'000'000;

inline std::string address_of(ByteView public_key) {
  auto address = derive_address(public_key);
  if (!address) throw std::runtime_error("bad key in test");
  return *address;
}

struct ManagerFixture {
  ManagerFixture() { clock->set_unix_millis(kStartMs); }

  // Mints the identity, builds the manager over its address and loads it.
  MlsManager& launch() {
    auto minted = MlsManager::mint_identity(backend);
    EXPECT_TRUE(minted.has_value()) << minted.error().display();
    owned = std::make_unique<MlsManager>(backend, core::encode_address(minted->address), clock);
    auto loaded = owned->load_or_create_identity();
    EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
    return *owned;
  }

  // The backend's mutating calls since the last clear: "store key_package", ...
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const std::string& op : backend->operations()) {
      if (!op.starts_with("load") && !op.starts_with("list")) out.push_back(op);
    }
    return out;
  }

  std::shared_ptr<TestBackend> backend = std::make_shared<TestBackend>();
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  std::unique_ptr<MlsManager> owned;
};

// The messages of the captured records, in order.
inline std::vector<std::string> messages(const platform::log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& record : sink.records()) out.push_back(record.message);
  return out;
}

inline bool logged(const platform::log::CaptureSink& sink, std::string_view message) {
  auto all = messages(sink);
  return std::ranges::find(all, message) != all.end();
}

inline const platform::log::Record* find_record(const std::vector<platform::log::Record>& records,
                                                std::string_view message) {
  for (const auto& record : records) {
    if (record.message == message) return &record;
  }
  return nullptr;
}

// Another install: its own key pair; its packages claim `identity`, by
// default the address of its key.
struct PeerInstall {
  PeerInstall() : keys(lib::generate_signature_key_pair(platform::crypto::system_random())) {}

  std::string address() const { return address_of(keys.public_key); }

  Bytes key_package(std::uint64_t not_before, std::uint64_t not_after, std::string identity = {}) const {
    if (identity.empty()) identity = address();
    auto made = lib::make_key_package(platform::crypto::system_random(),
                                      lib::BasicCredential{Bytes(identity.begin(), identity.end())}, keys,
                                      lib::Lifetime{not_before, not_after}, false);
    if (!made) throw std::runtime_error("cannot make a key package in test");
    return lib::encode(made->key_package);
  }

  lib::SignatureKeyPair keys;
};

}  // namespace testing
}  // namespace velkor::mls
