/*
 * Reads and writes the pairing id each store keeps in its own directory, and brings the two copies
 * into agreement. Each store method takes its own lock and refuses to work once the store lock is
 * no longer held. The MLS copy goes through seal_entry and open_entry, while the state copy is the
 * bare id. write_pairing_files drives both sides from a PairingRead the caller obtained earlier.
 */
#include "file_store/pair/pair_files.h"

#include "file_store/mls/mls_file_store.h"
#include "file_store/mls/sealed_entry.h"
#include "file_store/records/file_primitives.h"
#include "file_store/state/state_file_store.h"
#include "platform/base/internal_fault.h"
#include "platform/crypto/random.h"

namespace velkor::file_store {

// Content that cannot be used is a successful read of kind Unreadable; the error branch is kept
// for a closed store and for I/O failures.
std::expected<PairingRead, FileStoreError> MlsFileStore::read_pairing() {
  std::lock_guard guard(lock_);
  if (!store_lock_->held()) return std::unexpected(FileStoreError::closed(dir_.string()));
  const std::filesystem::path path = dir_ / kMlsPairFileName;
  auto read = read_capped(*services_.fs, path, kMlsPairCeiling);
  if (!read) return std::unexpected(FileStoreError::directory_unusable(path.string(), read.error()));
  switch (read->kind) {
    case CappedRead::Kind::Absent: return PairingRead{};
    case CappedRead::Kind::OverCeiling: return PairingRead{PairingRead::Kind::Unreadable, {}};
    case CappedRead::Kind::Bytes: break;
  }
  const auto opened = open_entry(seal_key_.view(), kMlsPairFileName, read->data);
  // The length is checked after opening too, so an id marked Present has exactly 32 bytes.
  if (!opened || opened->view().size() != kPairingIdSize) return PairingRead{PairingRead::Kind::Unreadable, {}};
  return PairingRead{PairingRead::Kind::Present, platform::crypto::SecretBytes(opened->view())};
}

std::expected<void, FileStoreError> MlsFileStore::write_pairing(ByteView id) {
  // A wrong length is treated as a programming fault, not as a returned error, and is checked
  // before the lock is taken.
  fault_unless(id.size() == kPairingIdSize, "a pairing id is 32 bytes");
  std::lock_guard guard(lock_);
  if (!store_lock_->held()) return std::unexpected(FileStoreError::closed(dir_.string()));
  auto sealed = seal_entry(seal_key_.view(), kMlsPairFileName, id);
  if (!sealed) {
    return std::unexpected(FileStoreError::key_unavailable(
        StoreKeyError{StoreKeyError::Kind::SourceFailed, "sealing the pairing id failed"}));
  }
  const std::filesystem::path path = dir_ / kMlsPairFileName;
  if (auto written = write_atomically(*services_.fs, dir_, path, *sealed); !written) {
    return std::unexpected(FileStoreError::directory_unusable(path.string(), written.error()));
  }
  return {};
}

// Unlike the MLS side, a missing file, an oversized one and one of the wrong length all give an
// empty optional, so a caller sees just an id or none.
std::expected<std::optional<platform::crypto::SecretBytes>, FileStoreError> StateFileStore::read_pairing() {
  std::lock_guard guard(lock_);
  if (!store_lock_->held()) return std::unexpected(FileStoreError::closed(dir_.string()));
  const std::filesystem::path path = dir_ / kStatePairFileName;
  auto read = read_capped(*services_.fs, path, kStatePairCeiling);
  if (!read) return std::unexpected(FileStoreError::directory_unusable(path.string(), read.error()));
  if (read->kind != CappedRead::Kind::Bytes || read->data.size() != kPairingIdSize) {
    return std::optional<platform::crypto::SecretBytes>();
  }
  std::optional<platform::crypto::SecretBytes> id(platform::crypto::SecretBytes(ByteView(read->data)));
  // Wiped once the id is held in SecretBytes, so that the plain read buffer does not keep its
  // bytes.
  platform::crypto::wipe(read->data);
  return id;
}

// The id is written without sealing, so the file is exactly the 32 bytes read_pairing expects.
std::expected<void, FileStoreError> StateFileStore::write_pairing(ByteView id) {
  fault_unless(id.size() == kPairingIdSize, "a pairing id is 32 bytes");
  std::lock_guard guard(lock_);
  if (!store_lock_->held()) return std::unexpected(FileStoreError::closed(dir_.string()));
  sweep_stale_store_temporaries(services_, swept_dirs_, dir_);
  const std::filesystem::path path = dir_ / kStatePairFileName;
  if (auto written = write_atomically(*services_.fs, dir_, path, id); !written) {
    return std::unexpected(FileStoreError::directory_unusable(path.string(), written.error()));
  }
  return {};
}

// Takes no lock across the two stores; each call below locks only its own store for its own
// duration.
std::expected<void, FileStoreError> write_pairing_files(MlsFileStore& mls, StateFileStore& state,
                                                        const PairingRead& pairing) {
  if (pairing.kind == PairingRead::Kind::Present) {
    auto current = state.read_pairing();
    if (!current) return std::unexpected(std::move(current.error()));
    // Matching ids mean no write at all. A missing or malformed state id, or a different one, is
    // replaced by the MLS store's id.
    if (*current && **current == pairing.id) return {};
    return state.write_pairing(pairing.id.view());
  }
  // Both Absent and Unreadable come here, so a damaged MLS pair file is replaced and the state
  // store's previous id is overwritten with it.
  platform::crypto::SecretBytes fresh(kPairingIdSize);
  platform::crypto::random_bytes(fresh.mutable_view());
  // If this write fails the MLS store is not touched.
  if (auto written = state.write_pairing(fresh.view()); !written) return written;
  return mls.write_pairing(fresh.view());
}

}  // namespace velkor::file_store
