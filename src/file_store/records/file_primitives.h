// The crash-safe file primitives both stores are built from: capped reads,
// durable atomic replacement (temporary, fsync, rename, directory fsync),
// durable removal and directory creation. Stateless; every call goes
// through the FileSystem seam.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "file_store/records/file_system.h"
#include "platform/base/bytes.h"

namespace velkor::file_store {

// Read ceilings, fixed per kind of file.
inline constexpr std::uint64_t kMlsEntryCeiling = 8396840;
inline constexpr std::uint64_t kStateEntryCeiling = 8396808;
inline constexpr std::uint64_t kKeyCheckCeiling = 83;
inline constexpr std::uint64_t kMlsPairCeiling = 64;
inline constexpr std::uint64_t kStatePairCeiling = 32;

inline constexpr unsigned kStoreDirMode = 0700;
inline constexpr unsigned kStoreFileMode = 0600;
inline constexpr int kTemporaryNameAttempts = 8;
// Entry names ("e_", "k_") one listing examines.
inline constexpr std::size_t kListingEntryLimit = 65536;

struct CappedRead {
  enum class Kind : std::uint8_t { Bytes, Absent, OverCeiling };
  Kind kind = Kind::Absent;
  velkor::Bytes data;  // Kind::Bytes only
};

// The file's size is checked against `ceiling` before anything is read; a
// file that grows past it while being read is OverCeiling too.
IoResult<CappedRead> read_capped(FileSystem& fs, const std::filesystem::path& path, std::uint64_t ceiling);

// Replaces `target` (inside `dir`) with `data` so that a crash leaves the old
// or the new content under the target name. On failure the temporary is
// removed and the first error returned; a failed directory sync is reported
// although the new content is already in place.
IoResult<void> write_atomically(FileSystem& fs, const std::filesystem::path& dir,
                                const std::filesystem::path& target, ByteView data);

// fsync of a directory; EINVAL and EOPNOTSUPP (no directory sync on this
// file system) count as success.
IoResult<void> sync_dir(FileSystem& fs, const std::filesystem::path& dir);

// True when removed (the parent directory then synced), false when there was no such file.
IoResult<bool> remove_entry_file(FileSystem& fs, const std::filesystem::path& path);

// Creates the directory and its missing ancestors with mode 0700, sets 0700
// on it (best effort) and makes every new directory durable in its parent.
IoResult<void> ensure_store_dir(FileSystem& fs, const std::filesystem::path& path);

// The entry's type without following symbolic links: the listing's type, or
// lstat's when the listing does not know it; Unknown when lstat fails.
EntryType entry_type(FileSystem& fs, const std::filesystem::path& dir, const DirEntry& entry);

}  // namespace velkor::file_store
