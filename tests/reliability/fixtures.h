// Shared helpers of the reliability tests: numbered message ids, small
// messages, and a manual clock shared by the structure under test.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/message.h"
#include "platform/codec/uuid.h"
#include "platform/time/clock.h"
#include "reliability/seen_key.h"

namespace velkor::reliability::testing {

using platform::codec::Uuid;
using platform::time::ManualClock;

// A distinct id per number, ordered like the numbers.
inline Uuid id_n(std::uint64_t n) {
  std::array<std::uint8_t, 16> raw{};
  for (int i = 0; i < 8; ++i) raw[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  raw[6] = 0x40;  // a version-4 shape, as real ids have
  raw[8] = 0x80;
  return Uuid::from_bytes(raw);
}

// The seen key of message n from `sender`.
inline SeenKey key_n(std::uint64_t n, std::string_view sender = "alice") { return SeenKey::of(id_n(n), sender); }

inline core::Message message_n(std::uint64_t n, core::MessagePriority priority = core::MessagePriority::Medium) {
  core::Message m;
  m.id = id_n(n);
  m.sender = "alice";
  m.recipient = "bob";
  m.content = "message " + std::to_string(n);
  m.priority = priority;
  return m;
}

inline std::shared_ptr<ManualClock> manual_clock() { return std::make_shared<ManualClock>(); }

}  // namespace velkor::reliability::testing
