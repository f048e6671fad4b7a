// The custodian's side wired into the engine: the hand-over toward a newly
// discovered neighbour, the receipt to the depositor, and a held sealed
// frame reaching its recipient on the mesh once it comes within reach.
#include <gtest/gtest.h>

#include "engine/support/test_mesh.h"
#include "mls/storage/test_backend.h"
#include "platform/log/log.h"
#include "protocol/storage/memory_state_storage.h"
#include "relay_fixture.h"
#include "reliability/custody/custody_receipt.h"
#include "reliability/custody/custody_record.h"
#include "reliability/custody/custody_store.h"
#include "reliability/deduplicator.h"
#include "sealed/envelope.h"

namespace velkor::engine {
namespace {

using reliability::custody::CustodyEntry;
using testing::count_logs;
using testing::custodian_config;
using testing::relayed_frame;
using testing::RelayFixture;
using testing::valid_config;

// A sealed frame from `depositor` to `recipient`, held since now.
CustodyEntry held_entry(RelayFixture& f, std::string depositor, std::string recipient,
                        core::MessagePriority priority = core::MessagePriority::Medium) {
  CustodyEntry entry;
  entry.message = relayed_frame(depositor, std::move(recipient), 5);
  // The prefix marks the content as sealed; the rest is a placeholder that this test never opens.
  entry.message.content = std::string(sealed::kMlsEncPrefix) + "held";
  entry.message.priority = priority;
  // The name is moved only here because the frame above still needed it as its sender.
  entry.depositor = std::move(depositor);
  entry.custody_class = "data";
  entry.accepted_at_ms = f.clock->now_unix_millis();
  // Custody gets its own copy. The returned entry is therefore a snapshot that serves for its id;
  // later changes, such as the hand-over mark, must be read through custody().find.
  f.engine->custody().insert(entry);
  return entry;
}

TEST(CustodyHandover, DiscoveryQueuesHeldFramesTowardTheNeighbour) {
  platform::log::ScopedCapture capture;
  RelayFixture f(custodian_config(), {"bob", "carol"});
  // Three frames cover the choices: one addressed to the neighbour, one she deposited herself, and
  // one for somebody else that she could carry further.
  const CustodyEntry for_carol = held_entry(f, "bob", "carol");
  const CustodyEntry from_carol = held_entry(f, "carol", "dave");
  const CustodyEntry for_dave = held_entry(f, "bob", "dave");
  f.engine->handle_neighbor_discovered("carol", std::nullopt);

  ASSERT_EQ(f.relay().forward_queue.size(), 2U);  // never back to its own depositor
  const reliability::QueuedRelayFrame& first = f.relay().forward_queue[0];
  EXPECT_EQ(first.message.id, for_carol.message.id);
  // The queued copy names the neighbour it is meant for and has neither arrival peer nor custody
  // class, which sets it apart from a frame that is being relayed.
  EXPECT_EQ(first.redelivery_neighbor, std::optional<std::string>("carol"));
  EXPECT_FALSE(first.arrival_peer.has_value());
  EXPECT_FALSE(first.custody_class.has_value());
  EXPECT_EQ(first.due_at, f.now());
  EXPECT_EQ(f.relay().forward_queue[1].message.id, for_dave.message.id);
  // The held frame stays in custody and notes the neighbour its copy is queued for. With that mark
  // in place, the repeated discovery below leaves the queue at two.
  EXPECT_EQ(f.engine->custody().find(for_dave.message.id)->handover_neighbor, std::optional<std::string>("carol"));
  EXPECT_EQ(count_logs(capture.sink(), "Queued a held frame toward a neighbor"), 2U);

  // In flight: a second discovery queues nothing more.
  f.engine->handle_neighbor_discovered("carol", std::nullopt);
  EXPECT_EQ(f.relay().forward_queue.size(), 2U);
  // The next tick hands the frame for carol over directly.
  ASSERT_TRUE(f.engine->process().has_value());
  // Reaching its own recipient ends the hold, so the frame is removed and counted as delivered.
  // The frame carol deposited was never queued toward her and is still held.
  EXPECT_FALSE(f.engine->custody().holds(for_carol.message.id));
  EXPECT_EQ(f.engine->custody().stats().delivered, 1U);
  EXPECT_TRUE(f.engine->custody().holds(from_carol.message.id));
}

TEST(CustodyHandover, ConditionsThatSkipTheHandover) {
  struct Case {
    const char* name;
    bool custody_enabled;
    bool relaying;
    std::optional<std::uint8_t> battery;
    std::string discovered;
  };
  // Each row breaks one condition and leaves the others met, so an empty queue can be traced to
  // that condition.
  const Case cases[] = {
      {"custody off", false, true, std::nullopt, "carol"},
      {"relaying off", true, false, std::nullopt, "carol"},
      {"battery under the floor", true, true, 20, "carol"},
      {"not a mesh neighbour", true, true, std::nullopt, "erin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineConfig config = custodian_config();
    config.protocol.custody.enabled = c.custody_enabled;
    config.protocol.relay.relaying_enabled = c.relaying;
    RelayFixture f(config, {"bob", "carol"});
    if (c.battery) f.engine->set_battery_state(*c.battery, false);
    // The held frame is addressed to the very peer that is discovered, so there is always
    // something that could be handed over.
    held_entry(f, "bob", c.discovered);
    f.engine->handle_neighbor_discovered(c.discovered, std::nullopt);
    EXPECT_TRUE(f.relay().forward_queue.empty());
  }
}

// The neighbour's admission bucket pays for each frame (a refusal skips
// only that frame); a queue full of frames that may not be evicted ends the
// hand-over.
TEST(CustodyHandover, RateLimitSkipsAndAFullQueueStops) {
  EngineConfig config = custodian_config();
  // A burst of 2 lets two of the three frames through and refuses the third. The queue has room
  // for three, so the capacity is not what stops it here.
  config.protocol.mesh_relay.peer_burst = 2.0F;
  config.protocol.mesh_relay.queue_capacity = 3;
  RelayFixture f(config, {"bob", "carol"});
  for (int i = 0; i < 3; ++i) held_entry(f, "bob", "carol");
  f.engine->handle_neighbor_discovered("carol", std::nullopt);
  EXPECT_EQ(f.relay().forward_queue.size(), 2U);

  RelayFixture full(config, {"bob", "carol"});
  // The low frame is inserted before the high one, so the hand-over meets it first.
  const CustodyEntry low = held_entry(full, "bob", "carol", core::MessagePriority::Low);
  const CustodyEntry high = held_entry(full, "bob", "carol", core::MessagePriority::High);
  for (int i = 0; i < 3; ++i) full.queue_due(relayed_frame("sam", "dave", 6, "bob"), "bob");
  full.engine->handle_neighbor_discovered("carol", std::nullopt);
  // The low frame cannot displace medium ones and ends the hand-over.
  EXPECT_EQ(full.relay().forward_queue.size(), 3U);
  EXPECT_FALSE(full.engine->custody().find(low.message.id)->handover_neighbor.has_value());
  // The high frame is left unmarked as well: a full queue ends the loop, while a rate refusal
  // would have let it go on to the next frame.
  EXPECT_FALSE(full.engine->custody().find(high.message.id)->handover_neighbor.has_value());
}

// Each block builds its own engine, so the receipt counters start from zero. The first two go
// through send_custody_receipt, which may withhold the receipt; the last two call
// transmit_custody_receipt directly and so need neither the capability nor MLS.
TEST(CustodyReceiptSending, OutcomesTable) {
  const platform::codec::Uuid held = platform::codec::Uuid::v4();
  {
    SCOPED_TRACE("depositor without the custody capability");
    platform::log::ScopedCapture capture;
    RelayFixture f(custodian_config(), {"bob"});
    f.engine->send_custody_receipt("bob", held);
    EXPECT_EQ(count_logs(capture.sink(), "Receipt withheld: the depositor does not advertise the custody entry"), 1U);
    EXPECT_EQ(f.engine->custody().stats().receipts_not_sent, 1U);
    EXPECT_TRUE(f.sent_to().empty());
  }
  {
    SCOPED_TRACE("capability advertised, MLS not up");
    platform::log::ScopedCapture capture;
    RelayFixture f(custodian_config(), {"bob"});
    f.engine->custody_capable_peers().insert("bob");
    f.engine->send_custody_receipt("bob", held);
    EXPECT_EQ(f.engine->custody().stats().receipts_not_sent, 1U);
    // The capability line must be absent, which shows that the receipt was withheld at a later
    // check than in the block above.
    EXPECT_EQ(count_logs(capture.sink(), "Receipt withheld: the depositor does not advertise the custody entry"), 0U);
    EXPECT_TRUE(f.sent_to().empty());
  }
  {
    SCOPED_TRACE("sent over the depositor's link");
    platform::log::ScopedCapture capture;
    RelayFixture f(custodian_config(), {"bob"});
    f.engine->transmit_custody_receipt("bob", held);
    ASSERT_EQ(f.sent_to(), std::vector<std::string>{"bob"});
    const core::Message& receipt = f.ble->sent_to_peer[0].second;
    // The exact text is compared, so a change of field order or spacing fails here. The hold of
    // 21600000 ms is 6 hours.
    EXPECT_EQ(receipt.content, std::string(reliability::custody::kCustodyReceiptPrefix) + "{\"v\":1,\"id\":\"" +
                                   held.to_string() + "\",\"hold_ms\":21600000}");
    EXPECT_EQ(receipt.recipient, "bob");
    EXPECT_EQ(receipt.sender, "alice");
    // The receipt is entered in both the relay's seen set and the deduplicator, so a copy that
    // comes back over the mesh is recognised.
    EXPECT_TRUE(f.relay().seen.seen_recently(reliability::SeenKey::of(receipt)));
    EXPECT_TRUE(f.engine->deduplicator().contains(reliability::SeenKey::of(receipt)));
    EXPECT_EQ(f.engine->custody().stats().receipts_sent, 1U);
    EXPECT_EQ(count_logs(capture.sink(), "Sent a custody receipt"), 1U);
  }
  {
    SCOPED_TRACE("the depositor's link is gone");
    platform::log::ScopedCapture capture;
    RelayFixture f(custodian_config(), {"carol"});
    // The link refuses bob, so the send fails. The receipt is dropped and counted as not sent.
    f.ble->refused_peers.insert("bob");
    f.engine->transmit_custody_receipt("bob", held);
    EXPECT_TRUE(f.sent_to().empty());
    EXPECT_EQ(f.engine->custody().stats().receipts_not_sent, 1U);
    EXPECT_EQ(f.engine->custody().stats().receipts_sent, 0U);
    EXPECT_EQ(count_logs(capture.sink(), "Dropped a custody receipt: the arrival link is gone"), 1U);
  }
}

// A redelivery copy given up at the drop point is released, not deposited.
TEST(CustodyDeposit, RedeliveryCopyReleasesItsHold) {
  RelayFixture f(custodian_config(), {"bob"});
  const CustodyEntry entry = held_entry(f, "bob", "carol");
  // Puts the entry in the state it has while a copy for dave waits in the forward queue.
  f.engine->custody().mark_queued(entry.message.id, "dave");
  f.engine->deposit_for_custody({.message = entry.message,
                                 .holders = {},
                                 .arrival_peer = std::nullopt,
                                 .custody_class = std::nullopt,
                                 .redelivery_neighbor = "dave",
                                 .due_at = f.now()});
  const CustodyEntry* held = f.engine->custody().find(entry.message.id);
  ASSERT_NE(held, nullptr);
  // The mark is cleared and dave is not listed as tried, so the frame can be offered again, to him
  // as well.
  EXPECT_FALSE(held->handover_neighbor.has_value());
  EXPECT_FALSE(held->tried_neighbors.contains("dave"));
  // The copy carries no custody class. A zero count here shows that it was not treated as a new
  // deposit lacking a request.
  EXPECT_EQ(f.engine->custody().stats().refused_no_request, 0U);
}

// alice – bob over BLE, carol absent: a sealed frame alice handed bob with
// a custody request waits out the drop point, is taken (its record stored,
// the receipt withheld) and, when carol comes within reach, delivered to
// her directly and its record deleted.
TEST(CustodyMesh, HeldSealedFrameReachesItsRecipientWhenItAppears) {
  testing::TestMesh mesh;
  mesh.add_node("alice");
  mesh.add_node("bob", custodian_config(testing::mesh_config("bob")));
  mesh.add_node("carol");
  mesh.link_ble("alice", "bob");
  testing::MeshNode& bob = mesh.node("bob");
  // The test and the storage share these records, so what the engine writes or deletes can be seen
  // directly.
  auto records = std::make_shared<protocol::testing::StateRecords>();
  bob.engine->attach_storages(std::make_shared<mls::testing::TestBackend>(),
                              std::make_shared<protocol::testing::MemoryStateStorage>(records),
                              protocol::SecureStorageKind::Host);

  core::Message frame = relayed_frame("alice", "carol", 8);
  frame.content = std::string(sealed::kMlsEncPrefix) + "opaque";
  // This metadata entry is the custody request; its value is the class under which the frame is
  // held.
  frame.metadata["__custody"] = "data";
  mesh.inject_ble("bob", "alice", frame);
  mesh.receive_all();
  ASSERT_EQ(bob.engine->mesh_relay().forward_queue.size(), 1U);
  // Seven one-second ticks let the frame run out its time in the forward queue; custody is taken
  // only after that.
  for (int i = 0; i < 7; ++i) mesh.tick_all(1000);

  const auto key = std::pair{std::string(reliability::custody::kCustodyRecordCategory), frame.id.to_string()};
  // A copy of the counters, not a view, so it has to be read again after the delivery.
  reliability::custody::CustodyStats stats = bob.engine->custody().stats();
  EXPECT_EQ(stats.taken, 1U);
  EXPECT_EQ(stats.receipts_not_sent, 1U);
  ASSERT_TRUE(bob.engine->custody().holds(frame.id));
  EXPECT_TRUE(records->contains(key));

  // The link must exist before the discovery is announced, because a peer that is not a mesh
  // neighbour is handed nothing.
  mesh.link_ble("bob", "carol");
  bob.engine->handle_neighbor_discovered("carol", std::nullopt);
  mesh.tick_all(10);
  stats = bob.engine->custody().stats();
  EXPECT_EQ(stats.delivered, 1U);
  EXPECT_FALSE(bob.engine->custody().holds(frame.id));
  EXPECT_FALSE(records->contains(key));
  EXPECT_GE(bob.count("protocol.message.relayed"), 1U);
}

}  // namespace
}  // namespace velkor::engine
