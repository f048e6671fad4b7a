// What a file's sender is told matches what its recipient holds: a
// recipient that gave a file up acknowledges none of its later chunks, a
// chunk missing frames keeps the seal they add up under while its recipient
// answers the others, a chunk whose answers were lost a while is resent in
// time for one to come back, and over a seeded air that loses a fifth of
// the frames every file arrives and is told sent. Guards: a clean air, and
// a recipient gone for good.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lossy_file_scene.h"
#include "sealed_pair.h"
#include "transport/ble/fragment_frame.h"
#include "transport/ble/send_marks.h"

namespace velkor::ffi {
namespace {

using testing::CarriedFrame;
using testing::count_mentioning;
using testing::FileSceneOutcome;
using testing::HostNode;
using testing::SealedPair;
using transport::ble::parse_fragment;
using transport::ble::unmarked_id;

// Five chunks of at most 4096 bytes, two in flight at a time over BLE.
constexpr std::size_t kFiveChunkBytes = 20'000;
// A sealed chunk takes some 120 BLE frames of 185 bytes; nothing else sent
// during a transfer takes more than a few.
constexpr std::uint16_t kChunkFrames = 20;

Bytes five_chunk_file() {
  Bytes bytes(kFiveChunkBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 9));
  return bytes;
}

// Alice's chunk messages in the order their first frame went out, by
// message id; a chunk sealed anew keeps its message id.
struct ChunkOrder {
  std::vector<std::string> ids;
  // The chunk's place, or none for a frame that is no chunk's.
  std::optional<std::size_t> of(const CarriedFrame& frame, const HostNode& alice) {
    const auto fragment = parse_fragment(frame.data);
    if (frame.from != alice.user_id || !fragment || fragment->count < kChunkFrames) return std::nullopt;
    const std::string id(unmarked_id(fragment->message_id));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == id) return i;
    }
    ids.push_back(id);
    return ids.size() - 1;
  }
};

std::size_t mentions_of(const HostNode& node, std::string_view type, const std::string& file_id) {
  return count_mentioning(node.events_of(type), file_id);
}

// Bob holds chunks 0 and 1, but his answers reach Alice only 150 s later,
// when she has sent chunks 2 and 3, which the air loses until Bob has
// given the file up (300 s without a new chunk). He then refuses them
// without an acknowledgement: Alice hears nothing more and ends failed,
// 300 s after the last answer she got, never "media_sent".
TEST(FileVerdicts, AChunkOfAFileItsRecipientGaveUpIsNeverAcknowledged) {
  SealedPair pair;
  ASSERT_TRUE(pair.established());
  auto order = std::make_shared<ChunkOrder>();
  auto holding = std::make_shared<bool>(true);
  auto blocking = std::make_shared<bool>(true);
  HostNode& alice = pair.alice;
  HostNode& bob = pair.bob;
  pair.mesh.set_hold([&bob, holding](const CarriedFrame& frame) { return *holding && frame.from == bob.user_id; });
  pair.mesh.set_drop([&alice, order, blocking](const CarriedFrame& frame) {
    const std::optional<std::size_t> chunk = order->of(frame, alice);
    return *blocking && chunk && *chunk >= 2;
  });
  const std::string file_id = pair.send_file(five_chunk_file());

  pair.run_until([] { return false; }, 150);
  EXPECT_EQ(pair.bob_progress(file_id), 2U);
  EXPECT_EQ(mentions_of(alice, "file_progress", file_id), 1U);  // the send's own, at 0
  *holding = false;
  pair.run_until([&] { return mentions_of(bob, "file_receive_failed", file_id) > 0; }, 200);
  ASSERT_EQ(count_mentioning(bob.events_of("file_receive_failed"), R"("reason":"stale_timeout")"), 1U);
  EXPECT_EQ(mentions_of(alice, "file_progress", file_id), 3U);  // chunks 0 and 1 acknowledged at last
  ASSERT_GE(order->ids.size(), 4U);

  *blocking = false;
  pair.run_until([&] { return mentions_of(alice, "media_sent", file_id) + mentions_of(alice, "media_send_failed", file_id) > 0; },
                 400);
  EXPECT_EQ(mentions_of(alice, "media_sent", file_id), 0U);
  EXPECT_EQ(mentions_of(alice, "media_send_failed", file_id), 1U);
  EXPECT_EQ(count_mentioning(alice.events_of("media_send_failed"), R"("reason":"stale_timeout")"), 1U);
  EXPECT_EQ(mentions_of(alice, "file_progress", file_id), 3U);
  EXPECT_EQ(mentions_of(bob, "file_received", file_id), 0U);
  EXPECT_EQ(mentions_of(bob, "file_receive_failed", file_id), 1U);
}

// Chunk 1 reaches Bob a seventh of its frames at a time, another seventh at
// each transmission, while the other chunks go through: it arrives at its
// seventh transmission, which repeats the seal of the first six, and Alice
// is told the file sent. Sealed anew, it would have started its frames over
// with four transmissions left.
TEST(FileVerdicts, AChunkMissingFramesKeepsItsSealWhileItsRecipientAnswersTheOthers) {
  constexpr int kShares = 7;
  SealedPair pair;
  ASSERT_TRUE(pair.established());
  auto order = std::make_shared<ChunkOrder>();
  auto transmissions = std::make_shared<int>(0);
  auto seals = std::make_shared<std::vector<std::string>>();  // chunk 1's id texts, in order
  HostNode& alice = pair.alice;
  pair.mesh.set_drop([&alice, order, transmissions, seals](const CarriedFrame& frame) {
    const std::optional<std::size_t> chunk = order->of(frame, alice);
    if (!chunk || *chunk != 1) return false;
    const auto fragment = parse_fragment(frame.data);
    if (fragment->index == 0) {
      ++*transmissions;
      if (seals->empty() || seals->back() != fragment->message_id) seals->emplace_back(fragment->message_id);
    }
    return fragment->index % kShares != (*transmissions - 1) % kShares;
  });
  const std::string file_id = pair.send_file(five_chunk_file());
  pair.run_until([&] { return mentions_of(alice, "media_sent", file_id) + mentions_of(alice, "media_send_failed", file_id) > 0; },
                 900);

  EXPECT_EQ(mentions_of(pair.bob, "file_received", file_id), 1U);
  EXPECT_EQ(mentions_of(alice, "media_sent", file_id), 1U);
  EXPECT_EQ(mentions_of(alice, "media_send_failed", file_id), 0U);
  EXPECT_EQ(*transmissions, kShares);
  EXPECT_EQ(seals->size(), 1U);
}

// Bob holds the whole file, but his answers are lost for 210 s from the
// moment he got its last chunk. Alice resends that chunk at least every
// 70 s (its acknowledgement wait and at most 60 s of back-off), so one of
// the answers to it comes back before she would give the file up (300 s
// without one): she is told the file sent.
TEST(FileVerdicts, AFileWhoseRecipientsAnswersAreLostAWhileIsStillToldSent) {
  constexpr std::int64_t kLostMillis = 210'000;
  SealedPair pair;
  ASSERT_TRUE(pair.established());
  auto lost_from = std::make_shared<std::optional<std::int64_t>>();
  HostNode& bob = pair.bob;
  platform::time::ManualClock& clock = pair.mesh.clock();
  std::string file_id;
  pair.mesh.set_drop([&bob, &clock, &file_id, lost_from](const CarriedFrame& frame) {
    if (frame.from != bob.user_id) return false;
    if (!*lost_from && count_mentioning(bob.events_of("file_received"), file_id) > 0) {
      *lost_from = clock.now_unix_millis();
    }
    return *lost_from && clock.now_unix_millis() - **lost_from < kLostMillis;
  });
  file_id = pair.send_file(five_chunk_file());
  pair.run_until([&] { return mentions_of(pair.alice, "media_sent", file_id) + mentions_of(pair.alice, "media_send_failed", file_id) > 0; },
                 600);

  ASSERT_TRUE(lost_from->has_value());
  EXPECT_EQ(mentions_of(bob, "file_received", file_id), 1U);
  EXPECT_EQ(mentions_of(pair.alice, "media_sent", file_id), 1U);
  EXPECT_EQ(mentions_of(pair.alice, "media_send_failed", file_id), 0U);
  EXPECT_GE(clock.now_unix_millis() - **lost_from, kLostMillis);
}

// The scene of the benchmark (bench/ffi/lossy_file): a sealed 100 KB file
// sent while Bob is away for a minute, then a fifth of the frames lost, in
// the compact forms so that each seed replays its run. Each file arrives
// and is told sent. The seeds are runs in which, before, the sender was
// told the file failed although its recipient held it, or both sides gave
// it up.
TEST(FileVerdicts, OverAnAirLosingAFifthEachFileArrivesAndIsToldSent) {
  for (const std::uint32_t seed : {21U, 73U, 79U}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const FileSceneOutcome outcome = testing::run_lossy_file_scene({.seed = seed, .compact_forms = true});
    EXPECT_TRUE(outcome.delivered()) << "sender " << static_cast<int>(outcome.sender) << ", recipient "
                                     << static_cast<int>(outcome.recipient);
    EXPECT_EQ(outcome.further_verdicts, 0U);
  }
}

// Guards of the scene: over a clean air the file arrives and is told sent;
// a recipient that leaves for good part-way ends the file failed on both
// sides, each some 300 s after it last heard from the other.
TEST(FileVerdicts, ACleanAirDeliversAndARecipientGoneForGoodFailsBothSides) {
  const FileSceneOutcome clean = testing::run_lossy_file_scene({.loss = 0.0, .away_secs = 5});
  EXPECT_TRUE(clean.delivered());
  EXPECT_EQ(clean.recipient_chunks, 25U);

  const FileSceneOutcome gone = testing::run_lossy_file_scene({.loss = 0.0, .away_secs = 5, .leaves_after_secs = 1});
  EXPECT_GT(gone.recipient_chunks, 0U);
  EXPECT_LT(gone.recipient_chunks, 25U);
  EXPECT_EQ(gone.sender, FileSceneOutcome::Sender::Failed);
  EXPECT_EQ(gone.recipient, FileSceneOutcome::Recipient::Failed);
  EXPECT_EQ(gone.further_verdicts, 0U);
}

}  // namespace
}  // namespace velkor::ffi
