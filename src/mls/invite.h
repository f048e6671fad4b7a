// Invites: the short signed-or-unsigned text that carries a user's identity
// key, address and optional petname from one user to another, its byte
// layout, its signing payload, and its strict parser. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/peer_address.h"
#include "mls/identity_keys.h"
#include "mls/mls_error.h"
#include "platform/base/bytes.h"

namespace velkor::mls {

inline constexpr std::uint8_t kInviteVersion = 1;
inline constexpr std::uint8_t kInviteFlagPetname = 0x01;
inline constexpr std::uint8_t kInviteFlagSignature = 0x02;
inline constexpr std::size_t kMaxInvitePetnameBytes = 64;
inline constexpr std::string_view kInviteSigningTag = "velkor-invite-v1";

struct ParsedInvite {
  std::string address;  // re-encoded in canonical form
  Bytes public_key;     // 32 bytes
  std::optional<std::string> petname;
  bool is_signed = false;  // the invite carried a signature, and it verified
  friend bool operator==(const ParsedInvite&, const ParsedInvite&) = default;
};

// The cursor over decoded invite bytes; every failure is InvalidMessage.
class InviteReader {
 public:
  explicit InviteReader(ByteView bytes) : rest_(bytes) {}
  // "Invite is truncated: {field} needs {n} bytes, {left} remain"
  std::expected<std::uint8_t, MlsError> read_u8(std::string_view field);
  std::expected<ByteView, MlsError> read_bytes(std::size_t n, std::string_view field);
  // "Invite has {} trailing bytes"
  std::expected<void, MlsError> finish() const;

 private:
  ByteView rest_;
};

// The canonical payload under "velkor-invite-v1" of: the byte 1, the address
// text, the key bytes and the petname bytes (empty when none).
std::expected<Bytes, MlsError> invite_signing_payload(const core::PeerAddress& address, ByteView public_key,
                                                      std::optional<std::string_view> petname);

// Checks, in this order: key length (InvalidPublicKey), the key derives to
// `address`, petname length and characters, signature length (the others
// Serialization); an empty petname counts as none. Then the bytes as
// unpadded base64url. REQUIRES: the petname is valid UTF-8.
std::expected<std::string, MlsError> encode_invite(const core::PeerAddress& address, ByteView public_key,
                                                   std::optional<std::string_view> petname,
                                                   std::optional<ByteView> signature);

// The invite of the identity key, signed over its signing payload when `sign`.
std::expected<std::string, MlsError> create_invite(const IdentityKeyPair& identity,
                                                   std::optional<std::string_view> petname, bool sign);

// Trims White_Space, decodes, and checks each field as it is read; then the
// key's address binding and, for a signed invite, its signature (strict).
std::expected<ParsedInvite, MlsError> parse_invite(std::string_view text);

}  // namespace velkor::mls
