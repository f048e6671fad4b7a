// The receive path's event builders: each fills one protocol event from
// the facts the caller gathered (raising it is the caller's step), plus the
// failure class of an MLS error and a chunk's media descriptor. Pure
// functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/content_type.h"
#include "core/media_metadata.h"
#include "core/message.h"
#include "mls/mls_error.h"
#include "platform/codec/uuid.h"
#include "protocol/event_codes.h"
#include "protocol/protocol_event.h"
#include "protocol/transport_type.h"

namespace velkor::engine {

// "protocol.message.delivered".
protocol::ProtocolEvent build_message_delivered_event(const platform::codec::Uuid& message_id,
                                                      std::uint64_t latency_ms, std::uint8_t hop_count,
                                                      protocol::TransportType link);

// "protocol.media.sent": the file, its content type and the transfer's peer.
protocol::ProtocolEvent build_media_sent_event(std::string file_id, core::ContentType content_type,
                                               std::string peer);

// What the content stage gathered about a file it has completed.
struct CompletedFile {
  std::string file_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::string sender;
  std::optional<std::int64_t> timestamp;
  std::optional<std::string> caption;
  std::optional<std::string> reply_to_msg;
  std::optional<std::string> app_id;
};

// "protocol.file.received": the file's facts, its content type and media
// metadata, the bytes as standard base64, and the reply context and
// forward information of the message that completed it.
protocol::ProtocolEvent build_file_received_event(CompletedFile file, core::ContentType content_type,
                                                  std::optional<core::MediaMetadata> media_metadata,
                                                  ByteView file_data, const core::Message& message);

// "protocol.message.decryption_failed".
protocol::ProtocolEvent build_decryption_failed_event(const platform::codec::Uuid& message_id, std::string peer,
                                                      protocol::DecryptionFailureCode code, std::string reason);

// The failure code set of the content stage.
enum class DecryptionFailureClass : std::uint8_t {
  GroupNotFound = 1,
  NotInitialized = 2,
  TransportFailure = 3,  // no MLS error maps here; the content stage names it itself
  CryptoFailure = 4,
  SessionDesync = 5,
  Unknown = 6,
};

DecryptionFailureClass decryption_failure_class(mls::MlsError::Kind kind);
// "GROUP_NOT_FOUND", "NOT_INITIALIZED", "TRANSPORT_FAILURE", ...
std::string_view failure_class_name(DecryptionFailureClass failure);

// What a chunk says about the file it belongs to: its media metadata and
// the content type named by "original_content_type" (an unknown name is
// file).
struct ChunkMediaDescriptor {
  std::optional<core::MediaMetadata> media_metadata;
  std::optional<core::ContentType> content_type;
  friend bool operator==(const ChunkMediaDescriptor&, const ChunkMediaDescriptor&) = default;
};

ChunkMediaDescriptor chunk_media_descriptor(const core::Message& chunk);

}  // namespace velkor::engine
