// Opening both built-in file stores over two host directories: namespace,
// root checks, directories, locks, key proof and pairing, in the order
// that refuses a wrong key or a foreign state store before any record is
// touched. The caller (the host API layer) holds the engine's protocol
// lock, so two openings of one engine never interleave.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "file_store/file_store_error.h"
#include "file_store/records/file_system.h"
#include "file_store/store_key.h"

namespace velkor::file_store {

class MlsFileStore;
class StateFileStore;

// Both stores of one namespace, open together and shared with the engine.
struct SealedFileStores {
  std::shared_ptr<MlsFileStore> mls;
  std::shared_ptr<StateFileStore> state;

  // The state store's lock first, then the MLS store's; both stores are
  // closed afterwards, also for every other holder of them.
  void release_locks();
};

struct FileStoreRoots {
  std::string_view mls_root;
  std::string_view state_root;
};

// Opens (creating when missing) the stores of `user_id` and `app_id` under
// the two roots with the 32-byte store key. On failure every lock taken is
// released again; directories, the key-check file and pair files already
// written stay. The caller wipes its copy of the key.
std::expected<SealedFileStores, FileStoreError> open_file_stores(
    const FileStoreServices& services, FileStoreRoots roots, const std::array<std::uint8_t, StoreKey::kSize>& key,
    std::string_view user_id, std::string_view app_id);

}  // namespace velkor::file_store
