// What a text's sender is told after retries: only transmissions a link
// took count toward the retry limit. A text that waited out an outage gets
// its whole retry schedule once a link takes it; a peer its host reports
// again and again cannot stretch the schedule; and the last transmission's
// acknowledgement has time to arrive before the sender hears
// "message_failed".
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "host_mesh.h"
#include "protocol/protocol_config.h"
#include "reliability/retry_queue.h"

namespace velkor::ffi {
namespace {

using testing::CarriedFrame;
using testing::count_mentioning;
using testing::HostMesh;
using testing::HostNode;
using testing::kBleOnly;
using testing::mentions;

constexpr std::string_view kWaitingText = "sent while the relay was down";
constexpr std::int64_t kAckTimeoutSecs = 10;
constexpr std::int64_t kSlowAnswerSecs = 15;
const protocol::RetryConfig kRetry{};

// When a text that is never acknowledged gets its verdict at the latest:
// every transmission waits for its acknowledgement and then backs off
// before the next, the last one as long again; each wait may end up to one
// host tick late.
std::int64_t retry_schedule_secs() {
  std::int64_t total = 0;
  for (std::uint32_t resends = 0; resends <= kRetry.max_retries; ++resends) {
    total += kAckTimeoutSecs + static_cast<std::int64_t>(reliability::retry_delay_ms(kRetry, resends) / 1000) + 2;
  }
  return total;
}

// Alice writes to bob; both hosts run the chosen links with the default
// acknowledgement and retry settings.
struct TwoHosts {
  explicit TwoHosts(testing::NodeLinks links)
      : alice(mesh.add_node("alice", links)), bob(mesh.add_node("bob", links)) {}

  // One host second: both engines tick, then the air settles.
  void tick() {
    mesh.clock().advance_secs(1);
    EXPECT_TRUE(alice.api->process().has_value());
    EXPECT_TRUE(bob.api->process().has_value());
    mesh.settle();
  }
  std::int64_t now_secs() { return mesh.clock().now_unix_millis() / 1000; }
  void send_text() {
    auto id = alice.api->send_message(bob.user_id, std::string(kWaitingText), core::MessagePriority::Medium,
                                      std::nullopt);
    ASSERT_TRUE(id.has_value()) << id.error().display();
    sent = *id;
  }

  std::size_t alice_events(std::string_view type) const { return count_mentioning(alice.events_of(type), *sent); }
  bool settled() const { return alice_events("message_delivered") + alice_events("message_failed") > 0; }
  // Ticks until alice heard how the text went, at most `secs`; each second
  // first runs `each_second`.
  void tick_until_settled(std::int64_t secs, const std::function<void()>& each_second = nullptr) {
    for (std::int64_t second = 0; second < secs && !settled(); ++second) {
      if (each_second) each_second();
      tick();
    }
  }

  // Bob's frames reach alice `secs` after bob sent them.
  void answers_take(std::int64_t secs) {
    mesh.set_hold([this, secs, due = std::map<Bytes, std::int64_t>{}](const CarriedFrame& frame) mutable {
      if (frame.from != bob.user_id) return false;
      const std::int64_t arrival = due.try_emplace(frame.data, now_secs() + secs).first->second;
      return now_secs() < arrival;
    });
  }

  HostMesh mesh;
  HostNode& alice;
  HostNode& bob;
  std::optional<std::string> sent;
};

// Alice's relay link is down and bob out of BLE range while her text waits
// for `offline_secs`, through `passes` retry passes no link took; then the
// link comes back and bob's acknowledgement takes 15 s, longer than alice's
// acknowledgement time-out.
struct Outage {
  std::string name;
  std::int64_t offline_secs;
  std::size_t passes;
};

TEST(RetryVerdicts, ATextThatWaitedOutAnOutageIsDeliveredWhenItsLateAcknowledgementArrives) {
  const std::vector<Outage> outages = {
      {"back before the first retry", 0, 0},
      {"one pass", 1, 1},
      {"one pass short of the retry limit", 511, kRetry.max_retries - 1},
      {"the retry limit's passes", 811, kRetry.max_retries},
      {"one pass over the retry limit", 1111, kRetry.max_retries + 1},
      {"half an hour", 1800, 13},
  };
  for (const Outage& outage : outages) {
    SCOPED_TRACE(outage.name);
    TwoHosts p({.wifi_direct = false, .internet = true});
    ASSERT_TRUE(p.alice.api->internet_status_changed(false).has_value());
    ASSERT_NO_FATAL_FAILURE(p.send_text());
    for (std::int64_t second = 0; second < outage.offline_secs; ++second) p.tick();
    ASSERT_EQ(p.alice_events("message_retrying"), outage.passes);
    ASSERT_FALSE(mentions(p.bob.events_of("message_received"), kWaitingText));

    p.answers_take(kSlowAnswerSecs);
    ASSERT_TRUE(p.alice.api->internet_status_changed(true).has_value());
    p.mesh.settle();
    p.tick_until_settled(2 * kSlowAnswerSecs);

    EXPECT_EQ(p.alice_events("message_delivered"), 1U);
    EXPECT_EQ(p.alice_events("message_failed"), 0U) << p.alice.events_of("message_failed")[0];
    EXPECT_EQ(count_mentioning(p.bob.events_of("message_received"), kWaitingText), 1U);
  }
}

// Alice and bob over BLE alone, in range, and alice's host reports bob
// discovered again every second, each report offering alice's waiting
// messages anew. However bob answers, alice hears one verdict within the
// retry schedule.
enum class Answers { Never, OnlyTheLastTransmissionLate, AtOnce };

struct AnsweringPeer {
  std::string name;
  Answers answers;
  std::string_view verdict;
};

TEST(RetryVerdicts, APeerReportedInRangeEverySecondGetsOneVerdictWithinTheRetrySchedule) {
  const std::vector<AnsweringPeer> peers = {
      {"bob never answers", Answers::Never, "message_failed"},
      {"bob answers only the last transmission, 15 s late", Answers::OnlyTheLastTransmissionLate,
       "message_delivered"},
      {"bob answers at once", Answers::AtOnce, "message_delivered"},
  };
  for (const AnsweringPeer& peer : peers) {
    SCOPED_TRACE(peer.name);
    TwoHosts p(kBleOnly);
    p.mesh.link_ble(p.alice.user_id, p.bob.user_id);
    p.mesh.settle();
    if (peer.answers != Answers::AtOnce) {
      // Before the last transmission went out every answer is lost.
      const bool last_answered = peer.answers == Answers::OnlyTheLastTransmissionLate;
      p.mesh.set_drop([&p, last_answered](const CarriedFrame& frame) {
        return frame.from == p.bob.user_id &&
               (!last_answered || p.alice_events("message_retrying") < kRetry.max_retries);
      });
      if (last_answered) p.answers_take(kSlowAnswerSecs);
    }
    const std::int64_t start = p.now_secs();
    ASSERT_NO_FATAL_FAILURE(p.send_text());
    p.mesh.settle();
    p.tick_until_settled(retry_schedule_secs(), [&p] {
      EXPECT_TRUE(p.alice.api->ble_peer_discovered(p.bob.user_id, -60).has_value());
    });

    ASSERT_EQ(p.alice_events(peer.verdict), 1U) << "no verdict after " << p.now_secs() - start << " s";
    EXPECT_EQ(p.alice_events("message_failed") + p.alice_events("message_delivered"), 1U);
    if (peer.answers == Answers::Never) {
      const std::string failed = p.alice.events_of("message_failed")[0];
      EXPECT_TRUE(mentions({failed}, "Max retries exceeded")) << failed;
      EXPECT_TRUE(mentions({failed}, "\"retry_count\":" + std::to_string(kRetry.max_retries))) << failed;
      // One wait per resend below the limit timed out; the reports of bob
      // in range added none.
      EXPECT_EQ(p.alice_events("message_retrying"), kRetry.max_retries);
    }
  }
}

}  // namespace
}  // namespace velkor::ffi
