// The log target of the file-transfer component and a field helper.
// Constants and pure functions.
#pragma once

#include <string_view>

#include "platform/log/log.h"

namespace velkor::file_transfer {

inline constexpr std::string_view kLogTarget = "velkor::file_transfer";

using platform::log::field;

}  // namespace velkor::file_transfer
