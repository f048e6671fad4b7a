// A BLE link on a manual clock, messages of a chosen encoded size, and the
// frames of a message as a sender cuts them and a host hands them in.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/message_json.h"
#include "core/sender_hash.h"
#include "platform/time/clock.h"
#include "transport/ble/ble_transport.h"
#include "transport/ble/fragment_frame.h"
#include "transport/ingress.h"
#include "transport/transport_test_support.h"

namespace velkor::transport::ble::testing {

using transport::testing::field_of;
using transport::testing::message_to;
using transport::testing::records_with;

// A message for `recipient` whose transport encoding is exactly `size`
// bytes: the JSON form, or the binary wire form for sizes below the
// smallest JSON message. The content is made of dots (no base64 run). Its
// sender is p1, the peer a receiving link hears it from (hosts name peers
// by their address).
inline core::Message message_of_size(std::size_t size, std::string recipient = "p1", std::uint8_t n = 1) {
  core::Message m = message_to(std::move(recipient), n, "");
  m.sender = "p1";
  m.use_wire_v1 = core::message_to_json(m)->size() > size;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::size_t now = serialize_for_transport(m)->size();
    if (now < size) m.content.append(size - now, '.');
    if (now > size) m.content.resize(m.content.size() - std::min(m.content.size(), now - size));
  }
  return m;
}

// The message as a receiver decodes it: the wire-form flag never travels.
inline core::Message as_received(core::Message m) {
  m.use_wire_v1 = false;
  return m;
}

struct BleFixture {
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  BleTransport link{clock};
  // The messages the engine says a link took before (in an earlier life,
  // or another link).
  std::shared_ptr<std::set<platform::codec::Uuid>> taken = std::make_shared<std::set<platform::codec::Uuid>>();

  BleFixture() {
    link.set_taken_before([taken = taken](const core::Message& m) { return taken->contains(m.id); });
  }

  void connect(const std::string& peer, std::int16_t rssi = -60) {
    link.add_peer({peer, clock->now_monotonic(), rssi});
  }
};

// Cuts `n` one-fragment messages of distinct ids for p1, made now.
inline void cut_others(BleFixture& f, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    core::Message other = message_of_size(100, "p1", 3);
    other.id.bytes[0] = static_cast<std::uint8_t>(i);
    other.id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    other.timestamp = f.clock->now_unix_millis();
    ASSERT_EQ(f.link.fragment_message("p1", other)->size(), 1U);
  }
}

// The frames of `m` as a fresh link cuts them for a peer with no stored size.
inline std::vector<Bytes> frames_of(const core::Message& m) {
  BleFixture sender;
  return *sender.link.fragment_message("p1", m);
}

// A frame of `count` fragments of id `id` carrying `payload`.
inline Bytes raw(std::string_view id, std::uint16_t index, std::uint16_t count, std::size_t payload = 4,
                 std::uint8_t fill = 'z') {
  return encode_fragment(id, index, count, Bytes(payload, fill));
}

// The message as the host path hands it on: received from `peer`.
inline core::Message received_from(const core::Message& m, std::string peer = "p1") {
  core::Message received = as_received(m);
  received.transport_peer_id = std::move(peer);
  return received;
}

// What the engine makes of a message the link hands on.
enum class Verdict { Taken, Refused };

// What the link hands on, as the host path gives it a frame from `peer`:
// the messages it completed, each judged as `verdict` says (an engine takes
// a message it receives or knows as a duplicate, and refuses one that does
// not open).
inline std::vector<core::Message> hand_in(BleTransport& link, const Bytes& frame, std::string_view peer = "p1",
                                          Verdict verdict = Verdict::Taken) {
  EXPECT_TRUE(link.on_fragment_received_from(frame, peer));
  std::vector<core::Message> completed;
  for (auto message = link.receive(); message && *message; message = link.receive()) {
    link.settle_received((*message)->id, core::SenderHash::of((*message)->sender), verdict == Verdict::Taken);
    completed.push_back(std::move(**message));
  }
  return completed;
}

}  // namespace velkor::transport::ble::testing
