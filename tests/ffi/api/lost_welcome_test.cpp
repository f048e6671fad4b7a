// Two sealing engines in BLE range whose session Welcomes the air loses for
// a stretch (every other frame crosses): once the Welcomes cross again the
// pair settles its session by itself, and what the hosts sent meanwhile
// waits for it and is received.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host_mesh.h"
#include "sealed_pair.h"
#include "transport/ble/fragment_frame.h"

namespace velkor::ffi {
namespace {

using testing::CarriedFrame;
using testing::count_mentioning;
using testing::HostNode;
using testing::SealedPair;
using transport::ble::parse_fragment;

constexpr std::string_view kWelcomePrefix = "__MLS_WELCOME__";

// Loses every fragment of every session Welcome, from the fragment that
// shows what it carries on, for `lost_secs` from the first one seen.
struct WelcomeLoss {
  const platform::time::ManualClock* clock = nullptr;
  std::int64_t lost_secs = 0;
  std::optional<std::int64_t> first_seen_ms;
  std::map<std::string, std::string, std::less<>> seen;  // message id -> payloads so far
  std::set<std::string, std::less<>> welcomes;
  std::size_t dropped = 0;

  bool active() const {
    return !first_seen_ms || clock->now_unix_millis() < *first_seen_ms + lost_secs * 1000;
  }
  bool operator()(const CarriedFrame& frame) {
    auto fragment = parse_fragment(frame.data);
    if (!fragment) return false;
    const std::string id(fragment->message_id);
    if (!welcomes.contains(id)) {
      std::string& payloads = seen[id];
      payloads.append(fragment->payload.begin(), fragment->payload.end());
      if (payloads.find(kWelcomePrefix) == std::string::npos) return false;
      welcomes.insert(id);
      if (!first_seen_ms) first_seen_ms = clock->now_unix_millis();
    }
    if (!active()) return false;
    ++dropped;
    return true;
  }
};

struct SentText {
  HostNode* from;
  HostNode* to;
  std::string content;
  std::string id;
};

// Two engines in BLE range that seal what they send, a send before the
// session is ready waiting in the queue for it, and the texts they sent.
struct QueueingPair {
  testing::HostMesh mesh;
  HostNode& alice = mesh.add_mls_node(testing::kBleOnly, testing::Sealing::Queued);
  HostNode& bob = mesh.add_mls_node(testing::kBleOnly, testing::Sealing::Queued);
  std::vector<SentText> texts;
  int elapsed = 0;

  // Host life in steps of a second: the air moved, a tick each.
  template <typename Done>
  void run_until(Done done, int max_secs) {
    for (int second = 0; second < max_secs && !done(); ++second) {
      mesh.settle(256);
      mesh.clock().advance_secs(1);
      ++elapsed;
      for (HostNode* node : {&alice, &bob}) EXPECT_TRUE(node->api->process().has_value());
    }
    mesh.settle(256);
  }
  void run_to(int secs) {
    run_until([] { return false; }, secs - elapsed);
  }
  bool established() const {
    return SealedPair::established(alice, bob) && SealedPair::established(bob, alice);
  }
  // A text each way; each must be taken.
  void send_both_ways(const std::string& when) {
    for (auto [from, to] : {std::pair{&alice, &bob}, std::pair{&bob, &alice}}) {
      const std::string content = when + " from " + from->user_id;
      auto id = from->api->send_message(to->user_id, content, core::MessagePriority::Medium, std::nullopt);
      EXPECT_TRUE(id.has_value()) << content << ": " << (id ? "" : id.error().display());
      texts.push_back({from, to, content, id.value_or("")});
    }
  }
  bool all_received() const {
    for (const SentText& text : texts) {
      if (count_mentioning(text.to->events_of("message_received"), text.content) == 0) return false;
    }
    return true;
  }
  // Within a minute both sides hold the session confirmed and every text
  // arrived once, none failed.
  void expect_settled_within_a_minute() {
    run_until([&] { return established() && all_received(); }, 60);
    EXPECT_TRUE(established());
    for (const SentText& text : texts) {
      EXPECT_EQ(count_mentioning(text.to->events_of("message_received"), text.content), 1U) << text.content;
      if (text.id.empty()) continue;  // refused, as reported when sent
      EXPECT_EQ(count_mentioning(text.from->events_of("message_failed"), text.id), 0U) << text.content;
    }
  }
};

// Lost for less than the Welcome's lifetime, just under and just over it,
// and for three lifetimes, while every other frame crosses: within a
// minute of the Welcomes crossing again both sides hold the session
// confirmed, and every text sent while they were lost (also after the
// Welcome's lifetime would have run out) was taken and is received.
TEST(LostWelcome, APairInReachSettlesItsSessionOnceWelcomesCrossAgain) {
  for (const std::int64_t lost_secs : {100, 299, 301, 900}) {
    SCOPED_TRACE(::testing::Message() << "Welcomes lost for " << lost_secs << " s");
    QueueingPair pair;
    auto loss = std::make_shared<WelcomeLoss>();
    loss->clock = &pair.mesh.clock();
    loss->lost_secs = lost_secs;
    pair.mesh.set_drop([loss](const CarriedFrame& frame) { return (*loss)(frame); });
    pair.mesh.link_ble(pair.alice.user_id, pair.bob.user_id);

    // Texts go out early on, once the first Welcome's lifetime has run out
    // (unheard, its retry at about 375 s would find it expired), and as the
    // Welcomes cross again.
    pair.run_to(30);
    ASSERT_TRUE(loss->first_seen_ms.has_value());
    EXPECT_FALSE(pair.established());
    pair.send_both_ways("early");
    if (lost_secs > 400) {
      pair.run_to(400);
      pair.send_both_ways("after the lifetime");
    }
    while (loss->active()) pair.run_to(pair.elapsed + 1);
    pair.send_both_ways("as the air clears");
    EXPECT_GT(loss->dropped, 0U);
    pair.expect_settled_within_a_minute();
  }
}

// Nothing crosses for 570 s once the Welcomes were lost: each side gives its
// Welcome up (the texts waiting then fail, "Welcome delivery failed:
// RETRY_EXHAUSTED"). A text sent after that is taken and waits; the first
// frames that cross again send the Welcomes anew and the session settles.
TEST(LostWelcome, AWelcomeGivenUpGoesOutAgainOnceFramesCross) {
  QueueingPair pair;
  auto loss = std::make_shared<WelcomeLoss>();
  loss->clock = &pair.mesh.clock();
  loss->lost_secs = 3600;
  pair.mesh.set_drop([loss](const CarriedFrame& frame) { return (*loss)(frame); });
  pair.mesh.link_ble(pair.alice.user_id, pair.bob.user_id);
  pair.run_to(30);
  ASSERT_TRUE(loss->first_seen_ms.has_value());
  pair.mesh.part_air(pair.alice.user_id, pair.bob.user_id);
  pair.run_to(600);
  for (const HostNode* node : {&pair.alice, &pair.bob}) {
    EXPECT_EQ(node->events_of("welcome_send_expired").size(), 1U) << node->user_id;
  }
  pair.send_both_ways("after the Welcomes were given up");

  pair.mesh.set_drop(nullptr);
  pair.mesh.heal_air(pair.alice.user_id, pair.bob.user_id);
  pair.expect_settled_within_a_minute();
}

}  // namespace
}  // namespace velkor::ffi
