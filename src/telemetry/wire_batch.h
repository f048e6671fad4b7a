// The texts a telemetry pipe uploads and persists: RawEvent (type, time
// stamp, data) and Batch (the events of one usage session with the app's
// identity), their compact writers and strict readers, and the cutting of
// a list of events into a queued batch. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/uuid.h"
#include "platform/crypto/random.h"
#include "platform/json/json_error.h"
#include "platform/json/value.h"
#include "telemetry/queued_batch.h"

namespace velkor::telemetry {

enum class TelemetryOs : std::uint8_t { Ios = 0, Android = 1, Linux = 2, Macos = 3, Windows = 4, Other = 5 };

// "ios", "android", "linux", "macos", "windows", "other"
std::string_view os_wire_name(TelemetryOs os);

inline constexpr std::string_view kSdkVersion = "0.28.0";
inline constexpr std::uint8_t kWireVersion = 1;

struct RawEvent {
  std::string type;
  std::int64_t ts_ms = 0;
  platform::json::Value data;

  // Appends the compact object; false when the event cannot be written.
  bool write_json(std::string& out) const;
  static std::expected<RawEvent, platform::json::JsonError> deserialize(const platform::json::Value& value);
};

struct Batch {
  platform::codec::Uuid batch_id;
  platform::codec::Uuid session_id;
  std::optional<std::string> device_id;  // left out of the text when absent
  std::uint8_t wire_version = kWireVersion;
  std::string app_version;
  TelemetryOs os = TelemetryOs::Other;
  std::uint16_t os_major = 0;
  std::string sdk_version{kSdkVersion};
  std::vector<RawEvent> events;

  std::string to_json() const;
  static std::expected<Batch, platform::json::JsonError> deserialize(const platform::json::Value& value);
};

std::expected<Batch, platform::json::JsonError> read_batch(std::string_view text);

// What a batch says about the app besides its events.
struct CutContext {
  std::optional<std::string> device_id;
  std::string app_version;
  TelemetryOs os = TelemetryOs::Other;
  std::uint16_t os_major = 0;
  bool debug_wire = false;  // logs every event as it is cut
  std::int64_t now_ms = 0;
  platform::crypto::RandomSource* random = nullptr;  // the system source when none
};

// Takes the events (leaving the list empty) and appends one batch with a
// fresh id to `out`; nothing when there are no events.
void cut_batch(const CutContext& context, std::vector<RawEvent>& events, const platform::codec::Uuid& session_id,
               std::vector<QueuedBatch>& out);

}  // namespace velkor::telemetry
