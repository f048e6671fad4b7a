// The reader of the envelope's JSON text: the table holds what it gives
// (the envelope, or the error's text); beyond the table, on cuts, byte
// flips and the fuzz corpora, it must give what the record walker over a
// parsed tree gives with the envelope's own fields, and the "__MLS_ENC__"
// payload reader must give the same behind its "Deserialization failed: ".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "sealed/envelope.h"
#include "support/text_reader_inputs.h"

namespace velkor::sealed {
namespace {

namespace json = platform::json;

using Read = std::expected<EncryptedMessage, json::JsonError>;

// Success maps to the empty string, so a success and a failure never compare equal and one
// comparison covers both.
std::string outcome(const Read& read) { return read ? std::string() : read.error().display(); }

// The slower reference path: the whole text is parsed before any member is looked at, so a syntax
// error anywhere hides every record error. The streaming reader has to reproduce that order
// although it meets the record error first.
Read read_from_tree(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  EnvelopeFields fields;
  const json::NestedRecord reader = fields.record();
  if (auto read = json::read_record(*value, reader.fields, reader.sink); !read) return std::unexpected(read.error());
  return fields.take();
}

// A description of the first disagreement, or nothing.
std::string disagreement(std::string_view text) {
  const Read streamed = EncryptedMessage::deserialize(text);
  const Read tree = read_from_tree(text);
  // Error texts are compared first; the envelopes are compared only when both sides have produced
  // one.
  if (outcome(streamed) != outcome(tree) || (streamed && *streamed != *tree)) {
    return "text: " + (streamed ? "an envelope" : outcome(streamed)) + " / tree: " +
           (tree ? "an envelope" : outcome(tree));
  }
  // Other text goes down the base64 path of the payload reader, where the JSON outcome says
  // nothing about the result. This also leaves out JSON with leading white space.
  if (!text.starts_with('{')) return {};
  const auto payload = decode_envelope_payload(text);
  const std::string expected = tree ? "" : "Deserialization failed: " + outcome(tree);
  const std::string got = payload ? "" : payload.error().display();
  if (got != expected || (payload && *payload != *tree)) {
    return "payload: " + (payload ? "an envelope" : got) + " / tree: " + (tree ? "an envelope" : outcome(tree));
  }
  return {};
}

// Holds neither braces nor the timestamp, so that a case can build an object with a member
// missing.
const std::string kMembers =
    R"("group_id":"g1","message_type":"Commit","epoch":72623859790382856,"ciphertext":[170,187],"sender_id":"s")";
const std::string kTimestamp = R"("timestamp_ms":1234605616436508552)";

// The extra text goes in right before the closing brace and must bring its own leading comma.
std::string envelope(const std::string& extra) { return "{" + kMembers + "," + kTimestamp + extra + "}"; }

// The members with the ciphertext replaced by `value`.
std::string with_ciphertext(const std::string& value) {
  std::string members = kMembers;
  // 9 is the length of "[170,187]"; the two must change together with the ciphertext in the member
  // list.
  members.replace(members.find("[170,187]"), 9, value);
  return "{" + members + "," + kTimestamp + "}";
}

// Brackets nested to the given depth with nothing inside, so depth is the only thing that can be
// refused.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each text is checked against its recorded outcome and also against the tree reader.
struct Case {
  std::string text;
  std::string outcome;  // empty for an envelope
};

std::vector<Case> cases() {
  // An envelope may also be an array of its six values in member order. For ciphertext elements
  // the kind of number counts, not its value: 1e2 is refused as 100.0, and -0 as -0.0. In [0001]
  // the number ends after the first zero, so the next digit is a syntax error. In the text error
  // group, the object with [300] and an unclosed list reports the list, although 300 comes
  // earlier.
  return {
      // Accepted forms.
      {envelope(""), ""},
      {envelope(R"(,"extra":[1,{"x":[300]}],"more":"\u00e9")"), ""},
      {"{\"x\":null," + kMembers + "," + kTimestamp + "}", ""},
      {with_ciphertext("[]"), ""},
      {with_ciphertext("[0,9,10,99,100,255]"), ""},
      {R"(["g1","Commit",1,[1,2],"s",2])", ""},
      {" \n" + envelope("") + "\t ", ""},
      // Errors of the record, in reading order.
      {"{" + kMembers + "}", "missing field `timestamp_ms`"},
      {envelope(R"(,"epoch":2)"), "duplicate field `epoch`"},
      {R"({"group_id":"","message_type":"Commit"})", "Invalid group id: Group ID cannot be empty"},
      {R"({"message_type":"Other"})",
       "unknown variant `Other`, expected one of `Application`, `Welcome`, `Commit`, `Proposal`"},
      {R"({"epoch":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"sender_id":1})", "invalid type: integer `1`, expected a string"},
      {R"(["g1","Commit",1,[1,2],"s"])", "invalid length 5, expected struct EncryptedMessage with 6 elements"},
      {R"("envelope")", "invalid type: string \"envelope\", expected struct EncryptedMessage"},
      // The ciphertext is read element by element: the first refused element wins.
      {with_ciphertext("[1,256]"), "invalid value: integer `256`, expected u8"},
      {with_ciphertext("[1,-1]"), "invalid value: integer `-1`, expected u8"},
      {with_ciphertext("[-0]"), "invalid type: floating point `-0.0`, expected u8"},
      {with_ciphertext("[1.5]"), "invalid type: floating point `1.5`, expected u8"},
      {with_ciphertext("[1e2]"), "invalid type: floating point `100.0`, expected u8"},
      {with_ciphertext("[0001]"), "expected `,` or `]`"},
      {with_ciphertext(R"([1,"x",300])"), "invalid type: string \"x\", expected u8"},
      {with_ciphertext("[null]"), "invalid type: null, expected u8"},
      {with_ciphertext("[false]"), "invalid type: boolean `false`, expected u8"},
      {with_ciphertext("[1,[2,[300]],3]"), "invalid type: sequence, expected u8"},
      {with_ciphertext(R"([{"a":[1]},1])"), "invalid type: map, expected u8"},
      {with_ciphertext(R"("qrs=")"), "invalid type: string \"qrs=\", expected a sequence"},
      {with_ciphertext("null"), "invalid type: null, expected a sequence"},
      {with_ciphertext(R"({"0":1})"), "invalid type: map, expected a sequence"},
      {envelope(R"(,"ciphertext":[1])"), "duplicate field `ciphertext`"},
      {R"({"ciphertext":[300],"epoch":-1})", "invalid value: integer `300`, expected u8"},
      {R"({"epoch":-1,"ciphertext":[300]})", "invalid value: integer `-1`, expected u64"},
      // Errors of the text, which win over any error of the record before them.
      {R"({"ciphertext":[300],"x":[1,2})", "expected `,` or `]`"},
      {R"({"ciphertext":[1,)" + nested(200) + "]}", "recursion limit exceeded"},
      {R"({"ciphertext":[1,"\udc00"]})", "lone surrogate in hex escape"},
      {with_ciphertext("[1,2"), "expected `,` or `]`"},
      {envelope("") + "x", "trailing characters"},
      {R"({"group_id":)", "EOF while parsing a value"},
      {"", "EOF while parsing a value"},
  };
}

TEST(EnvelopeTextReader, TableReadsAsRecorded) {
  for (const Case& c : cases()) {
    EXPECT_EQ(outcome(EncryptedMessage::deserialize(c.text)), c.outcome) << c.text;
    // Agreement alone would let both readers be wrong in the same way, so it is checked in
    // addition to the recorded text.
    EXPECT_EQ(disagreement(c.text), "") << c.text;
  }
  // The table records only that this text is accepted; here the values are checked, at the points
  // where the number of digits changes and at both ends of the byte range.
  auto read = EncryptedMessage::deserialize(with_ciphertext("[0,9,10,99,100,255]"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->ciphertext, (Bytes{0, 9, 10, 99, 100, 255}));
}

TEST(EnvelopeTextReader, CutsAndByteFlipsAgree) {
  EncryptedMessage sealed = *EncryptedMessage::deserialize(envelope(""));
  sealed.ciphertext = Bytes(300);
  // Since 7 is odd, the first 256 elements take each byte value once (37 * 7 = 259 becomes 3),
  // which mixes numbers of one, two and three digits.
  for (std::size_t i = 0; i < sealed.ciphertext.size(); ++i) sealed.ciphertext[i] = static_cast<std::uint8_t>(i * 7);
  // The first text adds nested data that must be skipped, the second a long ciphertext, so that
  // the changes hit both paths.
  for (const std::string& text : {envelope(R"(,"extra":{"a":[1,"b"]})"), sealed.to_json()}) {
    test_support::for_each_cut_and_flip(text, [](const std::string& changed) {
      EXPECT_EQ(disagreement(changed), "") << changed;
    });
  }
}

TEST(EnvelopeTextReader, FuzzCorporaAgree) {
  test_support::for_each_fuzz_input([](const std::filesystem::path& path, const std::string& bytes) {
    // Corpus inputs have no recorded outcome; most need not be envelopes at all, and only
    // agreement is required.
    EXPECT_EQ(disagreement(bytes), "") << path;
  });
}

}  // namespace
}  // namespace velkor::sealed
