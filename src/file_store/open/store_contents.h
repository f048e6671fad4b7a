// The opener's look at what the two namespace directories already hold,
// before either store is built: whether the state store has records and
// whether the MLS store has an identity beside them. Reads only.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "file_store/file_store_error.h"
#include "file_store/records/file_system.h"

namespace velkor::file_store {

// Whether root / namespace holds a "t_" directory with a regular "k_" file
// (symbolic links to directories followed). A missing directory holds
// none. InvalidNamespace, or DirectoryUnusable naming what could not be read.
std::expected<bool, FileStoreError> store_has_records(FileSystem& fs, const std::filesystem::path& root,
                                                      std::string_view name_space);

// Refuses a state store with records beside an MLS store without any
// ("c_" directory with an "e_" file): opening would start a new identity
// that cannot unseal that state. StateWithoutIdentity names the state
// store's directory and `mls_root`.
std::expected<void, FileStoreError> refuse_orphan_state(FileSystem& fs, const std::filesystem::path& mls_root,
                                                        const std::filesystem::path& state_root,
                                                        std::string_view name_space);

}  // namespace velkor::file_store
