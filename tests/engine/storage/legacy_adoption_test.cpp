// Adoption of protocol state older versions kept in the secure storage:
// the marker, the 16384-key slices over two launches, a record that is too
// large to move, twins in both storages and an unreadable marker.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "queued_records_support.h"

namespace velkor::engine::testing {
namespace {

// Each test places legacy entries in the secure storage, runs the adoption directly and checks
// what moved to the protocol-state storage, what stayed behind and whether the marker was written.
// The marker is what ends the process: once it exists later runs list nothing, so it must be
// absent whenever entries still wait for another launch. A relaunch is a new engine over the same
// storages.
constexpr std::string_view kPartialLine = "Pre-split protocol state only partially adopted; will retry on the next launch";
constexpr std::string_view kAdoptedLine = "Adopted pre-split protocol state from secure storage";

// Looks in the protocol-state storage, the destination of the move, and not in the secure storage
// the entries come from.
bool has_marker(const StoredEngine& stored) {
  return stored.state->find("protocol_state_adoption", "v1") != nullptr;
}

// An empty run still has to write the marker, or each launch would list the secure storage again
// for nothing.
TEST(LegacyAdoption, NothingToAdoptWritesTheMarkerWithoutAnInfoLine) {
  StoredEngine stored;
  platform::log::ScopedCapture capture;
  stored.engine().adopt_legacy_protocol_state();
  EXPECT_TRUE(has_marker(stored));
  EXPECT_EQ(find_line(capture.sink().records(), kAdoptedLine), nullptr);
  // With the marker in place nothing is listed again.
  stored.secure->calls.clear();
  stored.engine().adopt_legacy_protocol_state();
  EXPECT_TRUE(stored.secure->calls.empty());
}

// One run moves at most 16384 entries, so the first leaves 20000 - 16384 = 3616 and no marker, and
// the second moves those and writes it.
TEST(LegacyAdoption, TwentyThousandKeysMoveOverTwoLaunches) {
  StoredEngine stored;
  for (int n = 0; n < 20000; ++n) {
    stored.secure->entries[{"blocked_users", fmt::format("user-{:05}", n)}] = Bytes{};
  }
  platform::log::ScopedCapture capture;
  stored.engine().adopt_legacy_protocol_state();
  EXPECT_EQ(stored.secure->count("blocked_users"), 20000u - 16384u);
  EXPECT_FALSE(has_marker(stored));
  auto records = capture.sink().records();
  const auto* listing = find_line(records,
                                  "Legacy protocol state listed more entries than any legitimate run can produce; "
                                  "adopting a prefix and retrying the rest next launch");
  ASSERT_NE(listing, nullptr);
  // The listed field reports everything found, not just the slice that is adopted.
  EXPECT_EQ(line_field(*listing, "listed"), "20000");
  const auto* partial = find_line(records, kPartialLine);
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(line_field(*partial, "adopted"), "16384");

  capture.sink().clear();
  Relaunch second(stored, stored.state);
  second.engine().adopt_legacy_protocol_state();
  EXPECT_EQ(stored.secure->count("blocked_users"), 0u);
  EXPECT_TRUE(has_marker(stored));
  records = capture.sink().records();
  const auto* adopted = find_line(records, kAdoptedLine);
  ASSERT_NE(adopted, nullptr);
  EXPECT_EQ(line_field(*adopted, "count"), "3616");
}

// A record of 5 MiB is removed from the secure storage without being moved. That settles it, so
// the marker is written all the same. The host learns of the loss through a failure event carrying
// the record's id.
TEST(LegacyAdoption, AnOversizedOutboxRecordIsDroppedAndReportedOnceTheEngineRuns) {
  StoredEngine stored;
  const std::string id = id16(9).to_string();
  stored.secure->entries[{"outbox", id}] = Bytes(5 * 1024 * 1024, '{');
  stored.engine().adopt_legacy_protocol_state();
  EXPECT_EQ(stored.secure->count("outbox"), 0u);
  EXPECT_TRUE(has_marker(stored));
  // Nothing may be delivered before start; the event is held until then.
  EXPECT_TRUE(failed_messages(*stored.fixture.events).empty());
  ASSERT_TRUE(stored.engine().start().has_value());
  const auto failed = failed_messages(*stored.fixture.events);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first, id);
  EXPECT_EQ(failed[0].second, "Outbox entry from a previous version was too large to migrate");
}

// When both storages hold the same key, the value 77 in protocol state is kept and the old 5 is
// neither copied over it nor deleted. An entry without a twin is moved and its old copy removed.
TEST(LegacyAdoption, TheProtocolStateCopyWinsAndAnUnreadableMarkerSkipsTheRun) {
  StoredEngine stored;
  stored.secure->entries[{"lamport_clock", "current"}] = u64_le(5);
  stored.state->put("lamport_clock", "current", u64_le(77));
  const std::string pending = "\"Pending\"";
  stored.secure->entries[{"media_descriptors", "bob"}] = Bytes(pending.begin(), pending.end());
  stored.engine().adopt_legacy_protocol_state();
  EXPECT_EQ(*stored.state->find("lamport_clock", "current"), u64_le(77));
  EXPECT_EQ(stored.secure->entries.at({"lamport_clock", "current"}), u64_le(5));
  // The sealed category went in sealed and the old copy is gone.
  ASSERT_NE(stored.state->find("media_descriptors", "bob"), nullptr);
  // The stored bytes must differ from the plain JSON, which shows they were sealed on the way in.
  EXPECT_NE(*stored.state->find("media_descriptors", "bob"), Bytes(pending.begin(), pending.end()));
  EXPECT_EQ(stored.secure->count("media_descriptors"), 0u);

  StoredEngine blocked;
  blocked.secure->entries[{"outbox", "x"}] = Bytes{1};
  // Makes the first load fail, which is the read of the marker.
  auto failing = std::make_shared<protocol::testing::FaultInjectingStorage>(
      blocked.state, protocol::testing::StorageOp::Load, 1, protocol::StateStoreError::load_failed("io"));
  Relaunch relaunch(blocked, failing);
  // Cleared after the relaunch is built, so the empty list below covers the adoption alone: with
  // the marker unreadable, nothing may be listed or written.
  blocked.state->calls.clear();
  platform::log::ScopedCapture capture;
  relaunch.engine().adopt_legacy_protocol_state();
  EXPECT_NE(find_line(capture.sink().records(), "Could not read the protocol-state adoption marker; skipping adoption"),
            nullptr);
  EXPECT_EQ(blocked.secure->count("outbox"), 1u);
  EXPECT_TRUE(blocked.state->calls.empty());
}

// Outbox entries are sealed when they move, which needs the record key. Without it the entry stays
// where it is and the marker is not written, so a launch that has the key can still adopt it.
TEST(LegacyAdoption, WithoutARecordKeySealedCategoriesWaitForALaterLaunch) {
  StoredEngine stored;
  stored.secure->entries[{"outbox", "x"}] = Bytes{1};
  Relaunch keyless(stored, stored.state);
  stored.secure->failure = [](const mls::testing::TestBackend::Call& call) -> std::optional<mls::MlsStorageError> {
    if (call.name_space == "protocol_state_record_key") {
      return mls::MlsStorageError{mls::MlsStorageError::Kind::LoadFailed, "locked"};
    }
    return std::nullopt;
  };
  // Attached again after the failure is installed, so that the key lookup runs into it; the next
  // check confirms the engine really has no key.
  keyless.engine().attach_storages(stored.secure, stored.state, protocol::SecureStorageKind::Host);
  ASSERT_FALSE(keyless.engine().record_key().present());
  keyless.engine().adopt_legacy_protocol_state();
  EXPECT_EQ(stored.secure->count("outbox"), 1u);
  EXPECT_FALSE(has_marker(stored));
}

}  // namespace
}  // namespace velkor::engine::testing
