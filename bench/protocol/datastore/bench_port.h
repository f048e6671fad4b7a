// The engine port the data-layer benchmarks run behind: an in-memory
// storage and a record key, events and sync hand-overs dropped.
#pragma once

#include <memory>

#include "datastore/data_engine_port.h"
#include "protocol/bench_state_storage.h"
#include "protocol/protocol_error.h"
#include "protocol/protocol_event.h"
#include "protocol/storage/record_key.h"

namespace velkor::datastore {

// Backs a DataStore with one storage object and one fixed record key that live as long as the
// port. Stores built one after another over the same port share both, which is how a document
// written by one store reaches the next. data_record_key hands out a reference into the port, so
// the port has to outlive its users.
class BenchPort final : public DataEnginePort {
 public:
  BenchPort() { record_key.install(Bytes(32, 7)); }
  protocol::SharedProtocolStateStorage data_fallback_storage() override { return storage; }
  const protocol::RecordKeySlot& data_record_key() const override { return record_key; }
  void raise_data_event(protocol::ProtocolEvent) override {}
  std::expected<void, protocol::ProtocolError> erase_data_custody() override { return {}; }
  void push_data_change(std::string_view, std::string_view, ByteView, std::optional<std::string_view>) override {}
  void push_or_offer_data(std::string_view, std::optional<std::string_view>, std::string_view) override {}
  void forget_sync_state() override {}

  // Public so that a benchmark can count the stored records directly, without going through a
  // store.
  protocol::SharedProtocolStateStorage storage = std::make_shared<protocol::BenchStateStorage>();
  protocol::RecordKeySlot record_key;
};

}  // namespace velkor::datastore
