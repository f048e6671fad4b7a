// The sweep of stale write temporaries.
#include <gtest/gtest.h>

#include <algorithm>

#include "file_store/records/stale_temporaries.h"
#include "platform/log/log.h"
#include "store_fixture.h"

namespace velkor::file_store {
namespace {

using namespace testing;

constexpr std::int64_t kSec = 1'000'000'000;

// Ages are measured against the fixture's manual clock, which stands still between add and sweep,
// so a file given an age of 300 seconds is exactly that old when it is examined.
class SweepTest : public ::testing::Test {
 protected:
  std::filesystem::path add(std::string_view name, std::int64_t age_secs) {
    const auto path = fixture_.root.path() / name;
    write_file(path, bytes_of("partial"));
    // The time is set after the write, because writing would move the modification time back to
    // the present.
    set_modified(path, fixture_.clock->now_unix_nanos() - age_secs * kSec);
    return path;
  }
  void sweep() {
    // A new set for each call makes the sweep really read the directory; with a reused set a
    // second call would do nothing.
    SweptDirs swept;
    sweep_stale_store_temporaries(fixture_.services(), swept, fixture_.root.path());
  }

  StoreFixture fixture_;
};

TEST_F(SweepTest, RemovesTemporariesOfThreeHundredSecondsOrMore) {
  platform::log::ScopedCapture capture;
  const std::string young = ".write-00000000000000000000000a";
  const std::string stale = ".write-00000000000000000000000b";
  // The two files sit on either side of the limit: 299 seconds is kept, while exactly 300 is
  // already stale.
  add(young, 299);
  add(stale, 300);
  sweep();
  EXPECT_EQ(file_names(fixture_.root.path()), std::vector<std::string>{young});
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].level, platform::log::Level::Debug);
  EXPECT_EQ(records[0].target, "velkor::file_store::records");
  EXPECT_EQ(records[0].message, "removed stale store temporary");
  ASSERT_EQ(records[0].fields.size(), 1U);
  EXPECT_EQ(records[0].fields[0].name, "name");
  EXPECT_EQ(records[0].fields[0].value, stale);
}

TEST_F(SweepTest, OnlyTheExactPrefixIsATemporary) {
  // Each name misses the prefix in its own way: no hyphen, a character in front, no leading dot, a
  // missing letter, or the prefix only at the end. At 10,000 seconds old, nothing but the name
  // keeps them.
  const std::vector<std::string> kept = {".write0000", "x.write-0000", "write-0000", ".writ-0000", "e_.write-"};
  for (const std::string& name : kept) add(name, 10'000);
  add(".write-future", -60);  // a modification time later than now
  std::filesystem::create_directory(fixture_.root.path() / ".write-dir");
  // Creating the directory gave it a current time, so it is aged too; otherwise its youth alone
  // would spare it.
  set_modified(fixture_.root.path() / ".write-dir", fixture_.clock->now_unix_nanos() - 10'000 * kSec);
  sweep();  // the directory's removal fails and is ignored
  auto expected = kept;
  expected.push_back(".write-dir");
  expected.push_back(".write-future");
  // file_names returns sorted names, so the expected list must be sorted as well.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(file_names(fixture_.root.path()), expected);
}

TEST_F(SweepTest, OncePerDirectoryPerSweptSet) {
  SweptDirs swept;
  sweep_stale_store_temporaries(fixture_.services(), swept, fixture_.root.path());
  const std::size_t first = fixture_.fs->calls();
  EXPECT_EQ(first, 2U);  // the listing opened and found empty
  // The file is written outside the counting file system, so the unchanged count below speaks for
  // the sweep alone.
  add(".write-1", 400);
  sweep_stale_store_temporaries(fixture_.services(), swept, fixture_.root.path());
  EXPECT_EQ(fixture_.fs->calls(), first);  // nothing read
  EXPECT_EQ(temporaries(fixture_.root.path()).size(), 1U);
}

TEST_F(SweepTest, FailuresAreIgnored) {
  struct Case {
    Op op;
    bool removed;
  };
  // A failed directory read skips that read only; the walk goes on to the temporary.
  const Case cases[] = {{Op::OpenDirectory, false}, {Op::NextEntry, true}, {Op::Lstat, false}, {Op::Unlink, false}};
  for (const Case& c : cases) {
    // Failed cases leave the temporary behind, so each round clears it first. On the first round
    // there is nothing to remove, which is not an error.
    std::filesystem::remove_all(fixture_.root.path() / ".write-1");
    add(".write-1", 400);
    fixture_.fs->reset();
    fixture_.fs->fail_op(c.op, EIO, 1);
    sweep();
    EXPECT_EQ(temporaries(fixture_.root.path()).empty(), c.removed) << op_name(c.op);
  }
}

TEST_F(SweepTest, ExaminesAtMost4096Temporaries) {
  // All 5000 are past the limit at 301 seconds, so only the cap can leave any: 5000 - 4096 = 904
  // remain, or 924 files with the 20 others. If those others used up the cap, fewer temporaries
  // might go, depending on listing order.
  for (int i = 0; i < 5000; ++i) add(".write-" + std::to_string(i), 301);
  for (int i = 0; i < 20; ++i) add("k_" + std::to_string(i), 301);  // not counted
  sweep();
  EXPECT_EQ(temporaries(fixture_.root.path()).size(), 5000U - 4096U);
  EXPECT_EQ(file_names(fixture_.root.path()).size(), 5000U - 4096U + 20U);
}

}  // namespace
}  // namespace velkor::file_store
