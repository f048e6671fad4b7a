/*
 * Builds the errors that carry more than a kind and one text, and turns an error of any kind into
 * a sentence for people and a short code for programs. The factories fill the extra members that
 * belong to their kind; display() and reason_code() later switch on the kind to pick what to read.
 * Two kinds need those members there: Transport takes its reason from the stored link code, and
 * DocumentTooLarge builds its sentence from the two byte counts.
 */
#include "protocol/protocol_error.h"

#include <fmt/format.h>

namespace velkor::protocol {

ProtocolError ProtocolError::core(core::CoreError error) {
  // The text is taken before the error is moved into core_, since a moved-from error need no
  // longer hold it.
  ProtocolError e(Kind::Core, error.display());
  e.core_ = std::move(error);
  return e;
}

ProtocolError ProtocolError::transport(std::string code, std::string display) {
  ProtocolError e(Kind::Transport, std::move(display));
  e.transport_code_ = std::move(code);
  return e;
}

ProtocolError ProtocolError::mls_group_not_found(std::string group_id) {
  // The kind stays Mls, so for group id g1 display() gives "MLS error: Group not found: g1" and
  // reason_code() gives crypto_failed, not group_not_found. The concatenation copies the id, which
  // leaves it free to be moved on the next line.
  ProtocolError e(Kind::Mls, "Group not found: " + group_id);
  e.mls_missing_group_ = std::move(group_id);
  return e;
}

ProtocolError ProtocolError::session_not_ready(EstablishmentState state) {
  // The state is kept twice: its name for display() and the value itself for
  // establishment_state().
  ProtocolError e(Kind::SessionNotReady, std::string(variant_name(state)));
  e.state_ = state;
  return e;
}

ProtocolError ProtocolError::document_too_large(std::uint64_t compacted_bytes, std::uint64_t cap_bytes) {
  // text_ stays empty here; counts of 300 and 200 display as "Document is 300 bytes compacted,
  // over the 200 byte cap".
  ProtocolError e(Kind::DocumentTooLarge);
  e.compacted_bytes_ = compacted_bytes;
  e.cap_bytes_ = cap_bytes;
  return e;
}

std::string ProtocolError::display() const {
  switch (kind_) {
    case Kind::NotStarted:
      return "Protocol not started";
    case Kind::AlreadyStarted:
      return "Protocol already started";
    case Kind::InvalidConfig:
      return "Invalid configuration: " + text_;
    case Kind::Core:
      return "Core error: " + text_;
    case Kind::Transport:
      return "Transport error: " + text_;
    case Kind::Router:
      return "Router error: " + text_;
    case Kind::Reliability:
      return "Reliability error: " + text_;
    case Kind::Mls:
      return "MLS error: " + text_;
    case Kind::MlsNotInitialized:
      return "MLS encryption not initialized";
    case Kind::NoKeyPackage:
      return "No key package available for recipient: " + text_;
    case Kind::SessionNotReady:
      return "Session not ready: " + text_;
    case Kind::EncryptionFailed:
      return "Failed to encrypt message: " + text_;
    case Kind::Service:
      return "Service error: " + text_;
    case Kind::Serialization:
      return "Serialization error: " + text_;
    case Kind::UserBlocked:
      return "User is blocked: " + text_;
    case Kind::TooManyMediaTransfers:
      return "Too many concurrent media transfers to " + text_ + "; retry after an active transfer completes";
    case Kind::GroupNotFound:
      return "Group not found: " + text_;
    // These four texts are shown without a prefix, so the caller's wording must make sense alone.
    case Kind::PermissionDenied:
    case Kind::InvalidState:
    case Kind::InvalidArgument:
    case Kind::Internal:
      return text_;
    case Kind::DataLayerDisabled:
      return "Data layer is disabled";
    case Kind::DataLayerNoStorage:
      return "Data layer has no storage; initialize_mls must run first";
    case Kind::DocumentTooLarge:
      return fmt::format("Document is {} bytes compacted, over the {} byte cap", compacted_bytes_, cap_bytes_);
    case Kind::DocumentCorrupt:
      return "Document data is corrupt: " + text_;
    case Kind::TelemetryConfigInvalid:
      return "telemetry config invalid: " + text_;
  }
  // Reached only if kind_ holds a value outside the enumerators, as each of them returns above.
  return text_;
}

namespace {

// The link error's own code decides; codes the table does not single out
// are send failures.
std::string_view transport_reason(std::string_view code) {
  // The match is exact and case-sensitive, so an empty or differently spelled code ends as
  // transport_send_failed.
  if (code == "TRANSPORT_NOT_AVAILABLE") return "transport_not_connected";
  if (code == "PEER_NOT_REACHABLE") return "peer_not_reachable";
  if (code == "SERIALIZATION_ERROR") return "serialization_failed";
  if (code == "MESSAGE_TOO_LARGE") return "message_too_large";
  if (code == "CRYPTO_ERROR") return "crypto_failed";
  return "transport_send_failed";
}

}  // namespace

// Several kinds share a code, so a code can't be mapped back to its kind: Mls and EncryptionFailed
// both give crypto_failed, as does a Transport error with CRYPTO_ERROR.
std::string_view ProtocolError::reason_code() const {
  switch (kind_) {
    case Kind::NotStarted:
    case Kind::AlreadyStarted:
    case Kind::InvalidState:
      return "protocol_state_invalid";
    case Kind::InvalidConfig:
    case Kind::PermissionDenied:
    case Kind::InvalidArgument:
    case Kind::TelemetryConfigInvalid:
      return "invalid_request";
    case Kind::Core:
    case Kind::Serialization:
      return "serialization_failed";
    case Kind::Transport:
      return transport_reason(transport_code_);
    case Kind::Router:
    case Kind::Reliability:
    case Kind::Service:
    case Kind::Internal:
      return "transport_send_failed";
    case Kind::Mls:
    case Kind::EncryptionFailed:
      return "crypto_failed";
    case Kind::MlsNotInitialized:
    case Kind::NoKeyPackage:
    case Kind::SessionNotReady:
      return "session_not_ready";
    case Kind::UserBlocked:
      return "recipient_blocked";
    case Kind::TooManyMediaTransfers:
      return "media_transfer_limit";
    case Kind::GroupNotFound:
      return "group_not_found";
    case Kind::DataLayerDisabled:
    case Kind::DataLayerNoStorage:
      return "data_unavailable";
    case Kind::DocumentTooLarge:
      return "data_doc_too_large";
    case Kind::DocumentCorrupt:
      return "data_corrupt";
  }
  return "transport_send_failed";
}

}  // namespace velkor::protocol
