// Several engines in one process driven through VelkorApi alone, as a host
// application drives them: the harness plays the radios and an Internet
// relay. BLE fragments and Wi-Fi Direct messages go to the peer a pull
// names (delivered with the sender as peer id); the relay fake pulls from
// every connected node, delivers to the recipient with the sender as peer
// id and confirms each frame to its sender. Single-threaded.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/api/velkor_api.h"
#include "fixtures.h"
#include "platform/time/clock.h"

namespace velkor::ffi::testing {

struct HostNode {
  std::string user_id;
  std::shared_ptr<VelkorApi> api;
  std::shared_ptr<RecordingEventCallback> events = std::make_shared<RecordingEventCallback>();

  // The "type" of every event the host saw, in order.
  std::vector<std::string> event_types() const;
  // The events whose "type" is `type`, as JSON texts.
  std::vector<std::string> events_of(std::string_view type) const;
};

class HostMesh {
 public:
  // A started engine with the BLE, Wi-Fi Direct and Internet links, all
  // three reported up by the host.
  HostNode& add_node(const std::string& user_id);
  // The same with MLS over in-memory storages (initialised before the
  // start) and automatic key exchange; its user id is the address MLS
  // derives.
  HostNode& add_mls_node();
  HostNode& node(std::string_view user_id);

  // Both hosts report the other in BLE range / connected over Wi-Fi Direct.
  void link_ble(std::string_view a, std::string_view b, std::int16_t rssi = -60);
  void link_wifi(std::string_view a, std::string_view b);
  // Both hosts report the other disconnected from Wi-Fi Direct.
  void unlink_wifi(std::string_view a, std::string_view b);

  // Moves every pending BLE fragment, Wi-Fi Direct message and relay frame
  // once; the number moved.
  std::size_t route();
  // route() until nothing moves.
  void settle(int max_rounds = 32);

  platform::time::ManualClock& clock() { return *clock_; }
  std::size_t ble_fragments_moved() const { return ble_fragments_moved_; }
  std::size_t wifi_messages_moved() const { return wifi_messages_moved_; }
  std::size_t relay_frames_moved() const { return relay_frames_moved_; }

 private:
  HostNode* find(std::string_view user_id);
  // Starts the host object and reports its three links up.
  HostNode& adopt(std::shared_ptr<VelkorApi> api, std::string user_id);

  std::shared_ptr<platform::time::ManualClock> clock_ = std::make_shared<platform::time::ManualClock>();
  std::map<std::string, std::unique_ptr<HostNode>, std::less<>> nodes_;
  std::size_t ble_fragments_moved_ = 0;
  std::size_t wifi_messages_moved_ = 0;
  std::size_t relay_frames_moved_ = 0;
};

}  // namespace velkor::ffi::testing
