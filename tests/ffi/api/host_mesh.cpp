/*
 * Plays the host side for a set of engines: it creates and opens them, then acts as the radios and
 * relay between them. A node's engine gets its event callback, is started and has its links
 * reported up before the node is filed under its user id. From then on route() drains each
 * engine's outgoing queues in the order the nodes were added, and each frame passes the watch, the
 * loss rules, the hold rule and perhaps the disorder before hand_over() gives it to the receiving
 * engine. Refused setup throws InternalFault, while refused calls on a running engine mostly show
 * as test failures.
 */
#include "host_mesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "engine/velkor.h"
#include "mls/storage/test_backend.h"
#include "platform/base/internal_fault.h"
#include "protocol/storage/memory_state_storage.h"
#include "support/seeded_random.h"
#include "transport/ble/fragment_frame.h"

namespace velkor::ffi::testing {

// Counts events, not occurrences: an event that contains the text twice adds one. An empty text is
// found in every event, so it counts them all.
std::size_t count_mentioning(const std::vector<std::string>& events, std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      events.begin(), events.end(), [&](const std::string& e) { return e.find(text) != std::string::npos; }));
}

// Empties the node's BLE queue, so a later route() has none of these frames left to carry. A frame
// that does not parse fails the test and is left out of the result.
std::map<std::string, std::vector<Bytes>> pull_frames(HostNode& node) {
  std::map<std::string, std::vector<Bytes>> frames;
  while (auto packet = node.api->ble_get_next_fragment()) {
    const auto view = transport::ble::parse_fragment(packet->data);
    EXPECT_TRUE(view.has_value());
    if (view) frames[std::string(view->message_id)].push_back(std::move(packet->data));
  }
  return frames;
}

Sent tally_sent(const std::vector<Bytes>& frames) {
  Sent sent;
  // Keyed by message id, so frames of several messages may be mixed in any order.
  std::map<std::string, std::pair<std::size_t, std::size_t>> by_id;  // frames, count
  for (const Bytes& frame : frames) {
    const auto view = transport::ble::parse_fragment(frame);
    EXPECT_TRUE(view.has_value());
    if (!view) continue;
    ++sent.frames;
    sent.bytes += frame.size();
    auto& [sent_frames, count] = by_id[std::string(view->message_id)];
    ++sent_frames;
    count = view->count;
  }
  for (const auto& [id, frames_and_count] : by_id) {
    // Whole copies are the quotient and stray frames the remainder: 7 frames of a message cut into
    // 3 give 2 copies and 1 stray. The tally goes by number alone and does not check which
    // fragments of the message are there.
    sent.copies += frames_and_count.first / frames_and_count.second;
    sent.stray += frames_and_count.first % frames_and_count.second;
  }
  return sent;
}

// Like pull_frames(), this takes the frames off the queue instead of delivering them.
Sent pull_sent(HostNode& node) {
  std::vector<Bytes> frames;
  while (auto packet = node.api->ble_get_next_fragment()) frames.push_back(std::move(packet->data));
  return tally_sent(frames);
}

// Tells one side's view only; a test that needs the session ready at both ends asks twice with the
// arguments swapped. No state for the peer gives false.
bool confirmed(const HostNode& self, const HostNode& peer) {
  auto state = self.api->get_establishment_state(peer.user_id);
  return state && *state == protocol::EstablishmentState::SessionConfirmed;
}

std::vector<std::string> HostNode::event_types() const {
  std::vector<std::string> types;
  for (const std::string& json : events->events()) types.push_back(event_type_of(json));
  return types;
}

std::vector<std::string> HostNode::events_of(std::string_view type) const { return events->of_type(type); }

// A write refused as a full disk refuses it.
constexpr std::string_view kDiskFull = "no space left on device";

class FullDiskStateStorage final : public protocol::testing::RefusingStorage {
 public:
  FullDiskStateStorage() : RefusingStorage(std::make_shared<protocol::testing::MemoryStateStorage>()) {}
  // Read at each operation, so a test can fill or clear the disk while an engine is running over
  // the storage.
  HostMesh::FullStorages full = HostMesh::FullStorages::None;

 private:
  std::optional<protocol::StateStoreError> refuse(protocol::testing::StorageOp op, std::string_view) override {
    // Both and ProtocolState alike refuse here. Only Store fails, so what was written before the
    // disk filled can still be read.
    if (full == HostMesh::FullStorages::None || op != protocol::testing::StorageOp::Store) return std::nullopt;
    return protocol::testing::failure_of(op, std::string(kDiskFull));
  }
};

// Both storages live as long as an engine over them: which are full is
// kept by the state storage.
struct ProvidedStorages {
  ProvidedStorages() {
    // The callback shares ownership of the state storage, so the flag it reads stays valid for as
    // long as the secure storage keeps the callback. The state storage holds nothing back, so no
    // ownership cycle arises. ProtocolState alone lets these writes through.
    secure->failure = [disk = state](const mls::testing::TestBackend::Call& call) -> std::optional<mls::MlsStorageError> {
      if (disk->full != HostMesh::FullStorages::Both || call.op != "store") return std::nullopt;
      return mls::MlsStorageError{mls::MlsStorageError::Kind::StoreFailed, std::string(kDiskFull)};
    };
  }

  std::shared_ptr<FullDiskStateStorage> state = std::make_shared<FullDiskStateStorage>();
  std::shared_ptr<mls::testing::TestBackend> secure = std::make_shared<mls::testing::TestBackend>();
};

namespace {

// The same key serves every opening, so that a restarted node opens its file stores with the key
// they were created under.
const Bytes kStoreKey(32, 7);
// What a node with its own storage (file stores or the host's) is
// configured with; the engine goes by the address derived from its identity.
constexpr std::string_view kStoredNodeUserId = "stored";

// Sealing::Off leaves the encryption settings of valid_config() as they are. Callers adjust the
// result before create_engine(), which has the last word on the compact forms and can turn the
// withheld acknowledgement off again.
VelkorConfig node_config(const std::string& user_id, NodeLinks links, Sealing sealing = Sealing::Off) {
  VelkorConfig config = valid_config();
  config.user_id = user_id;
  config.ble_enabled = true;
  config.wifi_direct_enabled = links.wifi_direct;
  config.internet_enabled = links.internet;
  if (sealing != Sealing::Off) {
    config.encryption_enabled = config.auto_key_exchange = config.require_encryption = true;
    config.withhold_ack_on_decrypt_failure = true;
  }
  config.auto_establish_sessions = sealing == Sealing::Queued;
  return config;
}

}  // namespace

// Every engine of the mesh comes from here, replacements included, so all share one manual clock
// and the mesh-wide switches as they stand at this moment. Changing a switch later leaves engines
// already created as they were.
std::shared_ptr<VelkorApi> HostMesh::create_engine(VelkorConfig config) {
  config.wire_v1_enabled = config.sealed_envelope_enabled = compact_forms_;
  if (acknowledge_unopened_) config.withhold_ack_on_decrypt_failure = false;
  auto api = VelkorApi::create(std::move(config), clock_);
  if (!api) throw InternalFault("host mesh node refused: " + api.error().display());
  // Each engine its own stream, also one that replaces a node's engine.
  const std::uint64_t seed = (std::uint64_t{id_seed_} << 32) | engines_created_++;
  auto seeded = (*api)->run_shared([seed](engine::Velkor& core) -> std::expected<void, protocol::ProtocolError> {
    core.draw_message_ids_from(std::make_shared<test_support::SeededRandom>(seed));
    return {};
  });
  if (!seeded) throw InternalFault("host mesh node without seeded ids: " + seeded.error().display());
  return std::move(*api);
}

HostNode& HostMesh::add_node(const std::string& user_id, NodeLinks links) {
  return adopt(create_engine(node_config(user_id, links)), user_id, links);
}

// MLS and the data layer are set up before adopt() starts the engine, and the address must exist
// by then because it becomes the node's key in the mesh. Even with Sealing::Off, encryption and
// key exchange are switched on, but encryption is not made a requirement here. The storages are
// not kept in the node, so restart() refuses it.
HostNode& HostMesh::add_mls_node(NodeLinks links, Sealing sealing, Documents documents) {
  VelkorConfig config = node_config(valid_config().user_id, links, sealing);
  config.encryption_enabled = true;
  config.auto_key_exchange = true;
  config.data_layer_enabled = documents == Documents::Synced;
  std::shared_ptr<VelkorApi> api = create_engine(std::move(config));
  auto initialized = api->initialize_mls(std::make_shared<mls::testing::TestBackend>(),
                                         std::make_shared<protocol::testing::MemoryStateStorage>());
  if (!initialized) throw InternalFault("host mesh node without MLS: " + initialized.error().display());
  std::optional<std::string> address = api->local_address();
  if (!address) throw InternalFault("host mesh node without an address");
  std::optional<DataStoreApi> data;
  if (documents == Documents::Synced) {
    auto attached = DataStoreApi::with_storage(api, std::make_shared<protocol::testing::MemoryStateStorage>());
    if (!attached) throw InternalFault("host mesh node without documents: " + attached.error().display());
    data = std::move(*attached);
  }
  HostNode& added = adopt(std::move(api), std::move(*address), links);
  added.sealing = sealing;
  added.data = std::move(data);
  return added;
}

// The node is filed only after open_stored(), since its user id is not known until MLS has been
// opened. It owns the temporary roots, which therefore outlast each engine opened over them.
HostNode& HostMesh::add_stored_node(NodeLinks links, Sealing sealing, Documents documents) {
  auto node = std::make_unique<HostNode>();
  node->links = links;
  node->sealing = sealing;
  node->documents = documents;
  node->stores = std::make_unique<test_support::TempRoots>();
  open_stored(*node);
  return insert(std::move(node));
}

HostNode& HostMesh::add_provided_node(NodeLinks links, Sealing sealing) {
  auto node = std::make_unique<HostNode>();
  node->links = links;
  node->sealing = sealing;
  node->provided = std::make_shared<ProvidedStorages>();
  open_stored(*node);
  return insert(std::move(node));
}

// Takes effect from the next write, with no restart; None makes writes succeed again.
void HostMesh::set_disk_full(std::string_view user_id, FullStorages full) {
  HostNode& filled = node(user_id);
  if (!filled.provided) throw InternalFault("only a node over provided storages fills its disk");
  filled.provided->state->full = full;
}

HostNode& HostMesh::add_hosted_node(NodeStorages storages, NodeLinks links, Sealing sealing) {
  auto node = std::make_unique<HostNode>();
  node->links = links;
  node->sealing = sealing;
  open_hosted(*node, std::move(storages));
  return insert(std::move(node));
}

void HostMesh::relaunch(std::string_view user_id, NodeStorages storages) {
  // Copied first, because the caller may pass a view of the node's own user_id, which opening the
  // new engine assigns anew.
  const std::string address(user_id);
  HostNode& relaunched = node(address);
  // Moving the engine aside without stop() keeps it alive until the mesh itself goes, so neither a
  // shutdown nor a destructor runs. The air no longer pulls from it, since route() asks the node's
  // current engine.
  abandoned_.push_back(std::move(relaunched.api));
  open_hosted(relaunched, std::move(storages));
  // The node stays filed under its old address, so the storages passed in must lead to the same
  // identity.
  EXPECT_EQ(relaunched.user_id, address);
}

void HostMesh::relaunch(std::string_view user_id) {
  const std::string address(user_id);
  HostNode& relaunched = node(address);
  if (!relaunched.provided) throw InternalFault("only a node over provided storages relaunches over them");
  abandoned_.push_back(std::move(relaunched.api));
  open_stored(relaunched);
  EXPECT_EQ(relaunched.user_id, address);
}

// The order matters: the engine stops, closes its file stores and is let go before while_down
// runs, so that callback may work on the stores' files. Provided storages have nothing to close
// and stay with the node.
void HostMesh::restart(std::string_view user_id, const std::function<void()>& while_down) {
  const std::string address(user_id);
  HostNode& restarted = node(address);
  if (!restarted.stores && !restarted.provided) throw InternalFault("only a node that keeps its state restarts");
  EXPECT_TRUE(restarted.api->stop().has_value());
  if (restarted.stores) {
    EXPECT_TRUE(restarted.api->close_file_stores().has_value());
  }
  restarted.api.reset();
  if (while_down) while_down();
  open_stored(restarted);
  EXPECT_EQ(restarted.user_id, address);
}

HostNode& HostMesh::adopt(std::shared_ptr<VelkorApi> api, std::string user_id, NodeLinks links) {
  auto node = std::make_unique<HostNode>();
  node->user_id = std::move(user_id);
  node->links = links;
  node->api = std::move(api);
  // Set before the start, so that events raised while starting are recorded.
  node->api->set_event_callback(node->events);
  start_with_links(*node);
  return insert(std::move(node));
}

// The user id must be set and new to the mesh. Nodes live on the heap, so the returned reference
// and the pointer in added_ stay valid as more nodes join.
HostNode& HostMesh::insert(std::unique_ptr<HostNode> node) {
  HostNode& added = *node;
  nodes_.emplace(added.user_id, std::move(node));
  added_.push_back(&added);
  return added;
}

void HostMesh::open_stored(HostNode& node) {
  VelkorConfig config = node_config(std::string(kStoredNodeUserId), node.links, node.sealing);
  config.data_layer_enabled = node.documents == Documents::Synced;
  node.api = create_engine(std::move(config));
  // Registered before the stores open, so that events raised while opening them are recorded too.
  node.api->set_event_callback(node.events);
  auto opened = node.stores
                    ? node.api->initialize_mls_with_file_stores(node.stores->mls(), node.stores->state(), kStoreKey)
                    : node.api->initialize_mls(node.provided->secure, node.provided->state);
  if (!opened) throw InternalFault("host mesh stores refused: " + opened.error().display());
  node.user_id = node.api->local_address().value_or("");
  start_with_links(node);
}

// Runs with the data layer on whatever the node's documents setting says, and makes Required queue
// a send just as Queued does.
void HostMesh::open_hosted(HostNode& node, NodeStorages storages) {
  VelkorConfig config = node_config(std::string(kStoredNodeUserId), node.links, node.sealing);
  config.data_layer_enabled = true;
  // A sealed send waits in the queue for its session instead of failing.
  config.auto_establish_sessions = node.sealing != Sealing::Off;
  node.api = create_engine(std::move(config));
  node.api->set_event_callback(node.events);
  auto initialized = node.api->initialize_mls(std::move(storages.mls), std::move(storages.state));
  if (!initialized) throw InternalFault("host mesh node without MLS: " + initialized.error().display());
  node.user_id = node.api->local_address().value_or("");
  start_with_links(node);
}

// The engine must be running before its links are reported up. No peer is reported here, so a
// restarted or relaunched node needs link_ble() or link_wifi() again.
void HostMesh::start_with_links(HostNode& node) {
  EXPECT_TRUE(node.api->start().has_value());
  EXPECT_TRUE(node.api->ble_status_changed(true).has_value());
  if (node.links.wifi_direct) {
    EXPECT_TRUE(node.api->wifi_direct_status_changed(true).has_value());
  }
  if (node.links.internet) {
    EXPECT_TRUE(node.api->internet_status_changed(true).has_value());
  }
}

HostNode& HostMesh::node(std::string_view user_id) {
  HostNode* found = find(user_id);
  if (found == nullptr) throw InternalFault("no host mesh node " + std::string(user_id));
  return *found;
}

// Gives null for a stranger where node() throws, because frames addressed outside the mesh are an
// ordinary case for route().
HostNode* HostMesh::find(std::string_view user_id) {
  const auto it = nodes_.find(user_id);
  return it == nodes_.end() ? nullptr : it->second.get();
}

void HostMesh::link_ble(std::string_view a, std::string_view b, std::int16_t rssi) {
  // The parting is lifted in both directions before the peers are reported, so that the air is
  // open once the engines learn of each other. For a pair not parted this does nothing.
  parted_.erase({std::string(a), std::string(b)});
  parted_.erase({std::string(b), std::string(a)});
  EXPECT_TRUE(node(a).api->ble_peer_discovered(b, rssi).has_value());
  EXPECT_TRUE(node(b).api->ble_peer_discovered(a, rssi).has_value());
}

// Does not lift a parting: after part_air(), Wi-Fi Direct frames between the two are still lost
// until link_ble() or heal_air().
void HostMesh::link_wifi(std::string_view a, std::string_view b) {
  EXPECT_TRUE(node(a).api->wifi_direct_peer_connected(b).has_value());
  EXPECT_TRUE(node(b).api->wifi_direct_peer_connected(a).has_value());
}

void HostMesh::unlink_wifi(std::string_view a, std::string_view b) {
  EXPECT_TRUE(node(a).api->wifi_direct_peer_disconnected(b).has_value());
  EXPECT_TRUE(node(b).api->wifi_direct_peer_disconnected(a).has_value());
}

std::string HostMesh::form_group(const std::string& creator, const std::vector<std::string>& invitees) {
  auto made = node(creator).api->create_group("Team");
  if (!made) {
    ADD_FAILURE() << made.error().display();
    return "";
  }
  for (const std::string& invitee : invitees) {
    auto invited = node(creator).api->invite_to_group(made->group_id, invitee);
    if (!invited) {
      ADD_FAILURE() << invited.error().display();
      return "";
    }
    // Lets each invitation and the answers to it travel before the next is made.
    settle();
  }
  return made->group_id;
}

void HostMesh::part_air(std::string_view a, std::string_view b) {
  parted_.emplace(std::string(a), std::string(b));
  parted_.emplace(std::string(b), std::string(a));
  EXPECT_TRUE(node(a).api->ble_peer_lost(b).has_value());
  EXPECT_TRUE(node(b).api->ble_peer_lost(a).has_value());
}

void HostMesh::heal_air(std::string_view a, std::string_view b) { link_ble(a, b); }

void HostMesh::set_loss(double rate, std::uint32_t seed) {
  loss_rate_ = rate;
  loss_random_.seed(seed);
}

// The causes are tried in order and the first one settles it: a frame between parted nodes takes
// no random draw, and the drop rule sees only frames that survived the rest. Draws lie in [0, 1),
// so a rate of 0.25 loses a draw of 0.2 and keeps one of 0.25, and a rate of 1 loses everything.
bool HostMesh::lost(Air air, std::string_view from, std::string_view to, const Bytes& data) {
  bool gone = parted_.contains({std::string(from), std::string(to)});
  if (!gone && loss_rate_ > 0.0) gone = std::uniform_real_distribution<double>(0.0, 1.0)(loss_random_) < loss_rate_;
  if (!gone && drop_) gone = drop_(CarriedFrame{.air = air, .from = from, .to = to, .data = data});
  if (gone) ++frames_lost_;
  return gone;
}

void HostMesh::set_disorder(Disorder disorder, std::uint32_t seed) {
  disorder_ = disorder;
  disorder_random_.seed(seed);
}

void HostMesh::hand_over(const InFlight& frame) {
  HostNode* receiver = find(frame.to);
  // Checked again at delivery, because a frame may have waited in the air while its pair was
  // parted. Such a frame vanishes without adding to frames_lost_.
  if (receiver == nullptr || parted_.contains({frame.from, frame.to})) return;
  switch (frame.air) {
    case Air::Ble:
      EXPECT_TRUE(receiver->api->ble_fragment_received(frame.from, frame.data).has_value());
      break;
    case Air::WifiDirect:
      EXPECT_TRUE(receiver->api->wifi_direct_message_received(frame.from, frame.data).has_value());
      break;
    case Air::Relay:
      EXPECT_TRUE(receiver->api->internet_message_received(frame.from, frame.data).has_value());
      break;
  }
}

bool HostMesh::held(const InFlight& frame) const {
  return hold_ && hold_(CarriedFrame{.air = frame.air, .from = frame.from, .to = frame.to, .data = frame.data});
}

std::vector<HostMesh::InFlight> HostMesh::release_held() {
  std::vector<InFlight> released;
  std::vector<InFlight> still_kept;
  // Asks the rule once per frame; both halves keep their order.
  for (InFlight& frame : kept_) (held(frame) ? still_kept : released).push_back(std::move(frame));
  kept_ = std::move(still_kept);
  return released;
}

std::vector<HostMesh::InFlight> HostMesh::disorder_round(std::vector<InFlight> pulled) {
  std::bernoulli_distribution release(0.5);
  std::bernoulli_distribution hold(disorder_.hold_back);
  std::bernoulli_distribution twice(disorder_.duplicate);
  std::vector<InFlight> round;
  std::vector<InFlight> still_held;
  // Earlier held frames are drawn before new ones join held_, so a frame put on hold in this round
  // waits at least until the next.
  for (InFlight& frame : held_) (release(disorder_random_) ? round : still_held).push_back(std::move(frame));
  held_ = std::move(still_held);
  for (InFlight& frame : pulled) {
    // The copy goes into held_ while the original goes on to its own hold draw, so both may end up
    // waiting. A share of 0 takes no draw, which keeps the random sequence free of settings that
    // are off. Frames released from hold are not drawn for again.
    if (disorder_.duplicate > 0.0 && twice(disorder_random_)) {
      held_.push_back(frame);
      ++frames_duplicated_;
    }
    if (disorder_.hold_back > 0.0 && hold(disorder_random_)) {
      held_.push_back(std::move(frame));
      ++frames_held_back_;
    } else {
      round.push_back(std::move(frame));
    }
  }
  if (disorder_.shuffle) std::shuffle(round.begin(), round.end(), disorder_random_);
  return round;
}

std::size_t HostMesh::route() {
  std::size_t moved = 0;
  std::vector<InFlight> pulled;
  const bool later = disordered();
  // Wi-Fi Direct keeps its order; the rest waits for the round's disorder.
  const auto pass_on = [&](InFlight frame) {
    if (later && frame.air != Air::WifiDirect) {
      pulled.push_back(std::move(frame));
    } else {
      hand_over(frame);
    }
  };
  // Frames let go by the hold rule travel ahead of this round's new ones. Their loss was decided
  // when they were pulled and is not drawn again.
  for (InFlight& frame : release_held()) {
    pass_on(std::move(frame));
    ++moved;
  }
  const auto carry = [&](InFlight frame) {
    if (held(frame)) {
      kept_.push_back(std::move(frame));
    } else {
      pass_on(std::move(frame));
    }
  };
  for (HostNode* sender : added_) {
    const std::string& sender_id = sender->user_id;
    while (auto fragment = sender->api->ble_get_next_fragment()) {
      // The watch, the loss and the hold look at the bytes before they are moved on. A frame for a
      // stranger skips the loss rules, so it takes no draw and does not count as lost, yet it
      // still counts as moved.
      watch(Air::Ble, sender_id, fragment->peer, fragment->data);
      if (find(fragment->peer) != nullptr && !lost(Air::Ble, sender_id, fragment->peer, fragment->data)) {
        carry(InFlight{.air = Air::Ble, .from = sender_id, .to = fragment->peer, .data = std::move(fragment->data)});
      }
      ++ble_fragments_moved_;
      ++moved;
    }
    while (auto message = sender->api->wifi_direct_get_next_message()) {
      watch(Air::WifiDirect, sender_id, message->peer, message->data);
      if (find(message->peer) != nullptr && !lost(Air::WifiDirect, sender_id, message->peer, message->data)) {
        carry(InFlight{
            .air = Air::WifiDirect, .from = sender_id, .to = message->peer, .data = std::move(message->data)});
      }
      ++wifi_messages_moved_;
      ++moved;
    }
    while (auto frame = sender->api->internet_get_next_message()) {
      watch(Air::Relay, sender_id, frame->recipient, frame->data);
      if (find(frame->recipient) == nullptr) {
        sender->api->internet_send_failed(frame->message_id);
      } else {
        if (!lost(Air::Relay, sender_id, frame->recipient, frame->data)) {
          carry(InFlight{.air = Air::Relay, .from = sender_id, .to = frame->recipient, .data = std::move(frame->data)});
        }
        // Confirmed even when the air lost the frame: the sender learns only that the relay took
        // it, so a loss has to be noticed by the engines themselves.
        sender->api->internet_confirm_sent(frame->message_id);
      }
      ++relay_frames_moved_;
      ++moved;
    }
  }
  if (!later) return moved;
  // Handing over waits until all senders have been pulled, so answers to these frames travel in
  // the next round at the earliest.
  for (const InFlight& frame : disorder_round(std::move(pulled))) hand_over(frame);
  // Frames still held back by the disorder keep settle() going; frames kept by the hold rule are
  // not counted, since they could wait forever.
  return moved + held_.size();
}

// The clock stands still and no engine is ticked here, so resends that wait for time to pass need
// run_hosts(). The quiet round must fall within the limit: with max_rounds 3, three busy rounds
// fail the test even if a fourth would move nothing.
void HostMesh::settle(int max_rounds) {
  for (int round = 0; round < max_rounds; ++round) {
    if (route() == 0) return;
  }
  ADD_FAILURE() << "host mesh did not settle in " << max_rounds << " rounds";
}

}  // namespace velkor::ffi::testing
