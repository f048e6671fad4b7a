// The sweep of write temporaries left behind by interrupted writes: once
// per directory per store object, bounded, and never touching a temporary
// younger than 300 s (another writer may still be using it).
// SweptDirs is thread-safe.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "file_store/records/file_system.h"

namespace velkor::file_store {

inline constexpr std::size_t kSweepEntryLimit = 65536;
inline constexpr std::size_t kSweepTemporaryLimit = 4096;
inline constexpr std::int64_t kStaleTemporaryAgeSecs = 300;

// The directories a store object has already swept.
class SweptDirs {
 public:
  // True the first time a directory is marked.
  bool mark(const std::filesystem::path& dir);

 private:
  std::mutex mutex_;
  std::set<std::string> dirs_;
};

// Removes ".write-" files at least 300 s old (by the services' clock) the
// first time `dir` is swept with `swept`; every failure is ignored.
void sweep_stale_store_temporaries(const FileStoreServices& services, SweptDirs& swept,
                                   const std::filesystem::path& dir);

}  // namespace velkor::file_store
