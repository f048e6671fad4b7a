// Sending a batch of one outbound transfer's chunks: each chunk becomes
// one file-chunk message, sealed under the recipient's session when MLS is
// open, else the plain binary chunk; every message goes out on the link
// chosen when the transfer was set up, and a resend seals its chunk again.
#include <fmt/format.h>

#include "engine/media/media_state.h"
#include "engine/mls/mls_state.h"
#include "engine/sessions/session_layer_state.h"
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

std::expected<void, ProtocolError> unscheduled(const std::string& file_id) {
  return std::unexpected(
      ProtocolError::internal(fmt::format("Media transfer {} could not be scheduled for reliable delivery", file_id)));
}

}  // namespace

// Serves both the first send and a resend, and always starts from the transfer's own chunk data.
// `index` must be within the transfer's chunks, as it is not checked here.
std::expected<Bytes, ProtocolError> Velkor::seal_media_chunk(const OutboundMedia& media, std::uint32_t index) {
  file_transfer::MediaChunkSections sections;
  // Only chunk 0 describes the file; the others carry empty sections. The receiving side likewise
  // builds its inbound context from chunk 0 alone.
  if (index == 0) {
    sections = {.metadata = media.metadata,
                .content_type = media.content_type,
                .extras = media.rich_extras,
                .purpose = media.purpose};
  }
  auto plaintext = file_transfer::write_media_chunk_plaintext(sections, media.transfer.chunks()[index]);
  if (!plaintext) return std::unexpected(ProtocolError::serialization(std::move(plaintext.error())));
  auto sealed = encrypt_for_peer(media.recipient, *plaintext);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // The envelope version follows from the sections, so it must be given the same ones that were
  // written into the plaintext.
  return file_transfer::write_media_envelope(file_transfer::media_envelope_version(sections), *sealed);
}

// Stops at the first hard error, and chunks handed over before it are not taken back. A link's
// refusal is not such an error: it is logged and the batch goes on.
std::expected<void, ProtocolError> Velkor::send_media_chunks(const std::string& file_id,
                                                             const std::vector<std::uint32_t>& chunk_indexes) {
  if (!media_->outbound.contains(file_id)) return unscheduled(file_id);
  // Decided once, so a single batch does not mix sealed and plain chunks.
  const bool sealed = config_.encryption.enabled && static_cast<bool>(mls_->manager);

  for (const std::uint32_t index : chunk_indexes) {
    // Present: checked before the first chunk and after each one, whose
    // bookkeeping may retire the transfer (and so end `media`).
    const OutboundMedia& media = media_->outbound.find(file_id)->second;
    // Copied because the log line after the hand-over still needs it, when `media` may already be
    // gone.
    const TransportType transport = media.transport;
    const bool first = index == 0;
    Bytes payload;
    if (sealed) {
      auto sealed_chunk = seal_media_chunk(media, index);
      if (!sealed_chunk) {
        // One chunk that cannot be sealed ends the whole transfer, since the file could not be
        // completed without it. `media` must not be used after this call.
        retire_outbound_media(file_id, kChunkEncryptionFailed);
        return std::unexpected(std::move(sealed_chunk.error()));
      }
      payload = std::move(*sealed_chunk);
    } else {
      payload = file_transfer::write_binary_file_chunk(media.transfer.chunks()[index]);
    }

    auto message = build_message_with_app(media.recipient, std::string(), core::MessagePriority::Medium, std::nullopt,
                                          media.app_id);
    if (!message) return std::unexpected(std::move(message.error()));
    message->content_type = core::ContentType::FileChunk;
    message->binary_content = std::move(payload);
    message->metadata.emplace(kTransportPreferenceKey, "internet");
    // Only a plain first chunk describes the file on the message itself. A sealed one has the
    // description inside its ciphertext, and repeating it here would expose it.
    if (!sealed && first) {
      message->metadata.emplace(kOriginalContentTypeKey, core::content_type_name(media.content_type));
      message->media_metadata = media.metadata;
    }
    // Recorded before the hand-over, so the message id can already be traced to its chunk while
    // the message is being sent. `acknowledged_before` is a snapshot: with 4 of 10 chunks
    // acknowledged at this point it holds 4.
    media_->chunk_messages.insert_or_assign(
        message->id, ChunkMessageRef{.file_id = file_id,
                                     .chunk_index = index,
                                     .acknowledged_before = media.transfer.acknowledged().size()});

    // A chunk without room is held instead of handed over, and the loop still moves on to the next
    // index.
    if (!ack_room_for(*message)) {
      hold_for_ack_room(*message);
    } else {
      auto handed = hand_over(*message, HandOver{.link = transport,
                                                 .settle_acceptance = true,
                                                 .report_switch = true,
                                                 .blame_named_link = true,
                                                 .defer_refused = true});
      if (!handed) return std::unexpected(std::move(handed.error()));
      if (!handed->taken()) {
        log::warn(kProtocolLogTarget, "File chunk send failed, message deferred",
                  {log::field("file_id", file_id), log::field("chunk_index", index),
                   log::field("transport", protocol::transport_text(transport)),
                   log::field("error", handed->refusal->display())});
      }
    }
    // Keeps the lookup at the top of the loop valid. For indexes 4, 5 and 6, a transfer retired
    // while 5 is sent returns the error here and 6 is never built.
    if (!media_->outbound.contains(file_id)) return unscheduled(file_id);
  }
  return {};
}

// A chunk whose stored ciphertext would no longer open at the peer is
// sealed again from its transfer. Chunks sent plain stay plain.
void Velkor::reseal_media_chunk(core::Message& message) {
  if (!config_.encryption.enabled || !mls_->manager) return;
  // Messages that are not tracked chunks, and chunks whose transfer has been retired, leave here
  // unchanged.
  const auto tracked = media_->chunk_messages.find(message.id);
  if (tracked == media_->chunk_messages.end()) return;
  const auto found = media_->outbound.find(tracked->second.file_id);
  if (found == media_->outbound.end()) return;
  auto sealed = seal_media_chunk(found->second, tracked->second.chunk_index);
  if (!sealed) {
    log::debug(kProtocolLogTarget, "Reseal for resend failed, sending the stored ciphertext",
               {log::field("message_id", message.id.to_string()), log::field("error", sealed.error().display())});
    return;
  }
  // Only the payload is replaced. The message keeps its id, so its entry in `chunk_messages` still
  // matches it.
  message.binary_content = std::move(*sealed);
}

}  // namespace velkor::engine
