/*
 * Pins the texts and codes that transport errors expose, how errors are converted between layers,
 * and how transport names are read and written. The expected strings are compared in full, so a
 * change of wording or code shows up here. Conversions are checked in both directions: message
 * form errors coming in, and protocol errors going out.
 */
#include "transport/transport_error.h"

#include <gtest/gtest.h>

#include "core/message_json.h"
#include "protocol/protocol_error.h"
#include "transport/transport_status.h"
#include "protocol/transport_type.h"

namespace velkor::transport {

using protocol::TransportType;

namespace {

TEST(TransportError, DisplayAndCodeOfEveryKind) {
  // The rows stand in the order of the Kind enum, because the loop compares each kind's number
  // with its row index. A new kind needs its row at the matching position. `other` shows its text
  // without a prefix.
  const struct {
    TransportError error;
    const char* display;
    const char* code;
  } cases[] = {
      {TransportError::not_available("x"), "Transport not available: x", "TRANSPORT_NOT_AVAILABLE"},
      {TransportError::peer_not_reachable("x"), "Peer not reachable: x", "PEER_NOT_REACHABLE"},
      {TransportError::send_failed("x"), "Send failed: x", "SEND_FAILED"},
      {TransportError::receive_failed("x"), "Receive failed: x", "RECEIVE_FAILED"},
      {TransportError::configuration("x"), "Configuration error: x", "CONFIGURATION_ERROR"},
      {TransportError::serialization("x"), "Serialization error: x", "SERIALIZATION_ERROR"},
      {TransportError::core(core::CoreError::invalid_ttl(0)), "Core error: Invalid TTL: 0", "CORE_ERROR"},
      {TransportError::too_large(1'048'577, 1'048'576), "Message too large: 1048577 bytes exceeds limit of 1048576 bytes",
       "MESSAGE_TOO_LARGE"},
      {TransportError::crypto("x"), "Crypto error: x", "CRYPTO_ERROR"},
      {TransportError::other("x"), "x", "OTHER"},
  };
  int index = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.error.kind()), index++);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.code(), c.code);
  }
}

// A JSON failure becomes a serialization error with its text unchanged. A failure that wraps a
// core error stays a core error, and its display text is the same before and after the conversion.
TEST(TransportError, ConversionsFromMessageFormsAndIntoProtocolError) {
  const auto bad_json = core::MessageFormError::serialization("Failed to deserialize message: eof");
  EXPECT_EQ(transport_error_from(bad_json), TransportError::serialization("Failed to deserialize message: eof"));
  const auto bad_wire = core::MessageFormError::from_core(core::CoreError::deserialization("short"));
  const TransportError wire = transport_error_from(bad_wire);
  EXPECT_EQ(wire.kind(), TransportError::Kind::Core);
  EXPECT_EQ(wire.display(), "Core error: Deserialization error: short");
  EXPECT_EQ(wire.display(), bad_wire.display());

  // The outer error adds its own prefix to the text but passes the inner code on, so callers can
  // still tell why the transport failed.
  const protocol::ProtocolError wrapped = to_protocol_error(TransportError::peer_not_reachable("p"));
  EXPECT_EQ(wrapped.kind(), protocol::ProtocolError::Kind::Transport);
  EXPECT_EQ(wrapped.transport_code(), "PEER_NOT_REACHABLE");
  EXPECT_EQ(wrapped.display(), "Transport error: Peer not reachable: p");
}

// Case, hyphens and underscores make no difference, but a space does: "wifi direct" is not
// recognised. Unknown and empty names give Ble rather than an error, so a misspelt name goes
// unnoticed by the caller.
TEST(TransportNames, LenientNameReader) {
  const struct {
    const char* text;
    TransportType kind;
  } cases[] = {{"internet", TransportType::Internet},      {"INTERNET", TransportType::Internet},
               {"WiFi-Direct", TransportType::WifiDirect}, {"wifidirect", TransportType::WifiDirect},
               {"wifi_direct", TransportType::WifiDirect}, {"wifiDirect", TransportType::WifiDirect},
               {"Reticulum", TransportType::Reticulum},    {"nostr", TransportType::Nostr},
               {"ble", TransportType::Ble},                {"", TransportType::Ble},
               {"wifi direct", TransportType::Ble},        {"carrier pigeon", TransportType::Ble}};
  for (const auto& c : cases) EXPECT_EQ(protocol::transport_type_from_name(c.text), c.kind) << c.text;
  EXPECT_EQ(status_name(TransportStatus::Connecting), "Connecting");
  // The same kind has two spellings that differ only in capitals, "wifiDirect" and "WiFiDirect",
  // so the two functions are not interchangeable.
  EXPECT_EQ(transport_text(TransportType::WifiDirect), "wifiDirect");
  EXPECT_EQ(transport_variant_name(TransportType::WifiDirect), "WiFiDirect");
}

}  // namespace
}  // namespace velkor::transport
