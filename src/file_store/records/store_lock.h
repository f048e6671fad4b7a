// StoreLock: the exclusive advisory lock (flock) on a store directory's
// lock file, held as long as its close-on-exec descriptor stays open.
// Thread-safe: the descriptor is kept under a mutex.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "file_store/file_store_error.h"
#include "file_store/records/file_system.h"

namespace velkor::file_store {

inline constexpr std::string_view kMlsLockFileName = "mls-store.lock";
inline constexpr std::string_view kStateLockFileName = "state-store.lock";

class StoreLock {
 public:
  // Opens or creates dir / lock_file_name (0600, never truncated, never
  // read) and locks it. Held elsewhere: AlreadyOpen (the directory). A lock
  // file that cannot be opened or locked: DirectoryUnusable (the lock file).
  static std::expected<std::unique_ptr<StoreLock>, FileStoreError> acquire(std::shared_ptr<FileSystem> fs,
                                                                           const std::filesystem::path& dir,
                                                                           std::string_view lock_file_name);

  ~StoreLock() { release(); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // Ends the lock; releasing again does nothing.
  void release();
  bool held() const;

 private:
  StoreLock(std::shared_ptr<FileSystem> fs, int fd) : fs_(std::move(fs)), fd_(fd) {}

  std::shared_ptr<FileSystem> fs_;
  mutable std::mutex mutex_;
  std::optional<int> fd_;
};

}  // namespace velkor::file_store
