// An engine with storages attached: a secure storage for the record key and
// a recording protocol-state storage whose records can outlive the engine.
#pragma once

#include <memory>

#include "../fixtures.h"
#include "mls/storage/test_backend.h"
#include "protocol/storage/memory_state_storage.h"

namespace velkor::engine::testing {

struct StoredEngine {
  std::shared_ptr<mls::testing::TestBackend> secure = std::make_shared<mls::testing::TestBackend>();
  std::shared_ptr<protocol::testing::StateRecords> records = std::make_shared<protocol::testing::StateRecords>();
  std::shared_ptr<protocol::testing::MemoryStateStorage> state =
      std::make_shared<protocol::testing::MemoryStateStorage>(records);
  EngineFixture fixture;

  // `storage` defaults to the recording store itself.
  explicit StoredEngine(std::shared_ptr<protocol::ProtocolStateStorage> storage = nullptr) {
    engine().attach_storages(secure, storage ? storage : state, protocol::SecureStorageKind::Host);
  }
  Velkor& engine() { return *fixture.engine; }
};

}  // namespace velkor::engine::testing
