// ProtocolError: the one error of the protocol core, 26 kinds in a fixed
// order, each with its display text and its lower snake case failure reason
// code. Value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"
#include "protocol/establishment_state.h"

namespace velkor::protocol {

class ProtocolError {
 public:
  enum class Kind : std::uint8_t {
    NotStarted = 0,
    AlreadyStarted = 1,
    InvalidConfig = 2,
    Core = 3,
    Transport = 4,
    Router = 5,
    Reliability = 6,
    Mls = 7,
    MlsNotInitialized = 8,
    NoKeyPackage = 9,
    SessionNotReady = 10,
    EncryptionFailed = 11,
    Service = 12,
    Serialization = 13,
    UserBlocked = 14,
    TooManyMediaTransfers = 15,
    GroupNotFound = 16,
    PermissionDenied = 17,
    InvalidState = 18,
    InvalidArgument = 19,
    DataLayerDisabled = 20,
    DataLayerNoStorage = 21,
    DocumentTooLarge = 22,
    DocumentCorrupt = 23,
    TelemetryConfigInvalid = 24,
    Internal = 25,
  };

  static ProtocolError not_started() { return ProtocolError(Kind::NotStarted); }
  static ProtocolError already_started() { return ProtocolError(Kind::AlreadyStarted); }
  static ProtocolError invalid_config(std::string text) { return {Kind::InvalidConfig, std::move(text)}; }
  static ProtocolError core(core::CoreError error);
  // A link error by its code ("PEER_NOT_REACHABLE", ...) and display text;
  // the code decides the reason code.
  static ProtocolError transport(std::string code, std::string display);
  // Wrapped component errors, each by its display text.
  static ProtocolError router(std::string display) { return {Kind::Router, std::move(display)}; }
  static ProtocolError reliability(std::string display) { return {Kind::Reliability, std::move(display)}; }
  static ProtocolError mls(std::string display) { return {Kind::Mls, std::move(display)}; }
  // The MLS layer's "group not found", which keeps the group id so the
  // host boundary can report it as its own kind.
  static ProtocolError mls_group_not_found(std::string group_id);
  static ProtocolError service(std::string display) { return {Kind::Service, std::move(display)}; }
  static ProtocolError mls_not_initialized() { return ProtocolError(Kind::MlsNotInitialized); }
  static ProtocolError no_key_package(std::string recipient) { return {Kind::NoKeyPackage, std::move(recipient)}; }
  static ProtocolError session_not_ready(EstablishmentState state);
  static ProtocolError encryption_failed(std::string text) { return {Kind::EncryptionFailed, std::move(text)}; }
  static ProtocolError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static ProtocolError user_blocked(std::string user) { return {Kind::UserBlocked, std::move(user)}; }
  static ProtocolError too_many_media_transfers(std::string recipient) {
    return {Kind::TooManyMediaTransfers, std::move(recipient)};
  }
  static ProtocolError group_not_found(std::string group_id) { return {Kind::GroupNotFound, std::move(group_id)}; }
  static ProtocolError permission_denied(std::string text) { return {Kind::PermissionDenied, std::move(text)}; }
  static ProtocolError invalid_state(std::string text) { return {Kind::InvalidState, std::move(text)}; }
  static ProtocolError invalid_argument(std::string text) { return {Kind::InvalidArgument, std::move(text)}; }
  static ProtocolError data_layer_disabled() { return ProtocolError(Kind::DataLayerDisabled); }
  static ProtocolError data_layer_no_storage() { return ProtocolError(Kind::DataLayerNoStorage); }
  static ProtocolError document_too_large(std::uint64_t compacted_bytes, std::uint64_t cap_bytes);
  static ProtocolError document_corrupt(std::string text) { return {Kind::DocumentCorrupt, std::move(text)}; }
  static ProtocolError telemetry_config_invalid(std::string text) {
    return {Kind::TelemetryConfigInvalid, std::move(text)};
  }
  static ProtocolError internal(std::string text) { return {Kind::Internal, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried text; for a wrapped error its display text.
  const std::string& text() const { return text_; }
  // Core only.
  const std::optional<core::CoreError>& core_error() const { return core_; }
  // Transport only.
  const std::string& transport_code() const { return transport_code_; }
  // Mls only: the group id of an MLS "group not found".
  const std::optional<std::string>& mls_missing_group() const { return mls_missing_group_; }
  // SessionNotReady only.
  EstablishmentState establishment_state() const { return state_; }
  // DocumentTooLarge only.
  std::uint64_t compacted_bytes() const { return compacted_bytes_; }
  std::uint64_t cap_bytes() const { return cap_bytes_; }

  // "Protocol not started", "Invalid configuration: initial_ttl must be ...", ...
  std::string display() const;

  // "protocol_state_invalid", "invalid_request", ... (15 codes).
  std::string_view reason_code() const;

  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;

 private:
  explicit ProtocolError(Kind kind) : kind_(kind) {}
  ProtocolError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<core::CoreError> core_;
  std::string transport_code_;
  std::optional<std::string> mls_missing_group_;
  EstablishmentState state_ = EstablishmentState::NoKeyPackage;
  std::uint64_t compacted_bytes_ = 0;
  std::uint64_t cap_bytes_ = 0;
};

}  // namespace velkor::protocol
