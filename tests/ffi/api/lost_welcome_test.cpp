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

// Two engines in BLE range that seal what they send, a send before the
// session is ready waiting in the queue for it.
struct QueueingPair {
  testing::HostMesh mesh;
  HostNode& alice = mesh.add_mls_node(testing::kBleOnly, testing::Sealing::Queued);
  HostNode& bob = mesh.add_mls_node(testing::kBleOnly, testing::Sealing::Queued);

  // Host life in steps of a second: the air moved, a tick each.
  template <typename Done>
  void run_until(Done done, int max_secs) {
    for (int elapsed = 0; elapsed < max_secs && !done(); ++elapsed) {
      mesh.settle(256);
      mesh.clock().advance_secs(1);
      for (HostNode* node : {&alice, &bob}) EXPECT_TRUE(node->api->process().has_value());
    }
    mesh.settle(256);
  }
  bool established() const {
    return SealedPair::established(alice, bob) && SealedPair::established(bob, alice);
  }
};

struct SentText {
  HostNode* from;
  HostNode* to;
  std::string content;
  std::string id;
};

// Lost for less than the Welcome's lifetime, just under and just over it,
// and for three lifetimes: within a minute of the Welcomes crossing again
// both sides hold the session confirmed, and every text sent while they
// were lost (also after the Welcome's lifetime ran out) was taken and is
// received, none failed.
TEST(LostWelcome, APairInReachSettlesItsSessionOnceWelcomesCrossAgain) {
  constexpr int kSettleWithinSecs = 60;
  for (const std::int64_t lost_secs : {100, 299, 301, 900}) {
    SCOPED_TRACE(::testing::Message() << "Welcomes lost for " << lost_secs << " s");
    QueueingPair pair;
    auto loss = std::make_shared<WelcomeLoss>();
    loss->clock = &pair.mesh.clock();
    loss->lost_secs = lost_secs;
    pair.mesh.set_drop([loss](const CarriedFrame& frame) { return (*loss)(frame); });
    pair.mesh.link_ble(pair.alice.user_id, pair.bob.user_id);

    std::vector<SentText> texts;
    const auto send_both_ways = [&](const std::string& when) {
      for (auto [from, to] : {std::pair{&pair.alice, &pair.bob}, std::pair{&pair.bob, &pair.alice}}) {
        const std::string content = when + " from " + from->user_id;
        auto id = from->api->send_message(to->user_id, content, core::MessagePriority::Medium, std::nullopt);
        EXPECT_TRUE(id.has_value()) << content << ": " << (id ? "" : id.error().display());
        texts.push_back({from, to, content, id.value_or("")});
      }
    };
    // Texts go out while the Welcomes are lost: early on, once the first
    // Welcome's lifetime has run out (unheard, its retry at about 375 s would
    // find it expired), and as the Welcomes cross again.
    int elapsed = 0;
    const auto run_to = [&](int secs) {
      pair.run_until([] { return false; }, secs - elapsed);
      elapsed = secs;
    };
    run_to(30);
    ASSERT_TRUE(loss->first_seen_ms.has_value());
    EXPECT_FALSE(pair.established());
    send_both_ways("early");
    if (lost_secs > 400) {
      run_to(400);
      send_both_ways("after the lifetime");
    }
    while (loss->active()) run_to(elapsed + 1);
    send_both_ways("as the air clears");

    const auto all_received = [&] {
      for (const SentText& text : texts) {
        if (count_mentioning(text.to->events_of("message_received"), text.content) == 0) return false;
      }
      return true;
    };
    pair.run_until([&] { return pair.established() && all_received(); }, kSettleWithinSecs);
    EXPECT_TRUE(pair.established());
    EXPECT_GT(loss->dropped, 0U);
    for (const SentText& text : texts) {
      EXPECT_EQ(count_mentioning(text.to->events_of("message_received"), text.content), 1U) << text.content;
      if (text.id.empty()) continue;  // refused, as reported above
      EXPECT_EQ(count_mentioning(text.from->events_of("message_failed"), text.id), 0U) << text.content;
    }
  }
}

}  // namespace
}  // namespace velkor::ffi
