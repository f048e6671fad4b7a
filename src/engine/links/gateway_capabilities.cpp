// The capability names the Reticulum gateway and the Internet relay
// declared through the host: 1 to 128 bytes each, at most 64; the
// gateway's are forgotten when its carrier drops.
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

constexpr std::size_t kMaxGatewayCapabilities = 64;
constexpr std::size_t kMaxGatewayCapabilityBytes = 128;

std::set<std::string, std::less<>> accepted_capability_names(const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> accepted;
  std::size_t taken = 0;
  for (const std::string& name : names) {
    if (taken == kMaxGatewayCapabilities) break;
    if (name.empty() || name.size() > kMaxGatewayCapabilityBytes) continue;
    // A repeated name uses up one of the places although it is kept once.
    ++taken;
    accepted.insert(name);
  }
  return accepted;
}

}  // namespace

void Velkor::set_gateway_capabilities(const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> accepted = accepted_capability_names(names);
  log::debug(kProtocolLogTarget, "Gateway capabilities updated", {log::field("count", accepted.size())});
  links_.gateway_capabilities = std::move(accepted);
}

void Velkor::set_relay_capabilities(const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> accepted = accepted_capability_names(names);
  log::debug(kProtocolLogTarget, "Relay capabilities updated", {log::field("count", accepted.size())});
  links_.relay_capabilities = std::move(accepted);
}

void Velkor::clear_relay_capabilities() { links_.relay_capabilities.clear(); }

void Velkor::clear_gateway_capabilities() {
  if (links_.gateway_capabilities.empty()) return;
  log::debug(kProtocolLogTarget, "Gateway capabilities cleared on carrier drop");
  links_.gateway_capabilities.clear();
}

}  // namespace velkor::engine
