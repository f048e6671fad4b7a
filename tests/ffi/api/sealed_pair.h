// Two engines that seal everything, over BLE alone, with the built-in file
// stores: the host air of the sealed host-mesh tests, stepped a second of
// host life at a time. Single-threaded.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "host_mesh.h"

namespace velkor::ffi::testing {

class SealedPair {
 public:
  enum class Start { Established, Apart };
  // Where bob keeps his state: the built-in file stores, or storages his
  // host provides (whose disk can fill up).
  enum class BobStorage { FileStores, Provided };

  // Established: the two meet and their session is confirmed both ways.
  // Apart: they have not met yet, so a test can shape the air first.
  explicit SealedPair(Start start = Start::Established, BobStorage storage = BobStorage::FileStores)
      : alice(mesh.add_stored_node(kBleOnly, Sealing::Required)),
        bob(storage == BobStorage::FileStores ? mesh.add_stored_node(kBleOnly, Sealing::Required)
                                              : mesh.add_provided_node(kBleOnly, Sealing::Required)) {
    if (start == Start::Apart) return;
    meet();
    run_until([&] { return established(); }, 10);
  }

  void meet() { mesh.link_ble(alice.user_id, bob.user_id); }
  void part() {
    EXPECT_TRUE(alice.api->ble_peer_lost(bob.user_id).has_value());
    EXPECT_TRUE(bob.api->ble_peer_lost(alice.user_id).has_value());
  }
  void restart_alice() { mesh.restart(alice.user_id); }
  void restart_bob() { mesh.restart(bob.user_id); }

  // Seconds of host life (the air moved, then a tick each) until `done`.
  template <typename Done>
  void run_until(Done done, int max_seconds) {
    for (int second = 0; second < max_seconds && !done(); ++second) {
      mesh.settle(256);
      mesh.clock().advance_secs(1);
      for (HostNode* node : {&alice, &bob}) EXPECT_TRUE(node->api->process().has_value());
    }
    mesh.settle(256);
  }

  // Whether both sides hold the session as confirmed.
  bool established() const { return confirmed(alice, bob) && confirmed(bob, alice); }
  bool bob_received_file(const std::string& file_id) const {
    return count_mentioning(bob.events_of("file_received"), file_id) > 0;
  }
  // How many chunks of the file bob reported held.
  std::size_t bob_progress(const std::string& file_id) const {
    return count_mentioning(bob.events_of("file_progress"), file_id);
  }

  std::string send_text(const std::string& content) {
    auto id = alice.api->send_message(bob.user_id, content, core::MessagePriority::Medium, std::nullopt);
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

 private:
  static bool confirmed(const HostNode& self, const HostNode& peer) {
    auto state = self.api->get_establishment_state(peer.user_id);
    return state && *state == protocol::EstablishmentState::SessionConfirmed;
  }
};

}  // namespace velkor::ffi::testing
