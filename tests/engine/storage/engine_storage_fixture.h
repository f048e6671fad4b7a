// An engine with storages attached: a secure storage for the record key and
// a recording protocol-state storage whose records can outlive the engine;
// and held frames with predictable ids.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "../fixtures.h"
#include "mls/storage/test_backend.h"
#include "platform/codec/byte_io.h"
#include "platform/codec/uuid.h"
#include "protocol/storage/memory_state_storage.h"
#include "reliability/custody/custody_entry.h"

namespace velkor::engine::testing {

struct StoredEngine {
  std::shared_ptr<mls::testing::TestBackend> secure = std::make_shared<mls::testing::TestBackend>();
  std::shared_ptr<protocol::testing::StateRecords> records = std::make_shared<protocol::testing::StateRecords>();
  std::shared_ptr<protocol::testing::MemoryStateStorage> state =
      std::make_shared<protocol::testing::MemoryStateStorage>(records);
  EngineFixture fixture;

  // `storage` defaults to the recording store itself.
  explicit StoredEngine(std::shared_ptr<protocol::ProtocolStateStorage> storage = nullptr,
                        EngineConfig config = valid_config())
      : fixture(std::move(config)) {
    engine().attach_storages(secure, storage ? storage : state, protocol::SecureStorageKind::Host);
  }
  Velkor& engine() { return *fixture.engine; }
};

// A version-4 id ending in byte `n`, so ids order as their numbers.
inline platform::codec::Uuid id_n(std::uint8_t n) {
  std::array<std::uint8_t, 16> raw{};
  raw[15] = n;
  raw[6] = 0x40;
  raw[8] = 0x80;
  return platform::codec::Uuid::from_bytes(raw);
}

// A sealed frame from `depositor` taken at `accepted_at_ms`, id id_n(n).
inline reliability::custody::CustodyEntry custody_entry_n(std::uint8_t n, std::int64_t accepted_at_ms,
                                                          std::string depositor = "carol") {
  reliability::custody::CustodyEntry entry;
  entry.message.id = id_n(n);
  entry.message.sender = depositor;
  entry.message.recipient = "dave";
  entry.message.app_id = "chat";
  entry.message.content = "__MLS_ENC__held " + std::to_string(n);
  entry.depositor = std::move(depositor);
  entry.custody_class = "data";
  entry.accepted_at_ms = accepted_at_ms;
  return entry;
}

// How long the tests' custody entries are held (6 hours).
inline constexpr std::int64_t kHoldMs = 21'600'000;

// The 8 little-endian bytes a stored Lamport clock holds.
inline Bytes u64_le(std::uint64_t value) { return platform::codec::ByteWriter().u64_le(value).take(); }

}  // namespace velkor::engine::testing
