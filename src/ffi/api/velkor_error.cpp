/*
 * Turns protocol, core and file store errors into the VelkorError the host receives, and renders
 * its text. from_send_error handles transport failures itself and passes the rest to
 * from_protocol_error, which hands a wrapped core error to from_core_error. Each conversion
 * chooses a kind and a detail, and display() later puts the kind's fixed wording around that
 * detail. The functions share no state and build a new value on each call.
 */
#include "ffi/api/velkor_error.h"

#include <fmt/format.h>

#include "core/sync.h"
#include "file_store/file_store_error.h"

namespace velkor::ffi {

using protocol::ProtocolError;
using Kind = VelkorError::Kind;

namespace {

// Serialization and Other pass the bare text, while the kinds that break out of the switch share
// InvalidArgument and carry the core error's own display() text instead.
VelkorError from_core_error(const core::CoreError& error) {
  using CoreKind = core::CoreError::Kind;
  // There is no default label, so a compiler with switch warnings on can point out a core kind
  // that is not listed.
  switch (error.kind) {
    case CoreKind::Serialization:
    case CoreKind::Deserialization:
      return {Kind::Serialization, error.text};
    case CoreKind::Other:
      return {Kind::Internal, error.text};
    case CoreKind::InvalidMessage:
    case CoreKind::InvalidUserId:
    case CoreKind::InvalidAppId:
    case CoreKind::InvalidTtl:
    case CoreKind::InvalidHopCount:
    case CoreKind::InvalidServiceId:
      break;
  }
  return {Kind::InvalidArgument, error.display()};
}

}  // namespace

VelkorError VelkorError::from_protocol_error(const ProtocolError& error) {
  switch (error.kind()) {
    // Kinds with a fixed message leave the detail empty. Since operator== compares the detail too,
    // two such errors compare equal only while that holds.
    case ProtocolError::Kind::NotStarted:
      return {Kind::NotStarted};
    case ProtocolError::Kind::AlreadyStarted:
      return {Kind::AlreadyStarted};
    case ProtocolError::Kind::InvalidConfig:
      return {Kind::InvalidConfig, error.text()};
    case ProtocolError::Kind::Core:
      // The wrapped core error can be absent, so it is tested before the dereference; without it
      // only the text is left to report, as Internal.
      if (error.core_error()) return from_core_error(*error.core_error());
      return {Kind::Internal, error.text()};
    case ProtocolError::Kind::Transport:
      return {Kind::Transport, error.text()};
    // These two share Internal, whose display() adds no prefix, so the detail carries the source
    // error's full display() text rather than its bare text.
    case ProtocolError::Kind::Router:
    case ProtocolError::Kind::Reliability:
      return {Kind::Internal, error.display()};
    case ProtocolError::Kind::Mls:
      // An MLS failure that names a missing group takes the same kind as a direct GroupNotFound,
      // with the group as its detail, so the host has one case to handle.
      if (error.mls_missing_group()) return {Kind::GroupNotFound, *error.mls_missing_group()};
      return {Kind::Mls, error.text()};
    case ProtocolError::Kind::MlsNotInitialized:
      return {Kind::MlsNotInitialized};
    case ProtocolError::Kind::NoKeyPackage:
      return {Kind::NoKeyPackage, error.text()};
    case ProtocolError::Kind::SessionNotReady:
      return {Kind::SessionNotReady, std::string(protocol::variant_name(error.establishment_state()))};
    case ProtocolError::Kind::EncryptionFailed:
      return {Kind::EncryptionFailed, error.text()};
    case ProtocolError::Kind::Service:
      return {Kind::Service, error.text()};
    case ProtocolError::Kind::Serialization:
      return {Kind::Serialization, error.text()};
    case ProtocolError::Kind::UserBlocked:
      return {Kind::UserBlocked, error.text()};
    case ProtocolError::Kind::TooManyMediaTransfers:
      return {Kind::TooManyMediaTransfers, error.text()};
    case ProtocolError::Kind::GroupNotFound:
      return {Kind::GroupNotFound, error.text()};
    case ProtocolError::Kind::PermissionDenied:
      return {Kind::PermissionDenied, error.text()};
    case ProtocolError::Kind::InvalidState:
      return {Kind::InvalidState, error.text()};
    case ProtocolError::Kind::InvalidArgument:
      return {Kind::InvalidArgument, error.text()};
    case ProtocolError::Kind::DataLayerDisabled:
      return {Kind::DataLayerDisabled};
    case ProtocolError::Kind::DataLayerNoStorage:
      return {Kind::DataLayerNoStorage};
    case ProtocolError::Kind::DocumentTooLarge:
      // With 1200 compacted bytes and a cap of 1000 the detail reads "document is 1200 bytes
      // compacted, over the 1000 byte cap".
      return {Kind::DocumentTooLarge, fmt::format("document is {} bytes compacted, over the {} byte cap",
                                                  error.compacted_bytes(), error.cap_bytes())};
    case ProtocolError::Kind::DocumentCorrupt:
      return {Kind::DocumentCorrupt, error.text()};
    case ProtocolError::Kind::TelemetryConfigInvalid:
      return {Kind::TelemetryConfigInvalid, error.text()};
    case ProtocolError::Kind::Internal:
      return {Kind::Internal, error.text()};
  }
  // Every case above returns, so this is reached only when kind() holds a value outside the listed
  // ones.
  return {Kind::Internal, error.display()};
}

// Only the Transport kind becomes SendFailed here; any other kind converts exactly as it does for
// the remaining host methods.
VelkorError VelkorError::from_send_error(const ProtocolError& error) {
  if (error.kind() != ProtocolError::Kind::Transport) return from_protocol_error(error);
  // A link's own send failure reaches the host as its bare reason.
  constexpr std::string_view kSendFailedPrefix = "Send failed: ";
  const std::string& text = error.text();
  // Both the code and the prefix must match, and the prefix test also keeps substr in range. "Send
  // failed: timeout" becomes the detail "timeout", which display() shows as "Failed to send
  // message: timeout"; keeping the prefix would state the failure twice.
  if (error.transport_code() == "SEND_FAILED" && text.starts_with(kSendFailedPrefix)) {
    return {Kind::SendFailed, text.substr(kSendFailedPrefix.size())};
  }
  return {Kind::SendFailed, text};
}

// Lack of space is tested before the kind, so it gives Mls whichever kind the error has. The kinds
// that break out of the switch end as InvalidConfig.
VelkorError VelkorError::from_file_store_error(const file_store::FileStoreError& error) {
  using FileStoreKind = file_store::FileStoreError::Kind;
  // Reported as the initialisation over the stores reports a failed write.
  if (error.out_of_space()) return {Kind::Mls, error.display()};
  switch (error.kind) {
    case FileStoreKind::RootsOverlap: return {Kind::InvalidArgument, error.display()};
    case FileStoreKind::AlreadyOpen:
    case FileStoreKind::Closed: return {Kind::InvalidState, error.display()};
    case FileStoreKind::InvalidNamespace:
    case FileStoreKind::DirectoryUnusable:
    case FileStoreKind::KeyUnavailable:
    case FileStoreKind::WrongKey:
    case FileStoreKind::KeyCheckUnproven:
    case FileStoreKind::RecordKeyUnreadable:
    case FileStoreKind::StateWithoutIdentity:
    case FileStoreKind::StateOfAnotherIdentity: break;
  }
  return {Kind::InvalidConfig, error.display()};
}

// This text and wire_value() are what lower_declared_error sends to the host. Internal is the one
// listed kind that shows its detail alone, so that detail must make sense without a prefix.
std::string VelkorError::display() const {
  switch (kind_) {
    case Kind::NotStarted:
      return "Protocol not started";
    case Kind::AlreadyStarted:
      return "Protocol already started";
    case Kind::InvalidConfig:
      return "Invalid configuration: " + detail_;
    case Kind::SendFailed:
      return "Failed to send message: " + detail_;
    case Kind::NoKeyPackage:
      return "No key package available for recipient: " + detail_;
    case Kind::SessionNotReady:
      return "Session not ready: " + detail_;
    case Kind::EncryptionFailed:
      return "Failed to encrypt message: " + detail_;
    case Kind::InvalidState:
      return "Invalid state: " + detail_;
    case Kind::MlsNotInitialized:
      return "MLS not initialized";
    case Kind::Mls:
      return "MLS error: " + detail_;
    case Kind::UserBlocked:
      return "User is blocked: " + detail_;
    case Kind::TooManyMediaTransfers:
      // The detail lands in the middle of the sentence, so it has to be a short name and not a
      // message.
      return "Too many concurrent media transfers to " + detail_ + "; retry after an active transfer completes";
    case Kind::LockPoisoned:
      return "Internal lock poisoned: " + detail_;
    case Kind::Internal:
      return detail_;
    case Kind::Transport:
      return "Transport error: " + detail_;
    case Kind::Serialization:
      return "Serialization error: " + detail_;
    case Kind::Service:
      return "Service error: " + detail_;
    case Kind::GroupNotFound:
      return "Group not found: " + detail_;
    case Kind::PermissionDenied:
      return "Permission denied: " + detail_;
    case Kind::InvalidArgument:
      return "Invalid argument: " + detail_;
    case Kind::DataLayerDisabled:
      return "Data layer is disabled";
    case Kind::DataLayerNoStorage:
      return "Data layer has no storage; initializeMls must run first";
    case Kind::DocumentTooLarge:
      return "Document is over the size cap: " + detail_;
    case Kind::DocumentCorrupt:
      return "Document data is corrupt: " + detail_;
    case Kind::TelemetryConfigInvalid:
      return "telemetry config invalid: " + detail_;
  }
  return detail_;
}

// Only the part after the LockPoisoned prefix is built here; display() adds "Internal lock
// poisoned: " in front of the field name.
VelkorError poisoned_field_error(std::string_view field) {
  return VelkorError::lock_poisoned(std::string(field) + ": " + core::PoisonError{}.display());
}

// Failures go through the send conversion, so a link failure arrives as SendFailed and not as
// Transport.
std::expected<std::string, VelkorError> sent_id_text(
    const std::expected<platform::codec::Uuid, protocol::ProtocolError>& sent) {
  if (!sent) return std::unexpected(VelkorError::from_send_error(sent.error()));
  return sent->to_string();
}

}  // namespace velkor::ffi
