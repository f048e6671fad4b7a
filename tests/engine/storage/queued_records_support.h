// Helpers shared by the queued-message restore suites: ids from a 16-bit
// number, a later launch over the same keys, and readers of the events and
// log lines a restore leaves.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "delivery/outbox.h"
#include "engine_storage_fixture.h"
#include "platform/log/log.h"

namespace velkor::engine::testing {

// A version-4 id ending in the two bytes of `n`, so ids order as numbers.
inline platform::codec::Uuid id16(std::uint16_t n) {
  std::array<std::uint8_t, 16> raw{};
  raw[14] = static_cast<std::uint8_t>(n >> 8);
  raw[15] = static_cast<std::uint8_t>(n);
  raw[6] = 0x40;
  raw[8] = 0x80;
  return platform::codec::Uuid::from_bytes(raw);
}

// Alice's text `n` to Bob, three times sent over BLE between the two instants.
inline delivery::OutboxEntry outbox_entry(std::uint16_t n, std::int64_t first_sent_at, std::int64_t last_sent_at) {
  delivery::OutboxEntry entry;
  entry.message.id = id16(n);
  entry.message.sender = "alice";
  entry.message.recipient = "bob";
  entry.message.app_id = "chat";
  entry.message.content = "hello " + std::to_string(n);
  entry.attempt_count = 3;
  entry.first_sent_at = first_sent_at;
  entry.last_sent_at = last_sent_at;
  entry.last_transport = protocol::TransportType::Ble;
  return entry;
}

// A configuration whose outbox entries live one hour.
inline EngineConfig hour_lifetime() {
  EngineConfig config = valid_config();
  config.protocol.retry.outbox_max_lifetime_ms = 3'600'000;
  return config;
}

// A later launch: a new engine over the same secure storage (so the same
// record key) and the given protocol-state storage.
struct Relaunch {
  EngineFixture fixture;
  Relaunch(const StoredEngine& earlier, std::shared_ptr<protocol::ProtocolStateStorage> storage,
           EngineConfig config = valid_config())
      : fixture(std::move(config)) {
    fixture.engine->attach_storages(earlier.secure, std::move(storage), protocol::SecureStorageKind::Host);
  }
  Velkor& engine() { return *fixture.engine; }
};

// The message ids of the MessageFailed events, with their reasons.
inline std::vector<std::pair<std::string, std::string>> failed_messages(const std::vector<ProtocolEvent>& events) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const ProtocolEvent& event : events) {
    if (const auto* failed = event.get_if<ProtocolEvent::MessageFailed>()) {
      out.emplace_back(failed->message_id, failed->reason);
    }
  }
  return out;
}

// The first captured line with this message, or null.
inline const platform::log::Record* find_line(const std::vector<platform::log::Record>& records,
                                              std::string_view message) {
  for (const auto& record : records) {
    if (record.message == message) return &record;
  }
  return nullptr;
}

inline std::string line_field(const platform::log::Record& record, std::string_view name) {
  for (const auto& field : record.fields) {
    if (field.name == name) return field.value;
  }
  return "<absent>";
}

}  // namespace velkor::engine::testing
