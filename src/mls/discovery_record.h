// Discovery records: the signed JSON document that binds a claimed username
// to an identity key, peer address and Nostr publishing key, its tombstone,
// the signing payload, the parser and the verification. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/peer_address.h"
#include "mls/mls_error.h"
#include "platform/base/bytes.h"
#include "platform/json/json_error.h"

namespace velkor::platform::json {
class Value;
}

namespace velkor::mls {

inline constexpr std::uint8_t kDiscoveryRecordVersion = 1;
inline constexpr std::string_view kDiscoverySigningTag = "velkor-disc-v1";

struct DiscoveryRecordV1 {
  std::uint8_t v = kDiscoveryRecordVersion;
  std::string username;  // in normalised form
  core::PeerAddress address;
  Bytes pubkey;        // 32 bytes when valid
  Bytes nostr_author;  // 32 bytes when valid
  std::uint64_t issued_at_ms = 0;
  Bytes sig;  // 64 bytes when valid

  // Compact JSON, keys in field order; pubkey and sig standard base64,
  // nostr_author lower-case hex.
  std::string serialize() const;
  // An object with all seven keys (others ignored, none repeated) or a
  // seven-element array in field order.
  static std::expected<DiscoveryRecordV1, platform::json::JsonError> deserialize(const platform::json::Value& value);

  friend bool operator==(const DiscoveryRecordV1&, const DiscoveryRecordV1&) = default;
};

struct DiscoveryTombstoneV1 {
  std::uint8_t v = kDiscoveryRecordVersion;
  bool retracted = true;

  // {"v":1,"retracted":true}
  std::string serialize() const;
  static std::expected<DiscoveryTombstoneV1, platform::json::JsonError> deserialize(const platform::json::Value& value);

  friend bool operator==(const DiscoveryTombstoneV1&, const DiscoveryTombstoneV1&) = default;
};

// The username field reader: the text only when it equals its normal form;
// otherwise the normaliser's text or "username is not in normalized form".
std::expected<std::string, platform::json::JsonError> deserialize_discovery_username(const platform::json::Value& value);

struct DiscoveryRetracted {
  friend bool operator==(DiscoveryRetracted, DiscoveryRetracted) = default;
};
using DiscoveryDocument = std::variant<DiscoveryRecordV1, DiscoveryRetracted>;

// A tombstone with `retracted` true is a retraction (its `v` not examined);
// anything else is read as a record, whose failure is Deserialization
// "Discovery record is malformed: {}".
std::expected<DiscoveryDocument, MlsError> parse_discovery_document(std::string_view text);

// The canonical payload under "velkor-disc-v1" of: the byte 1, username,
// address text, pubkey, nostr_author, issued_at_ms as 8 bytes big-endian.
std::expected<Bytes, MlsError> discovery_signing_payload(const DiscoveryRecordV1& record);

struct DiscoveryError {
  enum class Kind : std::uint8_t {
    UnsupportedVersion = 0,
    FieldLength = 1,
    UsernameMismatch = 2,
    AddressMismatch = 3,
    BadSignature = 4,
    ForeignNostrKey = 5,
  };

  Kind kind = Kind::BadSignature;
  std::string field;       // FieldLength: "pubkey", "nostr_author" or "sig"
  std::size_t found = 0;   // UnsupportedVersion: the version; FieldLength: the length
  std::size_t expected = 0;
  std::string claimed;  // UsernameMismatch
  std::string queried;

  static DiscoveryError of(Kind kind) { return DiscoveryError{kind, {}, 0, 0, {}, {}}; }
  static DiscoveryError unsupported_version(std::size_t found, std::size_t expected);
  static DiscoveryError field_length(std::string field, std::size_t found, std::size_t expected);
  static DiscoveryError username_mismatch(std::string claimed, std::string queried);

  std::string display() const;

  friend bool operator==(const DiscoveryError&, const DiscoveryError&) = default;
};

// The eight checks in order: version, the three field lengths, the queried
// username, the key's address, the signature (strict), the carrying
// event's author key. The issue time is not checked here.
std::expected<void, DiscoveryError> verify_discovery_record(const DiscoveryRecordV1& record,
                                                            std::string_view queried_username, ByteView author_key);

}  // namespace velkor::mls
