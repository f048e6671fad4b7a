/*
 * Maps a (type, key) pair to a file path and keeps the value there as a sealed record. store()
 * frames and seals the value before writing it; load() and list_keys() read a file up to a size
 * ceiling, open it and parse the frame to learn which type and key it holds. Store, load, delete
 * and list take lock_ and ask closed_text() before touching the disk. Reading leaves a record that
 * does not open where it is: load() fails with CorruptedData, while list_keys() skips it and uses
 * reported_unreadable_ to limit its warnings to one per path.
 */
#include "file_store/mls/mls_file_store.h"

#include <fmt/format.h>

#include <variant>

#include "file_store/log_targets.h"
#include "file_store/mls/sealed_entry.h"
#include "file_store/records/file_primitives.h"
#include "file_store/records/record_frame.h"
#include "file_store/records/store_names.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"

namespace velkor::file_store {
namespace {

using mls::MlsStorageError;
using Kind = MlsStorageError::Kind;

// EntryRead::Unreadable keeps only a view of its reason, so these texts must outlive the call that
// returns it; as constants they do.
constexpr std::string_view kOverCeiling = "sealed record is over the ceiling";
constexpr std::string_view kNotAuthentic = "sealed record does not authenticate under this store key";
constexpr std::string_view kOtherKey = "sealed record names another key";

MlsStorageError error(Kind kind, std::string text) { return {kind, std::move(text)}; }

}  // namespace

MlsFileStore::MlsFileStore(FileStoreServices services, std::filesystem::path dir,
                           platform::crypto::SecretBytes seal_key, platform::crypto::SecretBytes names_key,
                           std::unique_ptr<StoreLock> lock)
    : services_(std::move(services)),
      dir_(std::move(dir)),
      seal_key_(std::move(seal_key)),
      names_key_(std::move(names_key)),
      store_lock_(std::move(lock)) {
  // The checks read the members because the parameters have already been moved from. Holding a
  // non-null store_lock_ from here on is what lets closed_text() and is_open() dereference it
  // without a test.
  fault_unless(seal_key_.size() == 32 && names_key_.size() == 32, "MLS file store subkeys must be 32 bytes");
  fault_unless(store_lock_ != nullptr, "MLS file store built without its directory lock");
}

std::filesystem::path MlsFileStore::type_dir(std::string_view name_space) const {
  return dir_ / keyed_name(names_key_.view(), kMlsTypePrefix, {"type", name_space});
}

// The labels "type" and "entry" go into the keyed input so that directory names and file names are
// derived from different inputs. The entry name covers the type as well as the key, so one key
// under two types gets two file names. Reads only dir_ and names_key_, which is why store() can
// call it before taking lock_.
std::filesystem::path MlsFileStore::entry_path(std::string_view name_space, std::string_view key) const {
  return type_dir(name_space) / keyed_name(names_key_.view(), kMlsEntryPrefix, {"entry", name_space, key});
}

// Taking lock_ makes this wait for an operation that is already at work on the files; operations
// that get the mutex afterwards find the lock gone through closed_text().
void MlsFileStore::release_lock() {
  std::lock_guard guard(lock_);
  store_lock_->release();
}

bool MlsFileStore::is_open() const {
  std::lock_guard guard(lock_);
  return store_lock_->held();
}

// Returns bare text, not an error, because each caller wraps it in the Kind of its own operation,
// such as StoreFailed or DeleteFailed. Nothing means the store is open.
std::optional<std::string> MlsFileStore::closed_text() const {
  if (store_lock_->held()) return std::nullopt;
  return fmt::format("the store at {} is closed", dir_.string());
}

std::expected<void, MlsStorageError> MlsFileStore::store(std::string_view name_space, std::string_view key,
                                                        ByteView value) {
  // Framing and sealing touch no shared state on disk, so they run before the mutex is taken and
  // do not hold up other threads. The framed copy goes straight into a Plaintext, which wipes it
  // on every way out of this function.
  auto framed = frame_record(name_space, key, value);
  if (!framed) return std::unexpected(error(Kind::StoreFailed, framed.error()));
  const Plaintext plaintext(std::move(*framed));
  const std::filesystem::path path = entry_path(name_space, key);
  const std::string file_name = path.filename().string();
  // The record is bound to the bare file name, not the full path. load() and read_entry() must
  // pass the same name or authentication fails, so an entry file cannot simply be renamed.
  auto sealed = seal_entry(seal_key_.view(), file_name, plaintext.view());
  if (!sealed) return std::unexpected(error(Kind::StoreFailed, "sealing the record failed"));

  std::lock_guard guard(lock_);
  // Checked under lock_, so release_lock() cannot slip in between this answer and the write below.
  if (auto closed = closed_text()) return std::unexpected(error(Kind::StoreFailed, *closed));
  FileSystem& fs = *services_.fs;
  const std::filesystem::path type_directory = path.parent_path();
  if (auto made = ensure_store_dir(fs, type_directory); !made) {
    return std::unexpected(error(Kind::StoreFailed, made.error().text()));
  }
  sweep_stale_store_temporaries(services_, swept_dirs_, type_directory);
  if (auto written = write_atomically(fs, type_directory, path, *sealed); !written) {
    return std::unexpected(error(Kind::StoreFailed, written.error().text()));
  }
  // A fresh record now stands at this path. Dropping the mark lets list_keys() warn again should
  // the file become unreadable later.
  forget_reported(path);
  return {};
}

std::expected<std::optional<Bytes>, MlsStorageError> MlsFileStore::load(std::string_view name_space,
                                                                        std::string_view key) {
  std::lock_guard guard(lock_);
  if (auto closed = closed_text()) return std::unexpected(error(Kind::LoadFailed, *closed));
  const std::filesystem::path path = entry_path(name_space, key);
  auto read = read_capped(*services_.fs, path, kMlsEntryCeiling);
  if (!read) return std::unexpected(error(Kind::LoadFailed, read.error().text()));
  switch (read->kind) {
    // A key without a file is a successful load with an empty optional, not an error.
    case CappedRead::Kind::Absent: return std::optional<Bytes>();
    case CappedRead::Kind::OverCeiling: return std::unexpected(report_unreadable(path, kOverCeiling));
    case CappedRead::Kind::Bytes: break;
  }
  auto opened = open_entry(seal_key_.view(), path.filename().string(), read->data);
  if (!opened) return std::unexpected(report_unreadable(path, kNotAuthentic));
  auto frame = parse_record_frame(opened->view());
  // Authentication covers the file name but not the type directory, so the type and key inside the
  // frame are compared with the ones asked for. A frame that does not parse gets the same answer.
  if (!frame || frame->type != name_space || frame->key != key) {
    return std::unexpected(report_unreadable(path, kOtherKey));
  }
  // Must come after the comparison above: take_from() shifts the bytes and empties the buffer that
  // was just parsed.
  return std::optional<Bytes>(opened->take_from(frame->value_offset));
}

std::expected<void, MlsStorageError> MlsFileStore::delete_key(std::string_view name_space, std::string_view key) {
  std::lock_guard guard(lock_);
  if (auto closed = closed_text()) return std::unexpected(error(Kind::DeleteFailed, *closed));
  const std::filesystem::path path = entry_path(name_space, key);
  if (auto removed = remove_entry_file(*services_.fs, path); !removed) {
    return std::unexpected(error(Kind::DeleteFailed, removed.error().text()));
  }
  forget_reported(path);
  return {};
}

std::expected<std::vector<std::string>, MlsStorageError> MlsFileStore::list_keys(std::string_view name_space) {
  std::lock_guard guard(lock_);
  if (auto closed = closed_text()) return std::unexpected(error(Kind::LoadFailed, *closed));
  FileSystem& fs = *services_.fs;
  const std::filesystem::path type_directory = type_dir(name_space);
  auto listing = fs.open_directory(type_directory.string());
  if (!listing) {
    // The type directory is made by the first store() under that type, so a missing one means no
    // keys.
    if (listing.error().code == ENOENT) return std::vector<std::string>();
    return std::unexpected(error(Kind::LoadFailed, listing.error().text()));
  }
  // The set gives the order and the uniqueness of the result; std::string compares its characters
  // as unsigned bytes.
  std::set<std::string> keys;
  std::size_t counted = 0;
  for (;;) {
    auto entry = (*listing)->next();
    if (!entry) return std::unexpected(error(Kind::LoadFailed, entry.error().text()));
    if (!entry->has_value()) break;
    // Only names with the entry prefix count towards the limit, whether or not they turn out to be
    // regular files. Once the limit is reached, the loop ends and the keys gathered so far are
    // returned.
    if (counted == kListingEntryLimit) break;
    const DirEntry& found = **entry;
    if (!name_has_prefix(found.name, kMlsEntryPrefix)) continue;
    ++counted;
    if (entry_type(fs, type_directory, found) != EntryType::Regular) continue;
    const std::filesystem::path path = type_directory / found.name;
    // File names are keyed, so the key cannot be read off the name; the record has to be opened to
    // learn it.
    EntryRead read = read_entry(path, found.name);
    if (auto* framed = std::get_if<EntryRead::Framed>(&read.outcome); framed && framed->type == name_space) {
      keys.insert(std::move(framed->key));
    } else if (auto* io = std::get_if<IoError>(&read.outcome)) {
      if (note_reported(path)) {
        platform::log::warn(kMlsStoreLogTarget, "sealed MLS record could not be read; left out of the listing",
                            {platform::log::field("path", path.string()), platform::log::field("error", io->text())});
      }
    } else if (!std::holds_alternative<EntryRead::Absent>(read.outcome)) {
      // Reached for unreadable entries and also for a record that opens but is framed for another
      // type. Absent stays silent, since that file was gone by the time it was read.
      if (note_reported(path)) {
        platform::log::warn(kMlsStoreLogTarget,
                            "sealed MLS record does not open under this store key; left in place and left out of "
                            "the listing",
                            {platform::log::field("path", path.string())});
      }
    }
  }
  return std::vector<std::string>(keys.begin(), keys.end());
}

// Like load(), but with no key to compare against: it hands the framed type and key back to the
// caller, copied into strings because the opened plaintext is wiped on return. It logs nothing, so
// the caller decides what to report.
MlsFileStore::EntryRead MlsFileStore::read_entry(const std::filesystem::path& path,
                                                 std::string_view file_name) const {
  auto read = read_capped(*services_.fs, path, kMlsEntryCeiling);
  if (!read) return {read.error()};
  if (read->kind == CappedRead::Kind::Absent) return {EntryRead::Absent{}};
  if (read->kind == CappedRead::Kind::OverCeiling) return {EntryRead::Unreadable{kOverCeiling}};
  auto opened = open_entry(seal_key_.view(), file_name, read->data);
  if (!opened) return {EntryRead::Unreadable{kNotAuthentic}};
  auto frame = parse_record_frame(opened->view());
  if (!frame) return {EntryRead::Unreadable{kOtherKey}};
  return {EntryRead::Framed{std::string(frame->type), std::string(frame->key)}};
}

// Logs on each call, unlike the listing, which goes through note_reported() first.
MlsStorageError MlsFileStore::report_unreadable(const std::filesystem::path& path, std::string_view reason) const {
  platform::log::warn(kMlsStoreLogTarget, "sealed MLS record is unreadable; left in place",
                      {platform::log::field("path", path.string()), platform::log::field("reason", reason)});
  return error(Kind::CorruptedData, fmt::format("{}: {}; left in place", reason, path.string()));
}

// True only when the path was not yet marked, which makes the test and the marking one step under
// reported_mutex_. list_keys() calls this with lock_ held, so lock_ must not be taken in here.
bool MlsFileStore::note_reported(const std::filesystem::path& path) {
  std::lock_guard guard(reported_mutex_);
  return reported_unreadable_.insert(path.string()).second;
}

void MlsFileStore::forget_reported(const std::filesystem::path& path) {
  std::lock_guard guard(reported_mutex_);
  reported_unreadable_.erase(path.string());
}

}  // namespace velkor::file_store
