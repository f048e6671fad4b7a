// A data layer over an in-memory storage with a record key, behind a port
// that records the events it is given. Header-only; not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "datastore/data_store.h"
#include "protocol/protocol_event.h"
#include "protocol/storage/memory_state_storage.h"
#include "protocol/storage/record_key.h"

namespace velkor::datastore::testing {

class FakeEnginePort final : public DataEnginePort {
 public:
  FakeEnginePort() {
    const Bytes key(32, 7);
    record_key.install(key);
  }
  protocol::SharedProtocolStateStorage data_fallback_storage() override { return storage; }
  const protocol::RecordKeySlot& data_record_key() const override { return record_key; }
  void raise_data_event(protocol::ProtocolEvent event) override { events.push_back(std::move(event)); }
  std::expected<void, protocol::ProtocolError> erase_data_custody() override {
    ++custody_erasures;
    if (custody_error) return std::unexpected(protocol::ProtocolError::internal(*custody_error));
    return {};
  }
  void push_data_change(std::string_view space, std::string_view doc, ByteView /*delta*/,
                        std::optional<std::string_view> /*origin*/) override {
    changes.push_back(std::string(space) + "/" + std::string(doc));
  }
  void push_or_offer_data(std::string_view space, std::optional<std::string_view> /*origin*/,
                          std::string_view cause) override {
    offers.push_back(std::string(space) + " " + std::string(cause));
  }
  void forget_sync_state() override { ++sync_forgotten; }

  protocol::SharedProtocolStateStorage storage;
  protocol::RecordKeySlot record_key;
  std::vector<protocol::ProtocolEvent> events;
  std::vector<std::string> changes;  // "space/doc" per delta handed to sync
  std::vector<std::string> offers;   // "space cause"
  int custody_erasures = 0;
  int sync_forgotten = 0;
  std::optional<std::string> custody_error;
};

struct DataFixture {
  explicit DataFixture(bool enabled = true)
      : DataFixture(std::make_shared<protocol::testing::MemoryStateStorage>(), enabled) {}
  // A data layer over records another one stored, as after a restart.
  explicit DataFixture(std::shared_ptr<protocol::testing::MemoryStateStorage> records, bool enabled = true)
      : memory(std::move(records)), store(port, enabled) {
    port.storage = memory;
  }

  // Puts a storage in front of the records that fails the n-th call of `op`.
  std::shared_ptr<protocol::testing::FaultInjectingStorage> fail_nth(protocol::testing::StorageOp op, std::size_t nth,
                                                                     protocol::StateStoreError error) {
    auto faulty = std::make_shared<protocol::testing::FaultInjectingStorage>(memory, op, nth, std::move(error));
    port.storage = faulty;
    return faulty;
  }

  DataStorage storage() const { return DataStorage(memory, port.record_key); }
  // Seals and stores a record as the data layer would.
  void put(std::string_view category, std::string_view key, ByteView value) const {
    ASSERT_TRUE(storage().store(category, key, value).has_value());
  }

  std::shared_ptr<protocol::testing::MemoryStateStorage> memory;
  FakeEnginePort port;
  DataStore store;
};

// The delta of the pending edits; empty when there is none.
inline Bytes delta_of(OpenDocument& doc) {
  auto delta = doc.commit_and_export_delta();
  return delta && *delta ? (*delta)->delta : Bytes{};
}

// "ok", or the error's display text.
template <typename Result>
std::string failure(const Result& result) {
  return result ? "ok" : result.error().display();
}

inline std::string text_of(const std::expected<std::string, protocol::ProtocolError>& result) {
  return result ? *result : "error: " + result.error().display();
}

}  // namespace velkor::datastore::testing
