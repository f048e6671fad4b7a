// An engine with storages attached: a secure storage for the record key and
// a recording protocol-state storage whose records can outlive the engine;
// a storage that fails one operation on one category; and held frames with
// predictable ids.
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

// Fails every call of one operation on one category with a storage error.
class CategoryFailure final : public protocol::ProtocolStateStorage {
 public:
  CategoryFailure(std::shared_ptr<protocol::ProtocolStateStorage> inner, protocol::testing::StorageOp op,
                  std::string category)
      : inner_(std::move(inner)), op_(op), category_(std::move(category)) {}
  std::expected<void, protocol::StateStoreError> store(std::string_view c, std::string_view k, ByteView v) override {
    if (fails(protocol::testing::StorageOp::Store, c)) return std::unexpected(protocol::StateStoreError::store_failed(kCause));
    return inner_->store(c, k, v);
  }
  std::expected<std::optional<Bytes>, protocol::StateStoreError> load(std::string_view c, std::string_view k) override {
    if (fails(protocol::testing::StorageOp::Load, c)) return std::unexpected(protocol::StateStoreError::load_failed(kCause));
    return inner_->load(c, k);
  }
  std::expected<void, protocol::StateStoreError> delete_record(std::string_view c, std::string_view k) override {
    if (fails(protocol::testing::StorageOp::Delete, c)) {
      return std::unexpected(protocol::StateStoreError::delete_failed(kCause));
    }
    return inner_->delete_record(c, k);
  }
  std::expected<std::vector<std::string>, protocol::StateStoreError> list_keys(std::string_view c) override {
    if (fails(protocol::testing::StorageOp::List, c)) return std::unexpected(protocol::StateStoreError::load_failed(kCause));
    return inner_->list_keys(c);
  }

 private:
  static constexpr const char* kCause = "disk gone";
  bool fails(protocol::testing::StorageOp op, std::string_view c) const { return op == op_ && c == category_; }

  std::shared_ptr<protocol::ProtocolStateStorage> inner_;
  protocol::testing::StorageOp op_;
  std::string category_;
};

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
