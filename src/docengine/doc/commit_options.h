// What a caller may set on the next commit: timestamp, origin, message, and
// whether auto-commit opens the next transaction. A value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "docengine/common/internal_string.h"

namespace velkor::docengine {

struct CommitOptions {
  std::optional<std::int64_t> timestamp;  // seconds
  std::optional<InternalString> origin;
  std::shared_ptr<const std::string> message;  // null: none
  bool renew_after_commit = true;

  CommitOptions& set_origin(std::string_view text) {
    origin = InternalString(text);
    return *this;
  }
  CommitOptions& set_message(std::string_view text) {
    message = std::make_shared<const std::string>(text);
    return *this;
  }
};

}  // namespace velkor::docengine
