// Test fixture of the store opening: two roots in a temporary directory,
// the fault-injecting file system, openers with a chosen key, record
// writers for both stores and snapshots of everything on disk.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <string>

#include "file_store/open/open_file_stores.h"
#include "store_fixture.h"

namespace velkor::file_store::testing {

std::array<std::uint8_t, StoreKey::kSize> key_of(std::uint8_t fill);

class OpenerFixture {
 public:
  OpenerFixture();

  std::filesystem::path mls_root() const { return base.root.path() / "mls"; }
  std::filesystem::path state_root() const { return base.root.path() / "state"; }
  std::filesystem::path mls_dir() const { return mls_root() / name_space; }
  std::filesystem::path state_dir() const { return state_root() / name_space; }

  std::expected<SealedFileStores, FileStoreError> open(std::uint8_t key_fill = 1);
  std::expected<SealedFileStores, FileStoreError> open_roots(const std::filesystem::path& mls,
                                                             const std::filesystem::path& state,
                                                             std::uint8_t key_fill = 1);
  // Opens, failing the test on an error.
  SealedFileStores open_ok(std::uint8_t key_fill = 1);

  // An MLS record and a record key in the MLS store; returns the record key.
  Bytes add_identity(MlsFileStore& mls);
  // A record sealed under `record_key` in the state store.
  void add_sealed_record(StateFileStore& state, ByteView record_key, std::string_view category,
                         std::string_view key_id);

  // Every file below the temporary directory (lock files aside) with its bytes.
  std::map<std::string, Bytes> snapshot() const;

  StoreFixture base;
  std::string name_space;
};

}  // namespace velkor::file_store::testing
