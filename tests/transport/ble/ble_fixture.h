// A BLE link on a manual clock, and messages of a chosen encoded size.
#pragma once

#include <memory>
#include <string>

#include "core/message_json.h"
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
// smallest JSON message. The content is made of dots (no base64 run).
inline core::Message message_of_size(std::size_t size, std::string recipient = "p1", std::uint8_t n = 1) {
  core::Message m = message_to(std::move(recipient), n, "");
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

  void connect(const std::string& peer, std::int16_t rssi = -60) {
    link.add_peer({peer, clock->now_monotonic(), rssi});
  }
};

}  // namespace velkor::transport::ble::testing
