// Buffered commits on the manual clock: a drain keeps an entry of exactly
// 300 s, the pruning pass drops it, and a commit of a group this device has
// not joined yet (an epoch it has not reached) goes without a fork alarm,
// retried or not.
#include "engine/groups/group_mesh_fixture.h"
#include "engine/support/logged_count.h"
#include "group_mesh/commit_payload.h"

namespace velkor::engine::testing {
namespace {

class GroupReceivePending : public GroupMeshFixture {
 protected:
  void SetUp() override {
    three_devices_and_a_group();
    // The commit Carol would need after joining; she holds no group yet.
    ASSERT_TRUE(engine(alice).invite_to_group(group, carol).has_value());
    for (const core::Message& frame : with_prefix(take_wifi_frames(alice), group_mesh::kGroupCommitPrefix)) {
      commit = frame.content.substr(group_mesh::kGroupCommitPrefix.size());
    }
  }

  std::size_t buffered() {
    const auto& queues = engine(carol).group_mesh().pending_commits.queues();
    auto found = queues.find(group);
    return found == queues.end() ? 0 : found->second.size();
  }

  std::string commit;
  platform::log::ScopedCapture capture;
};

TEST_F(GroupReceivePending, DrainsKeepThreeHundredSecondsAndThePruneDropsThemSilently) {
  ASSERT_FALSE(commit.empty());
  engine(carol).handle_group_commit_message("c-1", alice, commit);
  ASSERT_EQ(buffered(), 1U);
  engine(carol).handle_group_commit_message("c-1", alice, commit);
  EXPECT_EQ(logged_count(capture.sink(), "Duplicate commit message, skipping"), 1U);
  mesh.clock().advance_secs(100);
  engine(carol).drain_pending_commits(group);
  ASSERT_EQ(buffered(), 1U);
  EXPECT_EQ(engine(carol).group_mesh().pending_commits.queues().at(group).front().retry_count, 1U);
  mesh.clock().advance_secs(200);  // exactly 300 s old
  engine(carol).drain_pending_commits(group);
  EXPECT_EQ(buffered(), 1U);
  engine(carol).prune_group_mesh_state();
  EXPECT_EQ(buffered(), 0U);
  EXPECT_FALSE(engine(carol).group_mesh().seen_group_message_ids.contains(group_mesh::SeenGroupMessage::of(alice, "c-1")));

  engine(carol).handle_group_commit_message("c-2", alice, commit);
  engine(carol).drain_pending_commits(group);
  mesh.clock().advance_secs(301);
  engine(carol).drain_pending_commits(group);
  EXPECT_EQ(buffered(), 0U);
  EXPECT_EQ(logged_count(capture.sink(), "Dropping expired pending commit"), 1U);
  EXPECT_EQ(node(carol).count("protocol.group.epoch_fork_detected"), 0U);
}

// A fork told of a group whose epoch cannot be read carries none.
TEST_F(GroupReceivePending, AForkWithoutALocalEpochSaysSo) {
  engine(carol).detect_epoch_fork(group);
  ASSERT_EQ(node(carol).count("protocol.group.epoch_fork_detected"), 1U);
  EXPECT_EQ(node(carol).first<ProtocolEvent::GroupEpochForkDetected>()->local_epoch, std::nullopt);
  EXPECT_EQ(logged_count(capture.sink(),
                         "Could not read local MLS epoch during fork detection — MLS unavailable or group not found"),
            1U);
}

TEST_F(GroupReceivePending, ACommitExpiringWithoutARetryRaisesNothing) {
  engine(carol).handle_group_commit_message("c-1", alice, commit);
  mesh.clock().advance_secs(300);
  engine(carol).prune_group_mesh_state();
  EXPECT_EQ(buffered(), 0U);
  EXPECT_EQ(node(carol).count("protocol.group.epoch_fork_detected"), 0U);
  EXPECT_TRUE(engine(carol).group_mesh().pending_commits.empty());
}

}  // namespace
}  // namespace velkor::engine::testing
