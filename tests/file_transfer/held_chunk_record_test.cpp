/*
 * Checks the stored form of a received chunk and the keys it is filed under. A HeldChunk goes
 * through write_held_chunk and read_held_chunk and must come back equal, while cut or wrongly
 * versioned bytes must give an error. The key tests check that sender, file id and index each
 * change the key, and that the part naming the transfer can be taken back out of chunk keys and
 * ended marks alike.
 */
#include "file_transfer/held_chunk_record.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "fixtures.h"

namespace velkor::file_transfer {
namespace {

using testing::bytes_of;
using testing::chunk;

// Sets all four optional sections and a negative timestamp, so a lost section or a lost sign shows
// up in the comparison.
HeldChunk first_chunk_declaring_everything() {
  core::MediaMetadata metadata;
  metadata.mime_type = "image/png";
  metadata.file_name = "cat.png";
  metadata.file_size = 9;
  return HeldChunk{.sender = "peer",
                   .app_id = "com.example.chat",
                   .timestamp = -1,
                   .sections = {.metadata = metadata,
                                .content_type = core::ContentType::Image,
                                .extras = core::MediaRichExtras{.caption = "hi",
                                                                .reply_to_msg = {},
                                                                .reply_context = {},
                                                                .forward_info = {}},
                                .purpose = protocol::DataPurpose::snapshot("doc-1")},
                   .chunk = chunk("x", 9, 3, 0, bytes_of("abc"))};
}

TEST(HeldChunkRecord, ReadsBackWhatWasWritten) {
  // The second record covers the opposite case, a later chunk with no sections, and a timestamp
  // too large for 32 bits.
  const std::vector<HeldChunk> cases = {
      first_chunk_declaring_everything(),
      HeldChunk{.sender = "peer", .app_id = "", .timestamp = 1'700'000'000'000, .sections = {},
                .chunk = chunk("x", 9, 3, 2, bytes_of("ghi"))},
  };
  for (const HeldChunk& held : cases) {
    auto written = write_held_chunk(held);
    ASSERT_TRUE(written.has_value()) << written.error();
    auto read = read_held_chunk(*written);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, held);
  }
}

TEST(HeldChunkRecord, DamagedRecordsFailCleanly) {
  const Bytes written = write_held_chunk(first_chunk_declaring_everything()).value();
  // Cuts the record at each length from zero to one byte short, so a missing last byte must also
  // be noticed.
  for (std::size_t length = 0; length < written.size(); ++length) {
    EXPECT_FALSE(read_held_chunk(ByteView(written).first(length)).has_value()) << length;
  }
  Bytes other_version = written;
  // The first byte is the format version, and it alone is enough to refuse an otherwise intact
  // record.
  other_version[0] = 2;
  EXPECT_EQ(read_held_chunk(other_version).error(), "unsupported held chunk version 2");
}

TEST(HeldChunkRecord, OneKeyPerSenderFileAndIndex) {
  const std::string key = held_chunk_key("ab", "c", 7);
  // A key is a 64-character transfer part, a dot and the index in decimal.
  EXPECT_EQ(key.size(), 64U + 2);
  EXPECT_EQ(key.substr(64), ".7");
  EXPECT_EQ(held_chunk_key("ab", "c", 7), key);
  // The pairs (ab, c) and (a, bc) join to the same text, so a key made by plain joining would mix
  // up two transfers. The set drops equal keys, so five entries mean that no two collide.
  const std::set<std::string> keys = {key, held_chunk_key("a", "bc", 7), held_chunk_key("ab", "c", 8),
                                      held_chunk_key("ab", "d", 7), held_chunk_key("b", "c", 7)};
  EXPECT_EQ(keys.size(), 5U);
}

// The mark of an ended transfer shares its chunks' transfer part and is
// told apart from every chunk key.
TEST(HeldChunkRecord, AnEndedTransferMarkNamesTheTransferOfItsChunks) {
  const std::string mark = ended_transfer_key("ab", "c");
  EXPECT_TRUE(is_ended_transfer_key(mark));
  EXPECT_EQ(held_transfer_of(mark), held_transfer_of(held_chunk_key("ab", "c", 0)));
  EXPECT_NE(held_transfer_of(mark), held_transfer_of(held_chunk_key("a", "bc", 0)));
  // The longest index has ten digits, and none of them may leak into the transfer part.
  EXPECT_EQ(held_transfer_of(held_chunk_key("ab", "c", 4294967295U)).size(), 64U);
  // The last three contain the word "ended" without being marks, so finding it somewhere in the
  // key is not enough.
  for (const std::string& key : {held_chunk_key("ab", "c", 0), held_chunk_key("ab", "c", 4294967295U),
                                 std::string("ended"), std::string(".ended.0"), std::string("x.endedx")}) {
    EXPECT_FALSE(is_ended_transfer_key(key)) << key;
  }
}

}  // namespace
}  // namespace velkor::file_transfer
