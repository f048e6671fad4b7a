// An in-process mesh for engine tests: engines on one manual clock, each
// with real BLE, Wi-Fi Direct and Internet links, and a router that moves
// BLE fragments, Wi-Fi Direct messages and Internet frames between the
// links (the sending engine named as the transport peer), then lets every
// engine drain its links through the receive core. Single-threaded.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fixtures.h"
#include "engine/velkor.h"
#include "platform/time/clock.h"
#include "transport/ble/ble_transport.h"
#include "transport/internet/internet_transport.h"
#include "transport/wifi_direct/wifi_direct_transport.h"

namespace velkor::engine::testing {

struct MeshNode {
  std::string user_id;
  std::unique_ptr<Velkor> engine;
  std::shared_ptr<transport::ble::BleTransport> ble;
  std::shared_ptr<transport::wifi_direct::WifiDirectTransport> wifi;
  std::shared_ptr<transport::internet::InternetTransport> internet;
  std::shared_ptr<std::vector<ProtocolEvent>> events = std::make_shared<std::vector<ProtocolEvent>>();
  // What receive_message_core handed to the application, in order.
  std::vector<core::Message> delivered;

  std::size_t count(std::string_view event_name) const;
  // The first event of the kind, or nullptr.
  template <typename T>
  const T* first() const {
    return first_event<T>(*events);
  }
};

class TestMesh {
 public:
  TestMesh() = default;

  // A running engine named `user_id` (with mesh_config unless a
  // configuration is given), its links registered and available.
  MeshNode& add_node(std::string user_id, EngineConfig config);
  MeshNode& add_node(std::string user_id);
  MeshNode& node(std::string_view user_id);

  // Makes the two nodes neighbours on the link (both directions).
  void link_ble(std::string_view a, std::string_view b);
  void link_wifi(std::string_view a, std::string_view b);

  // Moves every frame the links hold for the outside to the links of their
  // destinations; the number of frames moved. Frames for unknown peers are
  // dropped (counted in `lost_frames`).
  std::size_t route();
  // Lets every engine drain its links through the receive core.
  void receive_all();
  // route() and receive_all() until nothing moves (at most `max_rounds`).
  void settle(int max_rounds = 16);
  // Advances the clock, runs one process tick on every engine, then settles.
  void tick_all(std::uint64_t advance_ms);

  // Hands raw bytes to a node's link as if `from` had sent them.
  void inject_ble(std::string_view to, std::string_view from, const core::Message& message);
  void inject_wifi(std::string_view to, std::string_view from, const core::Message& message);

  // Called with the bytes of every Wi-Fi Direct frame route() moves.
  std::function<void(ByteView)> on_wifi_frame;
  // When set, takes every Internet frame a node addressed to itself (the
  // operations for the relay) instead of routing it.
  std::function<void(std::string_view from, const core::Message& frame)> on_relay_frame;

  platform::time::ManualClock& clock() { return *clock_; }
  std::size_t lost_frames() const { return lost_frames_; }
  // BLE fragments moved between nodes so far.
  std::size_t ble_fragments_moved() const { return ble_fragments_moved_; }

 private:
  MeshNode* find(std::string_view user_id);

  std::shared_ptr<platform::time::ManualClock> clock_ = std::make_shared<platform::time::ManualClock>();
  std::map<std::string, std::unique_ptr<MeshNode>, std::less<>> nodes_;
  std::size_t lost_frames_ = 0;
  std::size_t ble_fragments_moved_ = 0;
};

// A frame as a link carries it (JSON or the binary wire form), decoded.
std::optional<core::Message> decode_mesh_frame(ByteView bytes);

// A configuration the mesh's engines accept: BLE, Wi-Fi Direct and Internet
// enabled, the given user id.
EngineConfig mesh_config(std::string user_id);

}  // namespace velkor::engine::testing
