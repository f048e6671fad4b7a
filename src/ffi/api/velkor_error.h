// VelkorError: the one error the host sees from a fallible call, 25 kinds
// in their wire order, each with its fixed message, and the two conversions
// from ProtocolError. Value type.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/codec/uuid.h"
#include "protocol/protocol_error.h"

namespace velkor::file_store {
struct FileStoreError;
}

namespace velkor::ffi {

class VelkorError {
 public:
  enum class Kind : std::uint8_t {
    NotStarted = 0,
    AlreadyStarted = 1,
    InvalidConfig = 2,
    SendFailed = 3,
    NoKeyPackage = 4,
    SessionNotReady = 5,
    EncryptionFailed = 6,
    InvalidState = 7,
    MlsNotInitialized = 8,
    Mls = 9,
    UserBlocked = 10,
    TooManyMediaTransfers = 11,
    LockPoisoned = 12,
    Internal = 13,
    Transport = 14,
    Serialization = 15,
    Service = 16,
    GroupNotFound = 17,
    PermissionDenied = 18,
    InvalidArgument = 19,
    DataLayerDisabled = 20,
    DataLayerNoStorage = 21,
    DocumentTooLarge = 22,
    DocumentCorrupt = 23,
    TelemetryConfigInvalid = 24,
  };

  // `detail` is ignored by the kinds without payload; SessionNotReady
  // carries the establishment state's variant name.
  VelkorError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  static VelkorError lock_poisoned(std::string detail) { return {Kind::LockPoisoned, std::move(detail)}; }
  static VelkorError invalid_state(std::string detail) { return {Kind::InvalidState, std::move(detail)}; }
  static VelkorError invalid_config(std::string detail) { return {Kind::InvalidConfig, std::move(detail)}; }
  static VelkorError internal(std::string detail) { return {Kind::Internal, std::move(detail)}; }
  static VelkorError invalid_argument(std::string detail) { return {Kind::InvalidArgument, std::move(detail)}; }

  // Most host methods.
  static VelkorError from_protocol_error(const protocol::ProtocolError& error);
  // Send-type methods: a link failure becomes SendFailed.
  static VelkorError from_send_error(const protocol::ProtocolError& error);
  // Opening the built-in stores: overlapping roots are InvalidArgument, a
  // held lock or a closed store InvalidState, a full device or quota Mls (as
  // a failed write of the initialisation), the rest InvalidConfig, each with
  // the error's text.
  static VelkorError from_file_store_error(const file_store::FileStoreError& error);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // Index + 1, as the host numbers the kinds.
  std::int32_t wire_value() const { return static_cast<std::int32_t>(kind_) + 1; }

  // "Protocol not started", "Invalid configuration: {}", ...
  std::string display() const;

  friend bool operator==(const VelkorError&, const VelkorError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

// The detail of a poisoned field lock: "<field>: poisoned lock: another
// task failed inside".
VelkorError poisoned_field_error(std::string_view field);

// A send's result for the host: the message id as its lower-case UUID text,
// or the error converted with VelkorError::from_send_error.
std::expected<std::string, VelkorError> sent_id_text(
    const std::expected<platform::codec::Uuid, protocol::ProtocolError>& sent);

}  // namespace velkor::ffi
