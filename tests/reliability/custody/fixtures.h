// Shared helpers of the custody tests: numbered sealed frames, a store
// with small quotas, and a lookup of captured log records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/message.h"
#include "platform/codec/uuid.h"
#include "platform/log/log.h"
#include "protocol/protocol_config.h"

namespace velkor::reliability::custody::testing {

using platform::codec::Uuid;

// A distinct id per number, ordered like the numbers.
inline Uuid id_n(std::uint64_t n) {
  std::array<std::uint8_t, 16> raw{};
  for (int i = 0; i < 8; ++i) raw[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  raw[6] = 0x40;
  raw[8] = 0x80;
  return Uuid::from_bytes(raw);
}

// A sealed frame from `sender` to `recipient` whose footprint is
// 11 + padding + sender + recipient + 3 (app id) bytes.
inline core::Message frame(std::uint64_t n, std::string sender = "alice", std::string recipient = "bob",
                           std::size_t padding = 0) {
  core::Message m;
  m.id = id_n(n);
  m.sender = std::move(sender);
  m.recipient = std::move(recipient);
  m.app_id = "app";
  m.content = "__MLS_ENC__" + std::string(padding, 'x');
  return m;
}

inline protocol::CustodyConfig enabled_config() {
  protocol::CustodyConfig config;
  config.enabled = true;
  return config;
}

// The fields of the last record with this message text, or nothing.
inline std::optional<platform::log::Record> find_log(const platform::log::CaptureSink& sink, std::string_view message) {
  std::optional<platform::log::Record> found;
  for (const auto& record : sink.records()) {
    if (record.message == message) found = record;
  }
  return found;
}

inline std::string field(const platform::log::Record& record, std::string_view name) {
  for (const auto& f : record.fields) {
    if (f.name == name) return f.value;
  }
  return "<absent>";
}

}  // namespace velkor::reliability::custody::testing
