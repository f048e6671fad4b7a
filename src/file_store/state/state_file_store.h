// StateFileStore: the protocol-state storage kept in framed entry files
// under one namespace directory: dir / "t_…" (one per category) / "k_…"
// (one per key id). Values are written as given (sealed categories arrive
// sealed); an unreadable entry is deleted when loaded. Thread-safe: one
// mutex serialises the file-system work; releasing the directory lock
// closes the store.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "file_store/file_store_error.h"
#include "file_store/pair/pairing_read.h"
#include "file_store/records/file_system.h"
#include "file_store/records/stale_temporaries.h"
#include "file_store/records/store_lock.h"
#include "protocol/storage/protocol_state_storage.h"

namespace velkor::file_store {

class MlsFileStore;

// The most a listing reads of an entry: the largest framing header.
inline constexpr std::size_t kStateListingReadLimit = 8200;

class StateFileStore final : public protocol::ProtocolStateStorage {
 public:
  StateFileStore(FileStoreServices services, std::filesystem::path dir, std::unique_ptr<StoreLock> lock);

  std::expected<void, protocol::StateStoreError> store(std::string_view category, std::string_view key_id,
                                                       ByteView value) override;
  std::expected<std::optional<Bytes>, protocol::StateStoreError> load(std::string_view category,
                                                                      std::string_view key_id) override;
  std::expected<void, protocol::StateStoreError> delete_record(std::string_view category,
                                                               std::string_view key_id) override;
  // Ascending byte order, each key id once; unreadable entries are skipped silently.
  std::expected<std::vector<std::string>, protocol::StateStoreError> list_keys(std::string_view category) override;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path type_dir(std::string_view category) const;
  std::filesystem::path entry_path(std::string_view category, std::string_view key_id) const;

  // Releases the directory lock; every later operation fails as closed.
  void release_lock();
  bool is_open() const;

  // The id in "state-store.pair", or none when the file is missing or not 32 bytes.
  std::expected<std::optional<platform::crypto::SecretBytes>, FileStoreError> read_pairing();
  // Replaces "state-store.pair". REQUIRES: id.size() == kPairingIdSize.
  std::expected<void, FileStoreError> write_pairing(ByteView id);
  // Whether the sealed records here open under the record key kept in
  // `mls`. Reads a bounded number of records per category and changes
  // nothing. Holds this store's mutex while taking `mls`'s, never the reverse.
  std::expected<StateProbe, FileStoreError> probe_records(MlsFileStore& mls);

 private:
  std::optional<std::string> closed_text() const;  // REQUIRES: lock_ held
  protocol::StateStoreError drop_unreadable(const std::filesystem::path& path, std::string_view reason);
  // The framed (category, key id) of an entry's first bytes, or none.
  std::optional<std::pair<std::string, std::string>> read_frame_header(const std::filesystem::path& path);

  FileStoreServices services_;
  std::filesystem::path dir_;
  mutable std::mutex lock_;  // taken before swept_dirs_'
  std::unique_ptr<StoreLock> store_lock_;
  SweptDirs swept_dirs_;
};

}  // namespace velkor::file_store
