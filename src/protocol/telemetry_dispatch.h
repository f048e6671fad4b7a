// The telemetry hook every producer feeds (event path, MLS session code,
// routing hook, per-tick sampling): the sink interface, the records it
// receives and the installed dispatch (settings copy, sink, enabled flag,
// pseudonymisation salt). The dispatch is shared; its enabled flag is
// atomic, everything else is fixed once installed. Sinks must be
// thread-safe and must not call back into the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/pseudonymize.h"
#include "protocol/telemetry_settings.h"
#include "protocol/transport_type.h"

// The link layer's status and routing decision, and the telemetry
// component's snapshot, travel through here by value or by reference only.
namespace velkor::transport {
enum class TransportStatus : std::uint8_t;
struct DorsDecisionRecord;
}  // namespace velkor::transport
namespace velkor::telemetry {
struct MetricsSnapshot;
}

namespace velkor::protocol {

class ProtocolEvent;

enum class MlsRecordKind : std::uint8_t {
  Initialized = 0,
  EncryptionUsed = 1,
  DecryptionFailed = 2,
  SessionMissing = 3,
  SessionEstablishing = 4,
  SessionReady = 5,
};

enum class MlsContext : std::uint8_t { Send = 0, Receive = 1, Initialize = 2, SessionLookup = 3, Welcome = 4 };

// The categories of `classify_decrypt_failure`, in the same order.
enum class MlsDecryptFailure : std::uint8_t {
  SessionNotFound = 0,
  NotInitialized = 1,
  InvalidCiphertext = 2,
  IdentityMismatch = 3,
  CryptoFailure = 4,
  Unknown = 5,
};

// "SessionNotFound" ... "Unknown"
std::string_view variant_name(MlsDecryptFailure failure);
// "mls.initialized" ... "mls.session_ready"
std::string_view mls_record_label(MlsRecordKind kind);

struct MlsRecord {
  MlsRecordKind kind = MlsRecordKind::Initialized;
  MlsDecryptFailure failure_kind = MlsDecryptFailure::Unknown;
  MlsContext context = MlsContext::Send;
  bool no_pairing = false;  // a missing session that opens no set-up pairing
  std::int64_t ts_ms = 0;
  std::optional<std::string> group;  // pseudonymised per the dispatch
  std::optional<std::string> peer;   // pseudonymised per the dispatch
  std::string key;                   // always a pseudonym
};

struct TransportStateChange {
  std::int64_t ts_ms = 0;
  protocol::TransportType transport = protocol::TransportType::Internet;
  transport::TransportStatus previous{};
  transport::TransportStatus current{};
};

// The device facts the sampling compares from tick to tick.
struct DeviceState {
  bool battery_known = false;
  std::uint8_t battery_level = 0;  // meaningful only when known
  bool is_charging = false;
  bool is_relay = false;

  // Bit 0 known, bits 8 to 15 level, bit 16 charging, bit 24 relay.
  std::uint32_t packed() const {
    return std::uint32_t{battery_known} | (std::uint32_t{battery_level} << 8) | (std::uint32_t{is_charging} << 16) |
           (std::uint32_t{is_relay} << 24);
  }
  friend bool operator==(const DeviceState&, const DeviceState&) = default;
};

// Bits of `changed_fields`.
inline constexpr std::uint8_t kBatteryChanged = 1;
inline constexpr std::uint8_t kChargingChanged = 2;
inline constexpr std::uint8_t kRelayChanged = 4;

struct DeviceCapabilityChange {
  std::int64_t ts_ms = 0;
  std::uint8_t changed_fields = 0;
  DeviceState state;
};

// One record for a sink. The event form owns its copy; the snapshot and the
// routing decision are borrowed for the duration of the call.
struct TelemetryRecord {
  std::variant<std::unique_ptr<ProtocolEvent>, MlsRecord, const telemetry::MetricsSnapshot*, TransportStateChange,
               const transport::DorsDecisionRecord*, DeviceCapabilityChange>
      value;

  // The event of the event form, else nullptr.
  const ProtocolEvent* event() const;
  // The label logs use: the event's dotted name, the MLS kind's label, ...
  std::string_view label() const;
};

class TelemetrySink {
 public:
  virtual ~TelemetrySink() = default;
  virtual void record(TelemetryRecord record) = 0;
  // True when the sink dealt with the event itself; false asks for a
  // sanitised copy through `record`.
  virtual bool filter(const ProtocolEvent& event) = 0;
};

struct TelemetryDispatch {
  std::shared_ptr<TelemetrySink> sink;
  std::shared_ptr<std::atomic<bool>> enabled;
  PseudonymSettings pseudonyms;  // the settings' flag and the salt fixed at enabling
  TelemetrySettings settings;

  bool is_enabled() const { return sink != nullptr && enabled != nullptr && enabled->load(std::memory_order_acquire); }
  // Hands the record to the sink; a throwing sink loses the record and the
  // failure is logged, never passed on.
  void call_sink(TelemetryRecord record) const;
};

// Logs a sink failure caught while handling the record labelled `label`.
void log_sink_panic(std::string_view label, std::exception_ptr failure);

// The pseudonym of "peer=" + (peer or "none") + "|group=" + (group or "none").
std::string mls_telemetry_key(std::optional<std::string_view> peer, std::optional<std::string_view> group,
                              const InstallSalt& salt);

// Turns the raised event into its telemetry copy in place: media key
// material removed from the kinds that carry media metadata, and, when the
// settings enable it, every identifier member pseudonymised.
void prepare_telemetry_copy(ProtocolEvent& event, const PseudonymSettings& pseudonyms);

}  // namespace velkor::protocol
