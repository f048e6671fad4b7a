// Sync frames between engines: version offers go out on start, discovery,
// session confirmation, invitation and joining, spaced per peer; frames
// are sealed on the links; a frame without a session, or one that no link
// takes and no neighbour could carry, queues nothing; a refused one stays
// in the outbox and its carried copy asks for custody.
#include <gtest/gtest.h>

#include "delivery/outbox.h"
#include "group_mesh/group_mesh_state.h"
#include "reliability/ack_manager.h"
#include "reliability/retry_queue.h"
#include "sync_mesh_fixture.h"
#include "transport/internet/internet_transport.h"
#include "transport/wifi_direct/wifi_direct_transport.h"

namespace velkor::engine::testing {
namespace {

using protocol::TransportType;

bool is_confirmation_cause(const std::string& cause) {
  for (std::string_view c : {"welcome_received", "decrypt_success", "confirmation_retry", "confirmation_ack_received",
                             "confirmation_probe_received"}) {
    if (cause == c) return true;
  }
  return false;
}

TEST_F(SyncMeshTest, OneToOneOffersOnConfirmationContactAndStartSealedAndSpaced) {
  alice = add_device();
  bob = add_device();
  document(alice, bob, "notes");
  std::size_t plain_frames = 0;
  mesh.on_wifi_frame = [&](ByteView bytes) {
    const std::string text(bytes.begin(), bytes.end());
    if (text.find("__DATA_V1__") != std::string::npos || text.find("\"docs\"") != std::string::npos) ++plain_frames;
  };
  meet_and_confirm(alice, bob);
  // The confirmation of each side offers its one-to-one space.
  const auto alice_causes = offer_causes(bob);
  ASSERT_EQ(alice_causes.size(), 1u);
  EXPECT_TRUE(is_confirmation_cause(alice_causes[0])) << alice_causes[0];
  ASSERT_EQ(offer_causes(alice).size(), 1u);
  EXPECT_EQ(plain_frames, 0u);
  EXPECT_EQ(logged("Malformed sync frame") + logged("Unreadable sync frame body") +
                logged("Sync frame from an unsupported version"),
            0u);
  EXPECT_TRUE(mesh.node(bob).delivered.empty());

  // Contacts 10 s apart give one offer; 31 s after the first, another.
  mesh.clock().advance_secs(30);
  engine(alice).handle_neighbor_discovered(bob, TransportType::WifiDirect);
  mesh.clock().advance_secs(10);
  engine(alice).handle_neighbor_discovered(bob, TransportType::WifiDirect);
  mesh.clock().advance_secs(21);
  engine(alice).handle_neighbor_discovered(bob, TransportType::WifiDirect);
  mesh.settle();
  EXPECT_EQ(offer_causes(bob), (std::vector<std::string>{alice_causes[0], "peer_rediscovered", "peer_rediscovered"}));

  // Start offers the listed one-to-one spaces whose offer is due.
  ASSERT_TRUE(engine(alice).stop().has_value());
  ASSERT_TRUE(engine(alice).start().has_value());
  EXPECT_EQ(offer_causes(bob).size(), 3u);
  mesh.clock().advance_secs(31);
  ASSERT_TRUE(engine(alice).stop().has_value());
  ASSERT_TRUE(engine(alice).start().has_value());
  mesh.settle();
  EXPECT_EQ(offer_causes(bob).back(), "start");
  EXPECT_EQ(plain_frames, 0u);
}

TEST_F(SyncMeshTest, PeerRoadQueuesNothingWithoutASessionAndKeepsRefusedFrames) {
  alice = add_device();
  bob = add_device();
  const std::size_t outbox_before = engine(alice).outbox().size();
  engine(alice).mls_state().capabilities.data_peers[0].insert(bob);
  engine(alice).data_sync().offer_versions_to_peer(bob, "start");
  EXPECT_EQ(logged("Sync frame skipped: no session"), 1u);
  EXPECT_EQ(engine(alice).outbox().size(), outbox_before);
  EXPECT_EQ(engine(alice).outbox().resend_record_count(), 0u);

  // The skipped offer does not hold back the one the session's confirmation
  // makes a moment later.
  meet_and_confirm(alice, bob);
  const auto causes = offer_causes(bob);
  ASSERT_FALSE(causes.empty());
  EXPECT_TRUE(is_confirmation_cause(causes.back())) << causes.back();
  // Bob out of reach on every link, a neighbour in BLE range to carry.
  const std::string carol = add_device();
  mesh.link_ble(alice, carol);
  for (auto* link : {static_cast<transport::Transport*>(mesh.node(alice).wifi.get()),
                     static_cast<transport::Transport*>(mesh.node(alice).internet.get())}) {
    link->set_status(transport::TransportStatus::Unavailable);
  }
  const std::size_t kept = engine(alice).outbox().size();
  engine(alice).data_sync().offer_versions_to_peer(bob, "start");
  EXPECT_EQ(logged("Sync frame deferred to the outbox"), 1u);
  ASSERT_EQ(engine(alice).outbox().size(), kept + 1);
  // The entry keeps the frame text before sealing; the message is sealed.
  bool found = false;
  for (const auto& [id, entry] : engine(alice).outbox().entries()) {
    const delivery::ResendRecord* record = engine(alice).outbox().resend_record_for(id);
    if (record == nullptr || !record->plaintext.starts_with("__DATA_V1__{\"v\":1,\"k\":\"vv\"")) continue;
    found = true;
    EXPECT_TRUE(entry.message.content.starts_with("__MLS_ENC__"));
    EXPECT_EQ(entry.message.content.find("__DATA_V1__"), std::string::npos);
  }
  EXPECT_TRUE(found);

  // With no one left to carry it, no frame is sealed: a seal spends a key
  // of the session, and the versions are offered when Bob is found again.
  mesh.node(alice).ble->set_status(transport::TransportStatus::Unavailable);
  mesh.clock().advance_secs(31);
  engine(alice).data_sync().offer_versions_to_peer(bob, "start");
  EXPECT_EQ(logged("Sync frame skipped: no link reaches the peer"), 1u);
  EXPECT_EQ(engine(alice).outbox().size(), kept + 1);
}

// With the acknowledgement register full a frame stays off the links,
// waiting in the outbox and the retry queue; once there is room the retry
// pass sends it and the peer's acknowledgement settles it.
TEST_F(SyncMeshTest, PeerRoadHoldsAFrameWhileTheAcknowledgementRegisterIsFull) {
  alice = add_device();
  bob = add_device();
  meet_and_confirm(alice, bob);
  run_until_quiet();
  reliability::AckManager& acks = engine(alice).ack_manager();
  std::vector<platform::codec::Uuid> fillers;
  while (acks.size() < acks.max_pending_acks()) {
    fillers.push_back(platform::codec::Uuid::v4());
    ASSERT_TRUE(acks.track(fillers.back(), std::nullopt).has_value());
  }

  engine(alice).data_sync().offer_versions_to_peer(bob, "start");
  EXPECT_EQ(logged("Acknowledgement register full; message held for a later retry"), 1u);
  std::optional<platform::codec::Uuid> held;
  for (const auto& [id, entry] : engine(alice).outbox().entries()) {
    const delivery::ResendRecord* record = engine(alice).outbox().resend_record_for(id);
    if (record == nullptr || !record->plaintext.starts_with("__DATA_V1__{\"v\":1,\"k\":\"vv\"")) continue;
    held = id;
    EXPECT_EQ(entry.attempt_count, 0u);
    EXPECT_FALSE(entry.last_transport.has_value());
  }
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(engine(alice).retry_queue().contains(held->to_string()));
  EXPECT_FALSE(acks.is_pending(*held));

  for (const platform::codec::Uuid& id : fillers) acks.acknowledge(id);
  run_until_quiet();
  EXPECT_EQ(engine(alice).outbox().find(*held), nullptr);
  EXPECT_FALSE(acks.is_pending(*held));
}

TEST_F(SyncMeshTest, GroupMembersAreOfferedOnInvitationAndJoining) {
  three_members();
  EXPECT_EQ(offer_causes(group),
            (std::vector<std::string>{"member_added", "group_joined", "member_added", "group_joined"}));
  EXPECT_EQ(logged("Malformed sync frame") + logged("Unreadable sync frame body"), 0u);

  // Rediscovery within 30 s offers the group to no one again.
  engine(alice).handle_neighbor_discovered(bob, TransportType::WifiDirect);
  EXPECT_EQ(offer_causes(group).size(), 4u);
  mesh.clock().advance_secs(31);
  engine(alice).handle_neighbor_discovered(bob, TransportType::WifiDirect);
  EXPECT_EQ(offer_causes(group).back(), "peer_rediscovered");
}

TEST_F(SyncMeshTest, DirectedFramesArePromotedAfterTheBudgetOrWithheldBehindAClosedGate) {
  three_members();
  auto& counters = engine(alice).group_mesh().directed_frame_counters;
  const std::uint64_t epoch = counters.at(group).epoch;

  struct Case {
    std::uint32_t count;
    bool gate_open;
    std::size_t copies;  // group messages queued on Alice's link
    std::uint32_t count_after;
    std::string line;
  };
  const std::string promoted =
      "Promoting a directed replication frame to the whole roster to keep every member's sender ratchet within reach";
  const std::string withheld =
      "Withholding a directed replication frame: its ratchet budget is spent and the group's replication gate is "
      "held closed, so the promotion that would close the gap may not be sent";
  const std::vector<Case> cases = {
      {255, true, 1, 256, ""},
      {256, true, 2, 0, promoted},
      {256, false, 0, 256, withheld},
      {256, false, 0, 256, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    counters.at(group) = group_mesh::DirectedFrameCounter{.epoch = epoch, .count = c.count};
    auto& capable = engine(alice).mls_state().capabilities.data_peers[1];
    if (c.gate_open) {
      capable.insert(carol);
    } else {
      capable.erase(carol);
    }
    capture.sink().clear();
    while (auto frame = mesh.node(alice).wifi->get_next_message()) {
      if (!*frame) break;
    }
    // The last case is a whole-roster frame: never gated.
    const std::optional<std::string_view> target = i + 1 == cases.size() ? std::nullopt : std::optional<std::string_view>(bob);
    ASSERT_TRUE(engine(alice).send_directed_replication_frame(group, target, "__DATA_V1__{}").has_value());
    std::size_t copies = 0;
    while (auto frame = mesh.node(alice).wifi->get_next_message()) {
      if (!*frame) break;
      ++copies;
    }
    if (i + 1 == cases.size()) {
      EXPECT_EQ(copies, 2u);
      EXPECT_EQ(counters.at(group).count, 0u);
      continue;
    }
    EXPECT_EQ(copies, c.copies) << i;
    EXPECT_EQ(counters.at(group).count, c.count_after) << i;
    if (!c.line.empty()) {
      EXPECT_EQ(logged(c.line), 1u) << i;
    }
  }
}

}  // namespace
}  // namespace velkor::engine::testing
