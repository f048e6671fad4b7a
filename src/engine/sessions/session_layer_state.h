// What the engine keeps about its one-to-one sessions: the Welcome
// lifecycle of every peer this side created a session with. Guarded by the
// engine's protocol lock.
#pragma once

#include <map>
#include <string>

#include "protocol/session/welcome_lifecycle_record.h"

namespace velkor::engine {

struct SessionLayerState {
  // At most one lifecycle per peer, by peer user id.
  std::map<std::string, protocol::WelcomeLifecycleRecord, std::less<>> welcome_lifecycles;
};

}  // namespace velkor::engine
