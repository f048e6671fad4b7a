// MlsFileStore: the MLS storage backend kept in sealed entry files under one
// namespace directory: dir / "c_…" (one per key type) / "e_…" (one per key),
// each a "VMS1" record of the framed (type, key, value). Names are keyed by
// `names_key`, records sealed by `seal_key`. Thread-safe: one mutex
// serialises the file-system work of every operation; releasing the
// directory lock closes the store.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include "file_store/file_store_error.h"
#include "file_store/pair/pairing_read.h"
#include "file_store/records/file_system.h"
#include "file_store/records/stale_temporaries.h"
#include "file_store/records/store_lock.h"
#include "mls/storage/mls_storage_backend.h"
#include "platform/crypto/secret_bytes.h"

namespace velkor::file_store {

class MlsFileStore final : public mls::MlsStorageBackend {
 public:
  // `seal_key` and `names_key` are 32 bytes each; `lock` is held on `dir`.
  MlsFileStore(FileStoreServices services, std::filesystem::path dir, platform::crypto::SecretBytes seal_key,
               platform::crypto::SecretBytes names_key, std::unique_ptr<StoreLock> lock);

  std::expected<void, mls::MlsStorageError> store(std::string_view name_space, std::string_view key,
                                                  ByteView value) override;
  std::expected<std::optional<Bytes>, mls::MlsStorageError> load(std::string_view name_space,
                                                                 std::string_view key) override;
  std::expected<void, mls::MlsStorageError> delete_key(std::string_view name_space, std::string_view key) override;
  // Ascending byte order, each key once; unreadable entries are left out
  // (and warned about once per path while this object lives).
  std::expected<std::vector<std::string>, mls::MlsStorageError> list_keys(std::string_view name_space) override;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path type_dir(std::string_view name_space) const;
  std::filesystem::path entry_path(std::string_view name_space, std::string_view key) const;

  // Releases the directory lock; every later operation fails as closed.
  void release_lock();
  bool is_open() const;

  // Proves the store key against the key-check file, or against the
  // records when that file is missing or damaged, (re)writing only the
  // key-check file. A refused key changes nothing on disk.
  std::expected<void, FileStoreError> check_store_key();
  // Reads "mls-store.pair".
  std::expected<PairingRead, FileStoreError> read_pairing();
  // Seals `id` into "mls-store.pair". REQUIRES: id.size() == kPairingIdSize.
  std::expected<void, FileStoreError> write_pairing(ByteView id);

 private:
  // An entry file read for probing and listing.
  struct EntryRead {
    struct Framed {
      std::string type;
      std::string key;
    };
    struct Absent {};
    struct Unreadable {
      std::string_view reason;
    };
    std::variant<Framed, Absent, Unreadable, IoError> outcome;
  };
  enum class KeyScan : std::uint8_t;

  std::expected<KeyScan, FileStoreError> scan_records_for_key() const;  // REQUIRES: lock_ held
  std::expected<void, FileStoreError> write_key_check();  // REQUIRES: lock_ held

  std::optional<std::string> closed_text() const;  // REQUIRES: lock_ held
  EntryRead read_entry(const std::filesystem::path& path, std::string_view file_name) const;
  mls::MlsStorageError report_unreadable(const std::filesystem::path& path, std::string_view reason) const;
  bool note_reported(const std::filesystem::path& path);
  void forget_reported(const std::filesystem::path& path);

  FileStoreServices services_;
  std::filesystem::path dir_;
  platform::crypto::SecretBytes seal_key_;
  platform::crypto::SecretBytes names_key_;
  mutable std::mutex lock_;  // taken before swept_dirs_' and reported_mutex_
  std::unique_ptr<StoreLock> store_lock_;
  SweptDirs swept_dirs_;
  std::mutex reported_mutex_;
  std::set<std::string> reported_unreadable_;
};

}  // namespace velkor::file_store
