/*
 * Each file operation first asks next_fault, which numbers the call, logs it and picks a fault
 * under one mutex. A nonzero code normally ends the operation before the wrapped file system sees
 * it, while zero forwards the call; close and the zero-progress write are handled differently.
 * Directory streams report their steps to the same counter through a reference, so the
 * FaultyFileSystem must outlive every stream it hands out. The mutex is never held while the
 * wrapped file system runs.
 */
#include "faulty_file_system.h"

#include <cerrno>

namespace velkor::file_store::testing {
namespace {

std::unexpected<IoError> fail(int code) { return std::unexpected(IoError::from_errno(code)); }

class FaultyDirectoryStream final : public DirectoryStream {
 public:
  FaultyDirectoryStream(FaultyFileSystem& fs, std::unique_ptr<DirectoryStream> inner, std::size_t phantoms,
                        std::string phantom_prefix)
      : fs_(fs), inner_(std::move(inner)), phantoms_(phantoms), phantom_prefix_(std::move(phantom_prefix)) {}
  // A faulted step returns before yielded_ advances, so a retry gets the same entry. With two
  // phantoms and the prefix "e_gone" the stream yields e_gone0, then e_gone1, then whatever the
  // real listing holds.
  IoResult<std::optional<DirEntry>> next() override {
    if (int code = fs_.next_fault(Op::NextEntry)) return fail(code);
    if (yielded_ < phantoms_) {
      return std::optional<DirEntry>(DirEntry{phantom_prefix_ + std::to_string(yielded_++), EntryType::Regular});
    }
    return inner_->next();
  }

 private:
  FaultyFileSystem& fs_;
  std::unique_ptr<DirectoryStream> inner_;
  std::size_t phantoms_;
  std::string phantom_prefix_;
  std::size_t yielded_ = 0;
};

}  // namespace

// The enum value is the array index, so the names must stay in the order of Op's enumerators, and
// a new operation needs its name at the same position.
std::string op_name(Op op) {
  static const char* const kNames[] = {"open",   "read",  "write", "fsync", "close",          "fstat",      "lstat",
                                       "rename", "unlink", "mkdir", "chmod", "open_directory", "next_entry", "lock",
                                       "stat",   "canonical", "current_dir"};
  return kNames[static_cast<int>(op)];
}

void FaultyFileSystem::fail_call(std::size_t index, int code) {
  std::lock_guard guard(mutex_);
  call_faults_[index] = code;
}

// A second call for the same operation replaces both the code and the remaining count instead of
// adding to them; a count of zero injects nothing.
void FaultyFileSystem::fail_op(Op op, int code, int times) {
  std::lock_guard guard(mutex_);
  op_faults_[op] = {code, times};
}

void FaultyFileSystem::crash_at(std::size_t index) {
  std::lock_guard guard(mutex_);
  crash_at_ = index;
}

void FaultyFileSystem::add_phantom_entries(const std::string& dir, std::size_t count, std::string prefix) {
  std::lock_guard guard(mutex_);
  phantoms_[dir] = {count, std::move(prefix)};
}

// Numbering restarts at 0, so indexes given afterwards count from the next call. Phantom entries,
// the open descriptor count and the last descriptor survive, since the descriptors and directories
// they describe do too.
void FaultyFileSystem::reset() {
  std::lock_guard guard(mutex_);
  calls_ = 0;
  log_.clear();
  renamed_.clear();
  call_faults_.clear();
  op_faults_.clear();
  crash_at_ = static_cast<std::size_t>(-1);
}

std::size_t FaultyFileSystem::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

std::vector<Op> FaultyFileSystem::log() const {
  std::lock_guard guard(mutex_);
  return log_;
}

std::vector<std::string> FaultyFileSystem::renamed_targets() const {
  std::lock_guard guard(mutex_);
  return renamed_;
}

int FaultyFileSystem::next_fault(Op op) {
  std::lock_guard guard(mutex_);
  const std::size_t index = calls_++;
  log_.push_back(op);
  // A crash outranks a fault for one call number, which outranks a fault for an operation. After
  // crash_at(5), calls 0 to 4 are unaffected and call 5 and later get EIO. A call stopped by an
  // earlier rule does not use up the operation's remaining count.
  if (index >= crash_at_) return EIO;
  if (auto it = call_faults_.find(index); it != call_faults_.end()) return it->second;
  if (auto it = op_faults_.find(op); it != op_faults_.end() && it->second.second > 0) {
    --it->second.second;
    return it->second.first;
  }
  return 0;
}

IoResult<int> FaultyFileSystem::open(const std::string& path, OpenMode how, unsigned mode) {
  if (int code = next_fault(Op::Open)) return fail(code);
  auto fd = inner_->open(path, how, mode);
  if (fd) {
    ++open_fds_;
    last_fd_ = *fd;
  }
  return fd;
}

IoResult<std::size_t> FaultyFileSystem::read(int fd, std::span<std::uint8_t> out) {
  if (int code = next_fault(Op::Read)) return fail(code);
  return inner_->read(fd, out);
}

IoResult<std::size_t> FaultyFileSystem::write(int fd, ByteView data) {
  if (int code = next_fault(Op::Write)) {
    // Reported as a success with no bytes taken, so the caller's handling of a write without
    // progress is exercised rather than its error path.
    if (code == kZeroWrite) return std::size_t{0};
    return fail(code);
  }
  return inner_->write(fd, data);
}

IoResult<void> FaultyFileSystem::fsync(int fd) {
  if (int code = next_fault(Op::Fsync)) return fail(code);
  return inner_->fsync(fd);
}

IoResult<void> FaultyFileSystem::close(int fd) {
  // The fault is fetched first but acted on last: the descriptor is closed and uncounted either
  // way, and an injected code then replaces the real result.
  const int code = next_fault(Op::Close);
  --open_fds_;
  auto closed = inner_->close(fd);
  if (code) return fail(code);
  return closed;
}

IoResult<FileStat> FaultyFileSystem::fstat(int fd) {
  if (int code = next_fault(Op::Fstat)) return fail(code);
  return inner_->fstat(fd);
}

IoResult<FileStat> FaultyFileSystem::lstat(const std::string& path) {
  if (int code = next_fault(Op::Lstat)) return fail(code);
  return inner_->lstat(path);
}

IoResult<FileStat> FaultyFileSystem::stat(const std::string& path) {
  if (int code = next_fault(Op::Stat)) return fail(code);
  return inner_->stat(path);
}

IoResult<std::string> FaultyFileSystem::canonical(const std::string& path) {
  if (int code = next_fault(Op::Canonical)) return fail(code);
  return inner_->canonical(path);
}

IoResult<std::string> FaultyFileSystem::current_dir() {
  if (int code = next_fault(Op::CurrentDir)) return fail(code);
  return inner_->current_dir();
}

IoResult<void> FaultyFileSystem::rename(const std::string& from, const std::string& to) {
  if (int code = next_fault(Op::Rename)) return fail(code);
  auto renamed = inner_->rename(from, to);
  // Only a rename that succeeded is recorded. The mutex can be taken here because next_fault has
  // already released it.
  if (renamed) {
    std::lock_guard guard(mutex_);
    renamed_.push_back(to);
  }
  return renamed;
}

IoResult<void> FaultyFileSystem::unlink(const std::string& path) {
  if (int code = next_fault(Op::Unlink)) return fail(code);
  return inner_->unlink(path);
}

IoResult<void> FaultyFileSystem::mkdir(const std::string& path, unsigned mode) {
  if (int code = next_fault(Op::Mkdir)) return fail(code);
  return inner_->mkdir(path, mode);
}

IoResult<void> FaultyFileSystem::chmod(const std::string& path, unsigned mode) {
  if (int code = next_fault(Op::Chmod)) return fail(code);
  return inner_->chmod(path, mode);
}

IoResult<std::unique_ptr<DirectoryStream>> FaultyFileSystem::open_directory(const std::string& path) {
  if (int code = next_fault(Op::OpenDirectory)) return fail(code);
  auto inner = inner_->open_directory(path);
  if (!inner) return std::unexpected(inner.error());
  // Copied under the mutex, so phantoms added later do not affect a stream already open. Without
  // an exact match for the path string, the pair keeps a zero count and the stream lists only real
  // entries.
  std::pair<std::size_t, std::string> phantoms;
  {
    std::lock_guard guard(mutex_);
    if (auto it = phantoms_.find(path); it != phantoms_.end()) phantoms = it->second;
  }
  return std::unique_ptr<DirectoryStream>(
      std::make_unique<FaultyDirectoryStream>(*this, std::move(*inner), phantoms.first, std::move(phantoms.second)));
}

IoResult<void> FaultyFileSystem::lock_exclusive(int fd) {
  if (int code = next_fault(Op::Lock)) return fail(code);
  return inner_->lock_exclusive(fd);
}

}  // namespace velkor::file_store::testing
