/*
 * Turns received bytes into one MLS message and, for a Welcome, narrows it to its body, keeping
 * undecodable bytes and a well-formed message of another type apart by error kind.
 */
#include "mls/manager/mls_message_codec.h"

#include "platform/mls/tls_codec.h"

namespace velkor::mls {

namespace lib = platform::mls;

std::expected<lib::MlsMessage, MlsError> decode_mls_message(ByteView bytes) {
  auto message = lib::decode<lib::MlsMessage>(bytes);
  if (!message) return std::unexpected(MlsError::with_text(MlsError::Kind::Deserialization, message.error().display()));
  return std::move(*message);
}

std::expected<lib::Welcome, MlsError> decode_welcome(ByteView bytes) {
  auto message = decode_mls_message(bytes);
  if (!message) return std::unexpected(std::move(message.error()));
  // The pointer looks into the local message, so the body is moved out before returning.
  auto* welcome = message->message.get_if<lib::Welcome>();
  if (welcome == nullptr) {
    return std::unexpected(MlsError::with_text(MlsError::Kind::WelcomeProcessing, "Not a Welcome message"));
  }
  return std::move(*welcome);
}

}  // namespace velkor::mls
