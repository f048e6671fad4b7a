// Alice pushed her key package to Bob, a neighbour over Wi-Fi Direct who
// answers nothing on his own: while he stays silent and in reach she pushes
// it again, and stops once he answered or left.
#include "session_mesh_fixture.h"

namespace velkor::engine::testing {
namespace {

class SilentNeighborRepushTest : public SessionMeshTest {
 protected:
  std::map<std::string, KeyPackagePush, std::less<>>& pushes() { return engine(alice).mls_state().key_package_pushes; }

  // A push to Bob 600 s ago is neither repeated nor counted.
  void expect_left_alone() {
    const platform::time::Instant pushed_at = mesh.clock().now_monotonic();
    pushes()[bob] = KeyPackagePush{.pushed_at = pushed_at, .repush_count = 0};
    mesh.clock().advance_secs(600);
    engine(alice).repush_key_package_to_silent_neighbors();
    EXPECT_EQ(pushes().at(bob).pushed_at, pushed_at);
    EXPECT_EQ(pushes().at(bob).repush_count, 0u);
  }
};

TEST_F(SilentNeighborRepushTest, WaitsFiveSecondsEightTimesThenDoublingUpToSixHundred) {
  for (const auto& [count, secs] : {std::pair{0u, 5u}, std::pair{1u, 5u}, std::pair{7u, 5u}, std::pair{8u, 10u},
                                    std::pair{9u, 20u}, std::pair{13u, 320u}, std::pair{14u, 600u},
                                    std::pair{20u, 600u}}) {
    SCOPED_TRACE(count);
    pushes()[bob] = KeyPackagePush{.pushed_at = mesh.clock().now_monotonic(), .repush_count = count};
    mesh.clock().advance_secs(secs - 1);
    engine(alice).repush_key_package_to_silent_neighbors();
    EXPECT_EQ(pushes().at(bob).repush_count, count);
    mesh.clock().advance_secs(1);
    engine(alice).repush_key_package_to_silent_neighbors();
    EXPECT_EQ(pushes().at(bob).repush_count, count + 1);
    EXPECT_EQ(pushes().at(bob).pushed_at, mesh.clock().now_monotonic());
  }
}

TEST_F(SilentNeighborRepushTest, NotOnceItsKeyPackageCame) {
  hand_key_package(86'400'000);
  expect_left_alone();
}

TEST_F(SilentNeighborRepushTest, NotOnceASessionWasMade) {
  establish();
  expect_left_alone();
}

TEST_F(SilentNeighborRepushTest, NotOutOfReach) {
  ASSERT_TRUE(mesh.node(alice).wifi->remove_peer(bob));
  expect_left_alone();
}

}  // namespace
}  // namespace velkor::engine::testing
