/*
 * Builds the private directory tree, clock and stores that the tests run on. Opening a store
 * follows a fixed order: create its directory, lock it, move the lock into the store, then reset
 * the shared file system wrapper so that a test starts from a clean count. The file helpers go
 * straight to the operating system instead of through that wrapper, so preparing or inspecting
 * files neither adds to the count nor trips an injected fault.
 */
#include "store_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "file_store/records/file_primitives.h"
#include "file_store/records/store_names.h"

namespace velkor::file_store::testing {

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string,
  // and afterwards it holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "velkor-file-store-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing a filesystem error, which matters
  // inside a destructor.
  std::filesystem::remove_all(path_, ignored);
}

platform::crypto::SecretBytes test_key(std::uint8_t fill) { return platform::crypto::SecretBytes(Bytes(32, fill)); }

StoreFixture::StoreFixture() {
  clock = std::make_shared<platform::time::ManualClock>(platform::time::system_clock()->now_unix_nanos());
}

std::unique_ptr<StateFileStore> StoreFixture::open_state() {
  if (!ensure_store_dir(*fs, state_dir())) throw std::runtime_error("state directory");
  auto lock = StoreLock::acquire(fs, state_dir(), kStateLockFileName);
  if (!lock) throw std::runtime_error(lock.error().display());
  auto store = std::make_unique<StateFileStore>(services(), state_dir(), std::move(*lock));
  fs->reset();
  return store;
}

std::unique_ptr<MlsFileStore> StoreFixture::open_mls(std::uint8_t key_fill) {
  if (!ensure_store_dir(*fs, mls_dir())) throw std::runtime_error("MLS directory");
  auto lock = StoreLock::acquire(fs, mls_dir(), kMlsLockFileName);
  if (!lock) throw std::runtime_error(lock.error().display());
  // The second key's fill is 100 above the first, so the default 1 gives keys filled with 1 and
  // 101. The cast wraps at 256: a fill of 200 gives 44.
  auto store = std::make_unique<MlsFileStore>(services(), mls_dir(), test_key(key_fill),
                                              test_key(static_cast<std::uint8_t>(key_fill + 100)), std::move(*lock));
  fs->reset();
  return store;
}

std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  // On failure the iterator equals the end iterator, so a missing directory yields no names
  // instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> temporaries(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (std::string& name : file_names(dir)) {
    if (name.starts_with(kTemporaryPrefix)) found.push_back(std::move(name));
  }
  return found;
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void set_modified(const std::filesystem::path& path, std::int64_t unix_nanos) {
  // The first entry is the access time, left alone by UTIME_OMIT; the second is the modification
  // time. It expects a time from 1970 on, since a negative remainder is not a valid nanosecond
  // field.
  const timespec times[2] = {{0, UTIME_OMIT}, {unix_nanos / 1'000'000'000, unix_nanos % 1'000'000'000}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed");
  }
}

void make_sparse(const std::filesystem::path& path, std::uint64_t size, ByteView head) {
  write_file(path, head);
  // Growing the file adds a hole that reads as zeros, so a huge size needs little disk space where
  // holes are supported. A size below the head's length would cut the head.
  std::filesystem::resize_file(path, size);
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace velkor::file_store::testing
