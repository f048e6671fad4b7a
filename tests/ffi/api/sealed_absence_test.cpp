// Sealed one-to-one sessions across an absence, as hosts with the built-in
// file stores drive two engines: what was queued while the peer was away
// arrives when it comes back, and the session still carries what is sent
// afterwards. A resend seals again only when its stored frame would no
// longer open at the peer, and never while no link takes it, so an absence
// spends no keys of the sender ratchet.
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

struct Absence {
  int texts;
  int away_secs;
  int step_secs;
  testing::NodeLinks links = testing::kBleOnly;
  // Each frame on the air lost with this probability; fast retries then.
  double loss = 0.0;
};

// Alice queues texts for Bob while he is away; all of them reach him once
// he is back, and so does a text sent after that.
void expect_queue_arrives(const Absence& absence) {
  SealedPair pair({.links = absence.links});
  if (absence.loss > 0.0) {
    protocol::RetryConfig retry;
    retry.initial_delay_ms = 200;
    retry.max_delay_ms = 2'000;
    retry.max_retries = 30;
    ASSERT_TRUE(pair.alice.api->update_retry_config(retry).has_value());
  }
  pair.go_apart();
  pair.mesh.set_loss(absence.loss, 7);
  std::vector<std::string> queued;
  for (int i = 0; i < absence.texts; ++i) queued.push_back(pair.send_text("queued " + std::to_string(i)));
  pair.run_until([] { return false; }, absence.away_secs, absence.step_secs);

  pair.come_back();
  // Wi-Fi Direct alone on the return, so frames arrive in the order they
  // left (BLE reassembly of a lossy air is not on trial here).
  if (absence.links.wifi_direct) pair.lose_ble();
  const auto settled = [&] {
    return named_ids(pair.bob, "message_received", queued).size() +
               named_ids(pair.alice, "message_failed", queued).size() >=
           queued.size();
  };
  pair.run_until(settled, 1200);
  EXPECT_EQ(named_ids(pair.bob, "message_received", queued).size(), queued.size());
  EXPECT_TRUE(named_ids(pair.alice, "message_failed", queued).empty());

  const std::string fresh = pair.send_text("after the meeting");
  pair.run_until([&] { return count_mentioning(pair.bob.events_of("message_received"), fresh) > 0; }, 120);
  EXPECT_EQ(count_mentioning(pair.bob.events_of("message_received"), fresh), 1U);
}

TEST(SealedAbsence, ThreeHundredTextsQueuedWhileThePeerIsAwayArriveWhenItComesBack) {
  expect_queue_arrives({.texts = 300, .away_secs = 100, .step_secs = 1});
}

TEST(SealedAbsence, TextsQueuedForHoursWithDefaultRetriesArriveWhenThePeerComesBack) {
  expect_queue_arrives({.texts = 100, .away_secs = 2 * 3600, .step_secs = 60});
}

TEST(SealedAbsence, TextsQueuedWhileThePeerIsAwayArriveOverALossyAir) {
  expect_queue_arrives({.texts = 50, .away_secs = 60, .step_secs = 1, .links = {.wifi_direct = true}, .loss = 0.2});
}

}  // namespace
}  // namespace velkor::ffi
