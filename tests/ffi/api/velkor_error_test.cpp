/*
 * Pins how engine errors are turned into the errors a host sees: the kind, the display text and
 * the number sent over the wire. Protocol errors go through from_protocol_error in general and
 * through from_send_error when a send failed, which rewrites link failures and leaves others
 * alone. Hosts can depend on both texts and numbers, so the expectations are written out in full
 * instead of being built from the code under test.
 */
#include "ffi/api/velkor_error.h"

#include <gtest/gtest.h>

#include "core/core_error.h"

namespace velkor::ffi {
namespace {

using protocol::ProtocolError;
using Kind = VelkorError::Kind;

// One row of the conversion table: the engine error that goes in, and the kind and exact text that
// must come out.
struct ConversionCase {
  ProtocolError error;
  Kind kind;
  std::string display;
};

TEST(VelkorErrorTest, FromProtocolErrorKeepsMeaningAndText) {
  // The mapping is not one to one. Core errors are split by cause: a bad TTL becomes
  // InvalidArgument, a parse failure Serialization, anything else tested here Internal. Router and
  // reliability errors also become Internal but keep their prefix in the text. For transport
  // errors the code, such as SEND_FAILED, is dropped and only the message is shown.
  const std::vector<ConversionCase> cases = {
      {ProtocolError::not_started(), Kind::NotStarted, "Protocol not started"},
      {ProtocolError::already_started(), Kind::AlreadyStarted, "Protocol already started"},
      {ProtocolError::invalid_config("Protocol is not paused"), Kind::InvalidConfig,
       "Invalid configuration: Protocol is not paused"},
      {ProtocolError::core(core::CoreError::invalid_ttl(0)), Kind::InvalidArgument, "Invalid argument: Invalid TTL: 0"},
      {ProtocolError::core(core::CoreError::deserialization("bad json")), Kind::Serialization,
       "Serialization error: bad json"},
      {ProtocolError::core(core::CoreError::other("odd")), Kind::Internal, "odd"},
      {ProtocolError::transport("SEND_FAILED", "Send failed: radio off"), Kind::Transport,
       "Transport error: Send failed: radio off"},
      {ProtocolError::router("No transport available"), Kind::Internal, "Router error: No transport available"},
      {ProtocolError::reliability("ACK timeout for message x"), Kind::Internal,
       "Reliability error: ACK timeout for message x"},
      {ProtocolError::mls("Session not found for user: bob"), Kind::Mls, "MLS error: Session not found for user: bob"},
      {ProtocolError::mls_group_not_found("g1"), Kind::GroupNotFound, "Group not found: g1"},
      {ProtocolError::mls_not_initialized(), Kind::MlsNotInitialized, "MLS not initialized"},
      {ProtocolError::session_not_ready(protocol::EstablishmentState::SessionPending), Kind::SessionNotReady,
       "Session not ready: SessionPending"},
      {ProtocolError::permission_denied("Only admins can rename groups"), Kind::PermissionDenied,
       "Permission denied: Only admins can rename groups"},
      {ProtocolError::invalid_state("busy"), Kind::InvalidState, "Invalid state: busy"},
      {ProtocolError::invalid_argument("bad"), Kind::InvalidArgument, "Invalid argument: bad"},
      {ProtocolError::data_layer_no_storage(), Kind::DataLayerNoStorage,
       "Data layer has no storage; initializeMls must run first"},
      {ProtocolError::document_too_large(10, 5), Kind::DocumentTooLarge,
       "Document is over the size cap: document is 10 bytes compacted, over the 5 byte cap"},
      {ProtocolError::internal("Shared state mutex poisoned"), Kind::Internal, "Shared state mutex poisoned"},
  };
  for (const ConversionCase& c : cases) {
    const VelkorError converted = VelkorError::from_protocol_error(c.error);
    // The expected text is streamed so that a wrong kind can be traced to its row.
    EXPECT_EQ(converted.kind(), c.kind) << c.display;
    EXPECT_EQ(converted.display(), c.display);
  }
}

TEST(VelkorErrorTest, SendErrorsCarryTheLinkReason) {
  // For SEND_FAILED the inner "Send failed: " is cut off, so the reason follows the outer prefix
  // directly. Other link codes keep their whole message, and an error that isn't from a link
  // converts as usual.
  EXPECT_EQ(VelkorError::from_send_error(ProtocolError::transport("SEND_FAILED", "Send failed: radio off")).display(),
            "Failed to send message: radio off");
  EXPECT_EQ(
      VelkorError::from_send_error(ProtocolError::transport("PEER_NOT_REACHABLE", "Peer not reachable: bob")).display(),
      "Failed to send message: Peer not reachable: bob");
  EXPECT_EQ(VelkorError::from_send_error(ProtocolError::not_started()).display(), "Protocol not started");
}

// The number follows from the position in Kind: index 0 gives 1, index 12 gives 13, index 24 gives
// 25. Inserting or reordering kinds would shift the numbers hosts receive, and these three points
// are there to notice it.
TEST(VelkorErrorTest, WireValuesAreIndexPlusOne) {
  EXPECT_EQ(VelkorError(Kind::NotStarted).wire_value(), 1);
  EXPECT_EQ(VelkorError(Kind::LockPoisoned).wire_value(), 13);
  EXPECT_EQ(VelkorError(Kind::TelemetryConfigInvalid).wire_value(), 25);
}

TEST(VelkorErrorTest, PoisonedFieldNamesTheField) {
  // The field name is the one variable part; a poisoned protocol lock gives the same text with
  // "inner" in its place.
  EXPECT_EQ(poisoned_field_error("state").display(),
            "Internal lock poisoned: state: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace velkor::ffi
