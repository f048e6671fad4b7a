// The frame text: what the writer emits for each kind, and how the reader
// sorts texts into malformed, unsupported, unreadable and read.
#include <gtest/gtest.h>

#include "data_sync/sync_frame.h"

namespace velkor::data_sync {
namespace {

// Pins the exact bytes of each kind, then reads them back, so a change to the writer or the reader
// alone shows up here.
TEST(SyncFrame, WriterEmitsEachKindInItsMemberOrder) {
  struct Case {
    SyncBody body;
    std::string text;
  };
  // `reply` and `partial` are written even when false. An empty `gone` and an unset `want` or `to`
  // are left out, but a `want` that is set and empty is written as [], so the two states stay
  // distinct. Documents come out in name order: b, a goes out as a, b.
  const std::vector<Case> cases = {
      {VersionsBody{}, R"(__DATA_V1__{"v":1,"k":"vv","reply":false,"partial":false,"docs":{}})"},
      {VersionsBody{.reply = true, .partial = true, .docs = {{"b", "B"}, {"a", "A"}}, .gone = {{"z", "Z"}},
                    .want = std::vector<std::string>{}},
       R"(__DATA_V1__{"v":1,"k":"vv","reply":true,"partial":true,"docs":{"a":"A","b":"B"},"gone":{"z":"Z"},"want":[]})"},
      {VersionsBody{.reply = false, .partial = false, .docs = {}, .gone = {}, .want = std::vector<std::string>{"n-*", "x"}},
       R"(__DATA_V1__{"v":1,"k":"vv","reply":false,"partial":false,"docs":{},"want":["n-*","x"]})"},
      {DeltaBody{"d", "AAE="}, R"(__DATA_V1__{"v":1,"k":"delta","doc":"d","blob":"AAE="})"},
      {SnapshotBody{"d", "AA=="}, R"(__DATA_V1__{"v":1,"k":"snap","doc":"d","blob":"AA=="})"},
      {NeedSnapshotBody{"d"}, R"(__DATA_V1__{"v":1,"k":"need_snap","doc":"d"})"},
      {NeedBlobBody{"h", std::nullopt}, R"(__DATA_V1__{"v":1,"k":"need_blob","hash":"h"})"},
      {NeedBlobBody{"h", "bob"}, R"(__DATA_V1__{"v":1,"k":"need_blob","hash":"h","to":"bob"})"},
      {BlobGoneBody{"h"}, R"(__DATA_V1__{"v":1,"k":"blob_gone","hash":"h"})"},
      {ChunkBody{"h", 0, 3, "AA=="}, R"(__DATA_V1__{"v":1,"k":"chunk","hash":"h","i":0,"n":3,"blob":"AA=="})"},
  };
  for (const Case& c : cases) {
    const std::string text = encode_sync_frame(c.body);
    EXPECT_EQ(text, c.text);
    // The writer adds the 11-character `__DATA_V1__` prefix and the reader does not expect it, so
    // it is cut off first.
    auto back = read_sync_frame(std::string_view(text).substr(11));
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, c.body) << text;
  }
}

TEST(SyncFrame, ReaderSortsHostileAndOddTexts) {
  using Kind = FrameReadError::Kind;
  struct Case {
    std::string body;
    Kind kind;
    // Set only when "v" is a whole, non-negative number that fits: 2 is reported, while "1", -1,
    // 1.5 and a 30-digit number leave it empty.
    std::optional<std::uint64_t> version;
  };
  // These 200 nested arrays are balanced and valid JSON, so it is their depth that gets them
  // refused, not their syntax.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The version must be written as an integer, so 1.0 is refused although it equals 1. The number
  // 1e400 is beyond the range of a double and fails the parse itself, while the 30-digit integer
  // parses and fails the version check. A chunk index must fit 32 bits: 4294967296 is 2^32, one
  // past the largest.
  const std::vector<Case> cases = {
      {"", Kind::Malformed, std::nullopt},
      {deep, Kind::Malformed, std::nullopt},
      {R"({"v":1,"k":"vv","docs":{}} x)", Kind::Malformed, std::nullopt},
      {R"({"v":1,"k":"vv","docs":{})", Kind::Malformed, std::nullopt},
      {R"({"k":"vv","docs":{}})", Kind::UnsupportedVersion, std::nullopt},
      {R"({"v":2,"k":"vv","docs":{}})", Kind::UnsupportedVersion, 2},
      {R"({"v":"1","k":"vv","docs":{}})", Kind::UnsupportedVersion, std::nullopt},
      {R"({"v":-1,"k":"vv","docs":{}})", Kind::UnsupportedVersion, std::nullopt},
      {R"({"v":1.5,"k":"vv","docs":{}})", Kind::UnsupportedVersion, std::nullopt},
      {R"({"v":1.0,"k":"vv","docs":{}})", Kind::UnsupportedVersion, std::nullopt},
      {R"({"v":1e400,"k":"vv","docs":{}})", Kind::Malformed, std::nullopt},
      {R"({"v":123456789012345678901234567890,"k":"vv"})", Kind::UnsupportedVersion, std::nullopt},
      {R"([1])", Kind::UnsupportedVersion, std::nullopt},
      {R"({"v":1,"k":"vv"})", Kind::UnreadableBody, std::nullopt},
      {R"({"v":1,"k":"snapshot","doc":"d","blob":""})", Kind::UnreadableBody, std::nullopt},
      {R"({"v":1,"docs":{}})", Kind::UnreadableBody, std::nullopt},
      {R"({"v":1,"k":"delta","doc":5,"blob":""})", Kind::UnreadableBody, std::nullopt},
      {R"({"v":1,"k":"vv","docs":{"a":1}})", Kind::UnreadableBody, std::nullopt},
      {R"({"v":1,"k":"vv","docs":{},"reply":"yes"})", Kind::UnreadableBody, std::nullopt},
      {R"({"v":1,"k":"chunk","hash":"h","i":-1,"n":1,"blob":""})", Kind::UnreadableBody, std::nullopt},
      {R"({"v":1,"k":"chunk","hash":"h","i":4294967296,"n":1,"blob":""})", Kind::UnreadableBody, std::nullopt},
      {R"({"v":1,"k":"chunk","hash":"h","n":1,"blob":""})", Kind::UnreadableBody, std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_sync_frame(c.body);
    // This must stop the test, because `error()` may not be called on a result that holds a value.
    ASSERT_FALSE(read.has_value()) << c.body;
    EXPECT_EQ(read.error().kind, c.kind) << c.body;
    EXPECT_EQ(read.error().version, c.version) << c.body;
  }
}

// The reader is looser than the writer, so frames with unknown extra members still read.
TEST(SyncFrame, ReaderTakesWhatTheWriterNeverWrites) {
  // Any member order, extra members, defaults, null optionals, and the last
  // of a repeated member.
  auto read = read_sync_frame(
      R"( {"docs":{"a":"1","a":"2"},"x":[1],"k":"vv","v":0,"v":1,"want":null,"partial":true,"partial":false} )");
  ASSERT_TRUE(read.has_value());
  // Taking the first of each repeated pair would instead give document "a" the value "1" and set
  // `partial`.
  EXPECT_EQ(std::get<VersionsBody>(*read),
            (VersionsBody{.reply = false, .partial = false, .docs = {{"a", "2"}}, .gone = {}, .want = std::nullopt}));

  auto to = read_sync_frame(R"({"v":1,"k":"need_blob","hash":"h","to":null})");
  ASSERT_TRUE(to.has_value());
  // An explicit null reads the same as a missing "to", which the writer simply leaves out.
  EXPECT_EQ(std::get<NeedBlobBody>(*to).to, std::nullopt);
}

}  // namespace
}  // namespace velkor::data_sync
