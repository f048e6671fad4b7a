// The fieldless enums that cross the C interface, each numbered index + 1 on
// the wire and refused outside its range with "Invalid {Name} enum value:
// {v}". Enums owned by other components are registered here under their
// boundary names; the rest are defined here. Pure declarations.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/content_type.h"
#include "core/message_priority.h"
#include "ffi/boundary/value_codec.h"
#include "protocol/config_enums.h"
#include "protocol/establishment_state.h"
#include "protocol/transport_type.h"

namespace velkor::ffi {

// Where a group stands with the Internet relay: registered, registration
// pending, or neither.
enum class GroupRelaySyncState : std::uint8_t { Synced = 0, Pending = 1, NotRegistered = 2 };

// The status a presence update announces ("online", "away", "offline").
enum class PresenceStatus : std::uint8_t { Online = 0, Away = 1, Offline = 2 };

// The application's state as the telemetry pipeline sees it.
enum class AppState : std::uint8_t { Foreground = 0, Background = 1, Inactive = 2 };

// The host system named in telemetry ("ios", "android", ...).
enum class TelemetryOs : std::uint8_t { Ios = 0, Android = 1, Linux = 2, Macos = 3, Windows = 4, Other = 5 };

// Detail of the telemetry pipeline's MLS records; Standard is the default.
enum class MlsVerbosity : std::uint8_t { Minimal = 0, Standard = 1, Detailed = 2 };

#define VELKOR_BOUNDARY_ENUM(type, boundary_name, variants) \
  template <>                                               \
  struct EnumTraits<type> {                                 \
    static constexpr std::string_view name = boundary_name; \
    static constexpr std::int32_t count = variants;         \
  }

VELKOR_BOUNDARY_ENUM(protocol::EstablishmentState, "EstablishmentState", 4);
VELKOR_BOUNDARY_ENUM(GroupRelaySyncState, "GroupRelaySyncState", 3);
VELKOR_BOUNDARY_ENUM(protocol::TransportType, "TransportType", 5);
VELKOR_BOUNDARY_ENUM(core::ContentType, "ContentType", 9);
VELKOR_BOUNDARY_ENUM(core::MessagePriority, "MessagePriority", 4);
VELKOR_BOUNDARY_ENUM(PresenceStatus, "PresenceStatus", 3);
VELKOR_BOUNDARY_ENUM(protocol::RelayPriority, "RelayPriority", 3);
VELKOR_BOUNDARY_ENUM(AppState, "AppState", 3);
VELKOR_BOUNDARY_ENUM(TelemetryOs, "TelemetryOs", 6);
VELKOR_BOUNDARY_ENUM(MlsVerbosity, "MlsVerbosity", 3);
VELKOR_BOUNDARY_ENUM(protocol::OverflowPolicy, "OverflowPolicy", 2);

#undef VELKOR_BOUNDARY_ENUM

}  // namespace velkor::ffi
