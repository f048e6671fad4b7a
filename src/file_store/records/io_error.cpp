/*
 * Gives a failed call's display text: its own message if set, otherwise the system's errno text.
 */
#include "file_store/records/io_error.h"

#include <fmt/format.h>

#include <system_error>

namespace velkor::file_store {

std::string IoError::text() const {
  if (!message.empty()) return message;
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

}  // namespace velkor::file_store
