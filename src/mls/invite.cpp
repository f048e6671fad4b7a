/*
 * Builds and reads invites as base64url text over a compact byte layout: version, flags, key,
 * length-prefixed address, then the optional petname and signature. Creating one derives the
 * address, signs the payload if asked, and leaves the field checks to the encoder. Parsing walks
 * the same layout with a cursor, insists that nothing is left over, and then ties the address to
 * the key and the signature to both. The two directions share the signing payload function, so any
 * change to it must suit both.
 */
#include "mls/invite.h"

#include <fmt/format.h>

#include "core/username.h"
#include "platform/codec/base64.h"
#include "platform/codec/byte_io.h"
#include "platform/text/utf8.h"
#include "sealed/canonical_payload.h"

namespace velkor::mls {

namespace codec = platform::codec;

namespace {

using Kind = MlsError::Kind;

// Kept apart from kInviteVersion: this byte goes into the signed payload, the other into the
// invite bytes. Changing it makes signatures over the earlier payload stop verifying.
constexpr std::uint8_t kInviteSigningVersion = 1;

// Failures while reading an invite are InvalidMessage and those while writing one are
// Serialization; the shared petname texts below are wrapped in whichever kind fits the direction.
MlsError invalid(std::string text) { return MlsError::with_text(Kind::InvalidMessage, std::move(text)); }
MlsError serialization(std::string text) { return MlsError::with_text(Kind::Serialization, std::move(text)); }

std::string petname_too_long(std::size_t length) {
  return fmt::format("Invite petname is {} bytes, maximum is {}", length, kMaxInvitePetnameBytes);
}

constexpr std::string_view kPetnameControlText = "Invite petname contains a control or format character";

}  // namespace

std::expected<std::uint8_t, MlsError> InviteReader::read_u8(std::string_view field) {
  auto bytes = read_bytes(1, field);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Indexing is in bounds because a successful read of one byte returns a view of exactly one
  // byte.
  return (*bytes)[0];
}

// Returns a view into the caller's buffer, not a copy, so the decoded bytes must outlive it. On
// failure the cursor does not move. With 10 bytes left, a request for 32 reports "needs 32 bytes,
// 10 remain".
std::expected<ByteView, MlsError> InviteReader::read_bytes(std::size_t n, std::string_view field) {
  if (n > rest_.size()) {
    return std::unexpected(
        invalid(fmt::format("Invite is truncated: {} needs {} bytes, {} remain", field, n, rest_.size())));
  }
  ByteView out = rest_.first(n);
  rest_ = rest_.subspan(n);
  return out;
}

std::expected<void, MlsError> InviteReader::finish() const {
  if (!rest_.empty()) return std::unexpected(invalid(fmt::format("Invite has {} trailing bytes", rest_.size())));
  return {};
}

// The address is signed as its encoded text, not as its raw bytes. No petname and an empty petname
// give the same payload, which lets the encoder drop an empty one after signing without spoiling
// the signature.
std::expected<Bytes, MlsError> invite_signing_payload(const core::PeerAddress& address, ByteView public_key,
                                                      std::optional<std::string_view> petname) {
  const std::string address_text = core::encode_address(address);
  const std::uint8_t version = kInviteSigningVersion;
  auto payload = sealed::canonical_payload(
      kInviteSigningTag,
      {ByteView(&version, 1), as_bytes(address_text), public_key, as_bytes(petname.value_or(std::string_view()))});
  if (!payload) return std::unexpected(from_sealed(payload.error()));
  return std::move(*payload);
}

// Does not verify the signature it is given, only its length; a wrong one is found when the invite
// is parsed.
std::expected<std::string, MlsError> encode_invite(const core::PeerAddress& address, ByteView public_key,
                                                   std::optional<std::string_view> petname,
                                                   std::optional<ByteView> signature) {
  // Must come before the flags are computed, since the parser refuses an invite that sets the
  // petname flag with length zero.
  if (petname && petname->empty()) petname.reset();
  auto derived = derive_address_from_key(public_key);
  if (!derived) return std::unexpected(std::move(derived.error()));
  if (*derived != address) return std::unexpected(serialization("Invite address is not the address this public key derives to"));
  if (petname && petname->size() > kMaxInvitePetnameBytes) {
    return std::unexpected(serialization(petname_too_long(petname->size())));
  }
  if (petname && core::has_control_or_format_char(*petname)) {
    return std::unexpected(serialization(std::string(kPetnameControlText)));
  }
  if (signature && signature->size() != kEd25519SignatureBytes) {
    return std::unexpected(serialization(
        fmt::format("Invite signature must be {} bytes, got {}", kEd25519SignatureBytes, signature->size())));
  }
  const std::string address_text = core::encode_address(address);
  codec::ByteWriter out;
  out.u8(kInviteVersion);
  // The flags announce which optional fields follow: 0 for neither, 1 for a petname, 2 for a
  // signature, 3 for both. The writes below must keep the order petname, then signature, because
  // the parser reads them so.
  out.u8(static_cast<std::uint8_t>((petname ? kInviteFlagPetname : 0) | (signature ? kInviteFlagSignature : 0)));
  out.bytes(public_key);
  out.u8(static_cast<std::uint8_t>(address_text.size())).text(address_text);
  // The 64-byte limit checked above guarantees that the length fits its single byte.
  if (petname) out.u8(static_cast<std::uint8_t>(petname->size())).text(*petname);
  if (signature) out.bytes(*signature);
  return codec::base64_url_unpadded(out.view());
}

// The petname is signed before its length and characters are checked; an unacceptable one still
// produces no invite, because the encoder refuses it.
std::expected<std::string, MlsError> create_invite(const IdentityKeyPair& identity,
                                                   std::optional<std::string_view> petname, bool sign) {
  auto address = derive_address_from_key(identity.public_key());
  if (!address) return std::unexpected(std::move(address.error()));
  std::optional<platform::crypto::Ed25519Signature> signature;
  if (sign) {
    auto payload = invite_signing_payload(*address, identity.public_key(), petname);
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto signed_payload = sign_data(identity, *payload);
    if (!signed_payload) return std::unexpected(std::move(signed_payload.error()));
    signature = *signed_payload;
  }
  // The view points into the local signature, which stays alive until the encoder has copied it
  // into the returned text.
  return encode_invite(*address, identity.public_key(), petname,
                       signature ? std::optional<ByteView>(*signature) : std::nullopt);
}

std::expected<ParsedInvite, MlsError> parse_invite(std::string_view text) {
  const codec::Base64Options options{codec::Base64Alphabet::UrlSafe, codec::Base64Padding::Refused};
  auto bytes = codec::base64_decode(platform::text::trim_unicode_whitespace(text), options);
  if (!bytes) return std::unexpected(invalid(fmt::format("Invite is not base64url: {}", bytes.error().display())));

  InviteReader in(*bytes);
  auto version = in.read_u8("version");
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version != kInviteVersion) {
    return std::unexpected(invalid(fmt::format("Unsupported invite version {}, expected {}", *version, kInviteVersion)));
  }
  auto flags = in.read_u8("flags");
  if (!flags) return std::unexpected(std::move(flags.error()));
  // The known flags are the two lowest bits, so any value above 3 has an unknown bit set. A value
  // of 4 is reported as 0b00000100.
  if (*flags > (kInviteFlagPetname | kInviteFlagSignature)) {
    return std::unexpected(invalid(fmt::format("Invite carries unknown flag bits: {:#010b}", *flags)));
  }
  auto public_key = in.read_bytes(kEd25519PublicKeyBytes, "public key");
  if (!public_key) return std::unexpected(std::move(public_key.error()));
  auto address_length = in.read_u8("address length");
  if (!address_length) return std::unexpected(std::move(address_length.error()));
  auto address_bytes = in.read_bytes(*address_length, "address");
  if (!address_bytes) return std::unexpected(std::move(address_bytes.error()));
  const std::string_view address_text = as_text(*address_bytes);
  if (!platform::text::is_valid_utf8(address_text)) return std::unexpected(invalid("Invite address is not UTF-8"));
  auto address = core::parse_address(address_text);
  if (!address) {
    return std::unexpected(invalid(fmt::format("Invite address is invalid: {}", address.error().display())));
  }

  std::optional<std::string> petname;
  if (*flags & kInviteFlagPetname) {
    auto petname_length = in.read_u8("petname length");
    if (!petname_length) return std::unexpected(std::move(petname_length.error()));
    if (*petname_length == 0) return std::unexpected(invalid("Invite sets the petname flag but carries an empty petname"));
    // Tested before the bytes are read, so a declared length of 65 is reported as too long even
    // when the invite is also truncated.
    if (*petname_length > kMaxInvitePetnameBytes) return std::unexpected(invalid(petname_too_long(*petname_length)));
    auto petname_bytes = in.read_bytes(*petname_length, "petname");
    if (!petname_bytes) return std::unexpected(std::move(petname_bytes.error()));
    const std::string_view petname_text = as_text(*petname_bytes);
    if (!platform::text::is_valid_utf8(petname_text)) return std::unexpected(invalid("Invite petname is not UTF-8"));
    if (core::has_control_or_format_char(petname_text)) return std::unexpected(invalid(std::string(kPetnameControlText)));
    petname.emplace(petname_text);
  }
  std::optional<ByteView> signature;
  if (*flags & kInviteFlagSignature) {
    auto signature_bytes = in.read_bytes(kEd25519SignatureBytes, "signature");
    if (!signature_bytes) return std::unexpected(std::move(signature_bytes.error()));
    signature = *signature_bytes;
  }
  // Unknown trailing data is refused, not skipped; the signature would not cover it.
  if (auto done = in.finish(); !done) return std::unexpected(std::move(done.error()));

  auto derived = derive_address_from_key(*public_key);
  if (!derived) return std::unexpected(std::move(derived.error()));
  // Compares the parsed addresses, not their texts. This runs for unsigned invites too, so an
  // address can never be paired with another key's invite.
  if (*derived != *address) {
    return std::unexpected(MlsError::with_text(Kind::VerificationFailed,
                                               "Invite address is not the address its public key derives to"));
  }
  // An unsigned invite passes with is_signed false, and its petname is then unauthenticated;
  // callers that need the key holder's word must look at that field.
  if (signature) {
    // The payload is rebuilt from the parsed fields with the address encoded afresh, so the
    // signature is checked against the canonical address text and not the spelling received.
    auto payload = invite_signing_payload(*address, *public_key, petname);
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto verified = verify_ed25519_signature_strict(*public_key, *payload, *signature);
    if (!verified) return std::unexpected(std::move(verified.error()));
    if (!*verified) {
      return std::unexpected(
          MlsError::with_text(Kind::VerificationFailed, "Invite signature does not verify under its public key"));
    }
  }
  // The key is copied because its view points into the decoded buffer, which dies with this call.
  return ParsedInvite{core::encode_address(*address), Bytes(public_key->begin(), public_key->end()),
                      std::move(petname), signature.has_value()};
}

}  // namespace velkor::mls
