// What the engine keeps about its one-to-one sessions: the peers whose
// session is known confirmed and the Welcome lifecycle of every peer this
// side created a session with. Guarded by the engine's protocol lock.
#pragma once

#include <map>
#include <set>
#include <string>

#include "protocol/session/welcome_lifecycle_record.h"

namespace velkor::engine {

struct SessionLayerState {
  // A cache in front of the stored session states.
  std::set<std::string, std::less<>> confirmed_sessions;
  // At most one lifecycle per peer, by peer user id.
  std::map<std::string, protocol::WelcomeLifecycleRecord, std::less<>> welcome_lifecycles;
};

}  // namespace velkor::engine
