// How many captured log lines carry exactly `message`.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/log/log.h"

namespace velkor::data_sync::testing {

inline std::size_t logged(const platform::log::CaptureSink& sink, std::string_view message) {
  std::size_t n = 0;
  for (const auto& record : sink.records()) n += record.message == message ? 1 : 0;
  return n;
}

}  // namespace velkor::data_sync::testing
