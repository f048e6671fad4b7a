// The names the export table uses for boundary types: each is the C++ type
// whose codec carries it across the boundary. Aliases only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffi/api/host_records.h"
#include "ffi/api/protocol_lock.h"
#include "ffi/api/velkor_api.h"
#include "ffi/api/velkor_config.h"
#include "ffi/api/velkor_error.h"
#include "ffi/boundary/call_frame.h"
#include "ffi/callbacks/callback_argument.h"
#include "ffi/callbacks/callback_proxies.h"
#include "ffi/callbacks/storage_error.h"
#include "ffi/export/object_contents.h"
#include "ffi/records/boundary_enums.h"
#include "ffi/records/config_records.h"
#include "ffi/records/host_record_codecs.h"
#include "ffi/records/link_records.h"
#include "ffi/records/message_records.h"
#include "ffi/records/mls_records.h"
#include "ffi/records/stats_records.h"
#include "platform/base/bytes.h"
#include "protocol/protocol_config.h"
#include "transport/router/dors_config.h"
#include "protocol/transport_type.h"

namespace velkor::ffi::table {

// The declared error of exports that never report one.
struct NoError {};

using ffi::VelkorHandleArg;
using ffi::VelkorObject;

using velkor::Bytes;
using SecretBytes = platform::crypto::SecretBytes;
using ffi::CustodyStats;
using ffi::DedupStats;
using ffi::LockDiagnostics;
using ffi::MeshRelayStats;
using ffi::MeshRelayTunables;
using ffi::NewHandle;
using ffi::ProtocolState;
using ffi::StorageError;
using ffi::Topology;
using ffi::VelkorConfig;
using ffi::VelkorError;
using ffi::AppState;
using ffi::PresenceStatus;
using ffi::RichMessageOptions;
using ffi::RichMediaOptions;
using ffi::FileProgress;
using ffi::TelemetryConfig;
using OptionalTelemetryStats = std::optional<ffi::TelemetryStats>;
using ContentType = core::ContentType;
using OptionalMediaMetadata = std::optional<core::MediaMetadata>;
using OptionalFileProgress = std::optional<FileProgress>;
using AckConfig = protocol::AckConfig;
using DedupConfig = protocol::DedupConfig;
using DorsConfig = transport::router::DorsConfig;
using EventCallbackArg = CallbackArg<EventCallbackProxy>;
using BleTransportCallbackArg = CallbackArg<BleTransportCallbackProxy>;
using WifiDirectTransportCallbackArg = CallbackArg<WifiDirectTransportCallbackProxy>;
using ReticulumTransportCallbackArg = CallbackArg<ReticulumTransportCallbackProxy>;
using NostrTransportCallbackArg = CallbackArg<NostrTransportCallbackProxy>;
using StateStorageProviderArg = CallbackArg<ProtocolStateStorageProviderProxy>;
using MlsStorageProviderArg = CallbackArg<MlsStorageProviderProxy>;
using EstablishmentState = protocol::EstablishmentState;
using OptionalWelcomeMessage = std::optional<WelcomeMessage>;
using OptionalGroupDetails = std::optional<GroupDetails>;
using StringMap = std::map<std::string, std::string>;
using MlsKeyPackageList = std::vector<MlsKeyPackage>;
using MessageStatsList = std::vector<MessageStatsEntry>;
using MessagePriority = core::MessagePriority;
using OptionalBytes = std::optional<Bytes>;
using OptionalInternetOutboundMessage = std::optional<InternetOutboundMessage>;
using OptionalMessagePriority = std::optional<MessagePriority>;
using OptionalNostrOutboundEvent = std::optional<NostrOutboundEvent>;
using OptionalNostrQuery = std::optional<NostrQuery>;
using OptionalOutboundPacket = std::optional<OutboundPacket>;
using OptionalReticulumOutboundMessage = std::optional<ReticulumOutboundMessage>;
using OptionalString = std::optional<std::string>;
using OptionalTransportMetrics = std::optional<HostTransportMetrics>;
using OptionalU64 = std::optional<std::uint64_t>;
using OptionalU8 = std::optional<std::uint8_t>;
using RelayConfig = protocol::RelaySettings;
using RelayPriority = protocol::RelayPriority;
using RetryConfig = protocol::RetryConfig;
using StringList = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;
using TransportMetrics = HostTransportMetrics;
using TransportType = protocol::TransportType;

}  // namespace velkor::ffi::table
