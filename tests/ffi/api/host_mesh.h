// Several engines in one process driven through VelkorApi alone, as a host
// application drives them: the harness plays the radios and an Internet
// relay. BLE fragments and Wi-Fi Direct messages go to the peer a pull
// names (delivered with the sender as peer id); the relay fake pulls from
// every connected node, delivers to the recipient with the sender as peer
// id and confirms each frame to its sender. A node may keep its identity
// and state in the built-in file stores and be restarted over them, or in
// the host's own storages and be relaunched over them as after a crash.
// Single-threaded.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ffi/api/datastore_api.h"
#include "ffi/api/velkor_api.h"
#include "fixtures.h"
#include "platform/time/clock.h"
#include "support/temp_roots.h"

namespace velkor::ffi::testing {

// The links a node runs besides BLE, each reported up by its host.
struct NodeLinks {
  bool wifi_direct = true;
  bool internet = true;
};
inline constexpr NodeLinks kBleOnly{.wifi_direct = false, .internet = false};
inline constexpr NodeLinks kBleAndWifiDirect{.wifi_direct = true, .internet = false};
// The default retry schedule's end: ten resends and the last wait, some
// 1,240 s.
inline constexpr int kWholeScheduleSecs = 1300;

// How many of the events (as the host saw them) contain `text`.
std::size_t count_mentioning(const std::vector<std::string>& events, std::string_view text);
inline bool mentions(const std::vector<std::string>& events, std::string_view text) {
  return count_mentioning(events, text) > 0;
}

// Whether a node seals what it sends under MLS sessions with its peers:
// encryption required, keys exchanged on their own, and a chunk that does
// not decrypt left unacknowledged for its sender to send again. Queued: as
// Required, and a send before its session is ready waits in the queue for
// it (the session set up on the engine's own initiative) instead of being
// refused.
enum class Sealing { Off, Required, Queued };
// Whether a node runs the data layer, syncing documents with its peers.
enum class Documents { Off, Synced };

// Storages a node's host provides in memory (they outlive its restarts),
// whose writes fail while the disk is full.
struct ProvidedStorages;

struct HostNode {
  std::string user_id;
  NodeLinks links;
  Sealing sealing = Sealing::Off;
  Documents documents = Documents::Off;
  std::shared_ptr<VelkorApi> api;
  std::optional<DataStoreApi> data;
  std::shared_ptr<RecordingEventCallback> events = std::make_shared<RecordingEventCallback>();
  // The roots of its file stores, for a node that keeps them.
  std::unique_ptr<test_support::TempRoots> stores;
  // Or the storages its host provides.
  std::shared_ptr<ProvidedStorages> provided;

  // The "type" of every event the host saw, in order.
  std::vector<std::string> event_types() const;
  // The events whose "type" is `type`, as JSON texts.
  std::vector<std::string> events_of(std::string_view type) const;
};

// The two storages a host keeps a node's identity and state in.
struct NodeStorages {
  std::shared_ptr<mls::MlsStorageBackend> mls;
  std::shared_ptr<protocol::ProtocolStateStorage> state;
};

// The BLE frames `node` has waiting, by the id text they carry, in the
// order pulled.
std::map<std::string, std::vector<Bytes>> pull_frames(HostNode& node);

// What a node sent over BLE: frames, their bytes, the whole copies of
// messages they make (a resent message repeats its frames), and the frames
// left over.
struct Sent {
  std::size_t frames = 0;
  std::size_t bytes = 0;
  std::size_t copies = 0;
  std::size_t stray = 0;
};
Sent tally_sent(const std::vector<Bytes>& frames);
// Pulls what `node` has waiting over BLE, tallied.
Sent pull_sent(HostNode& node);

// Whether `self` holds its session with `peer` as confirmed.
bool confirmed(const HostNode& self, const HostNode& peer);

// One frame the host air is about to carry.
enum class Air { Ble, WifiDirect, Relay };
struct CarriedFrame {
  Air air;
  std::string_view from;
  std::string_view to;
  const Bytes& data;
};

class HostMesh {
 public:
  // Every engine draws its message ids from a generator of its own, seeded
  // from this seed (0 unless set before the engine is created), so that a
  // case runs again with the same ids; the keys stay random.
  void seed_message_ids(std::uint32_t seed) { id_seed_ = seed; }
  // The engines created from now on switch on the compact forms, the
  // binary wire form and the binary sealed envelope, as a host that wants
  // fewer frames does; each uses them toward a peer that takes them.
  void use_compact_forms(bool on) { compact_forms_ = on; }
  // The sealing engines created from now on consume and acknowledge a copy
  // that does not open, as a host that turns withhold_ack_on_decrypt_failure
  // off (it is on by default here).
  void acknowledge_unopened_copies(bool on) { acknowledge_unopened_ = on; }

  // A started engine with the BLE link and the chosen others, each
  // reported up by the host.
  HostNode& add_node(const std::string& user_id, NodeLinks links = {});
  // One with the chosen links (all three by default), MLS over in-memory
  // storages (initialised before the start) and automatic key exchange;
  // its user id is the address MLS derives. With documents on, its data
  // layer runs, over an in-memory storage, and `data` reaches it.
  HostNode& add_mls_node(NodeLinks links = {}, Sealing sealing = Sealing::Off, Documents documents = Documents::Off);
  // One as add_node gives, keeping its identity and state in the built-in
  // file stores; its user id is the address derived from that identity.
  HostNode& add_stored_node(NodeLinks links = {}, Sealing sealing = Sealing::Off,
                            Documents documents = Documents::Off);
  // One as add_stored_node gives, over storages its host provides instead.
  HostNode& add_provided_node(NodeLinks links = {}, Sealing sealing = Sealing::Off);
  // Which provided storages of a node refuse every write, as on a full disk.
  enum class FullStorages { None, ProtocolState, Both };
  void set_disk_full(std::string_view user_id, FullStorages full);
  // One as add_node gives, with the data layer on and MLS initialised over
  // the host's own storages; its user id is the derived address. A sealing
  // one queues a send until its session is ready.
  HostNode& add_hosted_node(NodeStorages storages, NodeLinks links = {}, Sealing sealing = Sealing::Off);
  // The host app of a node with file stores or provided storages restarts:
  // its engine stops and gives up the stores, a new one over them starts
  // with the same links and no peer in range. The events seen so far stay
  // recorded. `while_down` runs between the two, when the stores are closed.
  void restart(std::string_view user_id, const std::function<void()>& while_down = nullptr);
  // The host app of a hosted node dies: its engine is never released, so
  // nothing is flushed, and a new one over `storages` starts with the same
  // links and no peer in range. The events seen so far stay recorded.
  void relaunch(std::string_view user_id, NodeStorages storages);
  // The same for a node over provided storages, over those storages.
  void relaunch(std::string_view user_id);
  HostNode& node(std::string_view user_id);

  // Both hosts report the other in BLE range / connected over Wi-Fi Direct.
  void link_ble(std::string_view a, std::string_view b, std::int16_t rssi = -60);
  void link_wifi(std::string_view a, std::string_view b);
  // Both hosts report the other disconnected from Wi-Fi Direct.
  void unlink_wifi(std::string_view a, std::string_view b);

  // Both hosts report the other out of BLE range, and the air carries no
  // frame between them (on any link) until link_ble or heal_air joins them.
  void part_air(std::string_view a, std::string_view b);
  void heal_air(std::string_view a, std::string_view b);
  // Each carried frame is lost with this probability, drawn from a
  // generator seeded here (0 turns the loss off).
  void set_loss(double rate, std::uint32_t seed);
  // A frame for which this returns true is lost (on top of the loss rate).
  void set_drop(std::function<bool(const CarriedFrame&)> drop) { drop_ = std::move(drop); }
  std::size_t frames_lost() const { return frames_lost_; }
  // Sees every frame a host hands the air, before the air decides whether
  // it is lost, also one for a peer outside the mesh: what a device in
  // range hears, and what each host sent.
  void set_watch(std::function<void(const CarriedFrame&)> watch) { watch_ = std::move(watch); }
  // A frame not lost for which this returns true stays in the air until a
  // later round for which it returns false, then is handed over, as an
  // answer that takes long; a frame held so does not keep settle() going.
  void set_hold(std::function<bool(const CarriedFrame&)> hold) { hold_ = std::move(hold); }

  // How the air disorders what it carries besides losing it, as radios and
  // relays do: each round's BLE fragments and relay frames are handed over
  // in a shuffled order, a share of them held back for one round or more
  // (each round releases a held frame with probability 1/2), and a share
  // handed over a second time in a later round. Wi-Fi Direct keeps its
  // order, as a socket does. All off by default; with any of it on, what a
  // round pulls is handed over after every sender was pulled.
  struct Disorder {
    bool shuffle = false;
    double hold_back = 0.0;
    double duplicate = 0.0;
  };
  void set_disorder(Disorder disorder, std::uint32_t seed);
  std::size_t frames_held_back() const { return frames_held_back_; }
  std::size_t frames_duplicated() const { return frames_duplicated_; }

  // `creator` makes a group named "Team" and invites each of `invitees`, the
  // air settling after each; the group's id, or "" (with a test failure)
  // when a step was refused.
  std::string form_group(const std::string& creator, const std::vector<std::string>& invitees);

  // Moves every pending BLE fragment, Wi-Fi Direct message and relay frame
  // once, and hands over what the disorder releases; the number moved (held
  // frames count until they are handed over).
  std::size_t route();
  // route() until nothing moves.
  void settle(int max_rounds = 32);
  // Host life in one-second steps until `done` or `max_secs` have passed:
  // the air moved once, the clock advanced, a tick of each of `nodes`.
  template <typename Done>
  void run_hosts(const std::vector<HostNode*>& nodes, Done done, int max_secs) {
    for (int elapsed = 0; elapsed < max_secs && !done(); ++elapsed) {
      route();
      clock_->advance_secs(1);
      for (HostNode* node : nodes) EXPECT_TRUE(node->api->process().has_value());
    }
  }

  platform::time::ManualClock& clock() { return *clock_; }
  std::size_t ble_fragments_moved() const { return ble_fragments_moved_; }
  std::size_t wifi_messages_moved() const { return wifi_messages_moved_; }
  std::size_t relay_frames_moved() const { return relay_frames_moved_; }

 private:
  HostNode* find(std::string_view user_id);
  // A new engine over `config` with this mesh's clock, forms and ids.
  std::shared_ptr<VelkorApi> create_engine(VelkorConfig config);
  // A BLE fragment or relay frame on its way, for a disordering air.
  struct InFlight {
    Air air;
    std::string from;
    std::string to;
    Bytes data;
  };
  void hand_over(const InFlight& frame);
  // Whether the hold rule keeps this frame in the air now.
  bool held(const InFlight& frame) const;
  // The held frames the hold rule lets go now, in the order they were held.
  std::vector<InFlight> release_held();
  // The disorder of one round applied to what it pulled: held frames it
  // releases join, some go on hold, the rest in shuffled order.
  std::vector<InFlight> disorder_round(std::vector<InFlight> pulled);
  bool disordered() const { return disorder_.shuffle || disorder_.hold_back > 0.0 || disorder_.duplicate > 0.0; }
  void watch(Air air, std::string_view from, std::string_view to, const Bytes& data) const {
    if (watch_) watch_(CarriedFrame{.air = air, .from = from, .to = to, .data = data});
  }
  // Whether the air loses this frame (parted pair, loss rate or the drop).
  bool lost(Air air, std::string_view from, std::string_view to, const Bytes& data);
  // Starts the host object and reports its links up.
  HostNode& adopt(std::shared_ptr<VelkorApi> api, std::string user_id, NodeLinks links);
  // Creates the engine of a node over its file stores or provided storages,
  // and starts it.
  void open_stored(HostNode& node);
  // Creates the engine of a hosted node over `storages`, and starts it.
  void open_hosted(HostNode& node, NodeStorages storages);
  void start_with_links(HostNode& node);
  HostNode& insert(std::unique_ptr<HostNode> node);

  std::shared_ptr<platform::time::ManualClock> clock_ = std::make_shared<platform::time::ManualClock>();
  std::uint32_t id_seed_ = 0;
  std::uint32_t engines_created_ = 0;
  bool compact_forms_ = false;
  bool acknowledge_unopened_ = false;
  std::map<std::string, std::unique_ptr<HostNode>, std::less<>> nodes_;
  // The nodes in the order they were added: the air pulls them in this
  // order, so that a seeded run does not depend on the addresses drawn.
  std::vector<HostNode*> added_;
  // The engines of relaunched nodes, kept unreleased as a dead app leaves them.
  std::vector<std::shared_ptr<VelkorApi>> abandoned_;
  std::size_t ble_fragments_moved_ = 0;
  std::size_t wifi_messages_moved_ = 0;
  std::size_t relay_frames_moved_ = 0;
  std::size_t frames_lost_ = 0;
  std::set<std::pair<std::string, std::string>> parted_;
  double loss_rate_ = 0.0;
  std::mt19937 loss_random_;
  std::function<bool(const CarriedFrame&)> drop_;
  std::function<void(const CarriedFrame&)> watch_;
  std::function<bool(const CarriedFrame&)> hold_;
  std::vector<InFlight> kept_;
  Disorder disorder_;
  std::mt19937 disorder_random_;
  std::vector<InFlight> held_;
  std::size_t frames_held_back_ = 0;
  std::size_t frames_duplicated_ = 0;
};

}  // namespace velkor::ffi::testing
