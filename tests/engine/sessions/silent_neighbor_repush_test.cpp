// Alice pushed her key package to Bob, a neighbour over Wi-Fi Direct who
// answers nothing on his own: while he stays silent and in reach she pushes
// it again (the same message while it is unchanged), sooner once a frame
// of his came unless he acknowledged the push, and stops once he answered
// or left.
#include "engine/mls/key_package_frame.h"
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

// A frame from Bob that came after the push shows him in reach with the
// push unanswered: the next one follows within 10 s however far the wait
// had doubled (a shorter wait stays). One from before the push, or none,
// leaves the wait as it was, and so does one after a push he acknowledged:
// he heard it and does not answer.
TEST_F(SilentNeighborRepushTest, AFrameFromTheNeighbourAfterAPushItDidNotAcknowledgeCutsTheWaitToTenSeconds) {
  enum class Heard { Never, AtThePush, After };
  const struct {
    const char* name;
    std::uint32_t count;
    Heard heard;
    bool acknowledged;
    std::uint64_t wait_secs;
  } cases[] = {{"never heard", 14, Heard::Never, false, 600},
               {"heard at the push", 14, Heard::AtThePush, false, 600},
               {"heard after the push", 14, Heard::After, false, 10},
               {"heard after the push, doubled once", 8, Heard::After, false, 10},
               {"heard after a quick push", 0, Heard::After, false, 5},
               {"heard after a push he acknowledged", 14, Heard::After, true, 600},
               {"heard after a push he acknowledged, doubled once", 8, Heard::After, true, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pushes()[bob] = KeyPackagePush{.pushed_at = mesh.clock().now_monotonic(),
                                   .repush_count = c.count,
                                   .frame_acknowledged = c.acknowledged};
    std::uint64_t waited = 0;
    if (c.heard == Heard::AtThePush) engine(alice).note_frame_from_peer(bob);
    if (c.heard == Heard::After) {
      mesh.clock().advance_secs(1);
      waited = 1;
      engine(alice).note_frame_from_peer(bob);
    }
    mesh.clock().advance_secs(c.wait_secs - 1 - waited);
    engine(alice).repush_key_package_to_silent_neighbors();
    EXPECT_EQ(pushes().at(bob).repush_count, c.count);
    mesh.clock().advance_secs(1);
    engine(alice).repush_key_package_to_silent_neighbors();
    EXPECT_EQ(pushes().at(bob).repush_count, c.count + 1);
  }
}

// A re-push sends the message of the push it repeats (id and bytes), so
// that what Bob holds of its fragments counts toward the copy, until it is
// an hour old or no longer carries the package and advert of the moment.
// A push of its own, or a reset, is a new message.
TEST_F(SilentNeighborRepushTest, ARepushIsTheSameMessageWhileItsPackageIsUnchangedForAnHour) {
  std::vector<Bytes> sent;
  mesh.on_wifi_frame = [&](ByteView bytes) {
    const auto frame = decode_mesh_frame(bytes);
    if (frame && frame->sender == alice && frame->content.starts_with("__MLS_KEY_PKG__")) {
      sent.emplace_back(bytes.begin(), bytes.end());
    }
  };
  const auto frame_id = [&](std::size_t i) { return decode_mesh_frame(sent.at(i))->id; };
  // A re-push once the wait since the last push has passed.
  const auto repush_after = [&](std::uint64_t secs) {
    mesh.clock().advance_secs(secs);
    pushes().at(bob).repush_count = 0;
    pushes().at(bob).pushed_at = platform::time::Instant{};
    engine(alice).repush_key_package_to_silent_neighbors();
    mesh.settle();
  };
  ASSERT_TRUE(engine(alice).send_key_package(bob, false).has_value());
  mesh.settle();
  repush_after(5);
  repush_after(3594);  // 3599 s after the first
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], sent[0]);
  EXPECT_EQ(sent[2], sent[0]);

  repush_after(1);  // an hour after the first: a new message, repeated in turn
  repush_after(5);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_NE(frame_id(3), frame_id(0));
  EXPECT_EQ(sent[4], sent[3]);

  ASSERT_TRUE(engine(alice).send_key_package(bob, false).has_value());
  mesh.settle();
  repush_after(5);
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_NE(frame_id(5), frame_id(3));
  EXPECT_EQ(sent[6], sent[5]);

  // Another package (as once Bob used the first): a new message.
  auto changed = std::make_shared<KeyPackageFrame>(*pushes().at(bob).frame);
  changed->payload.key_package_data.push_back(0);
  pushes().at(bob).frame = changed;
  repush_after(5);
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_NE(frame_id(7), frame_id(5));

  ASSERT_TRUE(engine(alice).send_key_package(bob, true).has_value());
  mesh.settle();
  EXPECT_EQ(pushes().at(bob).frame, nullptr);
  repush_after(5);
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_NE(frame_id(9), frame_id(8));
  EXPECT_NE(frame_id(9), frame_id(7));
}

// Bob's acknowledgement of the frame that carried the push marks it heard;
// one of another frame, or one in someone else's name, does not. The same
// frame pushed again stays heard, a new one is not until he acknowledges it.
TEST_F(SilentNeighborRepushTest, ThePushIsHeardOnceTheNeighbourAcknowledgesItsFrame) {
  ASSERT_TRUE(engine(alice).send_key_package(bob, false).has_value());
  EXPECT_FALSE(pushes().at(bob).frame_acknowledged);
  mesh.settle();
  EXPECT_TRUE(pushes().at(bob).frame_acknowledged);

  const platform::codec::Uuid frame_id = pushes().at(bob).frame->message.id;
  pushes().at(bob).frame_acknowledged = false;
  engine(alice).note_key_package_acknowledged(bob, platform::codec::Uuid::v4());
  engine(alice).note_key_package_acknowledged("carol", frame_id);
  EXPECT_FALSE(pushes().at(bob).frame_acknowledged);
  engine(alice).note_key_package_acknowledged(bob, frame_id);
  EXPECT_TRUE(pushes().at(bob).frame_acknowledged);

  ASSERT_TRUE(engine(alice).push_key_package(bob, false, Velkor::KeyPackageFrameUse::SameWhileUnchanged).has_value());
  EXPECT_TRUE(pushes().at(bob).frame_acknowledged);
  ASSERT_TRUE(engine(alice).send_key_package(bob, false).has_value());
  EXPECT_FALSE(pushes().at(bob).frame_acknowledged);
  mesh.settle();
  EXPECT_TRUE(pushes().at(bob).frame_acknowledged);
}

TEST_F(SilentNeighborRepushTest, NotOnceItsKeyPackageCame) {
  hand_key_package(86'400'000);
  expect_left_alone();
}

TEST_F(SilentNeighborRepushTest, NotOnceASessionWasMade) {
  establish();
  expect_left_alone();
}

// A neighbour whose session is pending is judged when its push falls due
// and then left unread until the wait has passed again since.
TEST_F(SilentNeighborRepushTest, APendingNeighbourIsJudgedAgainOnlyOnceTheWaitPassedAnew) {
  establish();
  pushes()[bob] = KeyPackagePush{.pushed_at = mesh.clock().now_monotonic(), .repush_count = 0};
  mesh.clock().advance_secs(5);
  engine(alice).repush_key_package_to_silent_neighbors();
  const platform::time::Instant judged_at = mesh.clock().now_monotonic();
  EXPECT_EQ(pushes().at(bob).judged_at, judged_at);
  mesh.clock().advance_millis(4'999);
  engine(alice).repush_key_package_to_silent_neighbors();
  EXPECT_EQ(pushes().at(bob).judged_at, judged_at);
  mesh.clock().advance_millis(1);
  engine(alice).repush_key_package_to_silent_neighbors();
  EXPECT_EQ(pushes().at(bob).judged_at, mesh.clock().now_monotonic());
  EXPECT_EQ(pushes().at(bob).repush_count, 0u);
}

TEST_F(SilentNeighborRepushTest, NotOutOfReach) {
  ASSERT_TRUE(mesh.node(alice).wifi->remove_peer(bob));
  expect_left_alone();
}

}  // namespace
}  // namespace velkor::engine::testing
