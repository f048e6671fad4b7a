/*
 * Covers the JSON form of a whole message: exact written text, the values each member accepts, and
 * the object and positional array layouts. Small helpers build an input from the nine required
 * members and then replace, add or drop one, so each failure can be traced to a single change.
 * Writing for the link drops media key material, while serialize keeps it for storage. Reading
 * goes through message_from_bytes, which hands frames that start with byte F5 to a binary decoder
 * instead, and through Message::deserialize for whole text.
 */
#include "core/message_json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "platform/json/writer.h"

namespace velkor::core {
namespace {

using platform::codec::Uuid;
using testing::minimal_message;
using Members = std::vector<std::pair<std::string, std::string>>;

// The JSON quotes are part of the value, because the helpers paste member values in as raw text.
const char* const kNilId = "\"00000000-0000-0000-0000-000000000000\"";

// The nine required members with plain values.
Members required_members() {
  // These values equal those of minimal_message, so reading just them must give that message;
  // change the two together.
  return {{"id", kNilId}, {"sender", "\"a\""}, {"recipient", "\"b\""}, {"app_id", "\"c\""}, {"priority", "\"medium\""},
          {"ttl", "8"},   {"hop_count", "0"},  {"timestamp", "0"},     {"content", "\"\""}};
}

std::string object_text(const Members& members) {
  std::string text = "{";
  for (const auto& [name, value] : members) {
    // The text holds only the opening brace before the first member, so its length tells whether a
    // comma is needed.
    if (text.size() > 1) text += ",";
    text += "\"" + name + "\":" + value;
  }
  return text + "}";
}

// The required members with `name` set to `value` (replaced or appended).
std::string with_member(const std::string& name, const std::string& value) {
  Members members = required_members();
  bool replaced = false;
  for (auto& member : members) {
    if (member.first == name) {
      member.second = value;
      replaced = true;
    }
  }
  // A name outside the required nine goes to the end. Replacing in place keeps a required member
  // from appearing twice, which would be refused as a duplicate and hide the case under test.
  if (!replaced) members.emplace_back(name, value);
  return object_text(members);
}

// Leaves out the named members and keeps the others in order, so the error can be checked for
// which missing member it names.
std::string without_members(std::initializer_list<std::string_view> names) {
  Members members;
  for (const auto& member : required_members()) {
    if (std::find(names.begin(), names.end(), member.first) == names.end()) members.push_back(member);
  }
  return object_text(members);
}

std::expected<Message, MessageFormError> read(std::string_view text) { return message_from_bytes(as_bytes(text)); }

std::string to_text(const Message& m) {
  // value() throws if writing fails, so such a failure ends the calling test at once.
  Bytes bytes = message_to_json(m).value();
  return std::string(bytes.begin(), bytes.end());
}

TEST(MessageJsonWrite, MinimalMessageGolden) {
  // Unset binary content, media metadata, forward info and reply context are left out, but an
  // unset reply_to_msg is written as null and empty metadata as an empty object.
  EXPECT_EQ(to_text(minimal_message()),
            R"({"id":"00000000-0000-0000-0000-000000000000","sender":"a","recipient":"b","app_id":"c",)"
            R"("priority":"medium","ttl":8,"hop_count":0,"timestamp":0,"lamport_clock":0,"content_type":"text",)"
            R"("content":"","metadata":{},"requires_ack":true,"reply_to_msg":null})");
}

TEST(MessageJsonWrite, FullMessageGolden) {
  Message m = minimal_message();
  // Given in uppercase to show that the id is written in lowercase, also where it is reused below.
  m.id = Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8").value();
  m.priority = MessagePriority::Critical;
  m.timestamp = -42;
  // The full unsigned 64-bit range is written as it is, although reading lowers values above the
  // signed maximum.
  m.lamport_clock = 18446744073709551615ULL;
  m.content_type = ContentType::FileChunk;
  m.content = "q\"\\\n\b\f\r\t\x01\x1f\x7f \u00e9/";
  m.binary_content = Bytes{0, 255};
  m.media_metadata = testing::media("m", "f", 1);
  m.metadata = {{"k", "v"}};
  m.requires_ack = false;
  m.reply_to_msg = m.id;
  m.forwarded_from = ForwardInfo{"o", m.id, -1, 2};
  m.reply_context = testing::reply("s", "t");
  // The middle piece is an ordinary literal, because a raw string would keep \x7f as four
  // characters instead of one byte.
  EXPECT_EQ(to_text(m),
            R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","sender":"a","recipient":"b","app_id":"c",)"
            R"("priority":"critical","ttl":8,"hop_count":0,"timestamp":-42,"lamport_clock":18446744073709551615,)"
            R"("content_type":"file_chunk","content":"q\"\\\n\b\f\r\t\u0001\u001f)"
            "\x7f \u00e9/"
            R"(","binary_content":[0,255],"media_metadata":{"mime_type":"m","file_name":"f","file_size":1},)"
            R"("metadata":{"k":"v"},"requires_ack":false,"reply_to_msg":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
            R"("forwarded_from":{"original_sender":"o","original_message_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
            R"("original_timestamp":-1,"forward_count":2},"reply_context":{"sender":"s","text":"t"}})");
}

TEST(MessageJsonWrite, EmptyBinaryContentIsEmptyArray) {
  Message m = minimal_message();
  // Present but empty, which must be written as an empty array; leaving it out would turn it into
  // an unset value for the reader.
  m.binary_content = Bytes{};
  EXPECT_NE(to_text(m).find(R"("content":"","binary_content":[],"metadata":{})"), std::string::npos);
}

TEST(MessageJsonWrite, LinkFormDropsKeyMaterialStoredFormKeepsIt) {
  Message m = minimal_message();
  m.media_metadata = testing::media("image/jpeg", "p.jpg", 10);
  m.media_metadata->encryption_key = "KEY";
  m.media_metadata->iv = "IV";
  m.media_metadata->ciphertext_hash = "HASH";
  // The link form drops the encryption key and the iv; the ciphertext hash stays.
  std::string link = to_text(m);
  EXPECT_EQ(link.find("encryption_key"), std::string::npos);
  EXPECT_EQ(link.find("\"iv\""), std::string::npos);
  EXPECT_NE(link.find("\"ciphertext_hash\":\"HASH\""), std::string::npos);
  EXPECT_EQ(m.media_metadata->encryption_key, "KEY");  // the caller's message is untouched

  platform::json::Writer stored;
  stored.begin_object();
  // serialize writes the message as a named member, so the caller has to open and close the object
  // around it.
  m.serialize("message", stored);
  stored.end_object();
  EXPECT_NE(stored.text().find(R"("encryption_key":"KEY","iv":"IV")"), std::string::npos);
  EXPECT_TRUE(stored.text().starts_with(R"({"message":{"id":)"));
  EXPECT_NE(stored.text().find(R"("reply_to_msg":null)"), std::string::npos);

  auto read_back = read(link);
  // Reading the link form cannot bring the keys back, so the result equals the stripped metadata
  // and not the original.
  MediaMetadata expected = m.media_metadata->without_key_material();
  EXPECT_EQ(read_back.value().media_metadata, expected);
}

TEST(MessageJsonRead, RequiredMembersOnlyGiveDefaults) {
  auto m = read(object_text(required_members()));
  ASSERT_TRUE(m.has_value()) << m.error().display();
  // Also fixes the defaults for members that may be absent, such as a lamport clock of 0, content
  // type text and requires_ack true.
  EXPECT_EQ(*m, minimal_message());
}

// One member set to a raw JSON value, and whether the whole message is then accepted.
struct MemberCase {
  std::string name;
  std::string value;
  bool ok;
};

TEST(MessageJsonRead, MemberValueTable) {
  // Each row changes one member of a valid message. Integers must be plain literals in range, so
  // ttl takes 255 but not 256, and -0 is refused for unsigned members. Priority takes \"High\" or
  // \"critical\" but not \"HIGH\", also as an object with that single name and a null value. Null
  // is accepted for the optional members only, and a repeated key inside metadata is allowed,
  // unlike a repeated member of the message. \"Sender\" counts as an unknown name, so its number
  // is ignored.
  const MemberCase cases[] = {
      {"lamport_clock", "18446744073709551615", true},
      {"lamport_clock", "18446744073709551616", false},
      {"lamport_clock", "-1", false},
      {"lamport_clock", "1.0", false},
      {"lamport_clock", "1e3", false},
      {"lamport_clock", "-0", false},
      {"lamport_clock", "null", false},
      {"ttl", "255", true},
      {"ttl", "256", false},
      {"ttl", "\"8\"", false},
      {"hop_count", "-0", false},
      {"timestamp", "-9223372036854775808", true},
      {"timestamp", "9223372036854775808", false},
      {"timestamp", "1.5", false},
      {"content_type", "\"poll\"", true},
      {"content_type", "\"TEXT\"", true},
      {"content_type", "\"sticker\"", true},
      {"content_type", "5", false},
      {"content_type", "null", false},
      {"priority", "\"High\"", true},
      {"priority", "\"critical\"", true},
      {"priority", "\"HIGH\"", false},
      {"priority", "\"urgent\"", false},
      {"priority", "2", false},
      {"priority", R"({"High":null})", true},
      {"priority", R"({"low":null})", true},
      {"priority", R"({"High":1})", false},
      {"priority", R"({"High":null,"Low":null})", false},
      {"priority", R"({"HIGH":null})", false},
      {"metadata", "null", false},
      {"metadata", R"({"a":1})", false},
      {"metadata", "[]", false},
      {"metadata", R"({"a":"1","a":"2"})", true},
      {"requires_ack", "null", false},
      {"requires_ack", "0", false},
      {"requires_ack", "false", true},
      {"reply_to_msg", "null", true},
      {"reply_to_msg", "\"67E55044-10B1-426F-9247-BB680E5FE0C8\"", true},
      {"reply_to_msg", "\"67e5504410b1426f9247bb680e5fe0c8\"", true},
      {"reply_to_msg", "\"{67e55044-10b1-426f-9247-bb680e5fe0c8}\"", true},
      {"reply_to_msg", "\"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\"", true},
      {"reply_to_msg", "\"67e55044-10b1-426f-9247-bb680e5fe0c\"", false},
      {"id", "\"not-a-uuid\"", false},
      {"id", "null", false},
      {"binary_content", "null", true},
      {"binary_content", "[]", true},
      {"binary_content", "[0,255]", true},
      {"binary_content", "[256]", false},
      {"binary_content", "[1.0]", false},
      {"binary_content", "\"AAE=\"", false},
      {"media_metadata", "null", true},
      {"media_metadata", R"({"mime_type":"a","file_name":"b","file_size":1})", true},
      {"media_metadata", R"({"mime_type":"a"})", false},
      {"forwarded_from", "null", true},
      {"forwarded_from", R"(["a","67e55044-10b1-426f-9247-bb680e5fe0c8",1,1])", true},
      {"reply_context", "null", true},
      {"reply_context", R"({"sender":"x"})", false},
      {"content", "null", false},
      {"unknown", R"({"deep":[1,{"x":null},"s",true]})", true},
      {"Sender", "7", true},
  };
  for (const auto& c : cases) {
    auto m = read(with_member(c.name, c.value));
    EXPECT_EQ(m.has_value(), c.ok) << c.name << " = " << c.value << ": "
                                   << (m ? std::string("read") : m.error().display());
    // A refused member must come back as a serialization error with this prefix, whichever nested
    // reader found the problem.
    if (!m) {
      EXPECT_EQ(m.error().kind, MessageFormError::Kind::SerializationError);
      EXPECT_TRUE(m.error().text.starts_with("Failed to deserialize message: ")) << m.error().text;
    }
  }
}

TEST(MessageJsonRead, AcceptedValuesMeanWhatTheySay) {
  // Values above the signed 64-bit maximum are lowered to it, not refused: 18446744073709551615
  // reads as 9223372036854775807. Writing and reading such a clock therefore does not return the
  // same number.
  EXPECT_EQ(read(with_member("lamport_clock", "18446744073709551615"))->lamport_clock, 9223372036854775807ULL);
  // Content type names are case-sensitive, and an unrecognized one reads as File. That keeps a
  // message with an unknown type readable instead of refusing it.
  EXPECT_EQ(read(with_member("content_type", "\"TEXT\""))->content_type, ContentType::File);
  EXPECT_EQ(read(with_member("content_type", "\"file_chunk\""))->content_type, ContentType::FileChunk);
  EXPECT_EQ(read(with_member("priority", "\"High\""))->priority, MessagePriority::High);
  EXPECT_EQ(read(with_member("priority", R"({"Low":null})"))->priority, MessagePriority::Low);
  // The last value wins when a metadata key is repeated.
  EXPECT_EQ(read(with_member("metadata", R"({"a":"1","a":"2"})"))->metadata.at("a"), "2");
  EXPECT_EQ(read(with_member("reply_to_msg", "\"urn:uuid:67E55044-10b1-426f-9247-bb680e5fe0c8\""))->reply_to_msg,
            Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value());
  EXPECT_FALSE(read(with_member("reply_to_msg", "null"))->reply_to_msg.has_value());
  // An empty array stays a present, empty value and is not turned into an unset one.
  EXPECT_EQ(read(with_member("binary_content", "[]"))->binary_content, Bytes{});
}

TEST(MessageJsonRead, ContentTypeErrorNamesExpectation) {
  auto m = read(with_member("content_type", "5"));
  ASSERT_FALSE(m.has_value());
  // A number is a type error, unlike an unknown string, which falls back to File.
  EXPECT_NE(m.error().text.find("a content type string"), std::string::npos) << m.error().text;
}

TEST(MessageJsonRead, IdentifierChecks) {
  auto empty = read(with_member("sender", "\"\""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text, "Failed to deserialize message: Invalid user ID: User ID cannot be empty");
  // display() adds the prefix for the error kind in front of the stored text.
  EXPECT_EQ(empty.error().display(),
            "Serialization error: Failed to deserialize message: Invalid user ID: User ID cannot be empty");

  // The identifier limit is 256 bytes inclusive, the same for recipients as for the senders of
  // forward info.
  EXPECT_FALSE(read(with_member("recipient", "\"" + std::string(257, 'r') + "\"")).has_value());
  EXPECT_TRUE(read(with_member("recipient", "\"" + std::string(256, 'r') + "\"")).has_value());

  // The app id has the same kind of character check, but its error names the app ID, so the two
  // can be told apart.
  auto app = read(with_member("app_id", "\"a/b\""));
  ASSERT_FALSE(app.has_value());
  EXPECT_NE(app.error().text.find("Invalid app ID: App ID contains invalid characters"), std::string::npos);
}

TEST(MessageJsonRead, DuplicateAndMissingMembers) {
  Members twice = required_members();
  twice.emplace_back("id", kNilId);  // equal values still refused
  EXPECT_FALSE(read(object_text(twice)).has_value());

  Members after_null = required_members();
  // Two nulls leave the value unset both times, so the repeat can be caught only by remembering
  // the name.
  after_null.emplace_back("reply_to_msg", "null");
  after_null.emplace_back("reply_to_msg", "null");
  auto dup = read(object_text(after_null));
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().text.find("duplicate field `reply_to_msg`"), std::string::npos);

  auto missing_content = read(without_members({"content"}));
  ASSERT_FALSE(missing_content.has_value());
  EXPECT_EQ(missing_content.error().text, "Failed to deserialize message: missing field `content`");
  // Two members are missing, and the error names the id because it comes first in declared order,
  // not in the order listed here.
  EXPECT_NE(read(without_members({"sender", "id"})).error().text.find("`id`"), std::string::npos);
  EXPECT_NE(read(without_members({"timestamp"})).error().text.find("`timestamp`"), std::string::npos);
}

TEST(MessageJsonRead, SurroundingText) {
  std::string object = object_text(required_members());
  // Whitespace is allowed on both sides, but a second value or stray text after the object is an
  // error.
  EXPECT_TRUE(read(" \t\r\n" + object + "\n").has_value());
  EXPECT_FALSE(read(object + " x").has_value());
  EXPECT_FALSE(read(object + "{}").has_value());
  EXPECT_FALSE(read("").has_value());
  EXPECT_FALSE(read("   ").has_value());
  EXPECT_FALSE(read("\"text\"").has_value());
  EXPECT_FALSE(read("null").has_value());
  // Invalid UTF-8 inside a string.
  EXPECT_FALSE(read(with_member("content", "\"\xC3\x28\"")).has_value());
}

TEST(MessageJsonRead, LeadByteF5IsNeverJson) {
  // F5 cannot begin valid UTF-8, so it can mark a binary frame without being confused with JSON.
  // The braces after it must not lead to a JSON attempt: the error has to come from the wire
  // decoder, with kind Core.
  Bytes frame = {0xF5, '{', '}'};
  auto m = message_from_bytes(frame);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind, MessageFormError::Kind::Core);
  EXPECT_EQ(m.error().core.kind, CoreError::Kind::Deserialization);
  EXPECT_TRUE(m.error().display().starts_with("Core error: Deserialization error: wire v1 decode: "));
}

TEST(MessageJsonRead, PositionalForm) {
  // One value for each of the 18 positions in declared order; the numbers 1 to 4 are ttl, hop
  // count, timestamp and lamport clock, each different so that a swap would show.
  const std::vector<std::string> values = {kNilId,  "\"a\"", "\"b\"",     "\"c\"",  "\"low\"", "1",    "2",
                                           "3",     "4",     "\"image\"", "\"hi\"", "[7]",     "null", R"({"k":"v"})",
                                           "false", "null",  "null",      "null"};
  auto array_of = [&](std::size_t n) {
    std::string text = "[";
    // Positions past the table are filled with 0, which is what makes the 19-element array too
    // long.
    for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + (i < values.size() ? values[i] : std::string("0"));
    return text + "]";
  };
  EXPECT_FALSE(read(array_of(9)).has_value());
  EXPECT_FALSE(read(array_of(10)).has_value());
  EXPECT_FALSE(read(array_of(19)).has_value());
  // Eleven is the shortest length that reaches content, the last required member. The lamport
  // clock and content type come before it, so an array cannot leave them out as an object can;
  // only the seven positions after content may be dropped.
  for (std::size_t n = 11; n <= 18; ++n) EXPECT_TRUE(read(array_of(n)).has_value()) << n;

  Message eleven = read(array_of(11)).value();
  EXPECT_EQ(eleven.priority, MessagePriority::Low);
  EXPECT_EQ(eleven.lamport_clock, 4u);
  EXPECT_EQ(eleven.content_type, ContentType::Image);
  EXPECT_EQ(eleven.content, "hi");
  // Positions that were cut off take their defaults, so requires_ack is true here and false in the
  // full array, which gives it explicitly.
  EXPECT_TRUE(eleven.requires_ack);
  EXPECT_TRUE(eleven.metadata.empty());

  Message full = read(array_of(18)).value();
  EXPECT_EQ(full.binary_content, Bytes{7});
  EXPECT_EQ(full.metadata.at("k"), "v");
  EXPECT_FALSE(full.requires_ack);
}

TEST(MessageJsonRead, HostileNestingFailsCleanly) {
  // Even an ignored member has to be parsed to find its end, so nesting depth matters there too.
  // 100000 levels must give an error instead of exhausting the stack, while 64 levels must still
  // be read; the limit lies somewhere between.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(read(with_member("unknown", deep)).has_value());
  std::string shallow = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(read(with_member("unknown", shallow)).has_value());
}

TEST(MessageJsonRead, WholeTextDeserializeForHostInput) {
  // The same object rules through the text entry point: outer whitespace passes, while a trailing
  // semicolon fails.
  std::string object = object_text(required_members());
  EXPECT_TRUE(Message::deserialize("\n " + object + " \t").has_value());
  auto trailing = Message::deserialize(object + ";");
  ASSERT_FALSE(trailing.has_value());
  // The clock limit and the fallback to File apply here as well, so both ways of reading give the
  // same values.
  EXPECT_EQ(Message::deserialize(with_member("lamport_clock", "18446744073709551615"))->lamport_clock,
            9223372036854775807ULL);
  EXPECT_EQ(Message::deserialize(with_member("content_type", "\"gif\""))->content_type, ContentType::File);
}

}  // namespace
}  // namespace velkor::core
