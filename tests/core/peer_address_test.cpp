/*
 * Checks that an address becomes one lowercase bech32m text and reads back, and that a text wrong
 * in one respect gives the matching error kind and message. The helpers build such texts by hand:
 * address_payload lays out the version and address bytes, and bech32m_text wraps them with a
 * correct checksum. Because the checksum holds, those cases get past the bech32m check and reach
 * the later one they aim at. An address text has 44 characters: 3 of prefix, the separator, 34
 * data groups and 6 of checksum.
 */
#include "core/peer_address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/codec/bech32m.h"

namespace velkor::core {
namespace {

namespace codec = platform::codec;

// bech32m text over `hrp` and the 8-bit `payload`, with a correct checksum.
std::string bech32m_text(std::string_view hrp, const Bytes& payload) {
  return codec::bech32m_encode(hrp, codec::convert_bits(payload, 8, 5, true).value()).value();
}

Bytes address_payload(std::uint8_t version, std::size_t address_bytes, std::uint8_t fill) {
  Bytes payload(1 + address_bytes, fill);
  payload[0] = version;
  return payload;
}

// The original bech32 (BIP-173) checksum, to build a text that only the old
// constant accepts.
std::string with_bech32_checksum(std::string_view hrp, const std::vector<std::uint8_t>& data5) {
  // Works on 30 bits: the top five are taken out, the other 25 move up by five, and each set bit
  // among the five mixes in its generator word.
  auto polymod = [](const std::vector<std::uint8_t>& values) {
    const std::uint32_t generator[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::uint32_t chk = 1;
    for (std::uint8_t v : values) {
      std::uint32_t top = chk >> 25;
      chk = ((chk & 0x1ffffff) << 5) ^ v;
      for (int i = 0; i < 5; ++i) chk ^= ((top >> i) & 1) ? generator[i] : 0;
    }
    return chk;
  };
  std::vector<std::uint8_t> values;
  // The prefix goes in as its high bits, a zero, then its low five bits, so "vel" becomes 3 3 3 0
  // 22 5 12.
  for (char c : hrp) values.push_back(static_cast<std::uint8_t>(c) >> 5);
  values.push_back(0);
  for (char c : hrp) values.push_back(static_cast<std::uint8_t>(c) & 31);
  values.insert(values.end(), data5.begin(), data5.end());
  // Six zero groups hold the place of the checksum while it is computed.
  values.insert(values.end(), 6, 0);
  std::uint32_t mod = polymod(values) ^ 1;
  const char* charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  std::string text = std::string(hrp) + "1";
  for (std::uint8_t d : data5) text += charset[d];
  // The 30-bit checksum is written from its highest five bits down, with shifts 25, 20 and so on
  // to 0.
  for (int i = 0; i < 6; ++i) text += charset[(mod >> (5 * (5 - i))) & 31];
  return text;
}

TEST(PeerAddress, EncodeAndParseZeroAddress) {
  PeerAddress zero;
  std::string text = encode_address(zero);
  EXPECT_EQ(text.size(), kAddressTextLength);
  EXPECT_TRUE(text.starts_with("vel1"));
  EXPECT_EQ(text, bech32m_text("vel", address_payload(0x01, 20, 0x00)));
  EXPECT_EQ(parse_address(text).value(), zero);

  PeerAddress other;
  // The bytes run from 7 to 254 without repeating, so a swapped or dropped byte would show.
  for (std::size_t i = 0; i < other.bytes.size(); ++i) other.bytes[i] = static_cast<std::uint8_t>(i * 13 + 7);
  EXPECT_EQ(parse_address(encode_address(other)).value(), other);
}

TEST(PeerAddress, ParseErrors) {
  std::string valid = encode_address(PeerAddress{});
  std::string upper = valid;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  std::string one_upper = valid;
  one_upper[10] = static_cast<char>(std::toupper(one_upper[10]));
  std::string changed = valid;
  // The replacement depends on the present character so that the text really changes and stays
  // within the bech32 alphabet.
  changed[10] = changed[10] == 'q' ? 'p' : 'q';
  std::string bech32 = with_bech32_checksum("vel", codec::convert_bits(address_payload(1, 20, 0), 8, 5, true).value());

  // Valid checksum, but the last data group carries non-zero leftover bits.
  auto groups = codec::convert_bits(address_payload(1, 20, 0), 8, 5, true).value();
  // 21 bytes are 168 bits and 34 groups hold 170, so the last group ends in two padding bits; this
  // sets the lower one.
  groups.back() |= 0x01;
  std::string leftover = codec::bech32m_encode("vel", groups).value();

  using Kind = AddressError::Kind;
  struct Case {
    std::string text;
    Kind kind;
    std::string display;
  };
  const Case cases[] = {
      {upper, Kind::NotLowercase, "address is not lowercase (the canonical form is lowercase-only)"},
      {one_upper, Kind::NotLowercase, "address is not lowercase (the canonical form is lowercase-only)"},
      {changed, Kind::InvalidBech32, ""},
      {bech32, Kind::InvalidBech32, ""},
      {"", Kind::InvalidBech32, ""},
      {"vel1qqqqq", Kind::InvalidBech32, ""},
      {bech32m_text("abc", address_payload(1, 20, 0)), Kind::WrongHrp,
       "address has human-readable part 'abc', expected 'vel'"},
      {bech32m_text("vel", Bytes(20, 0x01)), Kind::WrongPayloadLength, "address payload is 20 bytes, expected 21"},
      {bech32m_text("vel", address_payload(2, 20, 0)), Kind::WrongVersion,
       "address version byte is 0x02, expected 0x01"},
      {leftover, Kind::NonCanonical, "address is a non-canonical encoding of its payload"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_address(c.text);
    // Has to stop the test here, because error() may not be read from a result that holds a value.
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().kind, c.kind) << c.text;
    if (c.kind == Kind::InvalidBech32) {
      EXPECT_TRUE(parsed.error().display().starts_with("address is not valid bech32m: ")) << parsed.error().display();
    } else {
      EXPECT_EQ(parsed.error().display(), c.display);
    }
  }
}

}  // namespace
}  // namespace velkor::core
