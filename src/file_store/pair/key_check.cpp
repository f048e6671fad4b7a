// MlsFileStore::check_store_key: the key-check file first; when it is
// missing or does not open, a bounded scan of the sealed entries decides
// whether the key is right (and the check may be rebuilt) or wrong.
#include "file_store/pair/key_check.h"

#include <algorithm>
#include <cerrno>

#include "file_store/log_targets.h"
#include "file_store/mls/mls_file_store.h"
#include "file_store/mls/sealed_entry.h"
#include "file_store/records/file_primitives.h"
#include "file_store/records/store_names.h"
#include "platform/log/log.h"

namespace velkor::file_store {

// What the scan of the sealed entries found.
enum class MlsFileStore::KeyScan : std::uint8_t {
  Nothing,         // no record at all
  RecordOpens,     // a record opens under this key
  OnlyUnreadable,  // records, none of which opens
};

namespace {

// Missing and DoesNotOpen are kept apart because an empty store is normal for the first and an
// error for the second.
enum class KeyCheckFile : std::uint8_t { Opens, Missing, DoesNotOpen };

// The four-iterator form of equal also compares lengths, so a text that is merely a prefix of the
// expected one does not pass.
bool is_key_check_text(ByteView plaintext) {
  return std::equal(plaintext.begin(), plaintext.end(), kKeyCheckText.begin(), kKeyCheckText.end());
}

}  // namespace

// Returns success at once when the check file opens. Otherwise the scan's answer and the state of
// the check file together choose between an error and writing a new check. The whole sequence runs
// under lock_, which the two helpers below do not take themselves.
std::expected<void, FileStoreError> MlsFileStore::check_store_key() {
  std::lock_guard guard(lock_);
  if (!store_lock_->held()) return std::unexpected(FileStoreError::closed(dir_.string()));
  sweep_stale_store_temporaries(services_, swept_dirs_, dir_);

  const std::filesystem::path check_path = dir_ / kKeyCheckFileName;
  auto read = read_capped(*services_.fs, check_path, kKeyCheckCeiling);
  if (!read) return std::unexpected(FileStoreError::directory_unusable(check_path.string(), read.error()));
  KeyCheckFile check = KeyCheckFile::Missing;
  switch (read->kind) {
    case CappedRead::Kind::Absent: break;
    // An oversized file counts as a check that does not open, not as an I/O failure, so the
    // records still get to decide.
    case CappedRead::Kind::OverCeiling: check = KeyCheckFile::DoesNotOpen; break;
    case CappedRead::Kind::Bytes: {
      const auto opened = open_entry(seal_key_.view(), kKeyCheckFileName, read->data);
      check = opened && is_key_check_text(opened->view()) ? KeyCheckFile::Opens : KeyCheckFile::DoesNotOpen;
      break;
    }
  }
  if (check == KeyCheckFile::Opens) return {};

  auto scan = scan_records_for_key();
  if (!scan) return std::unexpected(std::move(scan.error()));
  // Tested before the state of the check file, because records that all fail to open speak against
  // the key whether the check is missing or damaged.
  if (*scan == KeyScan::OnlyUnreadable) return std::unexpected(FileStoreError::wrong_key(dir_.string()));
  if (check == KeyCheckFile::DoesNotOpen) {
    // With a damaged check and no record there is no evidence for the key, so the file is left as
    // it is; writing a new one would bind the store to an unproven key.
    if (*scan == KeyScan::Nothing) return std::unexpected(FileStoreError::key_check_unproven(check_path.string()));
    platform::log::warn(kMlsStoreLogTarget, "store key check does not open but a record does; rebuilding the check",
                        {platform::log::field("path", check_path.string())});
  }
  // Reached when a record opened, or when there is neither a check nor a record, as in a new
  // store, which then becomes bound to this key.
  return write_key_check();
}

// Walks the type directories and stops at the first record that opens, since one is enough to
// prove the key. Unreadable records are counted across all directories, and any I/O error ends the
// scan without a verdict.
std::expected<MlsFileStore::KeyScan, FileStoreError> MlsFileStore::scan_records_for_key() const {
  FileSystem& fs = *services_.fs;
  auto listing = fs.open_directory(dir_.string());
  if (!listing) return std::unexpected(FileStoreError::directory_unusable(dir_.string(), listing.error()));
  std::size_t probes = 0;
  for (;;) {
    auto entry = (*listing)->next();
    if (!entry) return std::unexpected(FileStoreError::directory_unusable(dir_.string(), entry.error()));
    if (!entry->has_value()) break;
    const DirEntry& type_entry = **entry;
    if (!name_has_prefix(type_entry.name, kMlsTypePrefix)) continue;
    if (entry_type(fs, dir_, type_entry) != EntryType::Directory) continue;

    const std::filesystem::path type_directory = dir_ / type_entry.name;
    auto entries = fs.open_directory(type_directory.string());
    if (!entries) {
      // The type directory may have been removed since it was listed, which is no reason to fail.
      if (entries.error().code == ENOENT) continue;
      return std::unexpected(FileStoreError::directory_unusable(type_directory.string(), entries.error()));
    }
    // The limit restarts for each directory and counts names with the entry prefix, including
    // those then skipped for not being regular files; other names use none of it.
    for (std::size_t examined = 0; examined < kKeyScanProbeLimit;) {
      auto found = (*entries)->next();
      if (!found) return std::unexpected(FileStoreError::directory_unusable(type_directory.string(), found.error()));
      if (!found->has_value()) break;
      const DirEntry& file = **found;
      if (!name_has_prefix(file.name, kMlsEntryPrefix)) continue;
      ++examined;
      if (entry_type(fs, type_directory, file) != EntryType::Regular) continue;
      const std::filesystem::path path = type_directory / file.name;
      const EntryRead read = read_entry(path, file.name);
      if (const auto* io = std::get_if<IoError>(&read.outcome)) {
        return std::unexpected(FileStoreError::directory_unusable(path.string(), *io));
      }
      if (std::holds_alternative<EntryRead::Framed>(read.outcome)) return KeyScan::RecordOpens;
      // This count spans directories: 40 unreadable records in one and 24 in the next reach 64 and
      // end the scan.
      if (std::holds_alternative<EntryRead::Unreadable>(read.outcome) && ++probes == kKeyScanProbeLimit) {
        return KeyScan::OnlyUnreadable;
      }
    }
  }
  // The listings ended before the limit was reached, so even a single unreadable record gives
  // OnlyUnreadable.
  return probes == 0 ? KeyScan::Nothing : KeyScan::OnlyUnreadable;
}

std::expected<void, FileStoreError> MlsFileStore::write_key_check() {
  // Sealed under the file's own name, the same name check_store_key passes to open_entry.
  auto sealed = seal_entry(seal_key_.view(), kKeyCheckFileName, as_bytes(kKeyCheckText));
  if (!sealed) {
    return std::unexpected(FileStoreError::key_unavailable(
        StoreKeyError{StoreKeyError::Kind::SourceFailed, "sealing the key check failed"}));
  }
  const std::filesystem::path check_path = dir_ / kKeyCheckFileName;
  if (auto written = write_atomically(*services_.fs, dir_, check_path, *sealed); !written) {
    return std::unexpected(FileStoreError::directory_unusable(check_path.string(), written.error()));
  }
  return {};
}

}  // namespace velkor::file_store
