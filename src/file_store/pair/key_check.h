// The key-check file of the MLS file store: "store-key-check" in the
// store's directory holds the "VMS1" record (sealed under `seal_key`, bound
// to its own name) of a fixed 51-byte text, 83 bytes on disk. It lets an
// opener tell a wrong store key from a right one before anything is
// written. The text never changes: a store checked under another text
// would no longer open. MlsFileStore::check_store_key is its algorithm.
#pragma once

#include <cstddef>
#include <string_view>

namespace velkor::file_store {

inline constexpr std::string_view kKeyCheckFileName = "store-key-check";
inline constexpr std::string_view kKeyCheckText = "velkor sealed file store: the store key opens this.";
static_assert(kKeyCheckText.size() == 51);

// A scan for a record that proves or disproves the key reads at most this
// many records, and at most this many in one type directory.
inline constexpr std::size_t kKeyScanProbeLimit = 64;

}  // namespace velkor::file_store
