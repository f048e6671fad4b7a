// Every message ends with a verdict. Two engines exchange messages over a
// Wi-Fi Direct link that drops, duplicates and holds back frames, and one
// of them also writes to a peer whose frames are all lost; the manual clock
// runs until each message was delivered or failed. None may still be
// waiting once its whole retry schedule (every acknowledgement time-out and
// back-off delay up to the retry limit) has passed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "delivery/outbox.h"
#include "engine/support/test_mesh.h"
#include "reliability/ack_manager.h"
#include "reliability/retry_queue.h"
#include "transport/wifi_direct/wifi_direct_transport.h"

namespace velkor::engine::testing {
namespace {

using E = ProtocolEvent;

constexpr std::uint64_t kRoundMs = 1'000;

// The link the host plays: each frame is dropped (20 %), delivered twice
// (10 %), held back for one to five rounds (10 %) or delivered now.
class LossyLink {
 public:
  explicit LossyLink(TestMesh& mesh) : mesh_(mesh) {}

  void carry(const std::vector<std::string>& nodes, std::uint64_t round) {
    for (const std::string& from : nodes) {
      MeshNode& sender = mesh_.node(from);
      while (auto frame = sender.wifi->get_next_message()) {
        if (!*frame) break;
        route(from, std::move(**frame), round);
      }
      // Nothing else may reach the peer: every other link stays silent.
      while (auto fragment = sender.ble->get_next_fragment()) {
        if (!*fragment) break;
      }
      while (auto frame = sender.internet->get_next_message()) {
        if (!*frame) break;
      }
    }
    std::vector<Held> due;
    std::erase_if(held_, [&](Held& h) {
      if (h.round > round) return false;
      due.push_back(std::move(h));
      return true;
    });
    for (const Held& h : due) deliver(h.from, h.to, h.bytes);
  }

 private:
  struct Held {
    std::uint64_t round;
    std::string from;
    std::string to;
    Bytes bytes;
  };

  void route(const std::string& from, transport::OutboundFrame frame, std::uint64_t round) {
    const double fate = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
    if (fate < 0.2) return;
    if (fate < 0.3) {
      deliver(from, frame.key, frame.bytes);  // and once more below
    } else if (fate < 0.4) {
      const std::uint64_t rounds = std::uniform_int_distribution<std::uint64_t>(1, 5)(random_);
      held_.push_back({round + rounds, from, std::move(frame.key), std::move(frame.bytes)});
      return;
    }
    deliver(from, frame.key, frame.bytes);
  }

  void deliver(const std::string& from, const std::string& to, const Bytes& bytes) {
    try {
      (void)mesh_.node(to).wifi->on_data_received_from(bytes, from);
    } catch (const std::out_of_range&) {
      // A peer the mesh does not hold: the frame is lost.
    }
  }

  TestMesh& mesh_;
  std::mt19937_64 random_{20'240'611};
  std::vector<Held> held_;
};

struct Verdict {
  bool delivered = false;
  std::string reason;
  std::uint32_t retry_count = 0;
  std::int64_t at_ms = 0;
  int count = 0;
};

TEST(LossyMeshVerdicts, EveryMessageIsSettledWithinItsRetrySchedule) {
  TestMesh mesh;
  MeshNode& alice = mesh.add_node("alice");
  MeshNode& bob = mesh.add_node("bob");
  mesh.link_wifi("alice", "bob");
  alice.wifi->add_peer("carol");  // in reach as far as alice knows, but every frame is lost
  const std::vector<std::string> names = {"alice", "bob"};
  LossyLink link(mesh);

  // The longest a message can wait: every time-out and back-off delay up
  // to the retry limit, then the last time-out and the back-off a further
  // retry would have had. Each of those steps may wait for the next round,
  // and the per-tick retry cap may hold a due resend a little longer.
  const protocol::RetryConfig& retry = alice.engine->retry_queue().config();
  const std::uint64_t timeout_ms = alice.engine->ack_manager().default_timeout_ms();
  std::uint64_t schedule_ms = (retry.max_retries + 1) * timeout_ms;
  for (std::uint32_t attempt = 0; attempt <= retry.max_retries; ++attempt) {
    schedule_ms += reliability::retry_delay_ms(retry, attempt);
  }
  ASSERT_EQ(schedule_ms, 1'221'000U);  // 11 × 10 s + (1 + 2 + … + 256 + 300 + 300) s
  const std::int64_t slack_ms = 60'000;

  std::map<std::string, std::int64_t> sent_at;  // id → first send, Unix ms
  std::map<std::string, std::string> sender_of;
  std::set<std::string> lost_to_carol;
  const auto send = [&](MeshNode& from, const std::string& to, const std::string& text) {
    const auto sent = from.engine->send_message_core(to, text, {});
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
    sent_at[sent->to_string()] = mesh.clock().now_unix_millis();
    sender_of[sent->to_string()] = from.user_id;
    if (to == "carol") lost_to_carol.insert(sent->to_string());
  };

  std::map<std::string, Verdict> verdicts;
  std::map<std::string, std::size_t> events_read;
  const auto read_verdicts = [&] {
    for (MeshNode* node : {&alice, &bob}) {
      std::size_t& read = events_read[node->user_id];
      for (; read < node->events->size(); ++read) {
        const ProtocolEvent& event = (*node->events)[read];
        if (const auto* delivered = event.get_if<E::MessageDelivered>()) {
          Verdict& v = verdicts[delivered->message_id];
          v = {.delivered = true, .reason = {}, .retry_count = 0, .at_ms = mesh.clock().now_unix_millis(),
               .count = v.count + 1};
        } else if (const auto* failed = event.get_if<E::MessageFailed>()) {
          Verdict& v = verdicts[failed->message_id];
          v = {.delivered = false, .reason = failed->reason, .retry_count = failed->retry_count,
               .at_ms = mesh.clock().now_unix_millis(), .count = v.count + 1};
        }
      }
    }
  };

  std::uint64_t round = 0;
  const auto run_round = [&] {
    ++round;
    mesh.clock().advance_millis(kRoundMs);
    for (const std::string& name : names) ASSERT_TRUE(mesh.node(name).engine->process().has_value());
    link.carry(names, round);
    mesh.receive_all();
    read_verdicts();
  };

  // 200 messages each way, ten a round, and two to the unreachable peer.
  for (int batch = 0; batch < 20; ++batch) {
    for (int i = 0; i < 10; ++i) {
      send(alice, "bob", "from alice " + std::to_string(batch * 10 + i));
      send(bob, "alice", "from bob " + std::to_string(batch * 10 + i));
    }
    if (batch % 10 == 0) send(alice, "carol", "never arrives " + std::to_string(batch));
    run_round();
  }
  const auto all_settled = [&] {
    return std::ranges::all_of(sent_at, [&](const auto& sent) { return verdicts.contains(sent.first); });
  };
  const std::int64_t last_send_ms = mesh.clock().now_unix_millis();
  while (!all_settled() &&
         mesh.clock().now_unix_millis() <= last_send_ms + static_cast<std::int64_t>(schedule_ms) + slack_ms) {
    run_round();
  }

  for (const auto& [id, first_sent_ms] : sent_at) {
    SCOPED_TRACE(id);
    const auto found = verdicts.find(id);
    ASSERT_NE(found, verdicts.end()) << "still waiting after its whole retry schedule";
    const Verdict& verdict = found->second;
    EXPECT_EQ(verdict.count, 1);
    EXPECT_LE(verdict.at_ms, first_sent_ms + static_cast<std::int64_t>(schedule_ms) + slack_ms);
    if (lost_to_carol.contains(id)) {
      EXPECT_FALSE(verdict.delivered);
      EXPECT_EQ(verdict.reason, "Max retries exceeded");
      EXPECT_EQ(verdict.retry_count, retry.max_retries);
      // The failure comes only after the whole schedule, not before.
      EXPECT_GE(verdict.at_ms, first_sent_ms + static_cast<std::int64_t>(schedule_ms));
    }
  }
  // Each message the receiver got, it got once.
  for (MeshNode* receiver : {&alice, &bob}) {
    std::set<std::string> seen;
    for (const core::Message& message : receiver->delivered) {
      EXPECT_TRUE(seen.insert(message.id.to_string()).second) << "delivered twice: " << message.id.to_string();
      EXPECT_NE(sender_of[message.id.to_string()], receiver->user_id);
    }
  }
  for (MeshNode* node : {&alice, &bob}) {
    EXPECT_EQ(node->engine->outbox().size(), 0U);
    EXPECT_EQ(node->engine->retry_queue().size(), 0U);
  }
}

}  // namespace
}  // namespace velkor::engine::testing
