// EngineConfig: everything an engine is built from: the protocol
// configuration that validation checks and the runtime updates rewrite
// section by section, and the DORS router's tunables, which the router owns
// and the host overwrites in place without any check. Value type.
#pragma once

#include "engine/vocabulary.h"
#include "protocol/protocol_config.h"
#include "transport/router/dors_config.h"

namespace velkor::engine {

struct EngineConfig {
  ProtocolConfig protocol;
  transport::router::DorsConfig dors;
};

}  // namespace velkor::engine
