/*
 * Checks hex encoding to lower case and decoding from either case, along with the kind and wording
 * of refusals. hex_decode sizes its own result, whereas hex_decode_into fills a buffer whose size
 * dictates the text length.
 */
#include "platform/codec/hex.h"

#include <gtest/gtest.h>

namespace velkor::platform::codec {
namespace {

using Kind = CodecError::Kind;

TEST(Hex, EncodesLowerCase) {
  const Bytes bytes{0x00, 0x01, 0xab, 0xCD, 0xef, 0xff};
  EXPECT_EQ(hex_encode(bytes), "0001abcdefff");
  EXPECT_EQ(hex_encode({}), "");
}

TEST(Hex, DecodesEitherCase) {
  EXPECT_EQ(hex_decode("0001abcdefff"), (Bytes{0x00, 0x01, 0xab, 0xcd, 0xef, 0xff}));
  EXPECT_EQ(hex_decode("ABCDEF"), (Bytes{0xab, 0xcd, 0xef}));
  EXPECT_EQ(hex_decode("aBcD"), (Bytes{0xab, 0xcd}));
  EXPECT_EQ(hex_decode(""), Bytes{});
}

TEST(Hex, RoundTripsEveryByte) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex_decode(hex_encode(all)), all);
}

TEST(Hex, RefusesMalformedText) {
  struct Case {
    std::string_view text;
    Kind kind;
    std::string_view message;
  };
  // Positions count from zero and name the first bad character; a space or 0xff is shown by its
  // hex value instead of as itself. The explicit length in the last case keeps the zero byte,
  // where a plain literal would end.
  const Case cases[] = {
      {"abc", Kind::InvalidLength, "invalid hex length 3 (odd)"},
      {"0g", Kind::InvalidCharacter, "invalid hex character 'g' at 1"},
      {"x0", Kind::InvalidCharacter, "invalid hex character 'x' at 0"},
      {"0 11", Kind::InvalidCharacter, "invalid hex character 0x20 at 1"},
      {"0x12", Kind::InvalidCharacter, "invalid hex character 'x' at 1"},
      {std::string_view("\xff\x00", 2), Kind::InvalidCharacter, "invalid hex character 0xff at 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST(Hex, DecodeIntoNeedsExactLength) {
  std::array<std::uint8_t, 2> out{};
  ASSERT_TRUE(hex_decode_into("BEef", out).has_value());
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0xbe, 0xef}));

  // Two output bytes need exactly four characters, so shorter, odd, empty and longer texts fail
  // alike.
  for (std::string_view text : {"bee", "beefbe", "", "beefbeef"}) {
    auto r = hex_decode_into(text, out);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, Kind::InvalidLength) << text;
  }
  EXPECT_EQ(hex_decode_into("be", out).error().display(), "invalid hex length 2, expected 4");
  // The length is right here, so the refusal has to come from the x.
  EXPECT_EQ(hex_decode_into("bexf", out).error().kind, Kind::InvalidCharacter);
}

}  // namespace
}  // namespace velkor::platform::codec
