// The engine configuration every protocol benchmark starts from: a valid
// plaintext engine with no link enabled; each benchmark turns on its own.
#pragma once

#include <string>
#include <utility>

#include "engine/engine_config.h"

namespace velkor::engine {

inline EngineConfig engine_bench_config(std::string user_id) {
  EngineConfig config;
  config.protocol.app_id = "velkor.chat";
  config.protocol.user_id = std::move(user_id);
  config.protocol.initial_ttl = 8;
  config.protocol.encryption.pending_queue.max_pending_per_peer = 10;
  config.protocol.encryption.pending_queue.max_pending_global = 100;
  config.protocol.encryption.pending_queue.pending_ttl_ms = 60'000;
  config.protocol.group.max_group_members = 50;
  return config;
}

}  // namespace velkor::engine
