// The sink side's conversion of the ten kept event kinds into intake input.
#include <algorithm>
#include <limits>

#include "protocol/protocol_event.h"
#include "telemetry/telemetry_pipe.h"

namespace velkor::telemetry {

using E = protocol::ProtocolEvent;

namespace {

// The delivered event's transport text, in the spellings links report.
std::optional<std::uint8_t> delivered_transport(std::string_view text) {
  // Matching is exact and case-sensitive; a spelling outside these lists gives no transport, and
  // the delivery is still recorded without one.
  if (text == "ble" || text == "BLE") return kWireBle;
  if (text == "wifiDirect" || text == "WiFiDirect" || text == "wifi_direct") return kWireWifiDirect;
  if (text == "internet" || text == "Internet") return kWireInternet;
  if (text == "reticulum" || text == "Reticulum") return kWireReticulum;
  if (text == "nostr" || text == "Nostr") return kWireNostr;
  return std::nullopt;
}

// Caps at 32767, the largest signed 16-bit value, although the result type could hold more: a
// count of 40000 becomes 32767.
std::uint16_t clamp16(std::uint64_t value) { return static_cast<std::uint16_t>(std::min<std::uint64_t>(value, 32767)); }

// now_ms becomes the record's own timestamp, which accept later hands to push, however long after
// the event that happens.
input::Record record_at(WireRecord record, std::int64_t now_ms) { return input::Record{{std::move(record), now_ms}}; }

}  // namespace

std::uint8_t wire_transport(protocol::TransportType type) {
  switch (type) {
    case protocol::TransportType::Internet:
      return kWireInternet;
    case protocol::TransportType::Ble:
      return kWireBle;
    case protocol::TransportType::WifiDirect:
      return kWireWifiDirect;
    case protocol::TransportType::Reticulum:
      return kWireReticulum;
    // Nostr leaves the switch to share the final return, which also answers a value outside the
    // enumerators. With no default, compilers can warn when an enumerator is added but not
    // handled.
    case protocol::TransportType::Nostr:
      break;
  }
  return kWireNostr;
}

// Must stay in step with pipe_input_from_event: a kind kept here without a branch there becomes
// input::Ignore, which accept discards.
bool is_kept_event(const protocol::ProtocolEvent& event) {
  switch (event.kind()) {
    case E::Kind::MessageSent:
    case E::Kind::MessageDelivered:
    case E::Kind::MessageFailed:
    case E::Kind::MessageDeferred:
    case E::Kind::MessageRelayed:
    case E::Kind::RelayPromoted:
    case E::Kind::RelayDemoted:
    case E::Kind::RelayDemotedBattery:
    case E::Kind::NeighborDiscovered:
    case E::Kind::NeighborLost:
      return true;
    default:
      return false;
  }
}

PipeInput pipe_input_from_event(const protocol::ProtocolEvent& event, std::int64_t now_ms) {
  // A send attempt yields no wire record; accept only raises the attempted count.
  if (event.get_if<E::MessageSent>() != nullptr) return input::SendAttempted{};
  if (const auto* e = event.get_if<E::MessageDelivered>()) {
    // Capped before the cast because the field is a signed 32-bit number: 3,000,000,000 ms becomes
    // 2,147,483,647 instead of a negative value.
    return record_at(DeliveredRecord{.latency_ms = static_cast<std::int32_t>(std::min<std::uint64_t>(
                                         e->latency_ms, std::numeric_limits<std::int32_t>::max())),
                                     .hop_count = e->hop_count,
                                     .transport = delivered_transport(e->transport)},
                     now_ms);
  }
  if (const auto* e = event.get_if<E::MessageFailed>()) {
    return record_at(FailedRecord{e->reason, clamp16(e->retry_count)}, now_ms);
  }
  if (const auto* e = event.get_if<E::MessageDeferred>()) {
    return record_at(DeferredRecord{e->reason, clamp16(e->retry_count)}, now_ms);
  }
  if (const auto* e = event.get_if<E::MessageRelayed>()) {
    return record_at(RelayedRecord{e->hop_count, e->remaining_ttl}, now_ms);
  }
  if (const auto* e = event.get_if<E::RelayPromoted>()) {
    std::optional<std::uint16_t> battery;
    // An absent battery level stays absent rather than turning into 0.
    if (e->battery_level) battery = *e->battery_level;
    return record_at(PromotedRecord{battery, clamp16(e->connection_count)}, now_ms);
  }
  if (const auto* e = event.get_if<E::RelayDemoted>()) return record_at(DemotedRecord{e->reason}, now_ms);
  if (const auto* e = event.get_if<E::RelayDemotedBattery>()) {
    return record_at(DemotedBatteryRecord{e->battery_level, e->min_required}, now_ms);
  }
  // NoPairing makes SessionPairer::apply return false before it touches its state, so neighbor
  // events add neither a record nor a count.
  if (event.get_if<E::NeighborDiscovered>() != nullptr || event.get_if<E::NeighborLost>() != nullptr) {
    return input::Pairing{NoPairing{}};
  }
  return input::Ignore{};
}

}  // namespace velkor::telemetry
