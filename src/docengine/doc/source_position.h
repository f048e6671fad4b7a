// The source position of a check, as error texts name it. Pure function.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace velkor::docengine {

// "docengine/doc/text_handler.cpp:120:5": the path below the source root,
// so texts do not carry the build machine's directories.
inline std::string source_position(const std::source_location& where = std::source_location::current()) {
  std::string_view file = where.file_name();
  if (const std::size_t root = file.rfind("src/"); root != std::string_view::npos) file.remove_prefix(root + 4);
  return std::string(file) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

}  // namespace velkor::docengine
