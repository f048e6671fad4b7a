// Four members of one group over BLE alone, on an air that shuffles what
// each round carries, holds 15 % of it back a round or more and hands 20 %
// over twice: every member's group messages reach every other member once,
// within seconds of simulated time.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host_mesh.h"

namespace velkor::ffi {
namespace {

using testing::HostMesh;
using testing::HostNode;

constexpr std::uint64_t kStepMillis = 250;
constexpr int kMessagesPerMember = 10;

// last_secs is the simulated time of the latest first-time delivery and stays 0 if nothing
// arrives.
struct Deliveries {
  std::size_t missing = 0;
  std::size_t duplicates = 0;
  double last_secs = 0.0;
};

// Uses EXPECT checks because gtest's ASSERT macros need a function returning void; a failed step
// is recorded and the run goes on.
Deliveries run_disordered_group(std::uint32_t seed) {
  HostMesh mesh;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    HostNode& added = mesh.add_mls_node({}, testing::Sealing::Off);
    EXPECT_TRUE(added.api->wifi_direct_status_changed(false).has_value());
    EXPECT_TRUE(added.api->internet_status_changed(false).has_value());
    ids.push_back(added.user_id);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (std::size_t j = i + 1; j < ids.size(); ++j) mesh.link_ble(ids[i], ids[j]);
  }
  mesh.settle();
  const std::string group = mesh.form_group(ids[0], {ids[1], ids[2], ids[3]});
  EXPECT_FALSE(group.empty());
  // Set-up events are dropped and the disorder starts only now, so the group forms on an orderly
  // air.
  for (const std::string& id : ids) mesh.node(id).events->clear();
  mesh.set_disorder({.shuffle = true, .hold_back = 0.15, .duplicate = 0.2}, seed);

  // (recipient, text) -> times its host got it.
  std::map<std::pair<std::string, std::string>, int> received;
  const std::int64_t start = mesh.clock().now_unix_millis();
  Deliveries outcome;
  // 4 senders times 3 recipients times 10 messages makes 120 deliveries.
  const std::size_t expected = ids.size() * (ids.size() - 1) * kMessagesPerMember;
  std::size_t delivered = 0;
  // At most 480 steps of 250 ms, which is 120 s of stepped time.
  for (int step = 0; step < 480 && delivered < expected; ++step) {
    if (step < kMessagesPerMember) {
      for (std::size_t from = 0; from < ids.size(); ++from) {
        // Each text is unique, such as "from 2 #7", so a repeated pair of recipient and text can
        // only be a second delivery.
        const std::string text = "from " + std::to_string(from) + " #" + std::to_string(step);
        EXPECT_TRUE(mesh.node(ids[from]).api->send_group_message(group, text, std::nullopt, std::nullopt).has_value());
      }
    }
    mesh.route();
    for (const std::string& id : ids) {
      HostNode& node = mesh.node(id);
      EXPECT_TRUE(node.api->process().has_value());
      for (const std::string& event : node.events_of("group_message_received")) {
        constexpr std::string_view kContentKey = R"("content":")";
        // Cuts the content at the next quote, which works because these texts contain no quotes or
        // escapes.
        const std::size_t begin = event.find(kContentKey) + kContentKey.size();
        if (received[{id, event.substr(begin, event.find('"', begin) - begin)}]++ == 0) {
          ++delivered;
          outcome.last_secs = static_cast<double>(mesh.clock().now_unix_millis() - start) / 1000.0;
        } else {
          ++outcome.duplicates;
        }
      }
      // Without this, the next step would read the same events again and count them as duplicates.
      node.events->clear();
    }
    // Time moves once all members have processed, so they share one time per step.
    mesh.clock().advance_millis(kStepMillis);
  }
  outcome.missing = expected - delivered;
  return outcome;
}

TEST(DisorderedGroupAir, EveryMembersMessagesReachEveryOtherMemberOnce) {
  for (const std::uint32_t seed : {1U, 2U}) {
    const Deliveries outcome = run_disordered_group(seed);
    EXPECT_EQ(outcome.missing, 0U) << "seed " << seed;
    EXPECT_EQ(outcome.duplicates, 0U) << "seed " << seed;
    // Tighter than the loop's limit: a text first arriving after 40 s is not missing, yet it fails
    // here.
    EXPECT_LE(outcome.last_secs, 30.0) << "seed " << seed;
  }
}

}  // namespace
}  // namespace velkor::ffi
