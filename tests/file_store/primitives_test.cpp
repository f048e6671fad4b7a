// The crash-safe primitives on their own: atomic replacement, temporary
// names, directory sync, removal and directory creation.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "file_store/records/file_primitives.h"
#include "store_fixture.h"

namespace velkor::file_store {
namespace {

using namespace testing;

// Permission bits of a file, with the set-id and sticky bits but without the file type. The zeroed
// struct makes a failed stat return 0 besides failing the test.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Index of the n-th (0-based) call of `op` in the log.
std::size_t nth_call(const std::vector<Op>& log, Op op, int n) {
  // `n` goes down only on a matching call, because && skips the decrement otherwise. For n = 1 and
  // the log Open, Fsync, Rename, Fsync, the match at 1 lowers n to 0 and the match at 3 returns 3.
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] == op && n-- == 0) return i;
  }
  ADD_FAILURE() << "no such call: " << op_name(op);
  return 0;
}

TEST(WriteAtomically, ReplacesTheTargetWithAnOwnerOnlyFile) {
  TempDir dir;
  FaultyFileSystem fs;
  const auto target = dir.path() / "entry";
  ASSERT_TRUE(write_atomically(fs, dir.path(), target, bytes_of("old")));
  // The second write goes over an existing entry, so it also shows that the rename replaces the
  // file and leaves no temporary beside it.
  ASSERT_TRUE(write_atomically(fs, dir.path(), target, bytes_of("new value")));
  EXPECT_EQ(read_file(target), bytes_of("new value"));
  EXPECT_EQ(mode_of(target), 0600U);
  EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"entry"});
  EXPECT_EQ(fs.open_descriptors(), 0);
  // An empty value is a valid one and gives an empty file, not a missing entry.
  ASSERT_TRUE(write_atomically(fs, dir.path(), target, {}));
  EXPECT_TRUE(read_file(target).empty());
}

TEST(WriteAtomically, StepsInOrder) {
  TempDir dir;
  FaultyFileSystem fs;
  // The order carries the crash safety. The data is synced before the rename, so the entry's name
  // never points at half-written content, and the directory is synced afterwards so that the
  // rename itself survives a crash.
  ASSERT_TRUE(write_atomically(fs, dir.path(), dir.path() / "entry", bytes_of("v")));
  // Temporary, write, fsync, close, rename, then the directory: open, fsync, close.
  EXPECT_EQ(fs.log(), (std::vector<Op>{Op::Open, Op::Write, Op::Fsync, Op::Close, Op::Rename, Op::Open, Op::Fsync,
                                       Op::Close}));
}

TEST(WriteAtomically, TemporaryNameCollisions) {
  TempDir dir;
  const auto target = dir.path() / "entry";
  write_file(target, bytes_of("old"));
  FaultyFileSystem fs;
  // Seven taken names still leave one try: the eighth succeeds. Eight collisions, as below, use up
  // the limit.
  fs.fail_op(Op::Open, EEXIST, 7);
  EXPECT_TRUE(write_atomically(fs, dir.path(), target, bytes_of("new")));
  EXPECT_EQ(read_file(target), bytes_of("new"));

  fs.reset();
  fs.fail_op(Op::Open, EEXIST, 8);
  auto failed = write_atomically(fs, dir.path(), target, bytes_of("newer"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EEXIST);
  // The code stays EEXIST, but the text is the writer's own, since a plain "file exists" would
  // seem to speak of the entry.
  EXPECT_EQ(failed.error().text(), "could not create a unique temporary file");
  EXPECT_EQ(read_file(target), bytes_of("new"));
  EXPECT_TRUE(temporaries(dir.path()).empty());

  fs.reset();
  fs.fail_op(Op::Open, EACCES, 1);  // anything but a collision ends the loop at once
  auto refused = write_atomically(fs, dir.path(), target, bytes_of("newer"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EACCES);
  // A single call in the log: the first open failed, and no other name was tried.
  EXPECT_EQ(fs.log().size(), 1U);
}

TEST(WriteAtomically, InterruptedWritesAreRepeatedAndZeroProgressFails) {
  TempDir dir;
  const auto target = dir.path() / "entry";
  write_file(target, bytes_of("old"));
  FaultyFileSystem fs;
  // EINTR means that nothing was written and the call may be repeated, so three in a row must not
  // surface as an error.
  fs.fail_op(Op::Write, EINTR, 3);
  ASSERT_TRUE(write_atomically(fs, dir.path(), target, bytes_of("new")));
  EXPECT_EQ(read_file(target), bytes_of("new"));

  fs.reset();
  // A write that reports 0 bytes makes no progress. Repeating it like an interrupted one could
  // loop forever, so it ends the attempt with an error.
  fs.fail_op(Op::Write, FaultyFileSystem::kZeroWrite, 1);
  auto failed = write_atomically(fs, dir.path(), target, bytes_of("newer"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "failed to write whole buffer");
  EXPECT_EQ(read_file(target), bytes_of("new"));
  EXPECT_TRUE(temporaries(dir.path()).empty());
  EXPECT_EQ(fs.open_descriptors(), 0);
}

TEST(WriteAtomically, FailedDirectorySyncLeavesTheNewValueAndReportsTheError) {
  TempDir dir;
  const auto target = dir.path() / "entry";
  write_file(target, bytes_of("old"));
  FaultyFileSystem fs;
  ASSERT_TRUE(write_atomically(fs, dir.path(), target, bytes_of("x")));
  // The first fsync is the temporary file's and the second the directory's, hence n = 1. In the
  // sequence open, write, fsync, close, rename, open, fsync, close that is call 6.
  const std::size_t dir_fsync = nth_call(fs.log(), Op::Fsync, 1);
  struct Case {
    int code;
    bool succeeds;
  };
  // EINVAL and EOPNOTSUPP are how a file system says that it cannot sync a directory, so they
  // count as success; EIO is a real failure.
  for (const Case& c : {Case{EIO, false}, Case{EINVAL, true}, Case{EOPNOTSUPP, true}}) {
    fs.reset();
    fs.fail_call(dir_fsync, c.code);
    auto written = write_atomically(fs, dir.path(), target, bytes_of("new"));
    EXPECT_EQ(written.has_value(), c.succeeds) << c.code;
    if (!written) {
      EXPECT_EQ(written.error(), IoError::from_errno(c.code));
    }
    // The rename came before the directory sync, so the new value is in place even when an error
    // is returned. A caller must not take a failure as proof that the old value is still there.
    EXPECT_EQ(read_file(target), bytes_of("new"));
    EXPECT_TRUE(temporaries(dir.path()).empty());
  }
}

TEST(WriteAtomically, EveryFailingCallReturnsItsErrorAndKeepsTheOldValue) {
  TempDir dir;
  const auto target = dir.path() / "entry";
  FaultyFileSystem fs;
  ASSERT_TRUE(write_atomically(fs, dir.path(), target, bytes_of("old")));
  // The calls of one undisturbed write. Each position is then made to fail in turn, once for each
  // error code.
  const std::vector<Op> clean = fs.log();
  for (std::size_t i = 0; i < clean.size(); ++i) {
    for (int code : {ENOSPC, EIO}) {
      ASSERT_TRUE(write_atomically(fs, dir.path(), target, bytes_of("old")));
      fs.reset();
      fs.fail_call(i, code);
      auto written = write_atomically(fs, dir.path(), target, bytes_of("new"));
      SCOPED_TRACE(op_name(clean[i]) + " " + std::to_string(code));
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), IoError::from_errno(code));
      // The old value stays up to and including a failed rename, call 4. From call 5 on the rename
      // has happened and the new value is visible.
      const bool renamed = i > nth_call(clean, Op::Rename, 0);
      EXPECT_EQ(read_file(target), bytes_of(renamed ? "new" : "old"));
      EXPECT_TRUE(temporaries(dir.path()).empty());
      EXPECT_EQ(fs.open_descriptors(), 0);
      // Disarms the fault and restarts the call count, so the next round can put the old value
      // back undisturbed.
      fs.reset();
    }
  }
}

TEST(SyncDir, UnsupportedSyncCountsAsSuccess) {
  TempDir dir;
  FaultyFileSystem fs;
  // Both codes mean that directory sync is not supported. The errors further down, from the sync
  // itself and from opening the directory, are passed on.
  for (int code : {EINVAL, EOPNOTSUPP}) {
    fs.reset();
    fs.fail_op(Op::Fsync, code);
    EXPECT_TRUE(sync_dir(fs, dir.path()));
  }
  fs.reset();
  fs.fail_op(Op::Fsync, EIO);
  EXPECT_EQ(sync_dir(fs, dir.path()).error(), IoError::from_errno(EIO));
  fs.reset();
  fs.fail_op(Op::Open, EACCES);
  EXPECT_EQ(sync_dir(fs, dir.path()).error(), IoError::from_errno(EACCES));
  EXPECT_EQ(fs.open_descriptors(), 0);
}

TEST(RemoveEntryFile, RemovesThenSyncsTheParent) {
  TempDir dir;
  FaultyFileSystem fs;
  const auto path = dir.path() / "entry";
  EXPECT_EQ(remove_entry_file(fs, path), false);
  // Nothing was removed, so there is no change to make durable and the directory is not synced.
  EXPECT_EQ(fs.log(), std::vector<Op>{Op::Unlink});
  write_file(path, bytes_of("v"));
  fs.reset();
  EXPECT_EQ(remove_entry_file(fs, path), true);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(fs.log(), (std::vector<Op>{Op::Unlink, Op::Open, Op::Fsync, Op::Close}));

  for (std::size_t i = 0; i < 4; ++i) {
    write_file(path, bytes_of("v"));
    fs.reset();
    fs.fail_call(i, EIO);
    auto removed = remove_entry_file(fs, path);
    ASSERT_FALSE(removed) << i;
    EXPECT_EQ(removed.error(), IoError::from_errno(EIO));
    // Only a failed unlink, call 0, leaves the file in place. A later failure is reported although
    // the entry is already gone; what is then uncertain is whether the removal would survive a
    // crash.
    EXPECT_EQ(std::filesystem::exists(path), i == 0) << i;
  }
}

TEST(EnsureStoreDir, CreatesMissingAncestorsOwnerOnlyAndDurably) {
  TempDir dir;
  FaultyFileSystem fs;
  const auto path = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(ensure_store_dir(fs, path));
  for (const auto& made : {dir.path() / "a", dir.path() / "a" / "b", path}) EXPECT_EQ(mode_of(made), 0700U);
  const auto log = fs.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), Op::Mkdir), 3);
  EXPECT_EQ(std::count(log.begin(), log.end(), Op::Fsync), 3);  // each new directory's parent

  // Adds group read, which makes the mode 0740, so the next call has something to tighten.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read);
  fs.reset();
  // The trailing slash must not make the path look like another or a missing directory; the log
  // shows that no mkdir was tried.
  ASSERT_TRUE(ensure_store_dir(fs, path.string() + "/"));
  EXPECT_EQ(mode_of(path), 0700U);
  EXPECT_EQ(fs.log(), (std::vector<Op>{Op::Lstat, Op::Chmod}));
  fs.reset();
  ASSERT_TRUE(ensure_store_dir(fs, path));
  EXPECT_EQ(fs.log(), std::vector<Op>{Op::Lstat});  // already owner-only: nothing to set
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read);
  fs.reset();
  fs.fail_op(Op::Chmod, EPERM);
  EXPECT_TRUE(ensure_store_dir(fs, path));  // the permission step is best effort
}

TEST(EnsureStoreDir, EveryFailingCallIsReturned) {
  TempDir dir;
  FaultyFileSystem fs;
  const auto path = dir.path() / "a" / "b";
  ASSERT_TRUE(ensure_store_dir(fs, path));
  const std::vector<Op> clean = fs.log();
  for (std::size_t i = 0; i < clean.size(); ++i) {
    // Each round starts without `a`, so the calls repeat in the order of the recorded run and
    // index i hits the same step.
    std::filesystem::remove_all(dir.path() / "a");
    fs.reset();
    fs.fail_call(i, ENOSPC);
    auto made = ensure_store_dir(fs, path);
    SCOPED_TRACE(op_name(clean[i]));
    // Setting the permissions is best effort, so this one failure is not returned.
    if (clean[i] == Op::Chmod) {
      EXPECT_TRUE(made);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), IoError::from_errno(ENOSPC));
    }
    EXPECT_EQ(fs.open_descriptors(), 0);
    fs.reset();
    // A failed attempt may leave some of the directories behind. The retry has to accept those and
    // create the rest.
    EXPECT_TRUE(ensure_store_dir(fs, path));  // a retry finishes the job
  }
}

}  // namespace
}  // namespace velkor::file_store
