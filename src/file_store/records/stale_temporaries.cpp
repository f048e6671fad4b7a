/*
 * Clears a directory of old write temporaries as a best effort. The sweep marks the directory in
 * the caller's SweptDirs, then walks the listing and unlinks temporaries that are old enough.
 * Entries read and temporaries examined are both capped, which bounds the work in a huge
 * directory.
 */
#include "file_store/records/stale_temporaries.h"

#include "file_store/log_targets.h"
#include "file_store/records/store_names.h"
#include "platform/log/log.h"
#include "platform/text/utf8.h"
#include "platform/time/clock.h"

namespace velkor::file_store {
namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;

}  // namespace

bool SweptDirs::mark(const std::filesystem::path& dir) {
  std::lock_guard guard(mutex_);
  // insert tells whether the path was new, so test and mark are one step under the mutex.
  return dirs_.insert(dir.string()).second;
}

void sweep_stale_store_temporaries(const FileStoreServices& services, SweptDirs& swept,
                                   const std::filesystem::path& dir) {
  // Marked before the listing opens, so a directory that cannot be listed is not tried again.
  if (!swept.mark(dir)) return;
  FileSystem& fs = *services.fs;
  auto listing = fs.open_directory(dir.string());
  if (!listing) return;
  const std::int64_t now = services.clock->now_unix_nanos();
  std::size_t examined = 0;
  for (std::size_t read = 0; read < kSweepEntryLimit; ++read) {
    auto entry = (*listing)->next();
    // A failed read still uses up one pass, so a listing that keeps failing ends too.
    if (!entry) continue;
    if (!entry->has_value()) break;
    const std::string& name = (*entry)->name;
    if (!name.starts_with(kTemporaryPrefix) || !platform::text::is_valid_utf8(name)) continue;
    if (examined == kSweepTemporaryLimit) break;
    ++examined;
    const std::filesystem::path path = dir / name;
    auto stat = fs.lstat(path.string());
    if (!stat || stat->modified_unix_nanos > now) continue;
    // The division drops the fraction: an age of 299.9 s counts as 299 and the file stays.
    if ((now - stat->modified_unix_nanos) / kNanosPerSec < kStaleTemporaryAgeSecs) continue;
    if (fs.unlink(path.string())) {
      platform::log::debug(kRecordsLogTarget, "removed stale store temporary", {platform::log::field("name", name)});
    }
  }
}

}  // namespace velkor::file_store
