// PeerAddress: the 20-byte address of a user and its only text form,
// bech32m with the human-readable part "vel" over the version byte 0x01
// and the 20 bytes (44 lower-case characters). Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::core {

inline constexpr std::string_view kAddressHrp = "vel";
inline constexpr std::uint8_t kAddressVersion = 0x01;
inline constexpr std::size_t kAddressPayloadBytes = 21;  // version byte + address
inline constexpr std::size_t kAddressTextLength = 44;

// The first 20 bytes of the SHA-256 digest of the identity public key.
struct PeerAddress {
  std::array<std::uint8_t, 20> bytes{};
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

struct AddressError {
  enum class Kind { NotLowercase, InvalidBech32, WrongHrp, WrongPayloadLength, WrongVersion, NonCanonical };

  Kind kind = Kind::NotLowercase;
  std::string detail;        // InvalidBech32: the parser's description; WrongHrp: the part found
  std::size_t found = 0;     // WrongPayloadLength: byte count; WrongVersion: the byte
  std::size_t expected = 0;  // WrongPayloadLength: 21; WrongVersion: 0x01

  // "address has human-readable part 'abc', expected 'vel'", ...
  std::string display() const;

  friend bool operator==(const AddressError&, const AddressError&) = default;
};

std::string encode_address(const PeerAddress& address);

// Strict: lower case only, valid bech32m, hrp "vel", 21 payload bytes
// starting with 0x01, and the text must be the canonical encoding.
std::expected<PeerAddress, AddressError> parse_address(std::string_view text);

}  // namespace velkor::core
