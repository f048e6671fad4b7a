/*
 * Converts between an address and its text, and words the reasons a text is refused. Encoding puts
 * the version byte before the address, regroups the bytes into five-bit groups and adds the prefix
 * and checksum. Parsing runs the same path backwards with a check at each stage, then encodes its
 * own result again and compares. Because of that last step, any change to encode_address also
 * changes which texts parse_address accepts.
 */
#include "core/peer_address.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/internal_fault.h"
#include "platform/codec/bech32m.h"

namespace velkor::core {

namespace codec = platform::codec;

namespace {

// Far above the 44 characters of a valid address, so that a well-formed longer text can reach the
// payload length check and be reported with its byte count.
constexpr std::size_t kBech32MaxLength = 1023;

AddressError address_error(AddressError::Kind kind, std::string detail = {}, std::size_t found = 0,
                           std::size_t expected = 0) {
  return AddressError{kind, std::move(detail), found, expected};
}

}  // namespace

std::string AddressError::display() const {
  switch (kind) {
    case Kind::NotLowercase:
      return "address is not lowercase (the canonical form is lowercase-only)";
    case Kind::InvalidBech32:
      return fmt::format("address is not valid bech32m: {}", detail);
    case Kind::WrongHrp:
      return fmt::format("address has human-readable part '{}', expected '{}'", detail, kAddressHrp);
    case Kind::WrongPayloadLength:
      return fmt::format("address payload is {} bytes, expected {}", found, expected);
    case Kind::WrongVersion:
      return fmt::format("address version byte is 0x{:02x}, expected 0x{:02x}", found, expected);
    case Kind::NonCanonical:
      return "address is a non-canonical encoding of its payload";
  }
  return {};
}

std::string encode_address(const PeerAddress& address) {
  std::array<std::uint8_t, kAddressPayloadBytes> payload{};
  payload[0] = kAddressVersion;
  std::copy(address.bytes.begin(), address.bytes.end(), payload.begin() + 1);
  // 21 bytes are 168 bits, so they fill 34 groups with two padding bits in the last. With "vel",
  // the separator and six checksum characters that makes 44.
  auto groups = codec::convert_bits(payload, 8, 5, true);
  fault_unless(groups.has_value(), "address payload regrouping failed");
  auto text = codec::bech32m_encode(kAddressHrp, *groups);
  fault_unless(text.has_value(), "address bech32m encoding failed");
  return std::move(*text);
}

std::expected<PeerAddress, AddressError> parse_address(std::string_view text) {
  // Tested before decoding because bech32m itself also permits a text wholly in upper case.
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return std::unexpected(address_error(AddressError::Kind::NotLowercase));
  }
  auto decoded = codec::bech32m_decode(text, kBech32MaxLength);
  if (!decoded) return std::unexpected(address_error(AddressError::Kind::InvalidBech32, decoded.error().display()));
  if (decoded->hrp != kAddressHrp) return std::unexpected(address_error(AddressError::Kind::WrongHrp, decoded->hrp));

  // Regrouping drops a last incomplete byte; leftover bits are judged by the
  // canonical comparison at the end.
  const auto& groups = decoded->data;
  // 34 groups give 170 / 8 = 21 bytes and 33 give 20. 35 groups also give 21, so a surplus group
  // passes here and is left to the later checks.
  std::size_t payload_bytes = groups.size() * 5 / 8;
  if (payload_bytes != kAddressPayloadBytes) {
    return std::unexpected(
        address_error(AddressError::Kind::WrongPayloadLength, {}, payload_bytes, kAddressPayloadBytes));
  }
  // The first byte is all of group 0 and the top three bits of group 1: groups 0 and 4 give 0x01.
  // The length check above guarantees that both groups exist.
  auto version = static_cast<std::uint8_t>((groups[0] << 3) | (groups[1] >> 2));
  if (version != kAddressVersion) {
    return std::unexpected(address_error(AddressError::Kind::WrongVersion, {}, version, kAddressVersion));
  }
  auto payload = codec::convert_bits(groups, 5, 8, false);
  if (!payload || payload->size() != kAddressPayloadBytes) {
    return std::unexpected(address_error(AddressError::Kind::NonCanonical));
  }
  PeerAddress address;
  std::copy(payload->begin() + 1, payload->end(), address.bytes.begin());
  // Keeps one accepted text for each address, so texts can be compared in place of addresses.
  if (encode_address(address) != text) return std::unexpected(address_error(AddressError::Kind::NonCanonical));
  return address;
}

}  // namespace velkor::core
