/*
 * Checks how an inbound file transfer ends: assembled, rejected, cancelled or expired. Chunks go
 * in through process_chunk under a sender and a file id, and finalize, cancel or expire_stale then
 * takes the transfer out of the manager. The way it ends decides what follows: a failed or expired
 * transfer is remembered and its later chunks are refused, while a finished or cancelled one
 * leaves no such mark. Time comes from the fixture's clock, which the tests advance by hand to
 * land exactly on the limits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/log/log.h"

namespace velkor::file_transfer {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;
using testing::bytes_of;
using testing::chunk;
using testing::ManagerFixture;
using testing::tiny;

constexpr auto kStale = std::chrono::nanoseconds(300s);

// "hello" in chunks "he", "ll", "o" with its real checksum.
struct HelloFixture : ManagerFixture {
  // The manager belongs to the base class, so it already exists when this initializer runs. The
  // same manager plays both sender and receiver, and preparing the chunks does not count as an
  // inbound transfer.
  std::vector<FileChunk> chunks = manager.prepare_outbound("h", "hello.txt", bytes_of("hello"), 2).value();

  ChunkOutcome offer(std::size_t index, std::string_view sender = "peer") {
    return manager.process_chunk(sender, chunks.at(index));
  }
};

TEST(Finalize, ReturnsNothingUntilEveryChunkIsHeldThenTheFile) {
  HelloFixture f;
  // An unknown id and an incomplete transfer both give an empty result; the caller has to ask
  // progress to tell them apart.
  EXPECT_FALSE(f.manager.finalize("peer", "unknown"));
  // The chunks arrive as 2, 0, 1, so the result below also proves that the file is joined by index
  // and not by arrival.
  ASSERT_TRUE(f.offer(2));
  ASSERT_TRUE(f.offer(0));
  EXPECT_FALSE(f.manager.finalize("peer", "h"));
  EXPECT_EQ(f.manager.progress("peer", "h")->received_chunks, 2u);  // left as it was
  ASSERT_TRUE(f.offer(1));
  EXPECT_EQ(f.manager.finalize("peer", "h"), bytes_of("hello"));
  EXPECT_EQ(f.manager.inbound_count(), 0u);
  EXPECT_FALSE(f.manager.was_failed("peer", "h"));
  // Success removed the transfer, so the file can be collected only once, and a second call finds
  // nothing although nothing failed.
  EXPECT_FALSE(f.manager.finalize("peer", "h"));
}

TEST(Finalize, ASizeShortByOneByteFailsAndIsRemembered) {
  ManagerFixture f;
  // The metadata claims 6 bytes, but "hel" and "lo" make 5. Completeness counts chunks and not
  // bytes, so the shortfall comes to light only in finalize.
  ASSERT_TRUE(f.manager.process_chunk("peer", chunk("s", 6, 2, 0, bytes_of("hel"))));
  ASSERT_TRUE(f.manager.process_chunk("peer", chunk("s", 6, 2, 1, bytes_of("lo"))));
  ASSERT_TRUE(f.manager.is_complete("peer", "s"));
  // The capture begins after the chunks are accepted, so the single record expected below must
  // come from finalize.
  log::ScopedCapture capture;
  EXPECT_FALSE(f.manager.finalize("peer", "s"));
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "File size mismatch \u2014 corrupted or tampered transfer");
  std::vector<std::string> fields;
  for (const auto& field : records[0].fields) fields.push_back(field.name + "=" + field.value);
  EXPECT_EQ(fields, (std::vector<std::string>{"file_id=s", "claimed=6", "actual=5"}));
  EXPECT_EQ(f.manager.inbound_count(), 0u);
  // This chunk would bring the total to the claimed 6 bytes, yet it is refused: the failure sticks
  // to the sender and id whatever arrives later.
  EXPECT_EQ(f.manager.process_chunk("peer", chunk("s", 6, 2, 1, bytes_of("lo!"))),
            std::unexpected(ChunkRejection::PreviouslyFailed));
}

TEST(Finalize, AChecksumInCapitalsNeverMatches) {
  HelloFixture f;
  std::string upper = f.chunks[0].file_checksum;
  // The parameter is unsigned char because toupper is undefined for negative values, which a plain
  // char may hold.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // All three chunks get the same altered checksum, so they still agree with one another and are
  // accepted. The digits are right apart from their case, which shows that the comparison is exact
  // text.
  for (FileChunk& c : f.chunks) c.file_checksum = upper;
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(f.offer(i));
  log::ScopedCapture capture;
  EXPECT_FALSE(f.manager.finalize("peer", "h"));
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "File checksum mismatch \u2014 corrupted or tampered transfer");
  EXPECT_EQ(records[0].fields.at(1).value, upper);
  EXPECT_EQ(records[0].fields.at(2).value, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(f.offer(0), std::unexpected(ChunkRejection::PreviouslyFailed));
}

TEST(Finalize, AlteredBytesFailTheChecksum) {
  HelloFixture f;
  // "LL" is as long as "ll", so the size check passes and only the checksum can notice the change.
  f.chunks[1].chunk_data = bytes_of("LL");
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(f.offer(i));
  EXPECT_FALSE(f.manager.finalize("peer", "h"));
  EXPECT_TRUE(f.manager.was_failed("peer", "h"));
}

TEST(Progress, ReportsHeldChunksAndTruncatedPercentage) {
  ManagerFixture f;
  EXPECT_FALSE(f.manager.progress("peer", "x"));
  ASSERT_TRUE(f.manager.process_chunk("peer", chunk("x", 9, 3, 1, bytes_of("abc"))));
  EXPECT_EQ(f.manager.progress("peer", "x"), (FileTransferProgress{"x", "photo.jpg", 9, 1, 3, 33}));

  struct Case {
    std::uint32_t received, total;
    std::uint8_t percentage;
  };
  // Percentages round down, so 99999 of 100000 is 99 and only a full count reaches 100. A total of
  // 0 gives 0 instead of dividing by zero. 7 of 2 would be 350, which is held at 255, the largest
  // value of the type, where wrapping would give 94.
  for (const Case& c : std::vector<Case>{{0, 0, 0}, {0, 3, 0}, {1, 3, 33}, {2, 3, 66}, {3, 3, 100}, {29, 29, 100},
                                         {99999, 100000, 99}, {102400, 102401, 99}, {7, 2, 255}}) {
    EXPECT_EQ(progress_percentage(c.received, c.total), c.percentage) << c.received << "/" << c.total;
  }
}

TEST(Cancel, RemovesWithoutRememberingSoTheTransferCanStartAgain) {
  HelloFixture f;
  ASSERT_TRUE(f.offer(0));
  EXPECT_TRUE(f.manager.cancel("peer", "h"));
  EXPECT_FALSE(f.manager.cancel("peer", "h"));
  EXPECT_FALSE(f.manager.was_failed("peer", "h"));
  // A count of 1 shows a fresh start: chunk 0, accepted before the cancel, is no longer held.
  EXPECT_EQ(f.offer(1)->received_chunks, 1u);
}

TEST(HostForms, ActOnTheIdWhenOneSenderHoldsIt) {
  HelloFixture f;
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(f.offer(i, "manual:ffi"));
  // The forms without a sender look the transfer up by id alone, which works here because just one
  // sender holds "h".
  EXPECT_EQ(f.manager.progress("h")->received_chunks, 3u);
  EXPECT_EQ(f.manager.finalize("h"), bytes_of("hello"));
  EXPECT_FALSE(f.manager.progress("h"));
  EXPECT_FALSE(f.manager.cancel("h"));
}

TEST(HostForms, AnIdHeldByTwoSendersIsAmbiguousEvenForCancel) {
  HelloFixture f;
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(f.offer(i, "alice"));
  ASSERT_TRUE(f.offer(0, "bob"));
  EXPECT_FALSE(f.manager.progress("h"));
  // Alice's transfer is complete, but the id alone does not say whose file is meant, so nothing is
  // returned and both transfers stay.
  EXPECT_FALSE(f.manager.finalize("h"));
  EXPECT_FALSE(f.manager.cancel("h"));
  EXPECT_EQ(f.manager.inbound_count(), 2u);
  ASSERT_TRUE(f.manager.cancel("bob", "h"));
  // With Bob's transfer cancelled by name, the id again points to a single transfer, Alice's, and
  // the short form works.
  EXPECT_TRUE(f.manager.cancel("h"));
  EXPECT_EQ(f.manager.inbound_count(), 0u);
}

TEST(ExpireStale, IdleForExactlyTheTimeoutSurvivesOneNanosecondMoreExpires) {
  ManagerFixture f;
  ASSERT_TRUE(f.manager.process_chunk("peer", chunk("x", 9, 3, 0, bytes_of("abc"))));
  f.clock->advance_secs(300);
  // The limit is strict: idle for exactly 300 seconds is kept, and one nanosecond more expires.
  EXPECT_TRUE(f.manager.expire_stale(kStale).empty());
  f.clock->advance_nanos(1);
  const auto expired = f.manager.expire_stale(kStale);
  EXPECT_EQ(expired, (std::vector<ExpiredTransfer>{{"x", "photo.jpg", "peer"}}));
  EXPECT_EQ(f.manager.inbound_count(), 0u);
  // Unlike a cancelled transfer, an expired one is remembered as failed, so a late chunk cannot
  // revive it.
  EXPECT_EQ(f.manager.process_chunk("peer", chunk("x", 9, 3, 1, bytes_of("def"))),
            std::unexpected(ChunkRejection::PreviouslyFailed));
}

TEST(ExpireStale, EachStoredChunkRestartsTheIdleTime) {
  ManagerFixture f;
  ASSERT_TRUE(f.manager.process_chunk("peer", chunk("x", 9, 3, 0, bytes_of("abc"))));
  ASSERT_TRUE(f.manager.process_chunk("peer", tiny("y")));
  f.clock->advance_secs(200);
  ASSERT_TRUE(f.manager.process_chunk("peer", chunk("x", 9, 3, 1, bytes_of("def"))));
  f.clock->advance_secs(101);
  // At 301 seconds "y" has been idle for all 301, but "x" only for 101, since its second chunk
  // came at 200.
  EXPECT_EQ(f.manager.expire_stale(kStale), (std::vector<ExpiredTransfer>{{"y", "photo.jpg", "peer"}}));
  EXPECT_TRUE(f.manager.progress("peer", "x").has_value());
  // A refused chunk is not activity.
  f.clock->advance_secs(199);
  // A total of 4 contradicts the stored 3. By now "x" has been idle for 300 seconds; one more
  // second expires it, while a restart by this refused chunk would have left it idle for just 1.
  EXPECT_EQ(f.manager.process_chunk("peer", chunk("x", 9, 4, 1, bytes_of("def"))),
            std::unexpected(ChunkRejection::MetadataMismatch));
  f.clock->advance_secs(1);
  EXPECT_EQ(f.manager.expire_stale(kStale).size(), 1u);
}

TEST(ExpireStale, FailedDigestsAreForgottenAfterTheTimeoutUnlessSeenAgain) {
  ManagerFixture f;
  f.manager.remember_failed("peer", "old");
  f.manager.remember_failed("peer", "seen");
  f.clock->advance_secs(200);
  // The refusal itself renews the memory of "seen", moving its age back to zero at 200 seconds. At
  // 301 seconds "old" is therefore dropped, while "seen" is only 101 seconds old.
  EXPECT_EQ(f.manager.process_chunk("peer", tiny("seen")), std::unexpected(ChunkRejection::PreviouslyFailed));
  f.clock->advance_secs(100);
  f.manager.expire_stale(kStale);  // "old" is exactly 300 s old: kept
  EXPECT_EQ(f.manager.failed_count(), 2u);
  f.clock->advance_secs(1);
  f.manager.expire_stale(kStale);
  EXPECT_EQ(f.manager.failed_count(), 1u);
  EXPECT_TRUE(f.manager.process_chunk("peer", tiny("old")));
  EXPECT_EQ(f.manager.process_chunk("peer", tiny("seen")), std::unexpected(ChunkRejection::PreviouslyFailed));

  // The forgotten digest left the order queue too: 1024 newer ones fill the
  // memory without pushing out "seen" early.
  for (int i = 0; i < 1023; ++i) f.manager.remember_failed("peer", "n" + std::to_string(i));
  EXPECT_EQ(f.manager.failed_count(), 1024u);
  EXPECT_TRUE(f.manager.was_failed("peer", "seen"));
  // "seen" and the 1023 names fill all 1024 places, so one more entry pushes out the oldest,
  // "seen", and leaves "n0" in place.
  f.manager.remember_failed("peer", "n1023");
  EXPECT_FALSE(f.manager.was_failed("peer", "seen"));
  EXPECT_TRUE(f.manager.was_failed("peer", "n0"));
}

TEST(ExpireStale, MonotonicTimeOnly) {
  ManagerFixture f;
  ASSERT_TRUE(f.manager.process_chunk("peer", tiny("x")));
  f.clock->set_unix_millis(4'000'000'000'000);  // the wall clock jumps ahead
  // Only the wall clock moved. Idle time measured from it would have made this transfer look long
  // abandoned.
  EXPECT_TRUE(f.manager.expire_stale(kStale).empty());
}

}  // namespace
}  // namespace velkor::file_transfer
