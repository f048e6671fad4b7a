// The production FileSystem: thin wrappers over the POSIX calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "file_store/records/file_system.h"
#include "platform/time/clock.h"

namespace velkor::file_store {
namespace {

// Reads errno at the moment it runs, so it must directly follow the failed call; another library
// call in between could overwrite the value.
std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

// For calls that return 0 on success and set errno otherwise. A void IoResult carries no value, so
// success is the empty braces.
IoResult<void> check(int result) {
  if (result != 0) return last_error();
  return {};
}

// Sockets, pipes and device nodes come out as Other. Unknown is not produced here, because a
// successful stat has already settled the type.
EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::Regular;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

FileStat stat_of(const struct stat& st) {
  // The mask 07777 drops the file-type bits, so 0100600 becomes 0600. Seconds and nanoseconds join
  // into one count: 2 s and 5 ns give 2000000005.
  return {type_of_mode(st.st_mode), static_cast<unsigned>(st.st_mode & 07777), static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Some file systems do not report a type in the listing. DT_UNKNOWN stays apart from Other so that
// a caller can tell when lstat is still needed.
EntryType type_of_dirent(unsigned char type) {
  switch (type) {
    case DT_REG: return EntryType::Regular;
    case DT_DIR: return EntryType::Directory;
    case DT_LNK: return EntryType::Symlink;
    case DT_UNKNOWN: return EntryType::Unknown;
    default: return EntryType::Other;
  }
}

// Owns the DIR handle and closes it in the destructor. Copying is deleted because a copy would
// close the same handle a second time.
class PosixDirectoryStream final : public DirectoryStream {
 public:
  explicit PosixDirectoryStream(DIR* dir) : dir_(dir) {}
  ~PosixDirectoryStream() override { ::closedir(dir_); }
  PosixDirectoryStream(const PosixDirectoryStream&) = delete;
  PosixDirectoryStream& operator=(const PosixDirectoryStream&) = delete;

  IoResult<std::optional<DirEntry>> next() override {
    for (;;) {
      // readdir returns null both at the end and on failure, and leaves errno alone at the end.
      // Clearing it before each call is what tells the two apart.
      errno = 0;
      const dirent* entry = ::readdir(dir_);
      if (entry == nullptr) {
        if (errno != 0) return last_error();
        return std::optional<DirEntry>();
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      // The name is copied because the next readdir on this handle may overwrite the entry.
      return std::optional<DirEntry>(DirEntry{std::string(name), type_of_dirent(entry->d_type)});
    }
  }

 private:
  DIR* dir_;
};

class PosixFileSystem final : public FileSystem {
 public:
  IoResult<int> open(const std::string& path, OpenMode how, unsigned mode) override {
    int flags = O_CLOEXEC;
    switch (how) {
      case OpenMode::ReadOnly: flags |= O_RDONLY; break;
      // With O_CREAT, O_EXCL also refuses a symbolic link at that name, so the file opened is one
      // this call has just created.
      case OpenMode::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
      case OpenMode::ReadWriteOpen: flags |= O_RDWR | O_CREAT; break;
    }
    // The umask can still clear bits of `mode`, and without O_CREAT the argument has no effect.
    const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
    if (fd < 0) return last_error();
    return fd;
  }
  IoResult<std::size_t> read(int fd, std::span<std::uint8_t> out) override {
    const ssize_t n = ::read(fd, out.data(), out.size());
    // The sign is tested before the cast, which would turn -1 into a huge count. For a non-empty
    // span, 0 means end of file.
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }
  IoResult<std::size_t> write(int fd, ByteView data) override {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }
  IoResult<void> fsync(int fd) override { return check(::fsync(fd)); }
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  IoResult<void> close(int fd) override { return check(::close(fd)); }
  IoResult<FileStat> fstat(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    return stat_of(st);
  }
  IoResult<FileStat> lstat(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return last_error();
    return stat_of(st);
  }
  IoResult<FileStat> stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_error();
    return stat_of(st);
  }
  IoResult<std::string> canonical(const std::string& path) override {
    // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter;
    // the text is copied out before that runs.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved) return last_error();
    return std::string(resolved.get());
  }
  IoResult<std::string> current_dir() override {
    std::unique_ptr<char, decltype(&::free)> dir(::getcwd(nullptr, 0), &::free);
    if (!dir) return last_error();
    return std::string(dir.get());
  }
  IoResult<void> rename(const std::string& from, const std::string& to) override {
    // Replaces an existing target file in one step, but only within one file system; across two it
    // fails with EXDEV.
    return check(::rename(from.c_str(), to.c_str()));
  }
  IoResult<void> unlink(const std::string& path) override { return check(::unlink(path.c_str())); }
  IoResult<void> mkdir(const std::string& path, unsigned mode) override {
    return check(::mkdir(path.c_str(), static_cast<mode_t>(mode)));
  }
  IoResult<void> chmod(const std::string& path, unsigned mode) override {
    // Unlike the mode given to open or mkdir, this one is not reduced by the umask.
    return check(::chmod(path.c_str(), static_cast<mode_t>(mode)));
  }
  IoResult<std::unique_ptr<DirectoryStream>> open_directory(const std::string& path) override {
    // opendir's descriptor is close-on-exec on Linux (glibc opens it with O_CLOEXEC).
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return last_error();
    return std::unique_ptr<DirectoryStream>(std::make_unique<PosixDirectoryStream>(dir));
  }
  // The lock belongs to the open file description, so a second open of the same file conflicts
  // even within one process.
  IoResult<void> lock_exclusive(int fd) override { return check(::flock(fd, LOCK_EX | LOCK_NB)); }
};

}  // namespace

// The static is initialised once even when several threads arrive together; each caller gets its
// own shared_ptr to the same object.
std::shared_ptr<FileSystem> posix_file_system() {
  // Leaked on purpose, like the system clock: stores may still be closed during exit.
  static auto* const fs = new std::shared_ptr<FileSystem>(std::make_shared<PosixFileSystem>());
  return *fs;
}

FileStoreServices FileStoreServices::production() { return {posix_file_system(), platform::time::system_clock()}; }

}  // namespace velkor::file_store
