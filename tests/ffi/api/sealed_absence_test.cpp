// Sealed one-to-one sessions across an absence, as hosts with the built-in
// file stores drive two engines over BLE: what was queued while the peer
// was away arrives when it comes back (or fails in the open), and the
// session still carries what is sent afterwards.
#include <gtest/gtest.h>

#include <set>

#include "sealed_pair.h"

namespace velkor::ffi {
namespace {

using testing::count_mentioning;
using testing::SealedPair;

// The ids of the messages `events` of `type` name.
std::set<std::string> named_ids(const testing::HostNode& node, std::string_view type,
                                const std::vector<std::string>& ids) {
  std::set<std::string> named;
  const std::vector<std::string> events = node.events_of(type);
  for (const std::string& id : ids) {
    if (count_mentioning(events, id) > 0) named.insert(id);
  }
  return named;
}

TEST(SealedAbsence, WhatWasQueuedWhileThePeerWasAwayArrivesOrFailsInTheOpen) {
  struct Case {
    const char* name;
    int texts;
    int away_secs;
    int step_secs;
    double loss;
    bool fast_retries;
  };
  const int only = std::getenv("CASE") ? std::atoi(std::getenv("CASE")) : -1;
  int index = -1;
  for (const Case c : {Case{"300 texts, away 100 s", 300, 100, 1, 0.0, false},
                       Case{"1050 texts, away 100 s", 1050, 100, 1, 0.0, false},
                       Case{"100 texts, away 3 h", 100, 3 * 3600, 30, 0.0, false},
                       Case{"50 texts, away 60 s, lossy air", 50, 60, 1, 0.2, true}}) {
    if (++index != only && only >= 0) continue;
    SCOPED_TRACE(c.name);
    SealedPair pair;
    if (c.fast_retries) {
      protocol::RetryConfig retry;
      retry.initial_delay_ms = 200;
      retry.max_delay_ms = 2'000;
      retry.max_retries = 30;
      ASSERT_TRUE(pair.alice.api->update_retry_config(retry).has_value());
    }
    pair.mesh.part_air(pair.alice.user_id, pair.bob.user_id);
    pair.mesh.set_loss(c.loss, 7);
    std::vector<std::string> queued;
    for (int i = 0; i < c.texts; ++i) queued.push_back(pair.send_text("queued " + std::to_string(i)));
    pair.run_until([] { return false; }, c.away_secs, c.step_secs);

    pair.mesh.heal_air(pair.alice.user_id, pair.bob.user_id);
    const auto settled = [&] {
      return named_ids(pair.bob, "message_received", queued).size() +
                 named_ids(pair.alice, "message_failed", queued).size() >=
             queued.size();
    };
    pair.run_until(settled, 1200);
    const std::set<std::string> received = named_ids(pair.bob, "message_received", queued);
    const std::set<std::string> failed = named_ids(pair.alice, "message_failed", queued);
    EXPECT_EQ(received.size() + failed.size(), queued.size())
        << received.size() << " received, " << failed.size() << " failed";
    if (c.texts <= 500) {  // within the outbox's room
      EXPECT_EQ(received.size(), queued.size());
    }

    const std::string fresh = pair.send_text("after the meeting");
    pair.run_until([&] { return count_mentioning(pair.bob.events_of("message_received"), fresh) > 0; }, 120);
    EXPECT_EQ(count_mentioning(pair.bob.events_of("message_received"), fresh), 1U);
  }
}

}  // namespace
}  // namespace velkor::ffi
