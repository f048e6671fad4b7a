// The two pending buffers at their exact limits: entry size, entries per
// group, groups, entries and bytes over all groups, and the victim rule.
#include <gtest/gtest.h>

#include <string>

#include "group_mesh/pending_entries.h"
#include "platform/log/log.h"

namespace velkor::group_mesh {
namespace {

using platform::time::Instant;

// Drives one buffer template with two entry types, commits and group messages, each against its
// own limits. The builders here make entries of a chosen payload size and arrival time, Sample
// picks the builder and limits for a type, and the typed tests fill a buffer up to a limit and
// then store one entry more. What store() returns is the list of entries it pushed out, and the
// log lines tell an eviction from a dropped entry. The tests take their sizes from the limits, so
// a changed limit moves them along.
PendingCommit commit(std::string id, std::size_t bytes, std::uint64_t at) {
  PendingCommit entry;
  entry.sender = "s";
  entry.message_id = std::move(id);
  entry.payload = std::string(bytes, 'c');
  entry.received_at = Instant{at};
  return entry;
}

// The size goes into the ciphertext here, where a commit has it in the payload; the arrival time
// is what the victim rule compares.
PendingGroupMessage message(std::string id, std::size_t bytes, std::uint64_t at) {
  PendingGroupMessage entry;
  entry.sender = "s";
  entry.message_id = std::move(id);
  entry.ciphertext = std::string(bytes, 'm');
  entry.received_at = Instant{at};
  return entry;
}

// Both buffers are one structure with two sets of limits.
template <typename Entry>
struct Sample;
// Gives the typed tests one name each for the limits and the builder, so their bodies never
// mention a concrete entry type.
template <>
struct Sample<PendingCommit> {
  static constexpr const PendingLimits& kLimits = kPendingCommitLimits;
  static PendingCommit make(std::string id, std::size_t bytes, std::uint64_t at) {
    return commit(std::move(id), bytes, at);
  }
};
template <>
struct Sample<PendingGroupMessage> {
  static constexpr const PendingLimits& kLimits = kPendingMessageLimits;
  static PendingGroupMessage make(std::string id, std::size_t bytes, std::uint64_t at) {
    return message(std::move(id), bytes, at);
  }
};

// The carrier ids of the entries a store gave back to be forgotten.
template <typename Entry>
std::vector<std::string> ids_of(const std::vector<Entry>& entries) {
  // Keeps the order of the returned entries, so the comparisons below also check the order of
  // eviction.
  std::vector<std::string> ids;
  for (const Entry& entry : entries) ids.push_back(entry.message_id);
  return ids;
}

// How many records carry this message at this level.
std::size_t logged(const platform::log::CaptureSink& sink, platform::log::Level level, std::string_view message) {
  std::size_t count = 0;
  for (const platform::log::Record& record : sink.records()) {
    if (record.level == level && record.message == message) ++count;
  }
  return count;
}

// The typed tests look for log lines through these same limit fields and would still pass if a
// text changed or the two sets were swapped. The literal texts are therefore checked here.
TEST(GroupMeshPendingTexts, EachBufferWritesItsOwnLines) {
  EXPECT_EQ(kPendingCommitLimits.oversized_text, "Pending commit exceeds the global byte budget, dropping");
  EXPECT_EQ(kPendingCommitLimits.full_text, "Pending commit buffer full, dropping oldest");
  EXPECT_EQ(kPendingCommitLimits.buffered_text, "Buffered out-of-order commit for deferred retry");
  EXPECT_EQ(kPendingMessageLimits.oversized_text, "Pending group message exceeds the global byte budget, dropping");
  EXPECT_EQ(kPendingMessageLimits.full_text, "Pending group message buffer full, dropping oldest");
  EXPECT_EQ(kPendingMessageLimits.buffered_text, "Buffered out-of-order group message for deferred retry");
}

// Each test gets a fresh buffer with the limits of its type. total() adds up the queue lengths, so
// a group whose queue was emptied by take() counts as nothing.
template <typename Entry>
class GroupMeshPendingBuffer : public ::testing::Test {
 protected:
  using S = Sample<Entry>;
  PendingBuffer<Entry> buffer{S::kLimits};
  std::size_t total() const {
    std::size_t count = 0;
    for (const auto& [group, queue] : buffer.queues()) count += queue.size();
    return count;
  }
};

using EntryTypes = ::testing::Types<PendingCommit, PendingGroupMessage>;
// Runs each typed test once per entry type. The fixture is a dependent base in those tests, which
// is why they write this-> and typename.
TYPED_TEST_SUITE(GroupMeshPendingBuffer, EntryTypes);

TYPED_TEST(GroupMeshPendingBuffer, AnEntryOfTheWholeBudgetEvictsEverythingElseOneByteMoreIsDropped) {
  using S = typename TestFixture::S;
  // Capturing starts before the first store, so the two buffered lines are counted as well.
  platform::log::ScopedCapture capture;
  EXPECT_TRUE(this->buffer.store("g1", S::make("a", 10, 1)).empty());
  EXPECT_TRUE(this->buffer.store("g2", S::make("b", 10, 2)).empty());
  EXPECT_EQ(logged(capture.sink(), platform::log::Level::Debug, S::kLimits.buffered_text), 2U);
  // One byte over the limit: the entry is dropped, not returned, so an empty result does not prove
  // that an entry was stored. The warning is what tells the two cases apart.
  EXPECT_TRUE(this->buffer.store("g3", S::make("huge", S::kLimits.max_entry_bytes + 1, 3)).empty());
  EXPECT_EQ(logged(capture.sink(), platform::log::Level::Warn, S::kLimits.oversized_text), 1U);
  // The refused entry must not have pushed anything out first.
  EXPECT_EQ(this->total(), 2U);
  // An entry of the full size leaves no room for the 20 bytes held, so both groups are emptied.
  // Their queues are equally long, and "a" from time 1 goes before "b" from time 2.
  EXPECT_EQ(ids_of(this->buffer.store("g3", S::make("whole", S::kLimits.max_entry_bytes, 4))),
            (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(this->total(), 1U);
  EXPECT_EQ(this->buffer.queues().at("g3").front().message_id, "whole");
}

TYPED_TEST(GroupMeshPendingBuffer, AFullGroupPushesOutItsOldest) {
  using S = typename TestFixture::S;
  for (std::size_t i = 0; i < S::kLimits.max_per_group; ++i) {
    ASSERT_TRUE(this->buffer.store("g", S::make("m" + std::to_string(i), 1, i)).empty());
  }
  // Starts after the group is filled, so the single warning counted belongs to the store that
  // overflows it.
  platform::log::ScopedCapture capture;
  EXPECT_EQ(ids_of(this->buffer.store("g", S::make("next", 1, 100))), std::vector<std::string>{"m0"});
  EXPECT_EQ(logged(capture.sink(), platform::log::Level::Warn, S::kLimits.full_text), 1U);
  EXPECT_EQ(this->buffer.queues().at("g").size(), S::kLimits.max_per_group);
  EXPECT_EQ(this->buffer.queues().at("g").back().message_id, "next");
}

TYPED_TEST(GroupMeshPendingBuffer, ANewGroupPastTheGroupLimitEvictsTheLongestQueueWholesale) {
  using S = typename TestFixture::S;
  // One entry per group with rising times, so g3 starts at 13 and g5 at 15. The test needs
  // max_groups to be at least 6, or the second entries below would open new groups.
  for (std::size_t g = 0; g < S::kLimits.max_groups; ++g) {
    ASSERT_TRUE(this->buffer.store("g" + std::to_string(g), S::make("x" + std::to_string(g), 1, 10 + g)).empty());
  }
  // Two queues of two: the one whose oldest entry arrived first goes.
  ASSERT_TRUE(this->buffer.store("g5", S::make("y5", 1, 50)).empty());
  // g3 grows after g5, yet it is the victim: 13 is earlier than 15, and the times of the second
  // entries, 50 and 51, do not decide.
  ASSERT_TRUE(this->buffer.store("g3", S::make("y3", 1, 51)).empty());
  EXPECT_EQ(this->buffer.largest_buffer(), "g3");
  // Making room for a group gives back a whole queue, in order, where a full group gives back a
  // single entry.
  EXPECT_EQ(ids_of(this->buffer.store("new", S::make("n", 1, 60))), (std::vector<std::string>{"x3", "y3"}));
  EXPECT_EQ(this->buffer.queues().size(), S::kLimits.max_groups);
  EXPECT_FALSE(this->buffer.queues().contains("g3"));
}

TYPED_TEST(GroupMeshPendingBuffer, AtTheEntryLimitTheOldestOfTheLongestQueueGoes) {
  using S = typename TestFixture::S;
  std::size_t stored = 0;
  // Fills group after group until the entry limit. The times fall as 1000, 999, 998, so
  // max_entries must not exceed 1000 or the unsigned subtraction would wrap.
  for (std::size_t g = 0; stored < S::kLimits.max_entries; ++g) {
    for (std::size_t i = 0; i < S::kLimits.max_per_group && stored < S::kLimits.max_entries; ++i, ++stored) {
      const std::string id = "g" + std::to_string(g) + "-" + std::to_string(i);
      ASSERT_TRUE(this->buffer.store("g" + std::to_string(g), S::make(id, 1, 1000 - stored)).empty());
    }
  }
  // Every queue is full; among equals the oldest first entry is the last group's.
  const std::string victim = *this->buffer.largest_buffer();
  // Read before the next store, which removes this entry.
  const std::string expected = this->buffer.queues().at(victim).front().message_id;
  // "other" is also a new group, so a single id comes back only if the entry limit is reached
  // while there is still room for another group; otherwise a whole queue would go.
  EXPECT_EQ(ids_of(this->buffer.store("other", S::make("o", 1, 2000))),
            std::vector<std::string>{expected});
  EXPECT_EQ(this->total(), S::kLimits.max_entries);
}

TYPED_TEST(GroupMeshPendingBuffer, TakingPuttingBackAndRemovingKeepOrderAndDropEmptyQueues) {
  using S = typename TestFixture::S;
  this->buffer.store("g", S::make("a", 1, 1));
  this->buffer.store("g", S::make("b", 1, 2));
  this->buffer.store("h", S::make("c", 1, 3));
  auto taken = this->buffer.take("g");
  ASSERT_EQ(taken.size(), 2U);
  // take() leaves the group's key with an empty queue, so at() still finds it.
  EXPECT_TRUE(this->buffer.queues().at("g").empty());
  this->buffer.put_back("g", std::move(taken));
  EXPECT_EQ(this->buffer.queues().at("g").front().message_id, "a");
  // "a" matches by its time and "c" by its id, while "b" at time 2 matches neither, so one call
  // shortens one queue and empties the other.
  auto removed = this->buffer.remove_if([](const TypeParam& e) { return e.received_at.nanos <= 1 || e.message_id == "c"; });
  ASSERT_EQ(removed.size(), 2U);
  // The result pairs each group with its removed entries, and g comes before h.
  EXPECT_EQ(removed[0].second.front().message_id, "a");
  // A queue emptied by remove_if() loses its key, unlike one emptied by take().
  EXPECT_FALSE(this->buffer.queues().contains("h"));
  EXPECT_EQ(this->buffer.queues().at("g").front().message_id, "b");
}

}  // namespace
}  // namespace velkor::group_mesh
