// Two engines that seal everything, over BLE (and Wi-Fi Direct when asked
// for), with the built-in file stores or storages the host provides: the
// hosts' life stepped by the manual clock, the peer sent away and brought
// back. Single-threaded.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "host_mesh.h"

namespace velkor::ffi::testing {

// Established: the two meet and their session is confirmed both ways.
// Apart: they have not met yet, so a test can shape the air first.
enum class PairStart { Established, Apart };
// Where bob keeps his state: the built-in file stores, or storages his host
// provides (whose disk can fill up).
enum class BobStorage { FileStores, Provided };

struct PairOptions {
  PairStart start = PairStart::Established;
  NodeLinks links = kBleOnly;
  Documents documents = Documents::Off;
  BobStorage bob_storage = BobStorage::FileStores;
};

class SealedPair {
 public:
  explicit SealedPair(PairOptions options = {})
      : alice(mesh.add_stored_node(options.links, Sealing::Required, options.documents)),
        bob(options.bob_storage == BobStorage::FileStores
                ? mesh.add_stored_node(options.links, Sealing::Required, options.documents)
                : mesh.add_provided_node(options.links, Sealing::Required)) {
    if (options.start == PairStart::Apart) return;
    meet();
    run_until([&] { return established(); }, 10);
  }

  // In range, or out of it while the air still carries what is in flight.
  void meet() {
    mesh.link_ble(alice.user_id, bob.user_id);
    if (alice.links.wifi_direct) mesh.link_wifi(alice.user_id, bob.user_id);
  }
  void part() {
    lose_ble();
    if (alice.links.wifi_direct) mesh.unlink_wifi(alice.user_id, bob.user_id);
  }
  // Out of BLE range while still connected over Wi-Fi Direct.
  void lose_ble() {
    EXPECT_TRUE(alice.api->ble_peer_lost(bob.user_id).has_value());
    EXPECT_TRUE(bob.api->ble_peer_lost(alice.user_id).has_value());
  }
  // Out of range with nothing carried between them, and back.
  void go_apart() {
    part();
    mesh.part_air(alice.user_id, bob.user_id);
  }
  void come_back() {
    mesh.heal_air(alice.user_id, bob.user_id);
    meet();
  }
  void restart_alice() { mesh.restart(alice.user_id); }
  void restart_bob() { mesh.restart(bob.user_id); }

  // Host life in steps of `step_secs` (the air moved, the clock advanced,
  // a tick each) until `done` or `max_secs` have passed.
  template <typename Done>
  void run_until(Done done, int max_secs, int step_secs = 1) {
    for (int elapsed = 0; elapsed < max_secs && !done(); elapsed += step_secs) {
      mesh.settle(256);
      mesh.clock().advance_secs(step_secs);
      for (HostNode* node : {&alice, &bob}) EXPECT_TRUE(node->api->process().has_value());
    }
    mesh.settle(256);
  }

  // Whether both sides hold the session as confirmed.
  bool established() const { return established(alice, bob) && established(bob, alice); }
  static bool established(const HostNode& self, const HostNode& peer) {
    auto state = self.api->get_establishment_state(peer.user_id);
    return state && *state == protocol::EstablishmentState::SessionConfirmed;
  }
  bool bob_received_file(const std::string& file_id) const {
    return count_mentioning(bob.events_of("file_received"), file_id) > 0;
  }
  // How many chunks of the file bob reported held.
  std::size_t bob_progress(const std::string& file_id) const {
    return count_mentioning(bob.events_of("file_progress"), file_id);
  }

  std::string send_text(const std::string& content) { return send_text(alice, bob, content); }
  static std::string send_text(HostNode& from, const HostNode& to, const std::string& content) {
    auto id = from.api->send_message(to.user_id, content, core::MessagePriority::Medium, std::nullopt);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().display());
    return id.value_or("");
  }
  std::string send_file(const Bytes& bytes) {
    auto id = alice.api->send_file(bob.user_id, bytes, "big.bin");
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().display());
    return id.value_or("");
  }

  HostMesh mesh;
  HostNode& alice;
  HostNode& bob;
};

}  // namespace velkor::ffi::testing
