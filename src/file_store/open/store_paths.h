// How the opener compares the two store roots: each is resolved as far as
// it exists (symbolic links followed) with the rest kept as written, so
// roots that do not exist yet are compared partly as spelled. Creates
// nothing; all file-system access goes through the seam.
#pragma once

#include <filesystem>

#include "file_store/records/file_system.h"

namespace velkor::file_store {

// The absolute form of `path`: joined to the working directory when
// relative (left relative when that cannot be read), its deepest existing
// ancestor canonicalised, the missing components appended with "." dropped
// and ".." removing the last component.
std::filesystem::path resolve_path(FileSystem& fs, const std::filesystem::path& path);

// Whether the resolved paths are equal or one lies inside the other,
// compared component by component.
bool paths_nest(FileSystem& fs, const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace velkor::file_store
