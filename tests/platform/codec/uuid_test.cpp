/*
 * Checks UUID text output, parsing and version 4 generation. Parsing takes plain, hyphenated,
 * braced and urn texts to the same sixteen bytes, and a table of refusals pins the error kinds and
 * some of the wording. Generation runs first on a source that returns a constant, which exposes
 * the forced bits, and then on the default source, where the fixed bits, the round trip and
 * distinctness are checked.
 */
#include "platform/codec/uuid.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/crypto/random.h"

namespace velkor::platform::codec {
namespace {

using Kind = CodecError::Kind;

// The bytes stand in the order of the text, with no swapping of the leading fields: 67e55044 is
// stored as 67 e5 50 44.
constexpr std::array<std::uint8_t, 16> kExample = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                                                   0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};

// Random source that repeats one byte, so the bits v4 overrides can be read straight from the
// result.
class FixedRandom final : public crypto::RandomSource {
 public:
  explicit FixedRandom(std::uint8_t fill) : fill_(fill) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = fill_;
  }

 private:
  std::uint8_t fill_;
};

TEST(Uuid, WritesLowerCaseHyphenated) {
  EXPECT_EQ(Uuid::from_bytes(kExample).to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(Uuid::nil().is_nil());
  EXPECT_FALSE(Uuid::from_bytes(kExample).is_nil());
}

TEST(Uuid, ParsesTheFourTextForms) {
  // The forms are 32 characters bare, 36 with hyphens, 38 with braces and 45 with the
  // nine-character urn:uuid: prefix. Hex digits may mix cases.
  const std::string_view forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426f9247bb680e5fe0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (std::string_view text : forms) {
    auto r = Uuid::parse(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().display();
    EXPECT_EQ(r->bytes, kExample) << text;
    EXPECT_EQ(r->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
}

TEST(Uuid, RefusesOtherTexts) {
  struct Case {
    std::string_view text;
    Kind kind;
    std::string_view message;
  };
  // The length selects the form, so a lost or added character is refused as InvalidLength. A
  // misplaced hyphen that keeps the length at 36 is caught by its position. Positions count from
  // the start of the whole text: the x in braces is at 1 + 35 = 36. Unlike the digits, the urn
  // prefix must be lower case. An empty message leaves the wording unchecked.
  const Case cases[] = {
      {"", Kind::InvalidLength, "invalid UUID length 0 (expected 32, 36, 38 or 45 characters)"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", Kind::InvalidLength, ""},
      {"67e55044-10b1-426f-9247-bb680e5fe0c88", Kind::InvalidLength, ""},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", Kind::InvalidLength, ""},
      {"67e5504410b1426f9247bb680e5fe0c", Kind::InvalidLength, ""},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", Kind::InvalidCharacter, "invalid UUID character 'g' at 35"},
      {"67e55044_10b1-426f-9247-bb680e5fe0c8", Kind::InvalidCharacter, "invalid UUID character '_' at 8"},
      {"67e5504410b1-426f-9247-bb680e5fe0c8", Kind::InvalidLength, ""},
      {"67e55044-10b1426f-9247-bb680e-5fe0c8", Kind::InvalidCharacter, "invalid UUID character '4' at 13"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", Kind::InvalidCharacter, "invalid UUID character '-' at 7"},
      {"67e5504410b1426f9247bb680e5fe0c-", Kind::InvalidCharacter, "invalid UUID character '-' at 31"},
      {"+7e55044-10b1-426f-9247-bb680e5fe0c8", Kind::InvalidCharacter, ""},
      {" 7e55044-10b1-426f-9247-bb680e5fe0c8", Kind::InvalidCharacter, "invalid UUID character 0x20 at 0"},
      {"(67e55044-10b1-426f-9247-bb680e5fe0c8)", Kind::InvalidCharacter, "invalid UUID character '(' at 0"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8]", Kind::InvalidCharacter, "invalid UUID character ']' at 37"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", Kind::InvalidLength, ""},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cx}", Kind::InvalidCharacter, "invalid UUID character 'x' at 36"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", Kind::InvalidFormat, ""},
      {"urn:uid::67e55044-10b1-426f-9247-bb680e5fe0c8", Kind::InvalidFormat, ""},
      {"urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}", Kind::InvalidLength, ""},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cZ", Kind::InvalidCharacter, "invalid UUID character 'Z' at 44"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Uuid::parse(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().display();
    if (!c.message.empty()) {
        EXPECT_EQ(r.error().display(), c.message);
      }
  }
}

TEST(Uuid, V4SetsVersionAndVariantBits) {
  // All ones show which bits v4 clears, turning the version digit into 4 and byte 8 into bf. All
  // zeros show which it sets, giving 4 and 80 in the same places.
  FixedRandom ones(0xFF);
  EXPECT_EQ(Uuid::v4(ones).to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  FixedRandom zeros(0x00);
  EXPECT_EQ(Uuid::v4(zeros).to_string(), "00000000-0000-4000-8000-000000000000");
}

TEST(Uuid, SystemV4IsRandomVersion4) {
  std::set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid u = Uuid::v4();
    // The version is the high half of byte 6. The variant is the top two bits of byte 8, binary
    // 10, hence the 2 below.
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    EXPECT_EQ(u.bytes[8] >> 6, 2);
    EXPECT_EQ(Uuid::parse(u.to_string()), u);
    seen.insert(u);
  }
  // Version 4 leaves 122 random bits, so a repeat among 64 values is practically impossible unless
  // the source is broken.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace velkor::platform::codec
