// The directory lock: exclusive between store objects and processes,
// close-on-exec, refused (not ignored) where the file system cannot lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "file_store/records/store_lock.h"
#include "store_fixture.h"

namespace velkor::file_store {
namespace {

using namespace testing;

TEST(StoreLock, SecondAcquireIsRefusedUntilReleased) {
  TempDir dir;
  auto fs = std::make_shared<FaultyFileSystem>();
  auto first = StoreLock::acquire(fs, dir.path(), kStateLockFileName);
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->held());
  const auto lock_path = dir.path() / "state-store.lock";
  struct stat st {};
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  // The mask keeps only the permission bits, dropping the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_EQ(st.st_size, 0);
  const int fd = fs->last_opened_fd();
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);

  // The second attempt comes from the same process. POSIX record locks taken with fcntl belong to
  // the process and would let it through, so the lock must also tell two openings in one process
  // apart.
  auto second = StoreLock::acquire(fs, dir.path(), kStateLockFileName);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), FileStoreError::already_open(dir.path().string()));
  EXPECT_EQ(fs->open_descriptors(), 1);  // the refused attempt closed its descriptor

  (*first)->release();
  EXPECT_FALSE((*first)->held());
  (*first)->release();  // harmless
  EXPECT_EQ(fs->open_descriptors(), 0);
  // The lock file is still there after the release, so its mere existence must not count as being
  // locked.
  auto third = StoreLock::acquire(fs, dir.path(), kStateLockFileName);
  ASSERT_TRUE(third);
}

TEST(StoreLock, LockFileContentIsNeverTruncated) {
  TempDir dir;
  // The file exists with content before the lock is taken, so opening it with truncation would
  // show up as lost bytes.
  write_file(dir.path() / "mls-store.lock", bytes_of("kept"));
  auto lock = StoreLock::acquire(posix_file_system(), dir.path(), kMlsLockFileName);
  ASSERT_TRUE(lock);
  EXPECT_EQ(read_file(dir.path() / "mls-store.lock"), bytes_of("kept"));
}

TEST(StoreLock, AnotherProcessIsRefusedWhileHeld) {
  TempDir dir;
  auto held = StoreLock::acquire(posix_file_system(), dir.path(), kMlsLockFileName);
  ASSERT_TRUE(held);
  // Forks a child that tries the lock once and reports through its exit code: 0 for acquired, 1
  // for AlreadyOpen, 2 for another error. The parent returns -1 if the child did not exit
  // normally. The child leaves through _exit, which runs no destructors, so it cannot delete the
  // directory that the parent still uses.
  auto child_outcome = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto attempt = StoreLock::acquire(posix_file_system(), dir.path(), kMlsLockFileName);
      ::_exit(attempt ? 0 : attempt.error().kind == FileStoreError::Kind::AlreadyOpen ? 1 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(child_outcome(), 1);
  (*held)->release();
  EXPECT_EQ(child_outcome(), 0);
}

TEST(StoreLock, FailuresOtherThanContentionAreRefusals) {
  TempDir dir;
  auto fs = std::make_shared<FaultyFileSystem>();
  const std::string lock_path = (dir.path() / "state-store.lock").string();
  // Open fails with EACCES and Lock with ENOLCK. Both must come back as directory_unusable
  // carrying the lock file's path, whereas contention is reported as already_open with the
  // directory's path.
  for (Op op : {Op::Open, Op::Lock}) {
    fs->reset();
    fs->fail_op(op, op == Op::Open ? EACCES : ENOLCK);
    auto lock = StoreLock::acquire(fs, dir.path(), kStateLockFileName);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), FileStoreError::directory_unusable(lock_path, IoError::from_errno(op == Op::Open ? EACCES : ENOLCK)));
    // When locking fails the file has already been opened, so the error path has to close that
    // descriptor.
    EXPECT_EQ(fs->open_descriptors(), 0);
  }
}

TEST(StoreLock, ReleasedLockClosesItsStores) {
  StoreFixture fixture;
  auto state = fixture.open_state();
  auto mls = fixture.open_mls();
  EXPECT_TRUE(state->is_open());
  // Releasing through the store also closes it. Both store objects stay alive to the end of the
  // test, so the directories become free through the release and not through destruction.
  state->release_lock();
  mls->release_lock();
  EXPECT_FALSE(state->is_open());
  EXPECT_FALSE(mls->is_open());
  // Both directories can be locked again at once.
  EXPECT_TRUE(StoreLock::acquire(fixture.fs, fixture.state_dir(), kStateLockFileName));
  EXPECT_TRUE(StoreLock::acquire(fixture.fs, fixture.mls_dir(), kMlsLockFileName));
}

}  // namespace
}  // namespace velkor::file_store
