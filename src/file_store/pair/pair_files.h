// The pair files that bind a state file store to the MLS file store whose
// identity wrote its records: one 32-byte pairing id, sealed in the MLS
// store's "mls-store.pair" (a "VMS1" record bound to that name, 64 bytes)
// and in the clear in the state store's "state-store.pair" (32 bytes).
#pragma once

#include <expected>
#include <string_view>

#include "file_store/file_store_error.h"
#include "file_store/pair/pairing_read.h"

namespace velkor::file_store {

class MlsFileStore;
class StateFileStore;

inline constexpr std::string_view kMlsPairFileName = "mls-store.pair";
inline constexpr std::string_view kStatePairFileName = "state-store.pair";

// Makes both pair files carry one id: the MLS store's when it has one,
// otherwise a fresh one, written to the state store first so that an
// interruption leaves the MLS side unpaired and the next opening pairs
// again. Writes only pair files, and only those that differ.
std::expected<void, FileStoreError> write_pairing_files(MlsFileStore& mls, StateFileStore& state,
                                                        const PairingRead& pairing);

}  // namespace velkor::file_store
