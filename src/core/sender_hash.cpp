/*
 * Shortens a sender's user id to a fixed-size key by keeping the front of its SHA-256 digest, and
 * converts that key to and from hex text.
 */
#include "core/sender_hash.h"

#include <algorithm>
#include <span>

#include "platform/codec/hex.h"
#include "platform/crypto/hash.h"

namespace velkor::core {

SenderHash SenderHash::of(std::string_view sender) {
  // The bytes are hashed as given, with no case folding, so ids that differ only in case get
  // different keys.
  const platform::crypto::Sha256Digest digest = platform::crypto::sha256(as_bytes(sender));
  SenderHash hash;
  std::copy_n(digest.begin(), hash.bytes.size(), hash.bytes.begin());
  return hash;
}

std::string SenderHash::to_hex() const { return platform::codec::hex_encode(ByteView(bytes)); }

std::optional<SenderHash> SenderHash::from_hex(std::string_view text) {
  // Only the form this engine writes, so that one sender has one text.
  if (text.size() != 2 * sizeof(bytes) || std::ranges::any_of(text, [](char c) { return c >= 'A' && c <= 'F'; })) {
    return std::nullopt;
  }
  SenderHash hash;
  // The length test above means the digits fill the array exactly.
  if (!platform::codec::hex_decode_into(text, std::span<std::uint8_t>(hash.bytes))) return std::nullopt;
  return hash;
}

}  // namespace velkor::core
