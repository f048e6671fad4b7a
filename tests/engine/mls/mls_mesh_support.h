// Engines on the test mesh with MLS switched on: each over its own
// in-memory secure and protocol-state storages, named by the address of
// the identity it mints, with automatic key exchange.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "core/peer_address.h"
#include "engine/support/test_mesh.h"
#include "mls/manager/mls_manager.h"
#include "mls/storage/test_backend.h"
#include "protocol/storage/memory_state_storage.h"

namespace velkor::engine::testing {

struct MlsStores {
  std::shared_ptr<mls::testing::TestBackend> secure = std::make_shared<mls::testing::TestBackend>();
  std::shared_ptr<protocol::testing::StateRecords> records = std::make_shared<protocol::testing::StateRecords>();
  std::shared_ptr<protocol::testing::MemoryStateStorage> state =
      std::make_shared<protocol::testing::MemoryStateStorage>(records);
};

// The address the stores' identity has (minting it on first use).
inline std::string identity_address(const MlsStores& stores) {
  auto identity = mls::MlsManager::mint_identity(stores.secure);
  if (!identity) throw std::runtime_error(identity.error().display());
  return core::encode_address(identity->address);
}

inline EngineConfig mls_mesh_config(std::string user_id) {
  EngineConfig config = mesh_config(std::move(user_id));
  config.protocol.encryption.enabled = true;
  config.protocol.encryption.auto_key_exchange = true;
  config.protocol.control_freshness_check = true;
  return config;
}

inline MeshNode& add_mls_node(TestMesh& mesh, const MlsStores& stores) {
  const std::string address = identity_address(stores);
  MeshNode& node = mesh.add_node(address, mls_mesh_config(address));
  if (auto initialized = node.engine->initialize_mls(stores.secure, stores.state); !initialized) {
    throw std::runtime_error(initialized.error().display());
  }
  return node;
}

}  // namespace velkor::engine::testing
