// A send the full acknowledgement register refuses never leaves: nothing
// reaches the links or the peer, the outbox and the events do not know it,
// and the engine's own messages wait off the air until there is room.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "delivery/outbox.h"
#include "engine/support/test_mesh.h"
#include "outbound_fixture.h"
#include "reliability/ack_manager.h"
#include "reliability/retry_queue.h"

namespace velkor::engine::testing {
namespace {

using protocol::TransportType;

// The whole display text is compared, so a refusal for another reason does not pass as the limit.
const std::string kLimitText =
    "Reliability error: Maximum pending ACKs limit reached (no lower priority ACKs to evict)";

// Every message id an event's JSON form names.
std::set<std::string> ids_named_by(const std::vector<ProtocolEvent>& events) {
  // Static so that the pattern is compiled once. It matches lower-case hexadecimal ids only.
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::set<std::string> named;
  for (const ProtocolEvent& event : events) {
    // The iterators point into this string, so it must be a named local that outlives the loop
    // below.
    const std::string json = event.to_json();
    for (auto it = std::sregex_iterator(json.begin(), json.end(), uuid); it != std::sregex_iterator(); ++it) {
      named.insert(it->str());
    }
  }
  return named;
}

// All sends happen before the mesh settles, so no acknowledgement can free a place in between: of
// 1,005 sends, 1,000 are accepted and the last 5 are refused.
TEST(AckLimit, SendsPastTheDefaultLimitNeverReachThePeer) {
  TestMesh mesh;
  MeshNode& alice = mesh.add_node("alice");
  MeshNode& bob = mesh.add_node("bob");
  mesh.link_wifi("alice", "bob");
  const std::uint64_t limit = alice.engine->ack_manager().max_pending_acks();
  ASSERT_EQ(limit, 1'000U);

  std::set<std::string> accepted;
  std::size_t refused = 0;
  for (std::uint64_t i = 0; i < limit + 5; ++i) {
    auto sent = alice.engine->send_message_core("bob", "message " + std::to_string(i), {});
    if (sent) {
      accepted.insert(sent->to_string());
      continue;
    }
    ++refused;
    EXPECT_EQ(sent.error().display(), kLimitText);
  }
  ASSERT_EQ(accepted.size(), limit);
  ASSERT_EQ(refused, 5U);
  EXPECT_EQ(alice.engine->ack_manager().size(), limit);
  // A refused send is not put aside for a later retry either, otherwise it could still reach bob
  // after room appears.
  EXPECT_EQ(alice.engine->retry_queue().size(), 0U);

  std::size_t frames_from_alice = 0;
  // Installed before settling so that the frames exchanged there are counted. The sender check
  // leaves out frames that bob originates, such as his acknowledgements.
  mesh.on_wifi_frame = [&](ByteView bytes) {
    const std::optional<core::Message> frame = decode_mesh_frame(bytes);
    if (frame && frame->sender == "alice") ++frames_from_alice;
  };
  mesh.settle();
  EXPECT_EQ(frames_from_alice, limit);
  ASSERT_EQ(bob.delivered.size(), limit);
  for (const core::Message& message : bob.delivered) EXPECT_TRUE(accepted.contains(message.id.to_string()));
  EXPECT_EQ(alice.count("protocol.message.sent"), limit);
  EXPECT_EQ(alice.count("protocol.message.delivered"), limit);
  // The events may name accepted ids only. An unknown id would mean that a refused send had been
  // announced.
  for (const std::string& id : ids_named_by(*alice.events)) EXPECT_TRUE(accepted.contains(id)) << id;
  EXPECT_EQ(alice.engine->ack_manager().size(), 0U);
}

// One wait fills a register of one; then each host call that registers a
// wait is refused with the limit error and leaves no trace anywhere.
TEST(AckLimit, EveryHostRoadRefusesBeforeTheLinks) {
  struct Case {
    std::string name;
    std::function<std::expected<platform::codec::Uuid, ProtocolError>(Velkor&)> send;
  };
  SendMessageOptions forced;
  forced.transport = TransportType::Internet;
  const Case cases[] = {
      {"message", [](Velkor& e) { return e.send_message_core("bob", "hi", {}); }},
      {"message on a named link", [forced](Velkor& e) { return e.send_message_core("bob", "hi", forced); }},
      {"typing indicator", [](Velkor& e) { return e.send_typing_indicator("bob", "chat-1", true); }},
  };
  // Each case gets a fresh engine, so the register starts empty and the message to carol takes its
  // one place.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineConfig config = valid_config();
    config.protocol.enable_internet = true;
    config.protocol.ack.max_pending_acks = 1;
    OutboundFixture f(std::move(config));
    auto link = f.add_link(TransportType::Internet, {"bob"});
    f.start();
    ASSERT_TRUE(f.engine->send_message_core("carol", "first", {}).has_value());
    // The baselines are taken after the first send, because that send may itself have left
    // something on the link or in the outbox. Only changes made by the refused call then count.
    const std::size_t on_link = link->sent.size();
    const std::size_t outbox = f.engine->outbox().size();
    f.events->clear();

    const auto sent = c.send(*f.engine);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().display(), kLimitText);
    EXPECT_EQ(link->sent.size(), on_link);
    EXPECT_TRUE(f.events->empty());
    // The one remaining wait shows that the refused call neither added its own nor pushed out the
    // earlier one.
    EXPECT_EQ(f.engine->ack_manager().size(), 1U);
    EXPECT_EQ(f.engine->outbox().size(), outbox);
    EXPECT_EQ(f.engine->outbox().resend_record_count(), 0U);
    EXPECT_EQ(f.engine->retry_queue().size(), 0U);
  }
}

}  // namespace
}  // namespace velkor::engine::testing
