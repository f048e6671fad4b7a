// What `start` does with the outbound media descriptors a previous run left:
// a document-layer transfer is dropped with its record (the asking side
// asks again); the user's own file is announced for a resend and keeps its
// record until the host sends it again.
#include <gtest/gtest.h>

#include "engine/media/media_state.h"
#include "engine/outbound_fixture.h"
#include "engine/storage/queued_records_support.h"
#include "protocol/media/media_transfer_descriptor.h"

namespace velkor::engine::testing {
namespace {

using protocol::MediaTransferDescriptor;

// Persists three descriptors that differ only in file id and data purpose, restores them into the
// engine's table and then starts the engine. The purpose alone decides what becomes of a
// descriptor at the start. The outcome is read from the event list, the captured log, the
// in-memory table and the stored records, because a drop has to reach both the table and the
// storage.
MediaTransferDescriptor interrupted(std::string file_id, std::optional<protocol::DataPurpose> purpose,
                                    std::int64_t queued_at_ns) {
  MediaTransferDescriptor descriptor;
  descriptor.file_id = std::move(file_id);
  descriptor.recipient = "bob";
  descriptor.file_name = "holiday.jpg";
  descriptor.file_size = 40960;
  descriptor.file_checksum = std::string(64, 'c');
  descriptor.content_type = core::ContentType::Image;
  descriptor.queued_at_ns = queued_at_ns;
  descriptor.data_purpose = std::move(purpose);
  descriptor.app_id = "photos";
  return descriptor;
}

TEST(RestoredMediaAtStart, PurposeTransfersAreDroppedAndTheUsersFilesAnnounced) {
  StoredEngine stored(nullptr, hour_lifetime());
  const std::int64_t now = stored.fixture.clock->now_unix_nanos();
  // Without a data purpose the descriptor counts as the user's own file; the two that follow carry
  // one.
  stored.engine().persist_media_descriptor(interrupted("file_user", std::nullopt, now));
  stored.engine().persist_media_descriptor(
      interrupted("file_snapshot", protocol::DataPurpose::snapshot("notes"), now));
  stored.engine().persist_media_descriptor(
      interrupted("file_attachment", protocol::DataPurpose::attachment(std::string(64, 'a')), now));
  protocol::LaunchDeleteBudget budget;
  ASSERT_TRUE(stored.engine().restore_media_descriptors(budget));
  ASSERT_EQ(stored.engine().media_state().descriptors.size(), 3U);
  // Earlier events are thrown away so that the count of one below covers the start alone.
  stored.fixture.events->clear();

  // The capture has to exist before the start, since the drops are logged while it runs.
  platform::log::ScopedCapture capture;
  ASSERT_TRUE(stored.engine().start());

  // These pointers refer into the fixture's event list, so nothing may add to or clear that list
  // before the checks are done.
  std::vector<const ProtocolEvent::MediaResendRequired*> announced;
  for (const ProtocolEvent& event : *stored.fixture.events) {
    if (const auto* resend = event.get_if<ProtocolEvent::MediaResendRequired>()) announced.push_back(resend);
  }
  ASSERT_EQ(announced.size(), 1U);
  EXPECT_EQ(announced[0]->file_id, "file_user");
  EXPECT_EQ(announced[0]->recipient, "bob");
  EXPECT_EQ(announced[0]->file_name, "holiday.jpg");
  EXPECT_EQ(announced[0]->file_size, 40960U);
  EXPECT_EQ(announced[0]->app_id, "photos");

  // One line for the snapshot and one for the attachment.
  EXPECT_EQ(count_logs(capture.sink(), "Dropping an interrupted document-layer transfer; the asking side will retry"),
            2U);
  const auto& table = stored.engine().media_state().descriptors;
  EXPECT_EQ(table.size(), 1U);
  EXPECT_TRUE(table.contains("file_user"));
  EXPECT_NE(stored.state->find("media_descriptors", "file_user"), nullptr);
  EXPECT_EQ(stored.state->find("media_descriptors", "file_snapshot"), nullptr);
  EXPECT_EQ(stored.state->find("media_descriptors", "file_attachment"), nullptr);
}

}  // namespace
}  // namespace velkor::engine::testing
