// The opening under injected faults: every file-system call of an opening
// that proves the key from records, probes the state store and writes a
// pair file fails in turn (and, separately, the process "dies" at each
// call). The error is the call's, no record changes, both locks are free
// again and the next opening succeeds and leaves the stores paired.
#include <gtest/gtest.h>

#include "file_store/mls/mls_file_store.h"
#include "file_store/pair/key_check.h"
#include "file_store/pair/pair_files.h"
#include "file_store/records/store_names.h"
#include "file_store/state/state_file_store.h"
#include "opener_fixture.h"

namespace velkor::file_store {
namespace {

using namespace testing;

// Records in both stores, no key-check file and no state pair file, so an
// opening scans, rebuilds the check, probes and pairs.
void prepare_full_opening(OpenerFixture& fixture) {
  SealedFileStores stores = fixture.open_ok();
  const Bytes record_key = fixture.add_identity(*stores.mls);
  fixture.add_sealed_record(*stores.state, record_key, "outbox", "m1");
  fixture.add_sealed_record(*stores.state, record_key, "custody_entries", "c1");
  stores.release_locks();
  std::filesystem::remove(fixture.mls_dir() / kKeyCheckFileName);
  std::filesystem::remove(fixture.state_dir() / kStatePairFileName);
}

// The snapshot without the files an opening may write.
std::map<std::string, Bytes> records_of(const std::map<std::string, Bytes>& files) {
  std::map<std::string, Bytes> records;
  for (const auto& [path, bytes] : files) {
    const std::string name = std::filesystem::path(path).filename().string();
    // A crash may strand a temporary; a later write's sweep takes it.
    if (name == kKeyCheckFileName || name == kMlsPairFileName || name == kStatePairFileName ||
        name.starts_with(kTemporaryPrefix)) {
      continue;
    }
    records.emplace(path, bytes);
  }
  return records;
}

bool no_temporaries(const OpenerFixture& fixture) {
  for (const auto& [path, bytes] : fixture.snapshot()) {
    if (std::filesystem::path(path).filename().string().starts_with(kTemporaryPrefix)) return false;
  }
  return true;
}

// The opening succeeds, leaves both pair files equal and the check proving the key.
void expect_sound_reopening(OpenerFixture& fixture, bool with_records = true) {
  fixture.base.fs->reset();
  auto stores = fixture.open();
  ASSERT_TRUE(stores) << stores.error().display();
  auto mls_pair = stores->mls->read_pairing();
  auto state_pair = stores->state->read_pairing();
  ASSERT_TRUE(mls_pair && state_pair && *state_pair);
  ASSERT_EQ(mls_pair->kind, PairingRead::Kind::Present);
  EXPECT_TRUE(**state_pair == mls_pair->id);
  if (with_records) {
    auto loaded = stores->state->load("outbox", "m1");
    EXPECT_TRUE(loaded && *loaded);
  }
  stores->release_locks();
  // Now nothing is left to repair.
  fixture.base.fs->reset();
  ASSERT_TRUE(fixture.open());
  EXPECT_TRUE(fixture.base.fs->renamed_targets().empty());
}

std::size_t calls_of_full_opening() {
  OpenerFixture fixture;
  prepare_full_opening(fixture);
  fixture.base.fs->reset();
  EXPECT_TRUE(fixture.open());
  EXPECT_EQ(fixture.base.fs->renamed_targets().size(), 2U);  // the check and the state pair file
  return fixture.base.fs->calls();  // with the two closes of the locks
}

TEST(OpenUnderFaults, EveryFailingCallIsReportedAndChangesNoRecord) {
  const std::size_t calls = calls_of_full_opening();
  ASSERT_GT(calls, 40U);
  std::size_t failures = 0;
  for (std::size_t index = 0; index < calls; ++index) {
    SCOPED_TRACE(::testing::Message() << "failing call " << index);
    OpenerFixture fixture;
    prepare_full_opening(fixture);
    const auto records = records_of(fixture.snapshot());
    fixture.base.fs->reset();
    fixture.base.fs->fail_call(index, EIO);
    {
      auto opened = fixture.open();
      const auto log = fixture.base.fs->log();
      if (opened && index < log.size()) {
        // Only best-effort calls may fail unnoticed: path resolution, the sweeps of stale
        // temporaries, closes of read-only descriptors, the mode of an existing directory.
        const Op op = log[index];
        EXPECT_TRUE(op == Op::Canonical || op == Op::OpenDirectory || op == Op::NextEntry || op == Op::Close ||
                    op == Op::Chmod)
            << op_name(op);
      }
      if (!opened) {
        ++failures;
        const FileStoreError& error = opened.error();
        EXPECT_TRUE(error.kind == FileStoreError::Kind::DirectoryUnusable ||
                    error.kind == FileStoreError::Kind::RecordKeyUnreadable)
            << op_name(log[index]) << ": " << error.display();
        EXPECT_NE(error.display().find("os error 5"), std::string::npos) << error.display();
      }
    }
    EXPECT_EQ(fixture.base.fs->open_descriptors(), 0);
    EXPECT_TRUE(records_of(fixture.snapshot()) == records);
    EXPECT_TRUE(no_temporaries(fixture));
    expect_sound_reopening(fixture);
  }
  EXPECT_GT(failures, calls / 2);
}

TEST(OpenUnderFaults, ACrashAtAnyCallLeavesAStoreTheNextOpeningRepairs) {
  const std::size_t calls = calls_of_full_opening();
  for (std::size_t index = 0; index < calls; ++index) {
    SCOPED_TRACE(::testing::Message() << "crash at call " << index);
    OpenerFixture fixture;
    prepare_full_opening(fixture);
    const auto records = records_of(fixture.snapshot());
    fixture.base.fs->reset();
    fixture.base.fs->crash_at(index);
    (void)fixture.open();
    EXPECT_TRUE(records_of(fixture.snapshot()) == records);
    expect_sound_reopening(fixture);
  }
}

// The call index of the n-th rename of a fresh directory pair's first opening.
std::size_t nth_rename_of_first_opening(std::size_t n) {
  OpenerFixture fixture;
  EXPECT_TRUE(fixture.open());
  const auto log = fixture.base.fs->log();
  for (std::size_t index = 0, renames = 0; index < log.size(); ++index) {
    if (log[index] == Op::Rename && ++renames == n) return index;
  }
  ADD_FAILURE() << "no rename " << n;
  return 0;
}

TEST(OpenUnderFaults, CrashBetweenThePairWritesPairsAgain) {
  OpenerFixture fixture;
  fixture.base.fs->crash_at(nth_rename_of_first_opening(3));  // the MLS pair file's rename
  EXPECT_FALSE(fixture.open());
  const Bytes stranded = read_file(fixture.state_dir() / kStatePairFileName);
  ASSERT_EQ(stranded.size(), 32U);
  EXPECT_FALSE(std::filesystem::exists(fixture.mls_dir() / kMlsPairFileName));

  fixture.base.fs->reset();
  ASSERT_TRUE(fixture.open());
  EXPECT_NE(read_file(fixture.state_dir() / kStatePairFileName), stranded);  // a new id, on both sides
  expect_sound_reopening(fixture, false);
}

TEST(OpenUnderFaults, CrashWhileWritingTheCheckRewritesIt) {
  OpenerFixture fixture;
  fixture.base.fs->crash_at(nth_rename_of_first_opening(1));  // the key check's rename
  EXPECT_FALSE(fixture.open());
  EXPECT_FALSE(std::filesystem::exists(fixture.mls_dir() / kKeyCheckFileName));
  fixture.base.fs->reset();
  ASSERT_TRUE(fixture.open());
  EXPECT_EQ(read_file(fixture.mls_dir() / kKeyCheckFileName).size(), 83U);
  expect_sound_reopening(fixture, false);
}

}  // namespace
}  // namespace velkor::file_store
