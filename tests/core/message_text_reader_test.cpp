// The message's JSON text is read without a tree. Whatever it reads, the
// tree reader (parse, then the record over the parsed value) must read the
// same: the same message, or the same error with the same text, for valid
// and invalid frames, their truncations and byte flips, and every input the
// fuzz corpora hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/message.h"
#include "core/message_json.h"
#include "fixtures.h"
#include "platform/json/reader.h"

namespace velkor::core {
namespace {

namespace json = platform::json;

const std::string kRequired =
    R"("id":"00000000-0000-0000-0000-000000000000","sender":"a","recipient":"b","app_id":"c",)"
    R"("priority":"medium","ttl":8,"hop_count":0,"timestamp":0,"content":"")";

std::string frame(const std::string& extra) { return "{" + kRequired + extra + "}"; }

std::expected<Message, json::JsonError> read_through_tree(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  return Message::deserialize(*value);
}

// Returns a description of the first difference, or nothing.
std::string compare_readers(std::string_view text) {
  const auto streamed = Message::deserialize(text);
  const auto tree = read_through_tree(text);
  if (streamed.has_value() != tree.has_value()) {
    return "stream " + (streamed ? std::string("accepts") : "refuses: " + streamed.error().display()) + ", tree " +
           (tree ? std::string("accepts") : "refuses: " + tree.error().display());
  }
  if (streamed && *streamed != *tree) return "different messages";
  if (!streamed && streamed.error() != tree.error()) {
    return "stream: " + streamed.error().display() + " / tree: " + tree.error().display();
  }
  return {};
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::vector<std::string> frames() {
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
  return {
      // Accepted forms.
      frame(""),
      full,
      " \n\t" + frame("") + " \r\n",
      frame(R"(,"unknown":{"deep":[1,{"x":null}],"s":"\u00e9"},"other":[true,false])"),
      frame(R"(,"binary_content":null,"media_metadata":null,"reply_to_msg":null,"forwarded_from":null)"),
      frame(R"(,"lamport_clock":18446744073709551615,"metadata":{})"),
      R"(["00000000-0000-0000-0000-000000000000","a","b","c","medium",8,0,0,0,"text",""])",
      // Errors of the record, in reading order.
      frame(R"(,"ttl":9)"),
      frame(R"(,"content":"x")"),
      "{" + kRequired.substr(kRequired.find(",\"sender\"") + 1) + "}",
      frame(R"(,"ttl":256)"),
      frame(R"(,"ttl":8.0)"),
      frame(R"(,"ttl":-0)"),
      frame(R"(,"ttl":1e1)"),
      frame(R"(,"timestamp":"0")"),
      frame(R"(,"priority":"urgent")"),
      frame(R"(,"priority":{"High":null,"Low":null})"),
      frame(R"(,"content_type":"nope")"),
      frame(R"(,"binary_content":[1,2,300])"),
      frame(R"(,"binary_content":"AQI=")"),
      frame(R"(,"metadata":{"k":1})"),
      frame(R"(,"media_metadata":{"mime_type":"m"})"),
      frame(R"(,"reply_to_msg":"not-a-uuid")"),
      frame(R"(,"requires_ack":1)"),
      frame(R"(,"forwarded_from":[])"),
      R"({"id":"00000000-0000-0000-0000-000000000000","sender":"","recipient":"b","app_id":"c"})",
      R"({"id":"00000000-0000-0000-0000-000000000000","id":"x"})",
      R"({"ttl":300,"ttl":8})",
      R"({"sender":"a"})",
      "{}",
      "[]",
      R"(["00000000-0000-0000-0000-000000000000","a","b"])",
      R"("a message")",
      "42",
      "null",
      // Errors of the text, which win over any error of the record before them.
      frame(R"(,"ttl":9)").substr(0, 40),
      frame(R"(,"ttl":999,"x":[1,2)"),
      frame("") + "x",
      frame("") + "{}",
      frame(R"(,"ttl":999,"x":"\udc00")"),
      frame(R"(,"ttl":999,"\udc00":1)"),
      frame(R"(,"x":)" + nested(127)),
      frame(R"(,"x":)" + nested(128)),
      frame(R"(,"media_metadata":)" + nested(200)),
      frame(R"(,"ttl":999,"x":)" + nested(200)),
      frame(R"(,"content":"\x")"),
      frame(",\"content\":\"bad \xff byte\""),
      frame(R"(,"content":"tab	inside")"),
      frame(R"(,"ttl":01)"),
      frame(R"(,"ttl":1.)"),
      frame(R"(,"ttl":99999999999999999999999999999999)"),
      "{\"id\" \"x\"}",
      "{\"id\":1,}",
      "[1,2",
      "",
      "   ",
  };
}

TEST(MessageTextReader, TableReadsAsTheTreeReaderDoes) {
  for (const std::string& text : frames()) {
    EXPECT_EQ(compare_readers(text), "") << text;
  }
  // The table holds both outcomes.
  EXPECT_TRUE(Message::deserialize(frames()[1]).has_value());
  EXPECT_EQ(Message::deserialize(frame(R"(,"ttl":999,"x":[1,2)")).error().display(), "expected `,` or `]`");
}

TEST(MessageTextReader, TruncationsAndByteFlipsReadAsTheTreeReaderDoes) {
  for (const std::string& text : {frames()[1], frames()[3]}) {
    for (std::size_t length = 0; length < text.size(); ++length) {
      const std::string prefix = text.substr(0, length);
      ASSERT_EQ(compare_readers(prefix), "") << prefix;
    }
    for (std::size_t at = 0; at < text.size(); ++at) {
      for (char replacement : {'"', ']', '0', '\xc3'}) {
        std::string flipped = text;
        flipped[at] = replacement;
        ASSERT_EQ(compare_readers(flipped), "") << flipped;
      }
    }
  }
}

TEST(MessageTextReader, FuzzCorporaReadAsTheTreeReaderDoes) {
  const std::filesystem::path fuzz_dir = std::filesystem::path(VELKOR_VECTORS_DIR).parent_path().parent_path() / "fuzz";
  std::size_t inputs = 0;
  for (const char* part : {"corpus", "reproducers"}) {
    if (!std::filesystem::exists(fuzz_dir / part)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fuzz_dir / part)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(compare_readers(bytes), "") << entry.path();
      ++inputs;
    }
  }
  EXPECT_GT(inputs, 0u);
}

TEST(MessageTextReader, LinkDecodeAndEncodeRoundTrip) {
  Message m = testing::minimal_message();
  m.content = "hello \"there\"";
  m.binary_content = Bytes{1, 2, 3};
  m.metadata = {{"a", "b"}};
  auto bytes = message_to_json(m);
  ASSERT_TRUE(bytes.has_value());
  auto back = message_from_bytes(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, m);
  auto refused = message_from_bytes(as_bytes(std::string_view(R"({"ttl":300})")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Serialization error: Failed to deserialize message: invalid value: integer "
                                       "`300`, expected u8");
}

}  // namespace
}  // namespace velkor::core
