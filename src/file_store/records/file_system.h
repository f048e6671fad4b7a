// The one seam between the file stores and the operating system: every
// file-system call the stores make goes through FileSystem. The production
// form is plain POSIX; tests wrap it to inject faults. Implementations must
// be thread-safe (the POSIX one keeps no state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "file_store/records/io_error.h"
#include "platform/base/bytes.h"

namespace velkor::platform::time {
class Clock;
}

namespace velkor::file_store {

enum class EntryType : std::uint8_t { Unknown, Regular, Directory, Symlink, Other };

struct FileStat {
  EntryType type = EntryType::Unknown;
  unsigned permissions = 0;  // the mode's permission bits (07777)
  std::uint64_t size = 0;
  std::int64_t modified_unix_nanos = 0;
};

struct DirEntry {
  std::string name;
  EntryType type = EntryType::Unknown;  // Unknown: ask lstat
};

// An open directory listing; "." and ".." are never returned.
class DirectoryStream {
 public:
  virtual ~DirectoryStream() = default;
  // The next entry, or none at the end.
  virtual IoResult<std::optional<DirEntry>> next() = 0;
};

enum class OpenMode : std::uint8_t {
  ReadOnly,       // an existing file or directory
  CreateNew,      // write-only, fails with EEXIST when the name exists
  ReadWriteOpen,  // read-write, created when missing, never truncated
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Descriptors are always opened close-on-exec; `mode` applies to a file the call creates.
  virtual IoResult<int> open(const std::string& path, OpenMode how, unsigned mode) = 0;
  // One read or write call: EINTR comes back as an error, short counts as they are.
  virtual IoResult<std::size_t> read(int fd, std::span<std::uint8_t> out) = 0;
  virtual IoResult<std::size_t> write(int fd, ByteView data) = 0;
  virtual IoResult<void> fsync(int fd) = 0;
  // The descriptor is gone afterwards whatever the result.
  virtual IoResult<void> close(int fd) = 0;
  virtual IoResult<FileStat> fstat(int fd) = 0;
  // lstat: symbolic links are never followed.
  virtual IoResult<FileStat> lstat(const std::string& path) = 0;
  // stat: symbolic links are followed.
  virtual IoResult<FileStat> stat(const std::string& path) = 0;
  // The absolute path with every symbolic link, "." and ".." resolved; the path must exist.
  virtual IoResult<std::string> canonical(const std::string& path) = 0;
  // The process's working directory.
  virtual IoResult<std::string> current_dir() = 0;
  virtual IoResult<void> rename(const std::string& from, const std::string& to) = 0;
  virtual IoResult<void> unlink(const std::string& path) = 0;
  virtual IoResult<void> mkdir(const std::string& path, unsigned mode) = 0;
  virtual IoResult<void> chmod(const std::string& path, unsigned mode) = 0;
  virtual IoResult<std::unique_ptr<DirectoryStream>> open_directory(const std::string& path) = 0;
  // flock(LOCK_EX | LOCK_NB); a lock held elsewhere fails with EWOULDBLOCK.
  virtual IoResult<void> lock_exclusive(int fd) = 0;
};

// The process-wide POSIX file system (never destroyed).
std::shared_ptr<FileSystem> posix_file_system();

// What a store object is built with: the file-system seam and the wall clock
// that ages stale temporaries.
struct FileStoreServices {
  std::shared_ptr<FileSystem> fs;
  std::shared_ptr<const platform::time::Clock> clock;

  // POSIX and the system clock.
  static FileStoreServices production();
};

}  // namespace velkor::file_store
