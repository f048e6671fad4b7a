/*
 * Checks how MediaMetadata is written to and read from JSON. Three members are required and
 * thirteen are optional; unset optionals are not written, and null reads as unset. Reading accepts
 * members in a different order, or a positional array, while writing uses one fixed order. Most
 * refusals are rows in one table that matches a piece of the error text, and a separate loop walks
 * the array lengths from 0 to 17.
 */
#include "core/media_metadata.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "platform/json/reader.h"

namespace velkor::core {
namespace {

using platform::json::JsonError;

TEST(MediaMetadataJson, RequiredOnlyWritesThreeMembers) {
  // The quotes in the name check escaping, and the zero size checks that a required member is
  // written even when its value is zero.
  MediaMetadata m = testing::media("image/png", "a \"b\".png", 0);
  EXPECT_EQ(m.to_json_text(), R"({"mime_type":"image/png","file_name":"a \"b\".png","file_size":0})");
  EXPECT_EQ(MediaMetadata::from_json_text(m.to_json_text()).value(), m);
}

TEST(MediaMetadataJson, AllFieldsInDeclaredOrder) {
  // The largest unsigned 64-bit value; a reader that went through a signed integer or a double
  // could not return it exactly.
  MediaMetadata m = testing::media("video/mp4", "v.mp4", 18446744073709551615ULL);
  // Zero and the empty string are set values, so these members must appear in the output. Testing
  // the value instead of its presence would drop them.
  m.duration_ms = 0;
  m.width = 0;
  m.height = 4294967295u;
  // Not valid base64 on purpose: the field is carried as plain text and not decoded on reading or
  // writing.
  m.thumbnail_base64 = "not base64!";
  m.media_id = "";
  m.download_url = "u1";
  m.thumbnail_url = "u2";
  m.encryption_key = "k";
  m.iv = "i";
  m.ciphertext_hash = "h";
  m.sticker_provider = "p";
  m.sticker_remote_id = "r";
  m.sticker_kind = "\u00e9";
  const std::string expected =
      R"({"mime_type":"video/mp4","file_name":"v.mp4","file_size":18446744073709551615,"duration_ms":0,"width":0,)"
      R"("height":4294967295,"thumbnail_base64":"not base64!","media_id":"","download_url":"u1","thumbnail_url":"u2",)"
      R"("encryption_key":"k","iv":"i","ciphertext_hash":"h","sticker_provider":"p","sticker_remote_id":"r",)"
      "\"sticker_kind\":\"\u00e9\"}";
  EXPECT_EQ(m.to_json_text(), expected);
  EXPECT_EQ(MediaMetadata::from_json_text(expected).value(), m);

  // Reading any member order writes the declared order back.
  auto shuffled =
      MediaMetadata::from_json_text(R"({"iv":"i","file_size":3,"width":1,"file_name":"f","mime_type":"m"})");
  // Only the members that were given come back, now with width before iv.
  EXPECT_EQ(shuffled->to_json_text(), R"({"mime_type":"m","file_name":"f","file_size":3,"width":1,"iv":"i"})");

  // Stripping the key material removes the iv but keeps the ciphertext hash, and works on a copy,
  // so m can be used again on the next line.
  EXPECT_EQ(m.without_key_material().to_json_text().find("\"iv\""), std::string::npos);
  EXPECT_NE(m.without_key_material().to_json_text().find("\"ciphertext_hash\":\"h\""), std::string::npos);
}

TEST(MediaMetadataJson, NullOptionalIsAbsentAndNotWrittenBack) {
  auto m = MediaMetadata::from_json_text(R"({"mime_type":"m","file_name":"f","file_size":1,"width":null})");
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->width.has_value());
  EXPECT_EQ(m->to_json_text(), R"({"mime_type":"m","file_name":"f","file_size":1})");
}

// One input text and its expected outcome, matched as a substring so that a row need not spell out
// the whole message.
struct ReadCase {
  std::string text;
  std::optional<std::string> error;  // a piece of the error text; nullopt = accepted
};

TEST(MediaMetadataJson, ReaderTable) {
  const std::string base = R"("mime_type":"m","file_name":"f","file_size":1)";
  // A known member may appear once, even if its first value was null, while unknown members may
  // repeat. With several required members absent, the first in declared order is named. Sizes must
  // be plain unsigned integer literals: 1.0, 1e3 and -0 are refused although each has a whole
  // value. The width limit is 32 bits, so 4294967295 passes and 4294967296 fails. Whitespace may
  // follow the value, but nothing else may.
  const ReadCase cases[] = {
      {"{" + base + R"(,"iv":"a","iv":"b"})", "duplicate field `iv`"},
      {"{" + base + R"(,"width":null,"width":5})", "duplicate field `width`"},
      {"{" + base + R"(,"other":{"x":[1,2,{"y":null}]},"other":[]})", std::nullopt},
      {R"({"Mime_type":"m","file_name":"f","file_size":1})", "missing field `mime_type`"},
      {R"({"mime_type":"m","file_name":"f"})", "missing field `file_size`"},
      {R"({"file_name":"f"})", "missing field `mime_type`"},
      {R"({"mime_type":"m","file_name":"f","file_size":18446744073709551615})", std::nullopt},
      {R"({"mime_type":"m","file_name":"f","file_size":18446744073709551616})", "invalid"},
      {R"({"mime_type":"m","file_name":"f","file_size":-1})", "invalid"},
      {R"({"mime_type":"m","file_name":"f","file_size":-0})", "invalid"},
      {R"({"mime_type":"m","file_name":"f","file_size":1.0})", "invalid"},
      {R"({"mime_type":"m","file_name":"f","file_size":1e3})", "invalid"},
      {R"({"mime_type":"m","file_name":"f","file_size":"1"})", "invalid"},
      {R"({"mime_type":"m","file_name":"f","file_size":true})", "invalid"},
      {R"({"mime_type":null,"file_name":"f","file_size":1})", "invalid"},
      {R"({"mime_type":5,"file_name":"f","file_size":1})", "invalid"},
      {"{" + base + R"(,"width":4294967295})", std::nullopt},
      {"{" + base + R"(,"width":4294967296})", "invalid"},
      {"{" + base + R"(,"media_id":[]})", "invalid"},
      {R"(["m","f",1])", std::nullopt},
      {R"(["m","f"])", "invalid length 2"},
      {R"(["m","f",1,null,null,null,null,null,null,null,null,null,null,null,null,null])", std::nullopt},
      {R"(["m","f",1,null,null,null,null,null,null,null,null,null,null,null,null,null,null])", "invalid length 17"},
      {R"("m")", "invalid type"},
      {"null", "invalid type"},
      {"{" + base + "} \t\r\n", std::nullopt},
      {"{" + base + "} x", "trailing characters"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    auto m = MediaMetadata::from_json_text(c.text);
    if (!c.error) {
      EXPECT_TRUE(m.has_value()) << c.text << ": " << m.error().display();
    } else {
      // Stops here if the text was wrongly accepted, since the next line reads the error.
      ASSERT_FALSE(m.has_value()) << c.text;
      EXPECT_NE(m.error().display().find(*c.error), std::string::npos) << c.text << ": " << m.error().display();
    }
  }
}

TEST(MediaMetadataJson, EveryArrayLength) {
  // Runs one past the full length of 16, which is three required values plus thirteen optional
  // ones.
  for (std::size_t n = 0; n <= 17; ++n) {
    std::string text = "[";
    // The first three positions need real values of the right type; the rest are null, so any
    // accepted length must give the same record.
    for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "\"m\"" : i == 1 ? ",\"f\"" : i == 2 ? ",7" : ",null";
    text += "]";
    auto m = MediaMetadata::from_json_text(text);
    EXPECT_EQ(m.has_value(), n >= 3 && n <= 16) << text;
    if (m) {
      // Equality shows that a missing tail and an explicit null tail mean the same thing: for n =
      // 3 and n = 16 the result is identical.
      EXPECT_EQ(*m, testing::media("m", "f", 7));
    }
  }
}

TEST(MediaMetadataJson, OptionalFormInsideRecords) {
  // As a member of another record: null means no record; a misspelt literal fails to parse.
  auto parsed = platform::json::parse(R"({"media_metadata": null })");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->find("media_metadata")->is_null());
  EXPECT_FALSE(platform::json::parse(R"({"media_metadata":nul})").has_value());
  // Treating null as no record is up to the enclosing reader; read as a record on its own, null is
  // an error.
  EXPECT_FALSE(MediaMetadata::from_json_text("null").has_value());
}

}  // namespace
}  // namespace velkor::core
