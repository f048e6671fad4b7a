// Whether a state file store belongs to the MLS file store it is opened
// with: the pair files decide when they agree, otherwise the state store's
// sealed records are probed under the record key the MLS store keeps.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "file_store/file_store_error.h"
#include "file_store/pair/pairing_read.h"

namespace velkor::file_store {

class MlsFileStore;
class StateFileStore;

// Records read per category when the record key can open them; one otherwise.
inline constexpr std::size_t kProbeRecordsPerCategory = 64;

// Run only when the state store holds entry files. Equal pair ids: Opens.
// Missing ids: the probe's answer. Different ids: Opens when a record opens
// under the key, Foreign otherwise.
std::expected<StateProbe, FileStoreError> pairing_verdict(StateFileStore& state, MlsFileStore& mls,
                                                          const PairingRead& pairing);

// Empty and Opens pass; Foreign is StateOfAnotherIdentity; KeyDamaged
// passes with a warning (the restore settles those records).
std::expected<void, FileStoreError> check_state_pairing(StateProbe verdict, const std::filesystem::path& state_dir,
                                                        std::string_view mls_root);

}  // namespace velkor::file_store
