/*
 * Reads, writes and verifies the records that tie a username to an address, an identity key and a
 * Nostr author key. parse_discovery_document turns JSON text into either a record or a retraction,
 * checking form alone. A parsed record proves nothing until verify_discovery_record has compared
 * it with the queried name and the publishing key and checked its signature. That signature covers
 * the bytes of discovery_signing_payload, which signer and verifier must build alike.
 */
#include "mls/discovery_record.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/json_fields.h"
#include "core/username.h"
#include "mls/identity_keys.h"
#include "platform/codec/base64.h"
#include "platform/codec/byte_io.h"
#include "platform/codec/hex.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "sealed/canonical_payload.h"

namespace velkor::mls {

namespace json = platform::json;
namespace codec = platform::codec;

namespace {

constexpr std::uint8_t kDiscoverySigningVersion = 1;

// The position of a name is the index the switch in DiscoveryRecordV1::deserialize works by: "v"
// is 0 and "sig" is 6. Reordering the names without the cases would send a field to the wrong
// reader.
const core::RecordShape<7> kRecordShape{
    "struct DiscoveryRecordV1",
    {"v", "username", "address", "pubkey", "nostr_author", "issued_at_ms", "sig"},
    0b1111111,
    7,
};

// Here too the order matters: index 0 is "v", and deserialize takes the other one as "retracted".
const core::RecordShape<2> kTombstoneShape{"struct DiscoveryTombstoneV1", {"v", "retracted"}, 0b11, 2};

// An address that doesn't parse is wrapped as a JSON error, so that core::read_record sees one
// error type whatever went wrong in a field. The base64 and hex readers below do the same.
std::expected<core::PeerAddress, json::JsonError> read_address(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto address = core::parse_address(*text);
  if (!address) return std::unexpected(json::custom_error(address.error().display()));
  return *address;
}

std::expected<Bytes, json::JsonError> read_base64(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto bytes = codec::base64_decode(*text);
  if (!bytes) return std::unexpected(json::custom_error(bytes.error().display()));
  return std::move(*bytes);
}

std::expected<Bytes, json::JsonError> read_hex(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto bytes = codec::hex_decode(*text);
  if (!bytes) return std::unexpected(json::custom_error(bytes.error().display()));
  return std::move(*bytes);
}

}  // namespace

std::expected<std::string, json::JsonError> deserialize_discovery_username(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return text;
  auto normal = core::normalize_username(*text);
  if (!normal) return std::unexpected(json::custom_error(normal.error().display()));
  // A name in another form is refused, not converted. The signature covers the username's exact
  // bytes, and verify_discovery_record compares it byte for byte with the queried name, so a
  // silent change here would make a valid record fail later.
  if (*normal != *text) return std::unexpected(json::custom_error("username is not in normalized form"));
  return text;
}

std::string DiscoveryRecordV1::serialize() const {
  json::Writer out;
  out.begin_object();
  out.key("v").u64(v);
  out.key("username").string(username);
  out.key("address").string(core::encode_address(address));
  out.key("pubkey").string(codec::base64_standard(pubkey));
  // The author key is written in hex while the identity key and signature use base64; deserialize
  // must decode each the same way.
  out.key("nostr_author").string(codec::hex_encode(nostr_author));
  out.key("issued_at_ms").u64(issued_at_ms);
  out.key("sig").string(codec::base64_standard(sig));
  out.end_object();
  return out.take();
}

// Decoded byte fields are taken at whatever length they have; verify_discovery_record checks their
// sizes. The first field that fails ends the reading, and the partly filled record is dropped.
std::expected<DiscoveryRecordV1, json::JsonError> DiscoveryRecordV1::deserialize(const json::Value& value) {
  DiscoveryRecordV1 record;
  auto read = core::read_record(value, kRecordShape,
                                [&](std::size_t index, const json::Value& field) -> std::expected<void, json::JsonError> {
                                  switch (index) {
                                    case 0:
                                      return core::assign(record.v, json::read_u8(field));
                                    case 1:
                                      return core::assign(record.username, deserialize_discovery_username(field));
                                    case 2:
                                      return core::assign(record.address, read_address(field));
                                    case 3:
                                      return core::assign(record.pubkey, read_base64(field));
                                    case 4:
                                      return core::assign(record.nostr_author, read_hex(field));
                                    case 5:
                                      return core::assign(record.issued_at_ms, json::read_u64(field));
                                    // This is index 6, "sig". A field added to kRecordShape
                                    // without its own case would land here and overwrite the
                                    // signature.
                                    default:
                                      return core::assign(record.sig, read_base64(field));
                                  }
                                });
  if (!read) return std::unexpected(std::move(read.error()));
  return record;
}

std::string DiscoveryTombstoneV1::serialize() const {
  json::Writer out;
  out.begin_object();
  out.key("v").u64(v);
  out.key("retracted").boolean(retracted);
  out.end_object();
  return out.take();
}

// A document with "retracted" set to false also reads successfully, so the caller has to test the
// flag and not just the success.
std::expected<DiscoveryTombstoneV1, json::JsonError> DiscoveryTombstoneV1::deserialize(const json::Value& value) {
  DiscoveryTombstoneV1 tombstone;
  auto read = core::read_record(value, kTombstoneShape,
                                [&](std::size_t index, const json::Value& field) -> std::expected<void, json::JsonError> {
                                  if (index == 0) return core::assign(tombstone.v, json::read_u8(field));
                                  return core::assign(tombstone.retracted, json::read_bool(field));
                                });
  if (!read) return std::unexpected(std::move(read.error()));
  return tombstone;
}

std::expected<DiscoveryDocument, MlsError> parse_discovery_document(std::string_view text) {
  auto malformed = [](const json::JsonError& error) {
    return MlsError::with_text(MlsError::Kind::Deserialization,
                               fmt::format("Discovery record is malformed: {}", error.display()));
  };
  auto value = json::parse(text);
  if (!value) return std::unexpected(malformed(value.error()));
  // The tombstone is tried first and its error is thrown away, since an ordinary record is
  // expected to fail this shape. For example, {"v":1,"retracted":true} gives DiscoveryRetracted,
  // while the same text with false falls through to the record reader. A malformed document is
  // therefore reported with the record reader's error.
  if (auto tombstone = DiscoveryTombstoneV1::deserialize(*value); tombstone && tombstone->retracted) {
    return DiscoveryRetracted{};
  }
  auto record = DiscoveryRecordV1::deserialize(*value);
  if (!record) return std::unexpected(malformed(record.error()));
  return std::move(*record);
}

std::expected<Bytes, MlsError> discovery_signing_payload(const DiscoveryRecordV1& record) {
  // The payload starts with the signing version and not with record.v, so the signature doesn't
  // cover record.v; verify_discovery_record checks that field by itself.
  const std::uint8_t version = kDiscoverySigningVersion;
  const std::string address = core::encode_address(record.address);
  codec::ByteWriter issued_at;
  // The time goes in as eight big-endian bytes, so 258 ends in 01 02 after six zero bytes. The
  // writer has to live until canonical_payload returns, because the list holds a view of its
  // buffer.
  issued_at.u64_be(record.issued_at_ms);
  // The signature is left out, being made from these bytes. The address goes in as its encoded
  // text, so a change in how addresses are spelled would invalidate existing signatures.
  auto payload = sealed::canonical_payload(kDiscoverySigningTag,
                                           {ByteView(&version, 1), as_bytes(record.username), as_bytes(address),
                                            record.pubkey, record.nostr_author, issued_at.view()});
  if (!payload) return std::unexpected(from_sealed(payload.error()));
  return std::move(*payload);
}

// The initializers in these factories are positional: kind, field, found, expected, claimed,
// queried. Members a kind doesn't use stay empty or zero, and display reads just those its kind
// fills.
DiscoveryError DiscoveryError::unsupported_version(std::size_t found, std::size_t expected) {
  return DiscoveryError{Kind::UnsupportedVersion, {}, found, expected, {}, {}};
}

DiscoveryError DiscoveryError::field_length(std::string field, std::size_t found, std::size_t expected) {
  return DiscoveryError{Kind::FieldLength, std::move(field), found, expected, {}, {}};
}

DiscoveryError DiscoveryError::username_mismatch(std::string claimed, std::string queried) {
  return DiscoveryError{Kind::UsernameMismatch, {}, 0, 0, std::move(claimed), std::move(queried)};
}

std::string DiscoveryError::display() const {
  switch (kind) {
    case Kind::UnsupportedVersion:
      return fmt::format("discovery record version is {}, expected {}", found, expected);
    case Kind::FieldLength:
      return fmt::format("discovery record field '{}' is {} bytes, expected {}", field, found, expected);
    case Kind::UsernameMismatch:
      return fmt::format("discovery record claims '{}' but '{}' was queried", claimed, queried);
    case Kind::AddressMismatch:
      return "discovery record address is not the address its public key derives to";
    case Kind::BadSignature:
      return "discovery record signature does not verify";
    case Kind::ForeignNostrKey:
      return "discovery record was published under a foreign Nostr key";
  }
  // Reached only by a kind outside the listed values; the switch has no default.
  return {};
}

std::expected<void, DiscoveryError> verify_discovery_record(const DiscoveryRecordV1& record,
                                                            std::string_view queried_username, ByteView author_key) {
  using Kind = DiscoveryError::Kind;
  // Checks run from cheap to costly and the first failure is returned. Version and sizes come
  // first, so that key derivation and signature checking get fields of the expected length.
  if (record.v != kDiscoveryRecordVersion) {
    return std::unexpected(DiscoveryError::unsupported_version(record.v, kDiscoveryRecordVersion));
  }
  if (record.pubkey.size() != kEd25519PublicKeyBytes) {
    return std::unexpected(DiscoveryError::field_length("pubkey", record.pubkey.size(), kEd25519PublicKeyBytes));
  }
  // A Nostr public key is 32 bytes, the same as an Ed25519 one, so the same constant serves for
  // both.
  if (record.nostr_author.size() != kEd25519PublicKeyBytes) {
    return std::unexpected(DiscoveryError::field_length("nostr_author", record.nostr_author.size(), kEd25519PublicKeyBytes));
  }
  if (record.sig.size() != kEd25519SignatureBytes) {
    return std::unexpected(DiscoveryError::field_length("sig", record.sig.size(), kEd25519SignatureBytes));
  }
  // The match is exact, so the caller must pass the queried name in normalized form.
  if (record.username != queried_username) {
    return std::unexpected(DiscoveryError::username_mismatch(record.username, std::string(queried_username)));
  }
  auto derived = derive_address_from_key(record.pubkey);
  // A key that can't be turned into an address and one that gives a different address are reported
  // alike.
  if (!derived || *derived != record.address) return std::unexpected(DiscoveryError::of(Kind::AddressMismatch));
  auto payload = discovery_signing_payload(record);
  // A payload that can't be built leaves nothing to verify, so it counts as a bad signature, as
  // does an error from the verifier below.
  if (!payload) return std::unexpected(DiscoveryError::of(Kind::BadSignature));
  auto verified = verify_ed25519_signature_strict(record.pubkey, *payload, record.sig);
  if (!verified || !*verified) return std::unexpected(DiscoveryError::of(Kind::BadSignature));
  // The signature shows that the identity key's owner named this Nostr author; this shows that the
  // same author published the document. Without it, a valid record copied and published again
  // under another Nostr key would pass.
  if (author_key.size() != record.nostr_author.size() || !std::ranges::equal(author_key, record.nostr_author)) {
    return std::unexpected(DiscoveryError::of(Kind::ForeignNostrKey));
  }
  return {};
}

}  // namespace velkor::mls
