/*
 * Checks Base64 encoding and decoding across both alphabets and the padding modes. Fixed vectors
 * pin the basic mapping, exhaustive cuts compare chunked encoding with whole encoding, and a table
 * fixes which error kind, and often which message, each malformed text yields. A seeded random
 * test then edits valid texts and requires whatever still decodes to encode back to the edited
 * text.
 */
#include "platform/codec/base64.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>

namespace velkor::platform::codec {
namespace {

using Kind = CodecError::Kind;

// RFC 4648 section 10.
TEST(Base64, EncodesRfc4648Vectors) {
  // Lengths 0 to 6 cover each remainder modulo 3 twice or more, and so endings with no, one and
  // two padding characters.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_standard(as_bytes(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), Bytes(plain.begin(), plain.end())) << encoded;
    // When the text has no '=', find returns npos and substr keeps the whole string.
    std::string unpadded(encoded.substr(0, encoded.find('=')));
    EXPECT_EQ(base64_encode(as_bytes(plain), Base64Alphabet::Standard, false), unpadded);
    EXPECT_EQ(base64_decode(unpadded, {.padding = Base64Padding::Refused}), Bytes(plain.begin(), plain.end()));
  }
}

// A file held as chunks is encoded without joining them: every way of
// cutting a text into three parts (empty ones included) gives the text's
// own encoding, in both alphabets, with and without padding.
TEST(Base64, PartsEncodeAsTheirConcatenation) {
  Bytes whole(11);
  // The factor is odd, so the 11 bytes are all different and a dropped, repeated or swapped byte
  // changes the encoding.
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(0xF3 * (i + 1));
  for (std::size_t length = 0; length <= whole.size(); ++length) {
    const ByteView text = ByteView(whole).first(length);
    for (std::size_t a = 0; a <= length; ++a) {
      for (std::size_t b = a; b <= length; ++b) {
        // Cuts need not fall on three-byte groups. With length 11, a = 1 and b = 3 the parts hold
        // 1, 2 and 8 bytes, so the first group spans two of them and leftover bytes must carry
        // over. Equal cuts leave the middle part empty.
        const std::array<ByteView, 3> parts = {text.first(a), text.subspan(a, b - a), text.subspan(b)};
        for (const auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
          for (const bool pad : {true, false}) {
            ASSERT_EQ(base64_encode_parts(parts, alphabet, pad), base64_encode(text, alphabet, pad))
                << length << " cut at " << a << ", " << b;
          }
        }
      }
    }
  }
}

TEST(Base64, AlphabetsDifferOnlyInTwoDigits) {
  // These bits split into the six-bit values 62, 63, 62, 63, the two digits on which the alphabets
  // disagree.
  const Bytes bytes{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_standard(bytes), "+/+/");
  EXPECT_EQ(base64_url_unpadded(bytes), "-_-_");
  // Sixteen bits give 62, 63 and then 1111 filled with two zero bits, which is 60, or '8' in both
  // alphabets.
  const Bytes two{0xfb, 0xff};
  EXPECT_EQ(base64_encode(two), "+/8=");
  EXPECT_EQ(base64_encode(two, Base64Alphabet::UrlSafe, true), "-_8=");
  EXPECT_EQ(base64_url_unpadded(two), "-_8");
  EXPECT_EQ(base64_decode("-_8", {.alphabet = Base64Alphabet::UrlSafe, .padding = Base64Padding::Refused}), two);
}

// A set plain means the decode must succeed, and an empty string there still means success with no
// bytes. Otherwise kind is compared, and message too unless it is left empty.
struct DecodeCase {
  std::string_view text;
  Base64Options options;
  std::optional<std::string_view> plain;  // expected bytes, or
  Kind kind = Kind::InvalidFormat;        // the expected error
  std::string_view message = "";
};

// The defaults are the strict form: standard alphabet, padding required, non-zero trailing bits
// refused.
constexpr Base64Options kRequired{};
constexpr Base64Options kRefused{.padding = Base64Padding::Refused};
constexpr Base64Options kOptional{.padding = Base64Padding::Optional};
constexpr Base64Options kUrlOptional{.alphabet = Base64Alphabet::UrlSafe, .padding = Base64Padding::Optional};
// Relaxes only the trailing bits; padding is still required.
constexpr Base64Options kLenient{.allow_nonzero_trailing_bits = true};

TEST(Base64, DecodeFollowsPaddingAndCanonicalRules) {
  // 'g' is 100000 and 'h' is 100001. After "Z" only the top two bits of either belong to the byte
  // 'f', so "Zh==" leaves a stray 1 and is refused unless leniency is on. Positions count from 0.
  // When several things are wrong the table fixes the winner: "Zm9v\n" reports its character, not
  // its length, and "Zm9vY===" its padding.
  const DecodeCase cases[] = {
      {"Zg==", kRequired, "f"},
      {"Zg==", kOptional, "f"},
      {"Zg==", kRefused, {}, Kind::InvalidPadding, "unexpected base64 padding at 2"},
      {"Zg", kRequired, {}, Kind::InvalidPadding, "missing base64 padding after 2 characters"},
      {"Zg", kRefused, "f"},
      {"Zg", kOptional, "f"},
      {"Zm8", kOptional, "fo"},
      {"Zm9vYg", kUrlOptional, "foob"},
      {"", kRequired, ""},
      {"", kRefused, ""},
      // Non-zero bits after the last whole byte make a second spelling.
      {"Zh==", kRequired, {}, Kind::NonCanonical, "non-zero trailing bits in base64 at 1"},
      {"Zh", kRefused, {}, Kind::NonCanonical},
      {"Zm9=", kRequired, {}, Kind::NonCanonical, "non-zero trailing bits in base64 at 2"},
      {"Zh==", kLenient, "f"},
      {"Zm9=", kLenient, "fo"},
      // Wrong amounts or places of '='.
      {"Z===", kRequired, {}, Kind::InvalidPadding},
      {"Zg=", kRequired, {}, Kind::InvalidPadding, "invalid base64 padding at 2"},
      {"Zg=", kOptional, {}, Kind::InvalidPadding},
      {"Zm8==", kRequired, {}, Kind::InvalidPadding},
      {"Zm9v=", kRequired, {}, Kind::InvalidPadding},
      {"=", kOptional, {}, Kind::InvalidPadding},
      {"====", kRequired, {}, Kind::InvalidPadding},
      {"Zg==Zg==", kRequired, {}, Kind::InvalidPadding, "misplaced base64 padding at 2"},
      {"Z=g=", kRequired, {}, Kind::InvalidPadding, "misplaced base64 padding at 1"},
      // Lengths that no byte string has.
      {"Z", kRefused, {}, Kind::InvalidLength, "invalid base64 length 1"},
      {"Zm9vY", kOptional, {}, Kind::InvalidLength},
      {"Zm9vY===", kRequired, {}, Kind::InvalidPadding},
      // Characters outside the chosen alphabet.
      {"Zm9v\n", kRequired, {}, Kind::InvalidCharacter, "invalid base64 character 0x0a at 4"},
      {" Zm9v", kRequired, {}, Kind::InvalidCharacter, "invalid base64 character 0x20 at 0"},
      {"-_8=", kRequired, {}, Kind::InvalidCharacter, "invalid base64 character '-' at 0"},
      {"+/8", kUrlOptional, {}, Kind::InvalidCharacter, "invalid base64 character '+' at 0"},
      {"Zm9v#", kRequired, {}, Kind::InvalidCharacter},
      {"Zm\xc3\xa9", kRequired, {}, Kind::InvalidCharacter, "invalid base64 character 0xc3 at 2"},
  };
  for (const DecodeCase& c : cases) {
    // Names the text in any failure below, since all cases share the same assertions.
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    auto r = base64_decode(c.text, c.options);
    if (c.plain) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, Bytes(c.plain->begin(), c.plain->end()));
    } else {
      // Must stop here on an unexpected success, because error() may only be read when there is no
      // value.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, c.kind) << r.error().display();
      if (!c.message.empty()) {
        EXPECT_EQ(r.error().display(), c.message);
      }
    }
  }
}

// Canonical decoding means one text per byte string: whatever a strict
// decode accepts must encode back to the same text.
TEST(Base64, StrictDecodingAcceptsOnlyTheCanonicalText) {
  // A fixed seed lets a failing round be repeated.
  std::mt19937 rng(20240501);
  // Holds the digits of both alphabets and '=', so edits produce foreign characters and misplaced
  // padding as well as valid digits.
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_=";
  for (int round = 0; round < 300; ++round) {
    Bytes bytes(rng() % 40);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    // Testing the round modulo 2 and modulo 3 yields all four pairings of alphabet and padding
    // within the first four rounds.
    const bool url = round % 2 == 1;
    const bool pad = round % 3 != 0;
    const auto alpha = url ? Base64Alphabet::UrlSafe : Base64Alphabet::Standard;
    const Base64Options options{.alphabet = alpha, .padding = pad ? Base64Padding::Required : Base64Padding::Refused};
    const std::string text = base64_encode(bytes, alpha, pad);
    ASSERT_EQ(base64_decode(text, options), bytes);

    // An empty text is skipped, since taking a remainder by its size would divide by zero.
    for (int m = 0; m < 8 && !text.empty(); ++m) {
      // Each attempt makes one edit to a fresh copy, which keeps the result close to valid text,
      // where lax decoding would show.
      std::string mutated = text;
      switch (rng() % 3) {
        case 0: mutated[rng() % mutated.size()] = alphabet[rng() % alphabet.size()]; break;
        case 1: mutated.erase(rng() % mutated.size(), 1); break;
        // The extra position allows an insertion after the last character.
        default: mutated.insert(rng() % (mutated.size() + 1), 1, alphabet[rng() % alphabet.size()]); break;
      }
      auto r = base64_decode(mutated, options);
      // Refusal is a fine outcome and needs no check. If "Zg==" became "Zh==" and were accepted,
      // it would encode back as "Zg==" and fail here.
      if (r) {
        EXPECT_EQ(base64_encode(*r, alpha, pad), mutated);
      }
    }
  }
}

}  // namespace
}  // namespace velkor::platform::codec
