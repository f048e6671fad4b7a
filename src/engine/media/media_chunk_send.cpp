// Sending a batch of one outbound transfer's chunks: each chunk becomes
// one file-chunk message, sealed under the recipient's session when MLS is
// open, else the plain binary chunk; every message goes out on the link
// chosen when the transfer was set up.
#include <fmt/format.h>

#include "engine/media/media_state.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "file_transfer/media_chunk_envelope.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "protocol/transport_type.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::TransportType;

namespace {

constexpr std::string_view kTransportPreferenceKey = "transport_preference";
constexpr std::string_view kOriginalContentTypeKey = "original_content_type";
constexpr std::string_view kChunkEncryptionFailed = "chunk encryption failed";

// The fields of a transfer every chunk message needs, copied so the
// transfer may be retired while its batch is sent.
struct ChunkBatchContext {
  std::string recipient;
  core::ContentType content_type;
  TransportType transport;
  std::optional<core::MediaMetadata> metadata;
  std::optional<core::MediaRichExtras> extras;
  std::optional<protocol::DataPurpose> purpose;
  std::optional<std::string> app_id;
};

}  // namespace

std::expected<Bytes, ProtocolError> Velkor::seal_media_chunk(std::string_view recipient,
                                                             const file_transfer::MediaChunkSections& sections,
                                                             const file_transfer::FileChunk& chunk) {
  auto plaintext = file_transfer::write_media_chunk_plaintext(sections, chunk);
  if (!plaintext) return std::unexpected(ProtocolError::serialization(std::move(plaintext.error())));
  auto sealed = encrypt_for_peer(recipient, *plaintext);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return file_transfer::write_media_envelope(file_transfer::media_envelope_version(sections), *sealed);
}

std::expected<void, ProtocolError> Velkor::send_media_chunks(const std::string& file_id,
                                                             std::vector<file_transfer::FileChunk> chunks) {
  const auto found = media_->outbound.find(file_id);
  if (found == media_->outbound.end()) {
    return std::unexpected(
        ProtocolError::internal(fmt::format("Media transfer {} could not be scheduled for reliable delivery", file_id)));
  }
  const ChunkBatchContext batch{.recipient = found->second.recipient,
                                .content_type = found->second.content_type,
                                .transport = found->second.transport,
                                .metadata = found->second.metadata,
                                .extras = found->second.rich_extras,
                                .purpose = found->second.purpose,
                                .app_id = found->second.app_id};
  const bool sealed = config_.encryption.enabled && static_cast<bool>(mls_->manager);

  for (file_transfer::FileChunk& chunk : chunks) {
    const std::uint32_t index = chunk.chunk_index;
    const bool first = index == 0;
    Bytes payload;
    if (sealed) {
      file_transfer::MediaChunkSections sections;
      if (first) {
        sections = {.metadata = batch.metadata,
                    .content_type = batch.content_type,
                    .extras = batch.extras,
                    .purpose = batch.purpose};
      }
      auto sealed_chunk = seal_media_chunk(batch.recipient, sections, chunk);
      if (!sealed_chunk) {
        retire_outbound_media(file_id, kChunkEncryptionFailed);
        return std::unexpected(std::move(sealed_chunk.error()));
      }
      payload = std::move(*sealed_chunk);
    } else {
      payload = file_transfer::write_binary_file_chunk(chunk);
    }

    auto message = build_message_with_app(batch.recipient, std::string(), core::MessagePriority::Medium, std::nullopt,
                                          batch.app_id);
    if (!message) return std::unexpected(std::move(message.error()));
    message->content_type = core::ContentType::FileChunk;
    message->binary_content = std::move(payload);
    message->metadata.emplace(kTransportPreferenceKey, "internet");
    if (!sealed && first) {
      message->metadata.emplace(kOriginalContentTypeKey, core::content_type_name(batch.content_type));
      message->media_metadata = batch.metadata;
    }
    media_->chunk_messages.insert_or_assign(message->id, ChunkMessageRef{.file_id = file_id, .chunk_index = index});

    if (!ack_room_for(*message)) {
      hold_for_ack_room(*message);
    } else {
      auto handed = hand_over(*message, HandOver{.link = batch.transport,
                                                 .settle_acceptance = true,
                                                 .report_switch = true,
                                                 .blame_named_link = true,
                                                 .defer_refused = true});
      if (!handed) return std::unexpected(std::move(handed.error()));
      if (!handed->taken()) {
        log::warn(kProtocolLogTarget, "File chunk send failed, message deferred",
                  {log::field("file_id", file_id), log::field("chunk_index", index),
                   log::field("transport", protocol::transport_text(batch.transport)),
                   log::field("error", handed->refusal->display())});
      }
    }
    if (!media_->outbound.contains(file_id)) {
      return std::unexpected(ProtocolError::internal(
          fmt::format("Media transfer {} could not be scheduled for reliable delivery", file_id)));
    }
  }
  return {};
}

}  // namespace velkor::engine
