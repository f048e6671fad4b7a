/*
 * Carries out the stores' reads, writes, removals and directory creation through the FileSystem
 * interface, reporting failures as IoError values. Reads are bounded by a ceiling, and writes go
 * to a temporary file that is renamed over the target. Changes to directory entries are followed
 * by sync_dir on the directory concerned, because syncing a file alone does not make its name
 * durable. ScopedFd closes descriptors on the early returns.
 */
#include "file_store/records/file_primitives.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "file_store/records/store_names.h"

namespace velkor::file_store {
namespace {

// Closes the descriptor unless the caller closed it explicitly.
class ScopedFd {
 public:
  ScopedFd(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) (void)fs_.close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  IoResult<void> close() {
    const int fd = fd_;
    // Cleared before the call, so the destructor does not close again even when this close fails;
    // by then the number could belong to another open file.
    fd_ = -1;
    return fs_.close(fd);
  }

 private:
  FileSystem& fs_;
  int fd_;
};

// A write may take only part of the buffer: if 60 of 100 bytes are accepted, the next round offers
// the remaining 40. An interrupted call is repeated with the same data.
IoResult<void> write_all(FileSystem& fs, int fd, ByteView data) {
  while (!data.empty()) {
    auto written = fs.write(fd, data);
    if (!written) {
      if (written.error().code == EINTR) continue;
      return std::unexpected(written.error());
    }
    // Without this a write that accepts nothing would loop forever.
    if (*written == 0) return std::unexpected(IoError{EIO, "failed to write whole buffer"});
    data = data.subspan(*written);
  }
  return {};
}

struct Temporary {
  std::filesystem::path path;
  int fd = -1;
};

// The caller receives an open descriptor and must close it; write_atomically hands it to a
// ScopedFd.
IoResult<Temporary> create_temporary(FileSystem& fs, const std::filesystem::path& dir) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::filesystem::path path = dir / temporary_name();
    auto fd = fs.open(path.string(), OpenMode::CreateNew, kStoreFileMode);
    if (fd) return Temporary{std::move(path), *fd};
    // Only a name that is already taken is worth another try; any other error would meet the next
    // name as well.
    if (fd.error().code != EEXIST) return std::unexpected(fd.error());
  }
  return std::unexpected(IoError{EEXIST, "could not create a unique temporary file"});
}

// Some file systems cannot sync a directory and answer with these codes. Only sync_dir tolerates
// them; a failed sync of file data in write_atomically stays an error.
bool sync_unsupported(const IoError& error) { return error.code == EINVAL || error.code == EOPNOTSUPP; }

}  // namespace

// A missing file is a result of kind Absent, not an error. The size from fstat is only a first
// estimate, since the file can grow or shrink while it is being read.
IoResult<CappedRead> read_capped(FileSystem& fs, const std::filesystem::path& path, std::uint64_t ceiling) {
  auto fd = fs.open(path.string(), OpenMode::ReadOnly, 0);
  if (!fd) {
    if (fd.error().code == ENOENT) return CappedRead{};
    return std::unexpected(fd.error());
  }
  ScopedFd file(fs, *fd);
  auto stat = fs.fstat(file.get());
  if (!stat) return std::unexpected(stat.error());
  // Refused before the buffer is allocated, so the ceiling also bounds the memory taken below.
  if (stat->size > ceiling) return CappedRead{CappedRead::Kind::OverCeiling, {}};

  CappedRead result{CappedRead::Kind::Bytes, {}};
  Bytes& data = result.data;
  data.resize(static_cast<std::size_t>(stat->size));
  std::size_t filled = 0;
  // One byte beyond the ceiling is enough to prove the file too large. With a ceiling of 100 and a
  // file that grew from 80 to 150 bytes, at most 21 more are read, filled becomes 101 and the
  // result is OverCeiling.
  const std::size_t limit = static_cast<std::size_t>(ceiling) + 1;
  for (;;) {
    if (filled == data.size()) {
      // The size is reached; a file that grew meanwhile is read on, up to one byte past the ceiling.
      if (filled >= limit) break;
      std::array<std::uint8_t, 4096> more{};
      auto got = fs.read(file.get(), std::span(more).first(std::min(more.size(), limit - filled)));
      if (!got) {
        if (got.error().code == EINTR) continue;
        return std::unexpected(got.error());
      }
      if (*got == 0) break;
      data.insert(data.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(*got));
      filled += *got;
      continue;
    }
    auto got = fs.read(file.get(), std::span(data).subspan(filled));
    if (!got) {
      if (got.error().code == EINTR) continue;
      return std::unexpected(got.error());
    }
    if (*got == 0) break;
    filled += *got;
  }
  // If the file shrank, reading ended early, and this cuts off the zero bytes that resize had put
  // in the buffer.
  data.resize(filled);
  if (filled > ceiling) return CappedRead{CappedRead::Kind::OverCeiling, {}};
  return result;
}

// The target must lie directly in dir: the temporary is created there, so the rename stays within
// one directory, and dir is what gets synced afterwards. A reader finds either the old content or
// the complete new content.
IoResult<void> write_atomically(FileSystem& fs, const std::filesystem::path& dir,
                                const std::filesystem::path& target, ByteView data) {
  auto temporary = create_temporary(fs, dir);
  if (!temporary) return std::unexpected(temporary.error());
  const std::string temporary_path = temporary->path.string();
  ScopedFd file(fs, temporary->fd);

  // The order matters. The data is synced and closed before the rename, so an error up to that
  // point leaves the old target in place, and a crash cannot leave the target's name on
  // half-written data. If only sync_dir fails, the error is returned although the target already
  // has the new bytes.
  auto result = [&]() -> IoResult<void> {
    if (auto written = write_all(fs, file.get(), data); !written) return written;
    if (auto synced = fs.fsync(file.get()); !synced) return synced;
    if (auto closed = file.close(); !closed) return closed;
    if (auto renamed = fs.rename(temporary_path, target.string()); !renamed) return renamed;
    return sync_dir(fs, dir);
  }();
  if (!result) {
    // The descriptor is -1 once a close has been attempted, so only failures in writing or syncing
    // close it here.
    if (file.get() >= 0) (void)file.close();
    // After a successful rename the name is gone and this unlink finds nothing.
    (void)fs.unlink(temporary_path);
  }
  return result;
}

IoResult<void> sync_dir(FileSystem& fs, const std::filesystem::path& dir) {
  auto fd = fs.open(dir.string(), OpenMode::ReadOnly, 0);
  if (!fd) {
    if (sync_unsupported(fd.error())) return {};
    return std::unexpected(fd.error());
  }
  ScopedFd directory(fs, *fd);
  if (auto synced = fs.fsync(directory.get()); !synced && !sync_unsupported(synced.error())) return synced;
  if (auto closed = directory.close(); !closed && !sync_unsupported(closed.error())) return closed;
  return {};
}

// Returns false when the file was already gone, which needs no directory sync, and true when this
// call removed it.
IoResult<bool> remove_entry_file(FileSystem& fs, const std::filesystem::path& path) {
  if (auto removed = fs.unlink(path.string()); !removed) {
    if (removed.error().code == ENOENT) return false;
    return std::unexpected(removed.error());
  }
  // A bare file name has no parent path; its directory is the current one.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (auto synced = sync_dir(fs, parent); !synced) return std::unexpected(synced.error());
  return true;
}

// Climbs from the path to the nearest existing ancestor, then creates the missing directories from
// the top down. For /srv/a/b with only /srv present, missing holds /srv/a/b and /srv/a, and the
// reverse walk makes /srv/a first.
IoResult<void> ensure_store_dir(FileSystem& fs, const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;  // the path first, then its missing ancestors
  std::filesystem::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();  // a trailing slash
  bool already_owner_only = false;
  for (std::filesystem::path at = normal; !at.empty(); at = at.parent_path()) {
    auto stat = fs.lstat(at.string());
    if (stat) {
      // True only if the path itself was found on the first step. As lstat does not follow links,
      // a symbolic link never counts as having the right mode, so chmod is still called.
      already_owner_only = missing.empty() && stat->type == EntryType::Directory && stat->permissions == kStoreDirMode;
      break;
    }
    if (stat.error().code != ENOENT) return std::unexpected(stat.error());
    missing.push_back(at);
    // The parent of the root is the root itself, so without this the climb would not end.
    if (at == at.parent_path()) break;
  }
  std::vector<std::filesystem::path> created;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto made = fs.mkdir(it->string(), kStoreDirMode); !made) return std::unexpected(made.error());
    created.push_back(*it);
  }
  // Setting bits the directory already has would change nothing; a store writes often.
  if (!already_owner_only) (void)fs.chmod(path.string(), kStoreDirMode);
  // Each new directory is an entry in its parent, so the parent is what must be synced for it to
  // survive a crash.
  for (const std::filesystem::path& dir : created) {
    const std::filesystem::path parent = dir.has_parent_path() ? dir.parent_path() : std::filesystem::path(".");
    if (auto synced = sync_dir(fs, parent); !synced) return synced;
  }
  return {};
}

// A listing may leave the type unknown, and lstat then supplies it without following symbolic
// links. If that fails too the answer stays Unknown, and the scans that ask for Regular or
// Directory skip the entry.
EntryType entry_type(FileSystem& fs, const std::filesystem::path& dir, const DirEntry& entry) {
  if (entry.type != EntryType::Unknown) return entry.type;
  auto stat = fs.lstat((dir / entry.name).string());
  return stat ? stat->type : EntryType::Unknown;
}

}  // namespace velkor::file_store
