// Display texts and failure reason codes of every ProtocolError kind.
#include "protocol/protocol_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::protocol {
namespace {

using K = ProtocolError::Kind;

// One row of the table: an error built by its factory, and the three things it must report. The
// display text is meant for reading, while the reason is a coarser code that several kinds share.
struct Case {
  ProtocolError error;
  K kind;
  std::string display;
  std::string reason;
};

// Walks one error of each listed kind through kind(), display() and reason_code(). The numeric
// value of the kind is checked as well, so reordering the enum fails here even when every text
// stays the same.
TEST(ProtocolError, EveryKindDisplaysItsTextAndReasonCode) {
  // Rows must stay in enum order, because the loop uses the row index as the expected kind value.
  // Most kinds put a fixed prefix before their detail, but PermissionDenied, InvalidState,
  // InvalidArgument and Internal show the detail alone, so an empty detail gives an empty text.
  // GroupNotFound keeps its prefix and trailing space even when the id is empty.
  const std::vector<Case> cases = {
      {ProtocolError::not_started(), K::NotStarted, "Protocol not started", "protocol_state_invalid"},
      {ProtocolError::already_started(), K::AlreadyStarted, "Protocol already started", "protocol_state_invalid"},
      {ProtocolError::invalid_config("Protocol is not paused"), K::InvalidConfig,
       "Invalid configuration: Protocol is not paused", "invalid_request"},
      {ProtocolError::core(core::CoreError::invalid_hop_count(255)), K::Core, "Core error: Invalid hop count: 255",
       "serialization_failed"},
      {ProtocolError::transport("PEER_NOT_REACHABLE", "Peer not reachable: bob"), K::Transport,
       "Transport error: Peer not reachable: bob", "peer_not_reachable"},
      {ProtocolError::router("No transport available"), K::Router, "Router error: No transport available",
       "transport_send_failed"},
      {ProtocolError::reliability("ACK timeout for message m"), K::Reliability,
       "Reliability error: ACK timeout for message m", "transport_send_failed"},
      {ProtocolError::mls("Session not found for user: bob"), K::Mls, "MLS error: Session not found for user: bob",
       "crypto_failed"},
      {ProtocolError::mls_not_initialized(), K::MlsNotInitialized, "MLS encryption not initialized",
       "session_not_ready"},
      {ProtocolError::no_key_package("bob"), K::NoKeyPackage, "No key package available for recipient: bob",
       "session_not_ready"},
      {ProtocolError::session_not_ready(EstablishmentState::HaveKeyPackage), K::SessionNotReady,
       "Session not ready: HaveKeyPackage", "session_not_ready"},
      {ProtocolError::encryption_failed("bad key"), K::EncryptionFailed, "Failed to encrypt message: bad key",
       "crypto_failed"},
      {ProtocolError::service("unknown service"), K::Service, "Service error: unknown service",
       "transport_send_failed"},
      {ProtocolError::serialization("eof"), K::Serialization, "Serialization error: eof", "serialization_failed"},
      {ProtocolError::user_blocked("mallory"), K::UserBlocked, "User is blocked: mallory", "recipient_blocked"},
      {ProtocolError::too_many_media_transfers("bob"), K::TooManyMediaTransfers,
       "Too many concurrent media transfers to bob; retry after an active transfer completes", "media_transfer_limit"},
      {ProtocolError::group_not_found(""), K::GroupNotFound, "Group not found: ", "group_not_found"},
      {ProtocolError::permission_denied(""), K::PermissionDenied, "", "invalid_request"},
      {ProtocolError::invalid_state("Protocol not started"), K::InvalidState, "Protocol not started",
       "protocol_state_invalid"},
      {ProtocolError::invalid_argument("bad"), K::InvalidArgument, "bad", "invalid_request"},
      {ProtocolError::data_layer_disabled(), K::DataLayerDisabled, "Data layer is disabled", "data_unavailable"},
      {ProtocolError::data_layer_no_storage(), K::DataLayerNoStorage,
       "Data layer has no storage; initialize_mls must run first", "data_unavailable"},
      {ProtocolError::document_too_large(5000000, 4194304), K::DocumentTooLarge,
       "Document is 5000000 bytes compacted, over the 4194304 byte cap", "data_doc_too_large"},
      {ProtocolError::document_corrupt("bad header"), K::DocumentCorrupt, "Document data is corrupt: bad header",
       "data_corrupt"},
      {ProtocolError::telemetry_config_invalid("api_key"), K::TelemetryConfigInvalid,
       "telemetry config invalid: api_key", "invalid_request"},
      {ProtocolError::internal("Shared state mutex poisoned"), K::Internal, "Shared state mutex poisoned",
       "transport_send_failed"},
  };
  // Guards the table length: a kind added to the enum needs its own row at the matching index and
  // a higher count here.
  ASSERT_EQ(cases.size(), 26U);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.display);
    // Row 0 is NotStarted, row 3 is Core and row 25 is Internal; a row inserted in the wrong place
    // shifts all those after it and fails from there on.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.reason_code(), c.reason);
  }
}

// A group missing on the MLS side has kind Mls, not GroupNotFound, and carries the group id as
// separate data.
TEST(ProtocolError, MlsGroupNotFoundKeepsTheGroupId) {
  const ProtocolError error = ProtocolError::mls_group_not_found("g1");
  EXPECT_EQ(error.kind(), ProtocolError::Kind::Mls);
  EXPECT_EQ(error.display(), "MLS error: Group not found: g1");
  EXPECT_EQ(error.mls_missing_group(), std::optional<std::string>("g1"));
  // The same display text built through the plain factory yields no id, so callers cannot rely on
  // the message wording to find the missing group.
  EXPECT_EQ(ProtocolError::mls("Group not found: g1").mls_missing_group(), std::nullopt);
}

// For transport errors the reason depends on the link code passed in, not on the kind alone. Five
// codes have a reason of their own; the other five rows, the unrecognised "OTHER" among them,
// share transport_send_failed.
TEST(ProtocolError, TransportReasonFollowsTheLinkErrorCode) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"TRANSPORT_NOT_AVAILABLE", "transport_not_connected"},
      {"PEER_NOT_REACHABLE", "peer_not_reachable"},
      {"SEND_FAILED", "transport_send_failed"},
      {"RECEIVE_FAILED", "transport_send_failed"},
      {"CONFIGURATION_ERROR", "transport_send_failed"},
      {"SERIALIZATION_ERROR", "serialization_failed"},
      {"CORE_ERROR", "transport_send_failed"},
      {"MESSAGE_TOO_LARGE", "message_too_large"},
      {"CRYPTO_ERROR", "crypto_failed"},
      {"OTHER", "transport_send_failed"},
  };
  // The detail "x" is the same for each row, which leaves the code as the only input that can
  // change the reason.
  for (const auto& [code, reason] : table) {
    EXPECT_EQ(ProtocolError::transport(code, "x").reason_code(), reason) << code;
  }
}

// Errors that wrap another value must hand it back intact, so a caller can branch on the inner
// kind, state or code instead of parsing text.
TEST(ProtocolError, WrappedErrorsKeepTheirPayload) {
  auto core = ProtocolError::core(core::CoreError::invalid_user_id("User ID cannot be empty"));
  ASSERT_TRUE(core.core_error().has_value());
  EXPECT_EQ(core.core_error()->kind, core::CoreError::Kind::InvalidUserId);
  // The prefixes stack: the outer "Core error: " comes first, then the inner error's own display
  // text with its prefix.
  EXPECT_EQ(core.display(), "Core error: Invalid user ID: User ID cannot be empty");
  EXPECT_EQ(ProtocolError::session_not_ready(EstablishmentState::SessionPending).establishment_state(),
            EstablishmentState::SessionPending);
  EXPECT_EQ(ProtocolError::transport("MESSAGE_TOO_LARGE", "m").transport_code(), "MESSAGE_TOO_LARGE");
  // These names also appear in the SessionNotReady display text, so renaming a state changes what
  // that error shows.
  EXPECT_EQ(variant_name(EstablishmentState::NoKeyPackage), "NoKeyPackage");
  EXPECT_EQ(variant_name(EstablishmentState::SessionConfirmed), "SessionConfirmed");
}

}  // namespace
}  // namespace velkor::protocol
