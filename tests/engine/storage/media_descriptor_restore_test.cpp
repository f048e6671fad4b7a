// The media-descriptor restore: expiry at the outbox lifetime, the 16 most
// recently queued kept, a spent share of budget C, and the clearer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/media/media_state.h"
#include "protocol/media/media_transfer_descriptor.h"
#include "queued_records_support.h"

namespace velkor::engine {
namespace {

using protocol::MediaTransferDescriptor;
using testing::StoredEngine;
using testing::hour_lifetime;

// Descriptors are written through the engine's own writer, then restored with a delete budget that
// the test can inspect or exhaust. Which ones reach the in-memory table depends on age and count;
// which ones leave the disk depends also on the budget. The tests check the two results
// separately, because a descriptor can be left out of the table and still be on disk.
constexpr std::int64_t kMinuteNs = 60'000'000'000;

// The number is padded to two digits so that ids sort in numeric order, which decides between
// equal times. The other fields are fixed, so a restored descriptor can be compared as a whole.
MediaTransferDescriptor descriptor_n(int n, std::int64_t queued_at_ns) {
  MediaTransferDescriptor descriptor;
  descriptor.file_id = fmt::format("file-{:02}", n);
  descriptor.recipient = "bob";
  descriptor.file_name = "photo.jpg";
  descriptor.file_size = 1000;
  descriptor.file_checksum = "abc";
  descriptor.queued_at_ns = queued_at_ns;
  return descriptor;
}

TEST(MediaDescriptorRestore, ExpiryAndTheSixteenMostRecent) {
  StoredEngine stored(nullptr, hour_lifetime());
  const std::int64_t now = stored.fixture.clock->now_unix_nanos();
  // The limit is inclusive: an age of exactly 60 minutes under a one-hour lifetime is expired,
  // while the 59 minutes used below are not.
  stored.engine().persist_media_descriptor(descriptor_n(0, now - 60 * kMinuteNs));  // exactly L: expired
  // 17 with equal times: the one listed last is pruned.
  for (int n = 1; n <= 17; ++n) stored.engine().persist_media_descriptor(descriptor_n(n, now - 59 * kMinuteNs));
  // Stored through the normal path, so it opens correctly but its content is not valid JSON. The
  // restore deletes it and still succeeds.
  ASSERT_TRUE(stored.engine().store_protocol_state("media_descriptors", "file-99", as_bytes("{")));
  protocol::LaunchDeleteBudget budget;
  ASSERT_TRUE(stored.engine().restore_media_descriptors(budget));
  const auto& table = stored.engine().media_state().descriptors;
  // Of 19 records, file-00 is expired, file-99 is unreadable and file-17 is one over the cap,
  // which leaves 16.
  EXPECT_EQ(table.size(), 16U);
  EXPECT_FALSE(table.contains("file-00"));
  EXPECT_FALSE(table.contains("file-17"));
  EXPECT_EQ(table.at("file-01"), descriptor_n(1, now - 59 * kMinuteNs));
  for (const char* gone : {"file-00", "file-17", "file-99"}) {
    EXPECT_EQ(stored.state->find("media_descriptors", gone), nullptr) << gone;
  }
  EXPECT_EQ(budget.restores_left, 4U);
}

TEST(MediaDescriptorRestore, ASpentShareLeavesEverythingOnDiskWithOneWarning) {
  StoredEngine stored(nullptr, hour_lifetime());
  const std::int64_t now = stored.fixture.clock->now_unix_nanos();
  // Two hours old, so it is expired and would be deleted if the budget allowed it.
  stored.engine().persist_media_descriptor(descriptor_n(0, now - 2 * 60 * kMinuteNs));
  // Ages of 1 to 17 minutes, all within the lifetime, make file-17 the oldest and the one over the
  // cap.
  for (int n = 1; n <= 17; ++n) stored.engine().persist_media_descriptor(descriptor_n(n, now - n * kMinuteNs));
  protocol::LaunchDeleteBudget budget;
  // With no deletes left, the cap of 16 still applies in memory, but neither the expired nor the
  // surplus record may be removed from disk.
  budget.remaining = 0;
  platform::log::ScopedCapture capture;
  ASSERT_TRUE(stored.engine().restore_media_descriptors(budget));
  EXPECT_EQ(stored.engine().media_state().descriptors.size(), 16U);
  EXPECT_FALSE(stored.engine().media_state().descriptors.contains("file-17"));
  EXPECT_NE(stored.state->find("media_descriptors", "file-00"), nullptr);
  EXPECT_NE(stored.state->find("media_descriptors", "file-17"), nullptr);
  const auto lines = capture.sink().records();
  // Two deletes are refused, yet the warning must appear once for the whole restore and not once
  // per record.
  std::size_t warnings = 0;
  for (const auto& line : lines) {
    if (line.message ==
        "Media descriptor prune hit its share of the launch delete budget; the rest is left on disk for a later "
        "launch") {
      ++warnings;
      EXPECT_EQ(testing::line_field(line, "deleted"), "0");
      EXPECT_EQ(testing::line_field(line, "budget"), "512");
    }
  }
  EXPECT_EQ(warnings, 1U);
}

// A listing failure is returned to the caller, with the storage's own message after the restore's.
// The second half checks that clearing removes the stored record even though the live table never
// held it.
TEST(MediaDescriptorRestore, ListingFailureAndTheClearerWithoutATableEntry) {
  auto faults = std::make_shared<protocol::testing::FaultInjectingStorage>(
      std::make_shared<protocol::testing::MemoryStateStorage>(), protocol::testing::StorageOp::List, 1,
      protocol::StateStoreError::load_failed("gone"));
  StoredEngine stored(faults);
  protocol::LaunchDeleteBudget budget;
  auto restored = stored.engine().restore_media_descriptors(budget);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().display(), "Failed to list media descriptors: Failed to load protocol state: gone");

  StoredEngine plain;
  // Only writes to storage; the table stays empty, which is the case the clearer has to handle.
  plain.engine().persist_media_descriptor(descriptor_n(1, 0));
  plain.engine().clear_media_descriptor("file-01");
  EXPECT_EQ(plain.state->find("media_descriptors", "file-01"), nullptr);
}

}  // namespace
}  // namespace velkor::engine
