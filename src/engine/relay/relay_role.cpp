// The relay role: whether this device counts as a relay, decided once per
// tick and read by the host.
#include "engine/links/battery_status.h"
#include "engine/velkor.h"
#include "reliability/relay_role.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

// Whether this device counts as a relay, from the battery the links report
// (the current link's first), the relay settings and recent forwarding.
void Velkor::evaluate_relay_role() {
  const transport::TransportSnapshot snapshot = transports_->transport_snapshot();
  const BatteryStatus battery = battery_status(transports_->current(), snapshot.metrics);
  const reliability::BatteryReading reading{
      .known = battery.has_level, .level = battery.level, .charging = battery.is_charging};
  auto event = relay_role_->evaluate(reading, config_.relay, config_.mesh_relay, clock_->now_monotonic(),
                                     known_peers_.size());
  if (event) emit_event(std::move(*event));
}

bool Velkor::is_relay() const { return relay_role_->relay_promoted; }

}  // namespace velkor::engine
