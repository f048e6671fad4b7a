// How many captured log lines carry exactly `message`.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/log/log.h"

namespace velkor::engine::testing {

inline std::size_t logged_count(const platform::log::CaptureSink& sink, std::string_view message) {
  std::size_t count = 0;
  for (const auto& record : sink.records()) count += record.message == message ? 1 : 0;
  return count;
}

}  // namespace velkor::engine::testing
