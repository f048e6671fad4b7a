// The reader of the message's JSON text: the table holds what it gives for
// valid and invalid frames (the message, or the error's text). Beyond the
// table, on truncations, byte flips and the fuzz corpora, it must give what
// the record walker over a parsed tree gives with the message's own fields,
// and what it gives for the same text held in a record's member.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/message.h"
#include "core/message_json.h"
#include "fixtures.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "support/text_reader_inputs.h"

namespace velkor::core {
namespace {

namespace json = platform::json;

using Read = std::expected<Message, json::JsonError>;

// The nine members that must be present by name, without braces so that helpers can append to them
// or cut them. Content stands last and no value contains a comma; the value replacement below
// relies on that.
const std::string kRequired =
    R"("id":"00000000-0000-0000-0000-000000000000","sender":"a","recipient":"b","app_id":"c",)"
    R"("priority":"medium","ttl":8,"hop_count":0,"timestamp":0,"content":"")";

// Extra text has to be empty or begin with a comma, since it is pasted directly behind the last
// required member.
std::string frame(const std::string& extra) { return "{" + kRequired + extra + "}"; }

// The required members with the value of `name` replaced by `value`.
std::string with(const std::string& name, const std::string& value) {
  std::string members = kRequired;
  // Skips the name, its two quotes and the colon: for ttl that is 3 + 3 = 6 characters, which
  // lands on the 8. The name must be one of the required members, because the search result is
  // used unchecked.
  const std::size_t at = members.find("\"" + name + "\":") + name.size() + 3;
  // The value runs to the next comma. Content has none after it, so its value runs to the end of
  // the string.
  const std::size_t end = members.find(',', at);
  members.replace(at, (end == std::string::npos ? members.size() : end) - at, value);
  return "{" + members + "}";
}

// A depth of 3 gives [[[]]], used to probe the nesting limit.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An empty string stands for a successful read, the same convention as in the case table, so
// outcomes can be compared as plain strings.
std::string outcome(const Read& read) { return read ? std::string() : read.error().display(); }

// The reference path: the whole text is parsed first, so an error of the text is returned before
// any member is looked at. The streaming reader has to reproduce that precedence without building
// a tree.
Read read_from_tree(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  Message m;
  // Pairs the message's own field table with a sink that writes into m, so both paths share the
  // member rules and m has to exist before the reader.
  const json::NestedRecord reader = Message::member_reader(m);
  if (auto read = json::read_record(*value, reader.fields, reader.sink); !read) return std::unexpected(read.error());
  return m;
}

// A record holding a message between two numbers.
struct Holder {
  // The numbers on either side show that reading picks up correctly before and after the nested
  // message.
  std::uint8_t before = 0;
  Message message;
  std::uint8_t after = 0;
  friend bool operator==(const Holder&, const Holder&) = default;
};
using HolderRead = std::expected<Holder, json::JsonError>;

// The order of the names fixes the indexes the sink receives: 0 for before, 1 for message, 2 for
// after. Reordering them means changing the sink too.
constexpr json::RecordShape<3> kHolderShape{"struct Holder", {"before", "message", "after"}, 0b110, 3};

// Both callbacks are captureless, so the holder travels as an untyped pointer and must outlive the
// sink. The first callback stores a plain number from a parsed value; the second offers a nested
// reader that fills the message in place.
json::FieldSink holder_sink(Holder& holder) {
  return {&holder,
          [](void* target, std::size_t index, const json::Value& value) {
            Holder& h = *static_cast<Holder*>(target);
            // Every index other than 0 lands in after, which is right only because index 1 belongs
            // to the message and is served by the second callback.
            return json::assign(index == 0 ? h.before : h.after, json::read_u8(value));
          },
          [](void* target, std::size_t index) {
            // The 1 is the message's position in the shape above and has to match it.
            return MessageMember{1, &static_cast<Holder*>(target)->message}(index);
          }};
}

// Options are passed through so that a caller can raise the depth bound; by default the bound is
// the one a message on its own gets.
HolderRead holder_from_text(std::string_view text, json::ParseOptions options = {}) {
  Holder holder;
  if (auto read = json::read_record_text(text, json::RecordFields(kHolderShape), holder_sink(holder), options); !read) {
    return std::unexpected(read.error());
  }
  return holder;
}

// The tree counterpart of the function above, with the same shape and sink, so a difference in
// result comes from the way the text is read.
HolderRead holder_from_tree(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  Holder holder;
  if (auto read = json::read_record(*value, json::RecordFields(kHolderShape), holder_sink(holder)); !read) {
    return std::unexpected(read.error());
  }
  return holder;
}

// `text` as the holder's message, with the depth bound one deeper to make
// up for the record around it.
Read read_as_member(std::string_view text) {
  // A message alone may nest 128 levels, as the table's rows with 127 and 128 brackets inside a
  // frame show. The holder's own object uses one more, hence 129. The surrounding numbers are
  // valid, so an error can only come from the message.
  auto holder = holder_from_text(R"({"before":1,"message":)" + std::string(text) + R"(,"after":2})", {.max_depth = 129});
  if (!holder) return std::unexpected(holder.error());
  return std::move(holder->message);
}

// A description of the first disagreement, or nothing.
std::string disagreement(std::string_view text) {
  const Read streamed = Message::deserialize(text);
  const Read tree = read_from_tree(text);
  // The messages are compared only when the outcomes match and the streamed read succeeded; then
  // both outcomes are empty and the tree result holds a message as well.
  if (outcome(streamed) != outcome(tree) || (streamed && *streamed != *tree)) {
    return "text: " + (streamed ? "a message" : outcome(streamed)) + " / tree: " + (tree ? "a message" : outcome(tree));
  }
  // Text that does not parse alone is not tried as a member, because pasting it into a holder can
  // change its meaning: {},"x":{} has trailing characters by itself but becomes two valid members
  // inside an object.
  if (!json::parse(text)) return {};
  const Read member = read_as_member(text);
  if (outcome(streamed) != outcome(member) || (streamed && *streamed != *member)) {
    return "text: " + (streamed ? "a message" : outcome(streamed)) + " / member: " +
           (member ? "a message" : outcome(member));
  }
  return {};
}

struct Case {
  std::string text;
  std::string outcome;  // empty for a message
};

// Other tests take rows 1 and 3 by position, for the full message and the one with unknown
// members, so a row inserted before them shifts what those tests read.
std::vector<Case> cases() {
  // Carries all 18 members at once, with the less usual accepted forms: priority as a one-entry
  // map, a surrogate pair in the content, the largest unsigned clock, and a repeated metadata key,
  // which is no error although a repeated message member is.
  const std::string full = R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","sender":"alice-7f3a","recipient":"bob",)"
                           R"("app_id":"velkor.chat","priority":{"Critical":null},"ttl":255,"hop_count":3,)"
                           R"("timestamp":-42,"lamport_clock":18446744073709551615,"content_type":"file_chunk",)"
                           R"("content":"q\"\\\n\u00e9\ud83d\ude00","binary_content":[0,255],)"
                           R"("media_metadata":{"mime_type":"m","file_name":"f","file_size":1},)"
                           R"("metadata":{"k":"v","k":"w"},"requires_ack":false,)"
                           R"("reply_to_msg":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
                           R"("forwarded_from":{"original_sender":"o","original_message_id":)"
                           R"("67e55044-10b1-426f-9247-bb680e5fe0c8","original_timestamp":-1,"forward_count":2},)"
                           R"("reply_context":{"sender":"s","text":"t"}})";
  // Two precedence rules run through the rows. Among record errors the first in reading order
  // wins, so ttl 300 followed by a second ttl reports the range, not the duplicate. An error of
  // the text beats a record error found earlier, so ttl 999 before an unclosed list reports the
  // list; the reader must therefore go on to the end after a record error. The array form needs 11
  // elements although nine names are required, because lamport_clock and content_type sit before
  // content and cannot be skipped by position.
  return {
      // Accepted forms.
      {frame(""), ""},
      {full, ""},
      {" \n\t" + frame("") + " \r\n", ""},
      {frame(R"(,"unknown":{"deep":[1,{"x":null}],"s":"\u00e9"},"other":[true,false])"), ""},
      {frame(R"(,"binary_content":null,"media_metadata":null,"reply_to_msg":null,"forwarded_from":null)"), ""},
      {frame(R"(,"lamport_clock":18446744073709551615,"metadata":{})"), ""},
      {R"(["00000000-0000-0000-0000-000000000000","a","b","c","medium",8,0,0,0,"text",""])", ""},
      // Errors of the record, in reading order.
      {frame(R"(,"ttl":9)"), "duplicate field `ttl`"},
      {frame(R"(,"content":"x")"), "duplicate field `content`"},
      {"{" + kRequired.substr(kRequired.find(",\"sender\"") + 1) + "}", "missing field `id`"},
      {with("ttl", "256"), "invalid value: integer `256`, expected u8"},
      {with("ttl", "8.0"), "invalid type: floating point `8.0`, expected u8"},
      {with("ttl", "-0"), "invalid type: floating point `-0.0`, expected u8"},
      {with("ttl", "1e1"), "invalid type: floating point `10.0`, expected u8"},
      {with("timestamp", R"("0")"), "invalid type: string \"0\", expected i64"},
      {with("priority", R"("urgent")"), "invalid value: string \"urgent\", expected a message priority"},
      {with("priority", R"({"High":null,"Low":null})"), "invalid value: map, expected a message priority"},
      {frame(R"(,"content_type":"nope")"), ""},
      {with("priority", R"({"High":null})"), ""},
      {with("hop_count", "-1"), "invalid value: integer `-1`, expected u8"},
      {with("timestamp", "-9223372036854775809"), "invalid value: integer `-9223372036854775809`, expected i64"},
      {with("sender", "null"), "invalid type: null, expected a string"},
      {frame(R"(,"binary_content":[1,2,300])"), "invalid value: integer `300`, expected u8"},
      // Byte arrays are read element by element: the first refused element wins.
      {frame(R"(,"binary_content":[])"), ""},
      {frame(R"(,"binary_content":[0,9,10,99,100,255])"), ""},
      {frame(R"(,"binary_content":[256])"), "invalid value: integer `256`, expected u8"},
      {frame(R"(,"binary_content":[1000,"x"])"), "invalid value: integer `1000`, expected u8"},
      {frame(R"(,"binary_content":[-1])"), "invalid value: integer `-1`, expected u8"},
      {frame(R"(,"binary_content":[-0])"), "invalid type: floating point `-0.0`, expected u8"},
      {frame(R"(,"binary_content":[1.5])"), "invalid type: floating point `1.5`, expected u8"},
      {frame(R"(,"binary_content":[1e2])"), "invalid type: floating point `100.0`, expected u8"},
      {frame(R"(,"binary_content":[1,"x",300])"), "invalid type: string \"x\", expected u8"},
      {frame(R"(,"binary_content":[1,null])"), "invalid type: null, expected u8"},
      {frame(R"(,"binary_content":[true])"), "invalid type: boolean `true`, expected u8"},
      {frame(R"(,"binary_content":[1,[2,[300]],3])"), "invalid type: sequence, expected u8"},
      {frame(R"(,"binary_content":[{"a":[1]},1])"), "invalid type: map, expected u8"},
      {frame(R"(,"binary_content":[1],"binary_content":[2])"), "duplicate field `binary_content`"},
      {frame(R"(,"binary_content":[300],"ttl":9)"), "invalid value: integer `300`, expected u8"},
      {frame(R"(,"binary_content":[300],"x":[1,2)"), "expected `,` or `]`"},
      {frame(R"(,"binary_content":[1,)" + nested(200) + "]"), "recursion limit exceeded"},
      {frame(R"(,"binary_content":[1,"\udc00"])"), "lone surrogate in hex escape"},
      {frame(R"(,"binary_content":"AQI=")"), "invalid type: string \"AQI=\", expected a sequence of bytes"},
      {frame(R"(,"metadata":{"k":1})"), "invalid type: integer `1`, expected a string"},
      {frame(R"(,"media_metadata":{"mime_type":"m"})"), "missing field `file_name`"},
      {frame(R"(,"reply_to_msg":"not-a-uuid")"), "invalid value: string \"not-a-uuid\", expected a UUID string"},
      {frame(R"(,"requires_ack":1)"), "invalid type: integer `1`, expected a boolean"},
      {frame(R"(,"forwarded_from":[])"), "invalid length 0, expected struct ForwardInfo with 4 elements"},
      {R"({"id":"00000000-0000-0000-0000-000000000000","sender":"","recipient":"b","app_id":"c"})",
       "Invalid user ID: User ID cannot be empty"},
      {R"({"id":"00000000-0000-0000-0000-000000000000","id":"x"})", "duplicate field `id`"},
      {R"({"ttl":300,"ttl":8})", "invalid value: integer `300`, expected u8"},
      {R"({"sender":"a"})", "missing field `id`"},
      {"{}", "missing field `id`"},
      {"[]", "invalid length 0, expected struct Message with 11 to 18 elements"},
      {R"(["00000000-0000-0000-0000-000000000000","a","b"])",
       "invalid length 3, expected struct Message with 11 to 18 elements"},
      {R"("a message")", "invalid type: string \"a message\", expected struct Message"},
      {"42", "invalid type: integer `42`, expected struct Message"},
      {"null", "invalid type: null, expected struct Message"},
      // Errors of the text, which win over any error of the record before them.
      {frame(R"(,"ttl":9)").substr(0, 40), "EOF while parsing a string"},
      {frame(R"(,"ttl":999,"x":[1,2)"), "expected `,` or `]`"},
      {frame("") + "x", "trailing characters"},
      {frame("") + "{}", "trailing characters"},
      {frame(R"(,"ttl":999,"x":"\udc00")"), "lone surrogate in hex escape"},
      {frame(R"(,"ttl":999,"\udc00":1)"), "lone surrogate in hex escape"},
      {frame(R"(,"x":)" + nested(127)), ""},
      {frame(R"(,"x":)" + nested(128)), "recursion limit exceeded"},
      {frame(R"(,"media_metadata":)" + nested(200)), "recursion limit exceeded"},
      {frame(R"(,"ttl":999,"x":)" + nested(200)), "recursion limit exceeded"},
      {frame(R"(,"content":"\x")"), "invalid escape"},
      {frame(",\"content\":\"bad \xff byte\""), "invalid UTF-8 in string"},
      {frame(R"(,"content":"tab	inside")"), "control character (\\u0000-\\u001F) found while parsing a string"},
      {frame(R"(,"ttl":01)"), "expected `,` or `}`"},
      {frame(R"(,"ttl":1.)"), "invalid number"},
      {with("ttl", "99999999999999999999999999999999"),
       "invalid value: integer `99999999999999999999999999999999`, expected u8"},
      {"{\"id\" \"x\"}", "expected `:`"},
      {"{\"id\":1,}", "key must be a string"},
      {"[1,2", "EOF while parsing a list"},
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
  };
}

TEST(MessageTextReader, TableReadsAsRecorded) {
  for (const Case& c : cases()) {
    // Checks success or the error text only; the fields of an accepted message are covered by the
    // comparison on the next line.
    EXPECT_EQ(outcome(Message::deserialize(c.text)), c.outcome) << c.text;
    EXPECT_EQ(disagreement(c.text), "") << c.text;
  }
}

TEST(MessageTextReader, MessagesInsideARecordReadAsFromItsTree) {
  // Copied out of the table, because the vector returned by the call is gone at the end of the
  // statement.
  const std::string message = cases()[1].text;
  const std::string bad_message = with("ttl", "256");
  // The rows vary member order, object and array form, duplicates, missing members and the place
  // of the first error. One hides a "message" key inside an unknown member, which must not be
  // taken for the holder's own. Others break the text after a bad message, so the nested reader
  // has to leave the outer one able to find that later error.
  for (const std::string& text : std::vector<std::string>{
           R"({"before":1,"message":)" + message + R"(,"after":2})",
           R"({"after":2,"x":{"message":0},"message":)" + message + "}",
           R"([1,)" + message + ",2]",
           R"([1,["00000000-0000-0000-0000-000000000000","a","b","c","medium",8,0,0,0,"text",""],2])",
           R"({"before":1,"message":null,"after":2})",
           R"({"before":1,"message":[],"after":2})",
           R"({"before":1,"message":"m","after":2})",
           R"({"before":300,"message":)" + bad_message + R"(,"after":300})",
           R"({"before":1,"message":)" + bad_message + R"(,"after":300})",
           R"({"before":1,"message":)" + message + R"(,"after":300})",
           R"({"message":)" + message + R"(,"message":)" + bad_message + R"(,"after":2})",
           R"({"message":)" + bad_message + R"(,"message":)" + message + R"(,"after":2})",
           R"({"message":)" + message + "}",
           R"({"before":1,"message":{"sender":"a"},"after":2})",
           R"({"message":)" + bad_message + R"(,"after":2,"x":[1,2})",
           R"({"message":)" + message + R"(,"after":2}])",
           R"([1,)" + bad_message + ",2]",
           R"([1,)" + message + "]",
       }) {
    const HolderRead streamed = holder_from_text(text);
    const HolderRead tree = holder_from_tree(text);
    // Stops the test on a mismatch, since the code below reads the value or the error of both
    // results on the strength of the streamed one.
    ASSERT_EQ(streamed.has_value(), tree.has_value()) << text;
    if (streamed) {
      EXPECT_EQ(*streamed, *tree) << text;
    } else {
      // Compares the error objects themselves, not just their displayed text.
      EXPECT_EQ(streamed.error(), tree.error()) << text;
    }
  }
  // Agreement alone would also hold if both paths were wrong in the same way, so one result is
  // pinned: the message's ttl comes before the bad after value and its error wins.
  EXPECT_EQ(holder_from_text(R"({"before":1,"message":)" + bad_message + R"(,"after":300})").error().display(),
            "invalid value: integer `256`, expected u8");
}

TEST(MessageTextReader, TruncationsAndByteFlipsAgree) {
  // One input has every message member, the other nested unknown members that are skipped. The
  // braces copy both strings, so they outlive the temporary tables they come from.
  for (const std::string& text : {cases()[1].text, cases()[3].text}) {
    test_support::for_each_cut_and_flip(text, [](const std::string& changed) {
      // No outcome is recorded for altered text; it may be valid or not, as long as the readers
      // agree.
      EXPECT_EQ(disagreement(changed), "") << changed;
    });
  }
}

TEST(MessageTextReader, FuzzCorporaAgree) {
  test_support::for_each_fuzz_input([](const std::filesystem::path& path, const std::string& bytes) {
    // Names the input's path on failure instead of printing its bytes, which need not be readable
    // text.
    EXPECT_EQ(disagreement(bytes), "") << path;
  });
}

TEST(MessageTextReader, LinkDecodeAndEncodeRoundTrip) {
  Message m = testing::minimal_message();
  // The inner quotes have to be escaped on the way out and restored on the way in, or the final
  // comparison fails.
  m.content = "hello \"there\"";
  m.binary_content = Bytes{1, 2, 3};
  m.metadata = {{"a", "b"}};
  auto bytes = message_to_json(m);
  ASSERT_TRUE(bytes.has_value());
  auto back = message_from_bytes(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, m);
  // This object also lacks its required members, but ttl is refused while reading, before their
  // absence is noticed. The reader's text arrives wrapped in a core error with a prefix of its
  // own.
  auto refused = message_from_bytes(as_bytes(std::string_view(R"({"ttl":300})")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Serialization error: Failed to deserialize message: invalid value: integer "
                                       "`300`, expected u8");
}

}  // namespace
}  // namespace velkor::core
