/*
 * Turns facts the receive path already holds into protocol events, sorts MLS error kinds into a
 * few failure classes, and reads a chunk's description of its file. Ids, transports and content
 * types enter as typed values and leave as text, so a reader of an event needs none of the
 * engine's types. No state is shared between calls, and the functions need no order among
 * themselves.
 */
#include "engine/inbound/receive_events.h"

#include "platform/codec/base64.h"

namespace velkor::engine {

using protocol::ProtocolEvent;
using Kind = mls::MlsError::Kind;

ProtocolEvent build_message_delivered_event(const platform::codec::Uuid& message_id, std::uint64_t latency_ms,
                                            std::uint8_t hop_count, protocol::TransportType link) {
  return ProtocolEvent::MessageDelivered{.message_id = message_id.to_string(),
                                         .latency_ms = latency_ms,
                                         .hop_count = hop_count,
                                         .transport = std::string(protocol::transport_text(link))};
}

// The peer becomes the event's recipient here, while build_decryption_failed_event puts its peer
// in the sender field.
ProtocolEvent build_media_sent_event(std::string file_id, core::ContentType content_type, std::string peer) {
  return ProtocolEvent::MediaSent{.file_id = std::move(file_id),
                                  .content_type = std::string(core::content_type_name(content_type)),
                                  .recipient = std::move(peer)};
}

// The completed file is consumed, but the message is only read, so its reply context and forward
// information are copied and the caller can go on using it. The size comes from the file record
// and is not measured from file_data. Base64 grows the bytes by a third: 3,000,000 bytes become
// 4,000,000 characters inside the event.
ProtocolEvent build_file_received_event(CompletedFile file, core::ContentType content_type,
                                        std::optional<core::MediaMetadata> media_metadata, ByteView file_data,
                                        const core::Message& message) {
  return ProtocolEvent::FileReceived{.file_id = std::move(file.file_id),
                                     .file_name = std::move(file.file_name),
                                     .file_size = file.file_size,
                                     .sender = std::move(file.sender),
                                     .content_type = std::string(core::content_type_name(content_type)),
                                     .media_metadata = std::move(media_metadata),
                                     .file_data = platform::codec::base64_standard(file_data),
                                     .timestamp = file.timestamp,
                                     .caption = std::move(file.caption),
                                     .reply_to_msg = std::move(file.reply_to_msg),
                                     .reply_context = message.reply_context,
                                     .forward_info = message.forwarded_from,
                                     .app_id = std::move(file.app_id)};
}

ProtocolEvent build_decryption_failed_event(const platform::codec::Uuid& message_id, std::string peer,
                                            protocol::DecryptionFailureCode code, std::string reason) {
  return ProtocolEvent::MessageDecryptionFailed{
      .message_id = message_id.to_string(), .sender = std::move(peer), .code = code, .reason = std::move(reason)};
}

DecryptionFailureClass decryption_failure_class(Kind kind) {
  switch (kind) {
    case Kind::GroupNotFound:
    case Kind::SessionNotFound:
      return DecryptionFailureClass::GroupNotFound;
    case Kind::NotInitialized:
      return DecryptionFailureClass::NotInitialized;
    case Kind::SessionDesync:
      return DecryptionFailureClass::SessionDesync;
    // Storage and serialization errors share this class with real cipher failures, so
    // CryptoFailure alone does not tell which step failed.
    case Kind::Storage:
    case Kind::CryptoGeneration:
    case Kind::Encryption:
    case Kind::Decryption:
    case Kind::Serialization:
    case Kind::Deserialization:
    case Kind::InvalidMessage:
    case Kind::MlsLib:
    case Kind::Signing:
    case Kind::VerificationFailed:
    case Kind::InvalidPublicKey:
      return DecryptionFailureClass::CryptoFailure;
    // A kind not listed above lands here without a compiler warning for the missing case, so a new
    // one needs its own label to get a more exact class.
    default:
      return DecryptionFailureClass::Unknown;
  }
}

// The views point at string literals and stay valid for the whole run.
std::string_view failure_class_name(DecryptionFailureClass failure) {
  switch (failure) {
    case DecryptionFailureClass::GroupNotFound:
      return "GROUP_NOT_FOUND";
    case DecryptionFailureClass::NotInitialized:
      return "NOT_INITIALIZED";
    case DecryptionFailureClass::TransportFailure:
      return "TRANSPORT_FAILURE";
    case DecryptionFailureClass::CryptoFailure:
      return "CRYPTO_FAILURE";
    case DecryptionFailureClass::SessionDesync:
      return "SESSION_DESYNC";
    case DecryptionFailureClass::Unknown:
      break;
  }
  // Reached by Unknown and by a value outside the enumerators, such as a cast 0 or 7.
  return "UNKNOWN";
}

ChunkMediaDescriptor chunk_media_descriptor(const core::Message& chunk) {
  ChunkMediaDescriptor descriptor{.media_metadata = chunk.media_metadata, .content_type = std::nullopt};
  // Without the key the content type stays empty, which keeps "not named" distinct from a named
  // type; the chunk's own content type is not used instead.
  if (const auto named = chunk.metadata.find("original_content_type"); named != chunk.metadata.end()) {
    descriptor.content_type = core::content_type_from_name(named->second);
  }
  return descriptor;
}

}  // namespace velkor::engine
