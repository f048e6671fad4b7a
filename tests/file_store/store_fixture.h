// Test fixture of the file stores: a temporary directory, the counting
// fault-injecting file system, a manual clock set to the real time (so the
// files' real modification times are "now"), and openers of both stores.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "faulty_file_system.h"
#include "file_store/mls/mls_file_store.h"
#include "file_store/state/state_file_store.h"
#include "platform/time/clock.h"

namespace velkor::file_store::testing {

inline constexpr std::string_view kNamespace =
    "account-00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

platform::crypto::SecretBytes test_key(std::uint8_t fill);

class StoreFixture {
 public:
  StoreFixture();

  FileStoreServices services() const { return {fs, clock}; }
  std::filesystem::path mls_dir() const { return root.path() / "mls" / std::string(kNamespace); }
  std::filesystem::path state_dir() const { return root.path() / "state" / std::string(kNamespace); }

  // Creates the directory and takes its lock through the plain POSIX file
  // system's seam wrapper `fs` (its call counter is reset afterwards).
  std::unique_ptr<StateFileStore> open_state();
  std::unique_ptr<MlsFileStore> open_mls(std::uint8_t key_fill = 1);

  TempDir root;
  std::shared_ptr<FaultyFileSystem> fs = std::make_shared<FaultyFileSystem>();
  std::shared_ptr<platform::time::ManualClock> clock;
};

// File names in a directory, sorted; empty when it does not exist.
std::vector<std::string> file_names(const std::filesystem::path& dir);
std::vector<std::string> temporaries(const std::filesystem::path& dir);
Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, ByteView bytes);
// Sets the file's modification time to `unix_nanos`.
void set_modified(const std::filesystem::path& path, std::int64_t unix_nanos);
// A sparse file of `size` bytes starting with `head`.
void make_sparse(const std::filesystem::path& path, std::uint64_t size, ByteView head = {});
Bytes bytes_of(std::string_view text);

}  // namespace velkor::file_store::testing
