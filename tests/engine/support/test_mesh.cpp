/*
 * Runs several engines inside one test by carrying whatever their links want to send straight into
 * the links of the receiving nodes. Adding a node creates, wires up and starts its engine, and
 * linking makes two nodes peers. route() then empties the outgoing queues and receive_all() lets
 * the engines take in what arrived; settle() alternates the two, and tick_all() moves the shared
 * clock first. Nodes have to be added before they are linked or injected into, since an unknown id
 * throws there.
 */
#include "engine/support/test_mesh.h"

#include <algorithm>
#include <stdexcept>

#include "core/wire_v1.h"
#include "engine/fixtures.h"
#include "transport/ingress.h"
#include "transport/transport_manager.h"

namespace velkor::engine::testing {

using transport::TransportStatus;
using protocol::TransportType;

// The first byte picks the format: 0xF5 cannot occur in valid UTF-8, so it never clashes with JSON
// text. Empty input goes to the JSON parser, and a failure in either decoder becomes nullopt.
std::optional<core::Message> decode_mesh_frame(ByteView bytes) {
  if (!bytes.empty() && bytes.front() == 0xF5) {
    auto wire = core::decode_wire_v1(bytes);
    if (!wire) return std::nullopt;
    return std::move(*wire);
  }
  auto json = core::Message::deserialize(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!json) return std::nullopt;
  return std::move(*json);
}

std::size_t MeshNode::count(std::string_view event_name) const { return count_events(*events, event_name); }

EngineConfig mesh_config(std::string user_id) {
  EngineConfig config = valid_config();
  config.protocol.user_id = std::move(user_id);
  config.protocol.enable_wifi_direct = true;
  config.protocol.enable_internet = true;
  return config;
}

MeshNode& TestMesh::add_node(std::string user_id) { return add_node(user_id, mesh_config(user_id)); }

MeshNode& TestMesh::add_node(std::string user_id, EngineConfig config) {
  auto node = std::make_unique<MeshNode>();
  node->user_id = user_id;
  auto made = Velkor::create(std::move(config), clock_);
  if (!made) throw std::runtime_error("mesh node configuration refused: " + made.error().display());
  node->engine = std::move(*made);
  node->engine->on_event([events = node->events](ProtocolEvent event) { events->push_back(std::move(event)); });
  node->ble = std::make_shared<transport::ble::BleTransport>(clock_);
  node->wifi = std::make_shared<transport::wifi_direct::WifiDirectTransport>(clock_);
  node->internet = std::make_shared<transport::internet::InternetTransport>(user_id, clock_);
  auto& links = node->engine->transport_manager();
  links.register_transport(TransportType::Ble, node->ble);
  links.register_transport(TransportType::WifiDirect, node->wifi);
  links.register_transport(TransportType::Internet, node->internet);
  if (auto started = node->engine->start(); !started) {
    throw std::runtime_error("mesh node failed to start: " + started.error().display());
  }
  node->wifi->set_status(TransportStatus::Available);
  // Drops whatever start() and the status change reported, so a test counts only events from after
  // the set-up.
  node->events->clear();
  // Taken before the pointer moves into the map; the node itself stays at the same heap address,
  // so the reference survives later additions.
  MeshNode& stored = *node;
  nodes_.emplace(std::move(user_id), std::move(node));
  return stored;
}

MeshNode* TestMesh::find(std::string_view user_id) {
  auto found = nodes_.find(user_id);
  return found == nodes_.end() ? nullptr : found->second.get();
}

MeshNode& TestMesh::node(std::string_view user_id) {
  MeshNode* found = find(user_id);
  if (!found) throw std::out_of_range("no mesh node " + std::string(user_id));
  return *found;
}

void TestMesh::link_ble(std::string_view a, std::string_view b) {
  node(a).ble->add_peer({.id = std::string(b), .discovered_at = clock_->now_monotonic(), .rssi = -50});
  node(b).ble->add_peer({.id = std::string(a), .discovered_at = clock_->now_monotonic(), .rssi = -50});
}

void TestMesh::link_wifi(std::string_view a, std::string_view b) {
  node(a).wifi->add_peer(std::string(b));
  node(b).wifi->add_peer(std::string(a));
}

void TestMesh::inject_ble(std::string_view to, std::string_view from, const core::Message& message) {
  MeshNode& target = node(to);
  // The receiving node's own transport cuts the message into fragments, so `from` need not be a
  // node of this mesh. What the link answers to each fragment is ignored.
  auto frames = target.ble->fragment_message(from, message);
  if (!frames) throw std::runtime_error("cannot fragment: " + frames.error().display());
  for (const Bytes& frame : *frames) (void)target.ble->on_fragment_received_from(frame, from);
}

void TestMesh::inject_wifi(std::string_view to, std::string_view from, const core::Message& message) {
  auto bytes = transport::serialize_for_transport(message);
  if (!bytes) throw std::runtime_error("cannot encode: " + bytes.error().display());
  (void)node(to).wifi->on_data_received_from(*bytes, from);
}

std::size_t TestMesh::route() {
  std::size_t moved = 0;
  for (auto& [sender_id, sender] : nodes_) {
    // The loop ends on an error as well as on an empty queue. Nodes are visited in id order, so a
    // frame queued on a node already passed waits for the next route(). Lost frames count as moved
    // too.
    while (auto fragment = sender->ble->get_next_fragment()) {
      if (!*fragment) break;
      MeshNode* target = find((*fragment)->key);
      ++moved;
      if (!target) {
        ++lost_frames_;
        continue;
      }
      ++ble_fragments_moved_;
      (void)target->ble->on_fragment_received_from((*fragment)->bytes, sender_id);
    }
    while (auto frame = sender->wifi->get_next_message()) {
      if (!*frame) break;
      MeshNode* target = find((*frame)->key);
      ++moved;
      if (!target) {
        ++lost_frames_;
        continue;
      }
      if (on_wifi_frame) on_wifi_frame((*frame)->bytes);
      (void)target->wifi->on_data_received_from((*frame)->bytes, sender_id);
    }
    while (auto frame = sender->internet->get_next_message()) {
      if (!*frame) break;
      ++moved;
      sender->internet->confirm_sent((*frame)->key);
      // Here the key only confirms the sending; the destination has to be read from the decoded
      // message. A frame that cannot be decoded has no target and counts as lost.
      const std::optional<core::Message> decoded = decode_mesh_frame((*frame)->bytes);
      // Without the hook, a frame addressed to its own sender is delivered back to that same node.
      if (decoded && on_relay_frame && decoded->recipient == sender_id) {
        on_relay_frame(sender_id, *decoded);
        continue;
      }
      MeshNode* target = decoded ? find(decoded->recipient) : nullptr;
      if (!target) {
        ++lost_frames_;
        continue;
      }
      (void)target->internet->on_data_received_from((*frame)->bytes, sender_id);
    }
  }
  return moved;
}

void TestMesh::receive_all() {
  for (auto& [id, node] : nodes_) {
    while (auto message = node->engine->receive_message_core()) node->delivered.push_back(std::move(*message));
  }
}

// receive_all() runs even when nothing moved, so injected frames are still drained. A message and
// its reply take three rounds: one moves each, and the third moves nothing and returns. Reaching
// `max_rounds` is not reported.
void TestMesh::settle(int max_rounds) {
  for (int round = 0; round < max_rounds; ++round) {
    const std::size_t moved = route();
    receive_all();
    if (moved == 0) return;
  }
}

void TestMesh::tick_all(std::uint64_t advance_ms) {
  clock_->advance_millis(advance_ms);
  for (auto& [id, node] : nodes_) {
    if (auto ticked = node->engine->process(); !ticked) throw std::runtime_error("tick failed: " + ticked.error().display());
  }
  settle();
}

}  // namespace velkor::engine::testing
