/*
 * Answers whether a namespace directory holds records by walking two levels: type directories by
 * prefix, then entry files by prefix. The walk stops at the first match and judges names and file
 * types alone, without opening a record. A failed read becomes DirectoryUnusable rather than "no
 * records", because refuse_orphan_state() would otherwise draw its conclusion from an incomplete
 * look.
 */
#include "file_store/open/store_contents.h"

#include <cerrno>

#include "file_store/open/store_namespace.h"
#include "file_store/records/store_names.h"

namespace velkor::file_store {
namespace {

// Whether `type_dir` holds a regular file named `entry_prefix`…; a type
// directory that is missing or not a directory holds none.
std::expected<bool, FileStoreError> type_dir_holds_entry(FileSystem& fs, const std::filesystem::path& type_dir,
                                                         std::string_view entry_prefix) {
  auto listing = fs.open_directory(type_dir.string());
  if (!listing) {
    // ENOTDIR is accepted too, as the path may have changed since the caller's stat() saw a
    // directory.
    if (listing.error().code == ENOENT || listing.error().code == ENOTDIR) return false;
    return std::unexpected(FileStoreError::directory_unusable(type_dir.string(), listing.error()));
  }
  for (;;) {
    auto entry = (*listing)->next();
    if (!entry) return std::unexpected(FileStoreError::directory_unusable(type_dir.string(), entry.error()));
    if (!entry->has_value()) return false;
    const DirEntry& found = **entry;
    if (!found.name.starts_with(entry_prefix)) continue;
    EntryType type = found.type;
    // Some file systems do not report a type in the listing, so it is looked up. lstat() does not
    // follow links, so a symbolic link with a matching name does not count as a record.
    if (type == EntryType::Unknown) {
      auto stat = fs.lstat((type_dir / found.name).string());
      if (!stat) return std::unexpected(FileStoreError::directory_unusable(type_dir.string(), stat.error()));
      type = stat->type;
    }
    if (type == EntryType::Regular) return true;
  }
}

// Whether `dir` holds a `type_prefix`… directory (links followed) with an
// `entry_prefix`… file. A missing `dir` holds none.
std::expected<bool, FileStoreError> dir_holds_entries(FileSystem& fs, const std::filesystem::path& dir,
                                                      std::string_view type_prefix, std::string_view entry_prefix) {
  auto listing = fs.open_directory(dir.string());
  if (!listing) {
    // Unlike in type_dir_holds_entry(), ENOTDIR is an error here: a plain file in place of the
    // namespace directory is reported.
    if (listing.error().code == ENOENT) return false;
    return std::unexpected(FileStoreError::directory_unusable(dir.string(), listing.error()));
  }
  for (;;) {
    auto entry = (*listing)->next();
    if (!entry) return std::unexpected(FileStoreError::directory_unusable(dir.string(), entry.error()));
    if (!entry->has_value()) return false;
    const DirEntry& found = **entry;
    if (found.name.size() < 2 || !found.name.starts_with(type_prefix)) continue;
    const std::filesystem::path type_dir = dir / found.name;
    // stat() follows links, so a type directory reached through a symbolic link is searched as
    // well. A dangling link fails here and ends the walk with an error.
    auto stat = fs.stat(type_dir.string());
    if (!stat) return std::unexpected(FileStoreError::directory_unusable(type_dir.string(), stat.error()));
    if (stat->type != EntryType::Directory) continue;
    auto holds = type_dir_holds_entry(fs, type_dir, entry_prefix);
    // An error or a first match settles the answer; an empty type directory moves on to the next
    // one.
    if (!holds || *holds) return holds;
  }
}

}  // namespace

std::expected<bool, FileStoreError> store_has_records(FileSystem& fs, const std::filesystem::path& root,
                                                      std::string_view name_space) {
  // The name is validated before it is joined to the root, since it becomes a path component.
  if (!is_storage_namespace(name_space)) return std::unexpected(FileStoreError::invalid_namespace());
  return dir_holds_entries(fs, root / name_space, kStateTypePrefix, kStateEntryPrefix);
}

std::expected<void, FileStoreError> refuse_orphan_state(FileSystem& fs, const std::filesystem::path& mls_root,
                                                        const std::filesystem::path& state_root,
                                                        std::string_view name_space) {
  if (!is_storage_namespace(name_space)) return std::unexpected(FileStoreError::invalid_namespace());
  auto identity = dir_holds_entries(fs, mls_root / name_space, kMlsTypePrefix, kMlsEntryPrefix);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // One MLS entry is enough to let the opening go on, and the state directory is then not read at
  // all. Whether the two stores belong together is decided later, from the pairing.
  if (*identity) return {};
  auto state = store_has_records(fs, state_root, name_space);
  if (!state) return std::unexpected(std::move(state.error()));
  // Both stores being empty is the normal first opening and passes. An MLS directory that exists
  // but holds no entry file counts as empty, so state records beside it are refused.
  if (*state) {
    return std::unexpected(
        FileStoreError::state_without_identity((state_root / name_space).string(), mls_root.string()));
  }
  return {};
}

}  // namespace velkor::file_store
