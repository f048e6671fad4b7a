// A FileSystem over the real one that counts every call and can fail chosen
// calls (an errno, or a write that makes no progress), or "crash": from a
// chosen call on nothing reaches the disk any more. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "file_store/records/file_system.h"

namespace velkor::file_store::testing {

enum class Op {
  Open, Read, Write, Fsync, Close, Fstat, Lstat, Rename, Unlink, Mkdir, Chmod, OpenDirectory, NextEntry, Lock,
  Stat, Canonical, CurrentDir
};

std::string op_name(Op op);

class FaultyFileSystem final : public FileSystem {
 public:
  static constexpr int kZeroWrite = -1;  // as a fault's code: the write returns 0

  explicit FaultyFileSystem(std::shared_ptr<FileSystem> inner = posix_file_system()) : inner_(std::move(inner)) {}

  // Fails call number `index` (0-based, every operation counted) with `code`.
  void fail_call(std::size_t index, int code);
  // Fails the next `times` calls of `op` with `code`.
  void fail_op(Op op, int code, int times = 1);
  // From call number `index` on, every call fails with EIO and changes nothing
  // (a close still releases its descriptor, as a dying process's would).
  void crash_at(std::size_t index);
  // Listings of `dir` first yield `count` regular files named `prefix` + a number, which do not exist.
  void add_phantom_entries(const std::string& dir, std::size_t count, std::string prefix);
  void reset();

  std::size_t calls() const;
  std::vector<Op> log() const;
  // The targets of the renames that went through, in order.
  std::vector<std::string> renamed_targets() const;
  int open_descriptors() const { return open_fds_.load(); }
  int last_opened_fd() const { return last_fd_.load(); }

  IoResult<int> open(const std::string& path, OpenMode how, unsigned mode) override;
  IoResult<std::size_t> read(int fd, std::span<std::uint8_t> out) override;
  IoResult<std::size_t> write(int fd, ByteView data) override;
  IoResult<void> fsync(int fd) override;
  IoResult<void> close(int fd) override;
  IoResult<FileStat> fstat(int fd) override;
  IoResult<FileStat> lstat(const std::string& path) override;
  IoResult<FileStat> stat(const std::string& path) override;
  IoResult<std::string> canonical(const std::string& path) override;
  IoResult<std::string> current_dir() override;
  IoResult<void> rename(const std::string& from, const std::string& to) override;
  IoResult<void> unlink(const std::string& path) override;
  IoResult<void> mkdir(const std::string& path, unsigned mode) override;
  IoResult<void> chmod(const std::string& path, unsigned mode) override;
  IoResult<std::unique_ptr<DirectoryStream>> open_directory(const std::string& path) override;
  IoResult<void> lock_exclusive(int fd) override;

  // The fault for this call of `op`, if any: 0 none, else an errno or kZeroWrite.
  int next_fault(Op op);

 private:
  std::shared_ptr<FileSystem> inner_;
  mutable std::mutex mutex_;
  std::size_t calls_ = 0;
  std::vector<Op> log_;
  std::vector<std::string> renamed_;
  std::map<std::size_t, int> call_faults_;
  std::map<Op, std::pair<int, int>> op_faults_;  // code, remaining
  std::size_t crash_at_ = static_cast<std::size_t>(-1);
  std::map<std::string, std::pair<std::size_t, std::string>> phantoms_;
  std::atomic<int> open_fds_{0};
  std::atomic<int> last_fd_{-1};
};

}  // namespace velkor::file_store::testing
