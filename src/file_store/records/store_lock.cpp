/*
 * Takes and gives up the lock that keeps a store directory to one owner. The descriptor goes into
 * a StoreLock before locking is tried, so the object closes it on every later path. Closing the
 * descriptor is what ends the lock.
 */
#include "file_store/records/store_lock.h"

#include <cerrno>

#include "file_store/records/file_primitives.h"

namespace velkor::file_store {

std::expected<std::unique_ptr<StoreLock>, FileStoreError> StoreLock::acquire(std::shared_ptr<FileSystem> fs,
                                                                             const std::filesystem::path& dir,
                                                                             std::string_view lock_file_name) {
  const std::filesystem::path lock_path = dir / lock_file_name;
  auto fd = fs->open(lock_path.string(), OpenMode::ReadWriteOpen, kStoreFileMode);
  if (!fd) return std::unexpected(FileStoreError::directory_unusable(lock_path.string(), fd.error()));
  std::unique_ptr<StoreLock> lock(new StoreLock(fs, *fd));
  if (auto locked = fs->lock_exclusive(*fd); !locked) {
    // Closes the descriptor at once; the destructor's own release then finds none.
    lock->release();
    // A file system that cannot lock is refused too: two engines writing one
    // directory at once would corrupt group state and records.
    if (locked.error().code == EWOULDBLOCK) return std::unexpected(FileStoreError::already_open(dir.string()));
    return std::unexpected(FileStoreError::directory_unusable(lock_path.string(), locked.error()));
  }
  return lock;
}

void StoreLock::release() {
  std::optional<int> fd;
  {
    std::lock_guard guard(mutex_);
    // Swapping under the mutex lets just one caller obtain the descriptor. A second close could
    // hit a number already reused for another file.
    fd.swap(fd_);
  }
  if (fd) (void)fs_->close(*fd);
}

bool StoreLock::held() const {
  std::lock_guard guard(mutex_);
  return fd_.has_value();
}

}  // namespace velkor::file_store
