/*
 * Opens the MLS store first and the state store second, returning at the first step that fails.
 * Each store takes over its directory lock when it is built, so an early return gives the locks
 * back by dropping the local objects. The pairing read from the MLS store is judged only once both
 * stores are open, and pair files are written last.
 */
#include "file_store/open/open_file_stores.h"

#include "file_store/mls/mls_file_store.h"
#include "file_store/open/store_contents.h"
#include "file_store/open/store_namespace.h"
#include "file_store/open/store_paths.h"
#include "file_store/pair/pair_files.h"
#include "file_store/pair/state_probe.h"
#include "file_store/pair/store_subkeys.h"
#include "file_store/records/store_lock.h"
#include "file_store/state/state_file_store.h"

namespace velkor::file_store {

void SealedFileStores::release_locks() {
  // Both pointers are null in a default-constructed SealedFileStores, so each is tested.
  if (state) state->release_lock();
  if (mls) mls->release_lock();
}

std::expected<SealedFileStores, FileStoreError> open_file_stores(
    const FileStoreServices& services, FileStoreRoots roots, const std::array<std::uint8_t, StoreKey::kSize>& key,
    std::string_view user_id, std::string_view app_id) {
  FileSystem& fs = *services.fs;
  const std::filesystem::path mls_root(roots.mls_root);
  const std::filesystem::path state_root(roots.state_root);
  const std::string name_space = storage_namespace(user_id, app_id);
  auto overlap = [&](bool after_create) {
    return FileStoreError::roots_overlap(std::string(roots.mls_root), std::string(roots.state_root), after_create);
  };

  if (paths_nest(fs, mls_root, state_root)) return std::unexpected(overlap(false));
  // Runs before the MLS directory is resolved, so a refusal leaves no new directory behind.
  if (auto refused = refuse_orphan_state(fs, mls_root, state_root, name_space); !refused) {
    return std::unexpected(std::move(refused.error()));
  }

  auto mls_dir = resolve_namespace_dir(fs, mls_root, name_space);
  if (!mls_dir) return std::unexpected(std::move(mls_dir.error()));
  // The lock is taken ahead of the key proof because check_store_key() may write the key-check
  // file.
  auto mls_lock = StoreLock::acquire(services.fs, *mls_dir, kMlsLockFileName);
  if (!mls_lock) return std::unexpected(std::move(mls_lock.error()));
  auto store_key = StoreKey::from_array(key);
  if (!store_key) return std::unexpected(FileStoreError::key_unavailable(std::move(store_key.error())));
  StoreSubkeys subkeys = derive_store_subkeys(*store_key, name_space);
  SealedFileStores stores;
  stores.mls = std::make_shared<MlsFileStore>(services, *mls_dir, std::move(subkeys.seal_key),
                                              std::move(subkeys.names_key), std::move(*mls_lock));
  // A wrong key ends the opening here, before the state directory is resolved or locked.
  if (auto proved = stores.mls->check_store_key(); !proved) return std::unexpected(std::move(proved.error()));

  auto state_dir = resolve_namespace_dir(fs, state_root, name_space);
  if (!state_dir) return std::unexpected(std::move(state_dir.error()));
  auto state_lock = StoreLock::acquire(services.fs, *state_dir, kStateLockFileName);
  if (!state_lock) return std::unexpected(std::move(state_lock.error()));
  stores.state = std::make_shared<StateFileStore>(services, *state_dir, std::move(*state_lock));
  // Asked a second time because directories created since the first check can change the answer;
  // the true flag records that in the error.
  if (paths_nest(fs, mls_root, state_root)) return std::unexpected(overlap(true));

  auto pairing = stores.mls->read_pairing();
  if (!pairing) return std::unexpected(std::move(pairing.error()));
  auto has_records = store_has_records(fs, state_root, name_space);
  if (!has_records) return std::unexpected(std::move(has_records.error()));
  // A state store without records has nothing that could belong to another identity, so the
  // verdict is skipped and the pairing is simply written below.
  if (*has_records) {
    auto verdict = pairing_verdict(*stores.state, *stores.mls, *pairing);
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    if (auto checked = check_state_pairing(*verdict, *state_dir, roots.mls_root); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  // Must follow the verdict: writing the pair files earlier would mark a foreign state store as
  // belonging to this MLS store.
  if (auto paired = write_pairing_files(*stores.mls, *stores.state, *pairing); !paired) {
    return std::unexpected(std::move(paired.error()));
  }
  return stores;
}

}  // namespace velkor::file_store
