// What the engine keeps for media transfers: the pending outbound
// transfers with their chunk windows, the persisted descriptors by file
// id, the chunk messages in flight, the inbound transfer contexts read
// from chunk 0 and the inbound chunks held in storage. Guarded by the
// engine's protocol lock like the rest of Velkor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/content_type.h"
#include "core/media_metadata.h"
#include "core/media_rich_extras.h"
#include "file_transfer/media_chunk_envelope.h"
#include "file_transfer/outbound_transfer.h"
#include "platform/codec/uuid.h"
#include "platform/time/clock.h"
#include "protocol/media/data_purpose.h"
#include "protocol/media/media_transfer_descriptor.h"
#include "protocol/transport_type.h"

namespace velkor::engine {

// Everything every chunk message of one outbound transfer needs.
struct OutboundMedia {
  std::string recipient;
  core::ContentType content_type = core::ContentType::File;
  protocol::TransportType transport = protocol::TransportType::Ble;
  std::optional<core::MediaMetadata> metadata;
  std::optional<core::MediaRichExtras> rich_extras;
  std::optional<protocol::DataPurpose> purpose;
  std::optional<std::string> app_id;
  std::uint32_t chunk_count = 0;
  // When a chunk was last acknowledged (the set-up until the first is):
  // a transfer quiet for too long is given up by the maintenance pass.
  platform::time::Instant last_acknowledged_at;
  // Set once the send call hands the file id to its caller: the host hears
  // how a transfer ends only when it knows the transfer.
  bool announced = false;
  file_transfer::OutboundTransfer transfer;
};

// One chunk message in flight: its transfer and chunk index, and how many
// chunks of the transfer were acknowledged when it first went out.
struct ChunkMessageRef {
  std::string file_id;
  std::uint32_t chunk_index = 0;
  std::size_t acknowledged_before = 0;
};

// What chunk 0 of an inbound transfer declared, kept per (sender, file id).
struct InboundMediaContext {
  std::string app_id;
  std::int64_t timestamp = 0;  // chunk 0's message, Unix milliseconds
  // Refreshed by every admitted chunk, like the manager's assembly, so a
  // context outlives no transfer it still describes.
  platform::time::Instant last_activity;
  core::ContentType content_type = core::ContentType::File;
  std::optional<core::MediaMetadata> metadata;
  std::optional<core::MediaRichExtras> rich_extras;
  std::optional<protocol::DataPurpose> purpose;
};

// The context of a transfer whose chunk 0 came in a message with this
// app id and timestamp, declaring these sections.
InboundMediaContext inbound_context_of(std::string app_id, std::int64_t timestamp,
                                       file_transfer::MediaChunkSections declared, platform::time::Instant now);

struct MediaState {
  std::map<std::string, OutboundMedia, std::less<>> outbound;
  // The media_descriptor_table: file id -> descriptor of a pending transfer.
  std::map<std::string, protocol::MediaTransferDescriptor, std::less<>> descriptors;
  std::map<platform::codec::Uuid, ChunkMessageRef> chunk_messages;
  // Keyed by (sender, file id) like the manager's assemblies, so one peer
  // cannot overwrite another's context.
  std::map<std::pair<std::string, std::string>, InboundMediaContext> inbound;
  // The chunk indexes of each inbound transfer held in storage, keyed like
  // `inbound`: what its records are, so they go when the transfer ends.
  std::map<std::pair<std::string, std::string>, std::set<std::uint32_t>> held_chunks;
  // Held-chunk records (chunks of ended transfers and their marks) whose
  // delete failed: maintenance tries them again, each mark after its chunks.
  std::set<std::string, std::less<>> undeleted_held_records;
  // Ends of transfers marked in the secure storage, because the
  // protocol-state storage refused the mark; each goes once its transfer's
  // leftovers are deleted.
  std::set<std::string, std::less<>> secure_ended_marks;
};

}  // namespace velkor::engine
