// The group control payloads: the exact written forms, and the readers'
// object and array forms, refusals and the bound of base64 fields.
#include <gtest/gtest.h>

#include "group_mesh/bounded_base64.h"
#include "group_mesh/commit_payload.h"
#include "group_mesh/message_payload.h"
#include "group_mesh/welcome_payload.h"

namespace velkor::group_mesh {
namespace {

// Compares the JSON text that serialize() gives for message, welcome and commit payloads with
// literal strings, so key order, spacing and omitted keys are all fixed. Message and welcome
// payloads also go back through parse(), and tables of hand-written texts show which ones the
// readers take or refuse. This helper fills the three required message fields and leaves the
// optional ones unset for a test to add. The base64 decoder is tested by itself at its size limit
// and on malformed text.
GroupMlsMessagePayload message(std::string group_id, std::string ciphertext, std::uint64_t epoch) {
  GroupMlsMessagePayload payload;
  payload.group_id = std::move(group_id);
  payload.ciphertext = std::move(ciphertext);
  payload.epoch = epoch;
  return payload;
}

TEST(GroupMeshPayloads, MessagePayloadWritesItsKeysInOrder) {
  GroupMlsMessagePayload payload = message("group:1", "AAEC", 7);
  EXPECT_EQ(payload.serialize(), R"({"group_id":"group:1","ciphertext":"AAEC","epoch":7})");
  // The same object now gains its optional fields, so the two expected texts together show that an
  // unset field drops its key instead of writing null, and that set ones follow epoch.
  payload.reply_to = "r";
  payload.message_id = "m";
  EXPECT_EQ(payload.serialize(),
            R"({"group_id":"group:1","ciphertext":"AAEC","epoch":7,"reply_to":"r","message_id":"m"})");
  EXPECT_EQ(GroupMlsMessagePayload::parse(payload.serialize()), payload);
}

TEST(GroupMeshPayloads, MessagePayloadReaderTable) {
  // Each readable row must give exactly this value, so an unknown key or trailing nulls may not
  // leave a trace in the result.
  const GroupMlsMessagePayload plain = message("g", "AA==", 3);
  struct Case {
    std::string_view text;
    bool readable;
  };
  // A repeated epoch is refused even though both values agree. 18446744073709551616 is 2^64, one
  // more than a 64-bit unsigned epoch can hold, and 3.0 is refused although it equals 3. The
  // two-element array fails because epoch, in third place, is required.
  const Case cases[] = {
      {R"({"epoch":3,"x":[1],"ciphertext":"AA==","group_id":"g"})", true},  // any order, unknown key
      {R"(["g","AA==",3])", true},                                         // array, trailing values left out
      {R"(["g","AA==",3,null,null,null])", true},
      {R"({"group_id":"g","ciphertext":"AA==","epoch":3,"epoch":3})", false},  // repeated
      {R"({"group_id":"g","ciphertext":"AA=="})", false},                      // missing epoch
      {R"({"group_id":"g","ciphertext":"AA==","epoch":-1})", false},
      {R"({"group_id":"g","ciphertext":"AA==","epoch":18446744073709551616})", false},
      {R"({"group_id":"g","ciphertext":"AA==","epoch":3.0})", false},
      {R"({"group_id":"g","ciphertext":7,"epoch":3})", false},
      {R"({"group_id":"g","ciphertext":"AA==","epoch":3} x)", false},
      {R"(["g","AA=="])", false},
  };
  for (const Case& c : cases) {
    auto read = GroupMlsMessagePayload::parse(c.text);
    EXPECT_EQ(read.has_value(), c.readable) << c.text;
    // EXPECT_EQ does not stop the test, so this guard keeps a wrongly refused row from being
    // dereferenced.
    if (read) {
      EXPECT_EQ(*read, plain) << c.text;
    }
  }
}

// An unset name is written as null, while empty maps, an unset creator and an unset stamp lose
// their keys altogether.
TEST(GroupMeshPayloads, WelcomePayloadWritesNullNameAndOnlyNonEmptyMaps) {
  GroupMlsWelcomePayload payload;
  payload.group_id = "group:1";
  payload.welcome_data = "AQI=";
  payload.member_list = {"a", "b"};
  EXPECT_EQ(payload.serialize(), R"({"group_id":"group:1","group_name":null,"welcome_data":"AQI=","member_list":["a","b"]})");
  payload.group_name = " T ";
  // Roles are written as lower-case words and member bytes as arrays of decimal numbers, unlike
  // welcome_data, which stays a base64 string. member_rich is left empty here, so its key must be
  // missing from the text below.
  payload.member_roles = {{"a", mls::GroupRole::Admin}, {"b", mls::GroupRole::Member}};
  payload.member_data = {{"a", Bytes{2, 6}}};
  payload.created_by = "a";
  // The stamp is one optional value in memory but two flat keys in the text, so the reader has to
  // put both together again for the round trip to compare equal.
  payload.group_name_stamp = RenameStamp{.renamed_at_ms = 1'700'000'000'123, .renamed_by = "b"};
  EXPECT_EQ(payload.serialize(),
            R"({"group_id":"group:1","group_name":" T ","welcome_data":"AQI=","member_list":["a","b"],)"
            R"("member_roles":{"a":"admin","b":"member"},"member_data":{"a":[2,6]},"created_by":"a",)"
            R"("group_name_renamed_at_ms":1700000000123,"group_name_renamed_by":"b"})");
  EXPECT_EQ(GroupMlsWelcomePayload::parse(payload.serialize()), payload);
  // Half a stamp is no stamp.
  auto half = GroupMlsWelcomePayload::parse(
      R"({"group_id":"g","welcome_data":"AA==","member_list":[],"group_name_renamed_at_ms":5})");
  // Stops here on a refused text, since the next line dereferences the result. The text also has
  // no group_name key, so that key may be absent in the object form.
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(half->group_name_stamp, std::nullopt);
}

TEST(GroupMeshPayloads, WelcomePayloadReaderTable) {
  struct Case {
    std::string_view text;
    bool readable;
  };
  // In the array form places carry the meaning: null must hold the place of a missing name, and
  // without it the three-element row is refused. Fields after member_list may be left out. Bytes
  // must lie in 0 to 255, so 256 and -1 fail, and a key repeated inside a map fails as one at the
  // top level does. Each stamp key is type-checked even when its other half is missing.
  const Case cases[] = {
      {R"({"welcome_data":"AA==","member_list":[],"group_id":"g","extra":{}})", true},
      {R"(["g",null,"AA==",["a"]])", true},
      {R"(["g","n","AA==",["a"],{"a":"admin"},{"a":[1]},{"a":[2]},"a"])", true},
      {R"({"group_id":"g","welcome_data":"AA==","member_list":[],"created_by":null})", true},
      {R"(["g","AA==",["a"]])", false},                                      // too short
      {R"({"group_id":"g","welcome_data":"AA=="})", false},                   // no member_list
      {R"({"group_id":"g","member_list":[]})", false},                        // no welcome_data
      {R"({"group_id":"g","welcome_data":"AA==","member_list":[],"group_id":"g"})", false},
      {R"({"group_id":"g","welcome_data":"AA==","member_list":[],"member_roles":{"a":"Admin"}})", false},
      {R"({"group_id":"g","welcome_data":"AA==","member_list":[],"member_roles":{"a":"owner"}})", false},
      {R"({"group_id":"g","welcome_data":"AA==","member_list":[],"member_rich":{"a":[256]}})", false},
      {R"({"group_id":"g","welcome_data":"AA==","member_list":[],"member_data":{"a":[-1]}})", false},
      {R"({"group_id":"g","welcome_data":"AA==","member_list":[],"member_roles":{"a":"admin","a":"member"}})", false},
      {R"({"group_id":"g","welcome_data":"AA==","member_list":[1]})", false},
      {R"({"group_id":"g","welcome_data":"AA==","member_list":[],"group_name_renamed_at_ms":-1})", false},
      {R"({"group_id":"g","welcome_data":"AA==","member_list":[],"group_name_renamed_by":7})", false},
  };
  // The table checks acceptance alone; the values read from the short array form are checked
  // below.
  for (const Case& c : cases) EXPECT_EQ(GroupMlsWelcomePayload::parse(c.text).has_value(), c.readable) << c.text;
  auto array = GroupMlsWelcomePayload::parse(R"(["g",null,"AA==",["a"]])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->group_name, std::nullopt);
  EXPECT_TRUE(array->member_roles.empty() && array->member_rich.empty() && !array->created_by);
}

TEST(GroupMeshPayloads, CommitPayloadWritesItsKeysInOrderWithoutAbsentOnes) {
  // Sets the four keys that come after epoch as well, to fix their order; the key update further
  // down leaves them unset and must write none of them.
  GroupMlsCommitPayload payload{.group_id = "g",
                                .commit_type = CommitType::Add,
                                .ciphertext = "AA==",
                                .epoch = 4,
                                .affected_member = "b",
                                .role = mls::GroupRole::Member,
                                .affected_member_rich = Bytes{1},
                                .affected_member_data = Bytes{2, 6}};
  EXPECT_EQ(payload.serialize(),
            R"({"group_id":"g","commit_type":"add","ciphertext":"AA==","epoch":4,"affected_member":"b",)"
            R"("role":"member","affected_member_rich":[1],"affected_member_data":[2,6]})");
  GroupMlsCommitPayload key_update;
  key_update.group_id = "g";
  key_update.commit_type = CommitType::KeyUpdate;
  key_update.ciphertext = "AA==";
  key_update.epoch = 9;
  EXPECT_EQ(key_update.serialize(), R"({"group_id":"g","commit_type":"keyupdate","ciphertext":"AA==","epoch":9})");
}

TEST(GroupMeshPayloads, Base64FieldsAreBoundedCanonicalAndPadded) {
  // A run of 'A' whose length is a multiple of four is canonical base64 for zero bytes and needs
  // no padding, so size is the one thing under test: 1048576 characters decode to 786432 bytes.
  const std::string at_limit(kMaxEncodedFieldBytes, 'A');
  auto decoded = decode_base64_bounded(at_limit);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), kMaxEncodedFieldBytes / 4 * 3);
  // 1048577 characters are also no multiple of four, so the size message below shows that the
  // length is checked before the format. The limit counts encoded characters, not decoded bytes.
  auto over = decode_base64_bounded(at_limit + "A");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "payload too large: 1048577 encoded bytes exceeds 1048576 limit");
  EXPECT_FALSE(decode_base64_bounded("AQI").has_value());   // padding missing
  // 'J' is 9, or 001001, and 'I' is 8, or 001000. They differ in the last two bits, which lie
  // beyond the second byte, so a lenient decoder would read both AQJ= and AQI= as {1, 2}. Refusing
  // the first leaves one text per value.
  EXPECT_FALSE(decode_base64_bounded("AQJ=").has_value());  // non-zero trailing bits
  EXPECT_FALSE(decode_base64_bounded("AQ-=").has_value());  // URL alphabet
  EXPECT_EQ(decode_base64_bounded("AQI="), (Bytes{1, 2}));
}

}  // namespace
}  // namespace velkor::group_mesh
