// The log target of every telemetry pipe line.
#pragma once

#include <string_view>

namespace velkor::telemetry {

inline constexpr std::string_view kPipeLogTarget = "velkor::telemetry::pipe";

}  // namespace velkor::telemetry
