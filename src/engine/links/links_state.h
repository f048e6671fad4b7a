// What the links declared about themselves: the capabilities the Reticulum
// gateway and the Internet relay named, each forgotten when its carrier
// drops. Guarded by the engine's protocol lock.
#pragma once

#include <functional>
#include <set>
#include <string>

namespace velkor::engine {

struct LinksState {
  std::set<std::string, std::less<>> gateway_capabilities;
  std::set<std::string, std::less<>> relay_capabilities;
};

}  // namespace velkor::engine
