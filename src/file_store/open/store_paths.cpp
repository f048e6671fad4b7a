/*
 * Decides whether two directories overlap, by resolving both through the file system and comparing
 * their components from the root down.
 */
#include "file_store/open/store_paths.h"

#include <vector>

namespace velkor::file_store {
namespace {

// The path's components without the empty one a trailing separator leaves.
std::vector<std::filesystem::path> components_of(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::filesystem::path resolve_path(FileSystem& fs, const std::filesystem::path& path) {
  std::filesystem::path absolute = path;
  if (path.is_relative()) {
    // When the working directory cannot be read the path stays relative, and no error is reported.
    if (auto cwd = fs.current_dir()) absolute = std::filesystem::path(*cwd) / path;
  }
  const std::vector<std::filesystem::path> parts = components_of(absolute);
  // Find the deepest existing ancestor: the longest prefix that canonicalises.
  std::filesystem::path resolved;
  std::size_t kept = 0;
  // Tries the whole path first and drops one component at a time. If no prefix canonicalises, kept
  // stays 0 and the path is built purely from its written parts.
  for (std::size_t length = parts.size(); length > 0; --length) {
    std::filesystem::path prefix;
    for (std::size_t i = 0; i < length; ++i) prefix /= parts[i];
    if (auto canonical = fs.canonical(prefix.string())) {
      resolved = *canonical;
      kept = length;
      break;
    }
  }
  for (std::size_t i = kept; i < parts.size(); ++i) {
    if (parts[i] == ".") continue;
    if (parts[i] == "..") {
      // At the root there is nothing left to remove, so a further ".." is ignored.
      if (resolved.has_relative_path()) resolved = resolved.parent_path();
      continue;
    }
    resolved /= parts[i];
  }
  return resolved;
}

bool paths_nest(FileSystem& fs, const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::vector<std::filesystem::path> first = components_of(resolve_path(fs, a));
  const std::vector<std::filesystem::path> second = components_of(resolve_path(fs, b));
  const std::size_t common = std::min(first.size(), second.size());
  // Whole components are compared, so /data/mls and /data/mls2 do not nest, while /data and
  // /data/mls do.
  for (std::size_t i = 0; i < common; ++i) {
    if (first[i] != second[i]) return false;
  }
  return true;
}

}  // namespace velkor::file_store
