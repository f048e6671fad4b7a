// Messages and log helpers shared by the transport and link tests.
#pragma once

#include <string>
#include <vector>

#include "core/message.h"
#include "platform/codec/uuid.h"
#include "platform/log/log.h"

namespace velkor::transport::testing {

// A message from alice to `recipient` with an id built from `n`.
inline core::Message message_to(std::string recipient, std::uint8_t n = 1, std::string content = "hello") {
  core::Message m;
  m.id.bytes.fill(n);
  m.id.bytes[6] = 0x40 | (n & 0x0F);  // version 4
  m.id.bytes[8] = 0x80 | (n & 0x3F);
  m.sender = "alice";
  m.recipient = std::move(recipient);
  m.app_id = "app";
  m.timestamp = 1'700'000'000'000;
  m.content = std::move(content);
  return m;
}

inline std::vector<platform::log::Record> records_with(const platform::log::CaptureSink& sink,
                                                       const std::string& message) {
  std::vector<platform::log::Record> found;
  for (const auto& r : sink.records()) {
    if (r.message == message) found.push_back(r);
  }
  return found;
}

inline std::string field_of(const platform::log::Record& r, const std::string& name) {
  for (const auto& f : r.fields) {
    if (f.name == name) return f.value;
  }
  return "<missing>";
}

}  // namespace velkor::transport::testing
