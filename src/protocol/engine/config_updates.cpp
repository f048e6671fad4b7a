// Runtime configuration updates: each validates a full copy of the live
// configuration with the new section in place and changes nothing unless
// the whole copy passes.
#include "protocol/config_validation.h"
#include "protocol/engine/velkor.h"

namespace velkor::protocol {

std::expected<void, ProtocolError> Velkor::update_relay_config(const RelaySettings& relay) {
  ProtocolConfig trial = config_;
  trial.relay = relay;
  if (auto valid = validate_config(trial); !valid) return std::unexpected(std::move(valid.error()));
  config_.relay = relay;
  return {};
}

}  // namespace velkor::protocol
