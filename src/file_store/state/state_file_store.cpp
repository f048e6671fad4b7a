/*
 * Keeps each protocol-state record in a file of its own, inside one directory per category.
 * Storing frames the record, prepares the directory and replaces the file atomically; loading
 * reads it back and checks that the frame names the key asked for. File names are digests, so
 * listing has to take the key ids from the files' headers. File work runs under one mutex, after a
 * check that the directory lock is still held; once the lock is released, these operations fail
 * with a closed message.
 */
#include "file_store/state/state_file_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "file_store/log_targets.h"
#include "file_store/records/file_primitives.h"
#include "file_store/records/record_frame.h"
#include "file_store/records/store_names.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"

namespace velkor::file_store {
namespace {

using protocol::StateStoreError;

}  // namespace

StateFileStore::StateFileStore(FileStoreServices services, std::filesystem::path dir,
                               std::unique_ptr<StoreLock> lock)
    : services_(std::move(services)), dir_(std::move(dir)), store_lock_(std::move(lock)) {
  // The methods below dereference store_lock_ without a null test, so this is where a missing lock
  // has to be caught.
  fault_unless(store_lock_ != nullptr, "state file store built without its directory lock");
}

// The digest is 64 hex digits whatever the category holds, so its length and any slashes in it do
// not reach the path.
std::filesystem::path StateFileStore::type_dir(std::string_view category) const {
  return dir_ / (std::string(kStateTypePrefix) + state_name_digest({category}));
}

// The category goes into the entry digest as well, so one key id gets different file names in
// different categories.
std::filesystem::path StateFileStore::entry_path(std::string_view category, std::string_view key_id) const {
  return type_dir(category) / (std::string(kStateEntryPrefix) + state_name_digest({category, key_id}));
}

// Takes the same mutex as the record operations, so it waits for a running one to finish before
// the directory is given up.
void StateFileStore::release_lock() {
  std::lock_guard guard(lock_);
  store_lock_->release();
}

bool StateFileStore::is_open() const {
  std::lock_guard guard(lock_);
  return store_lock_->held();
}

// Call with lock_ held; otherwise release_lock could run between this answer and the file work
// that relies on it.
std::optional<std::string> StateFileStore::closed_text() const {
  if (store_lock_->held()) return std::nullopt;
  return fmt::format("the store at {} is closed", dir_.string());
}

std::expected<void, StateStoreError> StateFileStore::store(std::string_view category, std::string_view key_id,
                                                          ByteView value) {
  // Framing uses no shared state, so it runs before the mutex is taken. A refused record therefore
  // leaves no directory behind, and its error comes before the closed check.
  auto framed = frame_record(category, key_id, value);
  if (!framed) return std::unexpected(StateStoreError::store_failed(framed.error()));

  std::lock_guard guard(lock_);
  if (auto closed = closed_text()) return std::unexpected(StateStoreError::store_failed(*closed));
  FileSystem& fs = *services_.fs;
  const std::filesystem::path path = entry_path(category, key_id);
  const std::filesystem::path type_directory = path.parent_path();
  // The directory has to exist before the sweep lists it and the temporary is created in it.
  if (auto made = ensure_store_dir(fs, type_directory); !made) {
    return std::unexpected(StateStoreError::store_failed(made.error().text()));
  }
  // Later stores to the same category return from this call at the mark, so only the first pays
  // for the listing.
  sweep_stale_store_temporaries(services_, swept_dirs_, type_directory);
  if (auto written = write_atomically(fs, type_directory, path, *framed); !written) {
    return std::unexpected(StateStoreError::store_failed(written.error().text()));
  }
  return {};
}

std::expected<std::optional<Bytes>, StateStoreError> StateFileStore::load(std::string_view category,
                                                                          std::string_view key_id) {
  std::lock_guard guard(lock_);
  if (auto closed = closed_text()) return std::unexpected(StateStoreError::load_failed(*closed));
  const std::filesystem::path path = entry_path(category, key_id);
  // The ceiling equals the largest frame that store can write: 8 header bytes + 4096 + 4096 for
  // the names + 8388608 for the value = 8396808.
  auto read = read_capped(*services_.fs, path, kStateEntryCeiling);
  if (!read) return std::unexpected(StateStoreError::load_failed(read.error().text()));
  switch (read->kind) {
    case CappedRead::Kind::Absent: return std::optional<Bytes>();
    case CappedRead::Kind::OverCeiling: return std::unexpected(drop_unreadable(path, "record is over the ceiling"));
    case CappedRead::Kind::Bytes: break;
  }
  auto frame = parse_record_frame(read->data);
  // A well-formed frame is not enough: a file copied or renamed to this entry's name would parse,
  // yet hold another key's value.
  if (!frame || frame->type != category || frame->key != key_id) {
    return std::unexpected(drop_unreadable(path, "record framing does not name the requested key"));
  }
  Bytes& data = read->data;
  // Shifts the value to the front of the buffer. With names of 5 and 10 bytes the offset is 23, so
  // byte 23 becomes byte 0. The views in `frame` point into this buffer and must not be used
  // afterwards.
  data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(frame->value_offset));
  return std::optional<Bytes>(std::move(data));
}

std::expected<void, StateStoreError> StateFileStore::delete_record(std::string_view category,
                                                                  std::string_view key_id) {
  std::lock_guard guard(lock_);
  if (auto closed = closed_text()) return std::unexpected(StateStoreError::delete_failed(*closed));
  // A record that does not exist counts as deleted: the call then yields false, which is still a
  // success.
  if (auto removed = remove_entry_file(*services_.fs, entry_path(category, key_id)); !removed) {
    return std::unexpected(StateStoreError::delete_failed(removed.error().text()));
  }
  return {};
}

std::expected<std::vector<std::string>, StateStoreError> StateFileStore::list_keys(std::string_view category) {
  std::lock_guard guard(lock_);
  if (auto closed = closed_text()) return std::unexpected(StateStoreError::load_failed(*closed));
  FileSystem& fs = *services_.fs;
  const std::filesystem::path type_directory = type_dir(category);
  auto listing = fs.open_directory(type_directory.string());
  if (!listing) {
    // The directory is created by the first store, so its absence means an empty category, not a
    // failure.
    if (listing.error().code == ENOENT) return std::vector<std::string>();
    return std::unexpected(StateStoreError::load_failed(listing.error().text()));
  }
  // The set returns the key ids in sorted order and merges duplicates.
  std::set<std::string> keys;
  std::size_t counted = 0;
  for (;;) {
    auto entry = (*listing)->next();
    if (!entry) return std::unexpected(StateStoreError::load_failed(entry.error().text()));
    if (!entry->has_value()) break;
    // Reaching the limit ends the walk with the keys found so far, not with an error. Names
    // without the entry prefix do not count towards it.
    if (counted == kListingEntryLimit) break;
    const DirEntry& found = **entry;
    if (!name_has_prefix(found.name, kStateEntryPrefix)) continue;
    ++counted;
    // Symbolic links and directories are passed over without being opened, though they have
    // already been counted.
    if (entry_type(fs, type_directory, found) != EntryType::Regular) continue;
    auto header = read_frame_header(type_directory / found.name);
    // A file with an unreadable header or another category is skipped and left in place; only load
    // drops records.
    if (header && header->first == category) keys.insert(std::move(header->second));
  }
  return std::vector<std::string>(keys.begin(), keys.end());
}

// Returns category and key id, or nothing when the file cannot be opened, read or parsed, so one
// bad file does not fail the whole listing.
std::optional<std::pair<std::string, std::string>> StateFileStore::read_frame_header(
    const std::filesystem::path& path) {
  FileSystem& fs = *services_.fs;
  Bytes head(kStateListingReadLimit);
  auto fd = fs.open(path.string(), OpenMode::ReadOnly, 0);
  if (!fd) return std::nullopt;
  std::size_t filled = 0;
  bool failed = false;
  // Stop as soon as the header and both names are in: the value is not needed.
  std::size_t wanted = head.size();
  while (filled < wanted) {
    auto got = fs.read(*fd, std::span(head).subspan(filled));
    if (!got) {
      if (got.error().code == EINTR) continue;
      failed = true;
      break;
    }
    // The file ended early. That is no error here: the parser decides whether the bytes so far
    // hold the header and both names.
    if (*got == 0) break;
    filled += *got;
    // Below 8 bytes there is no size yet and the target stays the full buffer. After that, names
    // of 5 and 10 bytes lower it to 23. The minimum keeps the target inside `head` when the header
    // announces more than fits.
    if (auto names_end = frame_names_end(ByteView(head).first(filled))) wanted = std::min(head.size(), *names_end);
  }
  (void)fs.close(*fd);
  if (failed) return std::nullopt;
  auto frame = parse_record_frame(ByteView(head).first(filled));
  if (!frame) return std::nullopt;
  // The names are copied because the frame's views point into `head`, which ends with this call.
  return std::pair{std::string(frame->type), std::string(frame->key)};
}

// Logs, removes the file and builds the error for load to return. The removal's result is ignored,
// so the caller gets the corrupted error either way; once the file is gone, the next load finds
// the record absent.
StateStoreError StateFileStore::drop_unreadable(const std::filesystem::path& path, std::string_view reason) {
  platform::log::warn(kStateStoreLogTarget, "dropping protocol-state record",
                      {platform::log::field("path", path.string()), platform::log::field("reason", reason)});
  (void)remove_entry_file(*services_.fs, path);
  return StateStoreError::corrupted(fmt::format("dropped unreadable protocol-state record: {}", reason));
}

}  // namespace velkor::file_store
