/*
 * Checks the bech32m encoder and decoder, and the bit regrouping beneath them, against a JSON
 * vector file and hand-built inputs. The vector-driven tests parse that file anew through
 * load_vectors, so they share no state. A text goes through bech32m_decode to a prefix and
 * five-bit groups, and convert_bits or five_bit_groups_to_bytes turns groups into bytes. The
 * address tests put a small segwit layer on top of this path. The remaining tests probe input
 * checks, padding, the length bound and damaged texts.
 */
#include "platform/codec/bech32m.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/codec/hex.h"

namespace velkor::platform::codec {
namespace {

using Kind = CodecError::Kind;

// A file that cannot be opened leaves the text empty, which rapidjson reports as a parse error, so
// a wrong vector directory shows up at the expectation here. The check is an EXPECT because the
// fatal ASSERT macros work only in functions that return void.
rapidjson::Document load_vectors() {
  std::ifstream in(std::string(VELKOR_VECTORS_DIR) + "/bech32m/vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  rapidjson::Document doc;
  doc.Parse(text.str().c_str());
  EXPECT_FALSE(doc.HasParseError());
  return doc;
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  // std::tolower needs a value that fits unsigned char, and a byte of 0x80 or above may be a
  // negative char, hence the inner cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

TEST(Bech32m, ValidVectorsDecodeAndReencode) {
  const auto doc = load_vectors();
  // Pinning the count keeps the loop from passing with little or nothing checked when the vector
  // list shrinks.
  ASSERT_EQ(doc["valid"].Size(), 7u);
  for (const auto& v : doc["valid"].GetArray()) {
    const std::string_view text(v.GetString(), v.GetStringLength());
    SCOPED_TRACE(text);
    auto decoded = bech32m_decode(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    auto again = bech32m_encode(decoded->hrp, decoded->data);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    // The encoder writes lower case, so a vector in upper case can only match after folding.
    EXPECT_EQ(*again, to_lower(text));
  }
}

// Each listed fault maps to the error kind the decoder gives for it.
TEST(Bech32m, InvalidVectorsFailForTheirReason) {
  // The keys have to equal the reason strings of the vector file exactly, letter case included,
  // which is why the empty prefix is listed twice.
  const std::pair<std::string_view, Kind> reasons[] = {
      {"HRP character out of range", Kind::InvalidCharacter},
      {"overall max length exceeded", Kind::InvalidLength},
      {"No separator character", Kind::InvalidFormat},
      {"Empty HRP", Kind::InvalidFormat},
      {"empty HRP", Kind::InvalidFormat},
      {"Invalid data character", Kind::InvalidCharacter},
      {"Too short checksum", Kind::InvalidLength},
      {"Invalid character in checksum", Kind::InvalidCharacter},
      {"checksum calculated with uppercase form of HRP", Kind::InvalidChecksum},
  };
  const auto doc = load_vectors();
  ASSERT_EQ(doc["invalid"].Size(), 14u);
  for (const auto& v : doc["invalid"].GetArray()) {
    // The hex form holds the exact bytes (the JSON text cannot carry a lone 0x80).
    const Bytes raw = hex_decode(v["string_hex"].GetString()).value();
    const std::string_view text = as_text(raw);
    const std::string_view reason = v["reason"].GetString();
    SCOPED_TRACE(testing::Message() << reason << ": " << v["string_hex"].GetString());
    auto decoded = bech32m_decode(text);
    ASSERT_FALSE(decoded.has_value());
    const auto* expected = std::find_if(std::begin(reasons), std::end(reasons), [&](auto& r) { return r.first == reason; });
    // A reason that the table lacks stops the test here; expected would then point past the array
    // and must not be dereferenced.
    ASSERT_NE(expected, std::end(reasons));
    EXPECT_EQ(decoded.error().kind, expected->second) << decoded.error().display();
  }
}

// The segregated-witness rules of the address vectors, kept here: the
// library knows nothing of them.
std::expected<Bytes, std::string> decode_segwit(std::string_view address) {
  auto decoded = bech32m_decode(address);
  if (!decoded) return std::unexpected(decoded.error().display());
  if (decoded->hrp != "bc" && decoded->hrp != "tb") return std::unexpected("hrp");
  if (decoded->data.empty()) return std::unexpected("empty data");
  // The first five-bit group is the witness version by itself. The program starts at the second
  // group, hence the subspan(1) below.
  const std::uint8_t version = decoded->data[0];
  if (version > 16) return std::unexpected("version");
  // Version 0 takes the original bech32 checksum, which a bech32m decoder
  // never accepts; a version 0 program under bech32m is invalid.
  if (version == 0) return std::unexpected("version 0 under bech32m");
  // With padding off, regrouping is strict: a surplus group or set bits in the tail come back as
  // an error, and that is what turns away badly padded addresses.
  auto program = convert_bits(std::span(decoded->data).subspan(1), 5, 8, false);
  if (!program) return std::unexpected(program.error().display());
  if (program->size() < 2 || program->size() > 40) return std::unexpected("program length");
  // The script is a version opcode, one length byte and the program. Versions 1 to 16 give 0x51 to
  // 0x60, so version 1 with a 32-byte program starts with 51 20.
  Bytes script{static_cast<std::uint8_t>(0x50 + version), static_cast<std::uint8_t>(program->size())};
  script.insert(script.end(), program->begin(), program->end());
  return script;
}

TEST(Bech32m, SegwitAddressVectors) {
  const auto doc = load_vectors();
  int bech32m_addresses = 0;
  for (const auto& v : doc["valid_segwit_addresses"].GetArray()) {
    const std::string_view address = v["address"].GetString();
    SCOPED_TRACE(address);
    // Index 3 is the first data character, after a two-letter prefix and the separator. It encodes
    // the version, and q is the bech32 letter for 0.
    const bool version0 = to_lower(address).substr(3, 1) == "q";
    auto script = decode_segwit(address);
    if (version0) {
      // Valid bech32, so the bech32m checksum must not verify.
      EXPECT_EQ(bech32m_decode(address).error().kind, Kind::InvalidChecksum);
      continue;
    }
    ++bech32m_addresses;
    ASSERT_TRUE(script.has_value()) << script.error();
    EXPECT_EQ(hex_encode(*script), v["scriptPubKey"].GetString());

    // Encoding the program again gives the lower-case address.
    auto decoded = bech32m_decode(address).value();
    EXPECT_EQ(bech32m_encode(decoded.hrp, decoded.data), to_lower(address));
  }
  // The count shows that the addresses really reached the full check and were not skipped as
  // version 0.
  EXPECT_EQ(bech32m_addresses, 5);

  for (const auto& v : doc["invalid_segwit_addresses"].GetArray()) {
    const std::string_view address = v["address"].GetString();
    SCOPED_TRACE(testing::Message() << address << " (" << v["reason"].GetString() << ")");
    // Just the failure is required, since the cause may lie in the decoder or in one of the segwit
    // rules above.
    EXPECT_FALSE(decode_segwit(address).has_value());
  }
}

TEST(Bech32m, PaddingRulesOfRegrouping) {
  const auto doc = load_vectors();
  for (const auto& v : doc["invalid_segwit_addresses"].GetArray()) {
    const std::string_view reason = v["reason"].GetString();
    // Texts with these two reasons carry a good checksum, so they decode and fail only when the
    // groups are turned into bytes.
    if (reason != "zero padding of more than 4 bits" && reason != "Non-zero padding in 8-to-5 conversion") continue;
    auto decoded = bech32m_decode(v["address"].GetString());
    ASSERT_TRUE(decoded.has_value()) << reason;
    auto program = convert_bits(std::span(decoded->data).subspan(1), 5, 8, false);
    ASSERT_FALSE(program.has_value()) << reason;
    // A whole surplus group is InvalidPadding, while set bits in a tail of legal length are
    // NonCanonical.
    EXPECT_EQ(program.error().kind, reason.starts_with("zero") ? Kind::InvalidPadding : Kind::NonCanonical);
  }
}

TEST(Bech32m, ConvertBitsRoundTrip) {
  const Bytes bytes{0x01, 0x75, 0x1e, 0x76, 0xe8, 0x19, 0x91, 0x96, 0xd4, 0x54, 0x94};
  auto five = convert_bits(bytes, 8, 5, true).value();
  // Eleven bytes are 88 bits. Adding 4 before dividing by 5 rounds up to 18 groups, whose 90 bits
  // include two of padding.
  EXPECT_EQ(five.size(), (bytes.size() * 8 + 4) / 5);
  for (std::uint8_t v : five) EXPECT_LE(v, 31);
  EXPECT_EQ(convert_bits(five, 5, 8, false), bytes);
  EXPECT_EQ(five_bit_groups_to_bytes(five), bytes);

  EXPECT_EQ(convert_bits(Bytes{}, 8, 5, true), Bytes{});
  // 0xFF splits into 11111 and 111; two zero bits fill the second group to 11100, which is 28.
  EXPECT_EQ(convert_bits(Bytes{0xFF}, 8, 5, true), (Bytes{31, 28}));
  // 32 needs six bits, so it cannot be a five-bit group.
  EXPECT_EQ(convert_bits(Bytes{32}, 5, 8, false).error().kind, Kind::InvalidFormat);
}

// 21 bytes make 34 groups with two spare bits; a text whose spare bits are
// set still yields the same bytes when the incomplete byte is dropped.
TEST(Bech32m, DroppingTheIncompleteByte) {
  Bytes payload(21, 0xA5);
  auto groups = convert_bits(payload, 8, 5, true).value();
  ASSERT_EQ(groups.size(), 34u);
  groups.back() |= 0x03;
  EXPECT_EQ(five_bit_groups_to_bytes(groups), payload);
  EXPECT_EQ(convert_bits(groups, 5, 8, false).error().kind, Kind::NonCanonical);
  // A 35th group makes 175 bits against the 168 of the payload. The seven left over are still
  // short of a byte, so the result must not grow.
  groups.push_back(0x1F);
  EXPECT_EQ(five_bit_groups_to_bytes(groups), payload);
}

TEST(Bech32m, EncodeChecksItsInput) {
  const std::uint8_t data[] = {0, 1, 2, 31};
  auto ok = bech32m_encode("vel", data);
  ASSERT_TRUE(ok.has_value());
  auto back = bech32m_decode(*ok).value();
  EXPECT_EQ(back.hrp, "vel");
  EXPECT_EQ(back.data, (std::vector<std::uint8_t>{0, 1, 2, 31}));
  // The two texts agree in their checksum too, so it has to be computed over the lower-case
  // prefix.
  EXPECT_EQ(bech32m_encode("VEL", data), ok) << "the result is lower case";

  const std::uint8_t too_big[] = {32};
  EXPECT_EQ(bech32m_encode("vel", too_big).error().kind, Kind::InvalidFormat);
  EXPECT_EQ(bech32m_encode("", data).error().kind, Kind::InvalidFormat);
  EXPECT_EQ(bech32m_encode("v l", data).error().kind, Kind::InvalidCharacter);
  EXPECT_EQ(bech32m_encode("v\x80", data).error().kind, Kind::InvalidCharacter);

  std::vector<std::uint8_t> long_data(81, 7);
  EXPECT_EQ(bech32m_encode("vel", long_data).error().kind, Kind::InvalidLength);  // 3 + 1 + 81 + 6 = 91
  // One group fewer gives 90 characters, the longest text the default limit admits.
  long_data.pop_back();
  EXPECT_TRUE(bech32m_encode("vel", long_data).has_value());
}

TEST(Bech32m, MaxLengthIsTheCallersChoice) {
  std::vector<std::uint8_t> data(200, 3);
  // The text has 3 + 1 + 200 + 6 = 210 characters, over the default limit but under 1023. Nothing
  // in the text records the limit, so the decoding side has to pass it again.
  auto text = bech32m_encode("vel", data, 1023);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(bech32m_decode(*text).error().kind, Kind::InvalidLength);
  auto back = bech32m_decode(*text, 1023);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->data, data);
}

TEST(Bech32m, MutatedTextsFailCleanly) {
  const std::uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::string good = bech32m_encode("vel", data).value();
  for (std::size_t i = 0; i < good.size(); ++i) {
    // The set mixes letters of the data alphabet, an upper-case letter that makes the case mixed,
    // the separator, a space and bytes outside printable ASCII.
    for (char c : std::string_view("qpzA1 \x7f\xff")) {
      // Writing the same character back would leave a valid text.
      if (good[i] == c) continue;
      std::string bad = good;
      bad[i] = c;
      EXPECT_FALSE(bech32m_decode(bad).has_value()) << bad;
    }
    // Over the loop this tries each proper prefix, from the empty text to all but the last
    // character.
    std::string cut = good.substr(0, i);
    EXPECT_FALSE(bech32m_decode(cut).has_value()) << cut;
  }
}

}  // namespace
}  // namespace velkor::platform::codec
