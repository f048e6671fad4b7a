/*
 * Checks the byte layout of a media chunk before encryption-independent framing: a flags byte, the
 * optional sections it announces, then the binary file chunk. The writer and reader are tested
 * against fixed bytes, against each other and at the section size limit. A table of broken inputs
 * pins the error text and whether the sections or the chunk were at fault. The outer envelope is
 * checked for its two magic letters and its version, and both readers finally run over randomly
 * damaged input.
 */
#include "file_transfer/media_chunk_envelope.h"

#include <gtest/gtest.h>

#include <random>

namespace velkor::file_transfer {
namespace {

using protocol::DataPurpose;

// All indexes carry the same three bytes; these tests look at framing, so the chunks need not add
// up to the claimed ten.
FileChunk chunk_at(std::uint32_t index) {
  return FileChunk{.file_id = "file_1",
                   .file_name = "cat.png",
                   .file_size = 10,
                   .total_chunks = 4,
                   .chunk_index = index,
                   .chunk_data = Bytes{1, 2, 3},
                   .file_checksum = std::string(64, 'a')};
}

// Builds metadata whose JSON text is exactly `size` bytes long by padding the thumbnail. `size`
// must not be below the length of the unpadded text, or the unsigned subtraction wraps around.
core::MediaMetadata metadata_of_json_size(std::size_t size) {
  core::MediaMetadata metadata;
  metadata.mime_type = "image/png";
  metadata.file_name = "cat.png";
  metadata.file_size = 10;
  // The member must be present when the base length is measured, so that its name and quotes are
  // counted. After that each letter adds one byte, as A needs no escaping.
  metadata.thumbnail_base64 = "";
  const std::size_t base = metadata.to_json_text().size();
  metadata.thumbnail_base64 = std::string(size - base, 'A');
  return metadata;
}

TEST(MediaChunkEnvelope, GoldenFlagsVersionsAndLayout) {
  core::MediaMetadata metadata = metadata_of_json_size(128);
  const MediaChunkSections image{.metadata = metadata,
                                 .content_type = core::ContentType::Image,
                                 .extras = std::nullopt,
                                 .purpose = std::nullopt};
  auto first = write_media_chunk_plaintext(image, chunk_at(0));
  ASSERT_TRUE(first.has_value());
  // The flag bits are 1 for metadata, 2 for content type, 4 for rich extras and 8 for the purpose,
  // so 3 means the first two.
  EXPECT_EQ((*first)[0], 0x03);
  // Little-endian metadata length, then the JSON, then the content type name.
  EXPECT_EQ((*first)[1], 128);
  EXPECT_EQ((*first)[2], 0);
  EXPECT_EQ((*first)[5], '{');
  // Flags and length take 5 bytes and the JSON 128, so offset 133 holds the name's one-byte length
  // and the name itself fills 134 to 138.
  EXPECT_EQ((*first)[5 + 128], 5);
  EXPECT_EQ(std::string((*first).begin() + 134, (*first).begin() + 139), "image");
  const Bytes tail = file_transfer::write_binary_file_chunk(chunk_at(0));
  // Comparing from the end shows that nothing follows the binary chunk.
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), first->end() - static_cast<std::ptrdiff_t>(tail.size())));
  EXPECT_EQ(media_envelope_version(image), 1);

  MediaChunkSections document = image;
  document.purpose = DataPurpose::snapshot("doc-1");
  auto marked = write_media_chunk_plaintext(document, chunk_at(0));
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ((*marked)[0], 0x0B);
  // The newest kind of section decides the version: a purpose needs 3 even without rich extras,
  // extras alone need 2, and everything else stays at 1.
  EXPECT_EQ(media_envelope_version(document), 3);
  MediaChunkSections rich = image;
  rich.extras = core::MediaRichExtras{.caption = "hi", .reply_to_msg = {}, .reply_context = {}, .forward_info = {}};
  EXPECT_EQ(media_envelope_version(rich), 2);

  auto later = write_media_chunk_plaintext({}, chunk_at(3));
  ASSERT_TRUE(later.has_value());
  // Without sections only the zero flags byte precedes the chunk.
  Bytes expected{0x00};
  const Bytes binary = file_transfer::write_binary_file_chunk(chunk_at(3));
  expected.insert(expected.end(), binary.begin(), binary.end());
  EXPECT_EQ(*later, expected);
  EXPECT_EQ(media_envelope_version({}), 1);

  for (const MediaChunkSections& sections : {image, document, rich, MediaChunkSections{}}) {
    auto bytes = write_media_chunk_plaintext(sections, chunk_at(0));
    ASSERT_TRUE(bytes.has_value());
    auto read = read_media_chunk_plaintext(*bytes);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(read->sections, sections);
    EXPECT_EQ(read->chunk, chunk_at(0));
  }
}

TEST(MediaChunkEnvelope, MetadataSectionLimitIsInclusive) {
  const MediaChunkSections at_limit{.metadata = metadata_of_json_size(262144),
                                    .content_type = core::ContentType::Image,
                                    .extras = std::nullopt,
                                    .purpose = std::nullopt};
  auto written = write_media_chunk_plaintext(at_limit, chunk_at(0));
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(read_media_chunk_plaintext(*written).has_value());

  MediaChunkSections over = at_limit;
  over.metadata = metadata_of_json_size(262145);
  auto refused = write_media_chunk_plaintext(over, chunk_at(0));
  ASSERT_FALSE(refused.has_value());
  // One byte over the limit is refused when writing, so the writer cannot produce a section its
  // own reader would turn down.
  EXPECT_EQ(refused.error(), "media metadata length 262145 exceeds maximum 262144 (thumbnail too large?)");

  // A reader meets a declared length over the limit before looking at bytes.
  Bytes header{0x01, 0x01, 0x00, 0x04, 0x00};
  // The four length bytes read as 0x00040001, or 262145. No JSON follows them, so a reader that
  // looked for the bytes first would report an unexpected end instead.
  EXPECT_EQ(read_media_chunk_plaintext(header).error().text, "metadata length 262145 exceeds maximum 262144");
}

TEST(MediaChunkEnvelope, DecoderTable) {
  const Bytes chunk = file_transfer::write_binary_file_chunk(chunk_at(1));
  // Puts a valid chunk after the given head, so that a failure can only come from the head.
  const auto with_chunk = [&](Bytes head) {
    head.insert(head.end(), chunk.begin(), chunk.end());
    return head;
  };
  struct Case {
    Bytes input;
    MediaPlaintextError::Part part;
    std::string text;
  };
  // The cases follow the reading order: flags, metadata, content type, extras, purpose, chunk.
  // Flags 0x1f and 0x10 both contain the unknown bit 16 and are refused before any section is
  // read. The last input has valid flags and no sections, so it is the chunk reader that runs out
  // of data and the part changes to Chunk.
  const std::vector<Case> cases = {
      {{}, MediaPlaintextError::Part::Sections, "empty media chunk plaintext"},
      {{0x1f}, MediaPlaintextError::Part::Sections, "unknown media chunk flags 0x1f"},
      {with_chunk({0x10}), MediaPlaintextError::Part::Sections, "unknown media chunk flags 0x10"},
      {{0x01, 0x00, 0x00}, MediaPlaintextError::Part::Sections, "unexpected end of data reading metadata length"},
      {{0x01, 0x05, 0x00, 0x00, 0x00, '{'}, MediaPlaintextError::Part::Sections,
       "unexpected end of data reading metadata"},
      {{0x02}, MediaPlaintextError::Part::Sections, "unexpected end of data reading content type length"},
      {{0x02, 0x03, 'a'}, MediaPlaintextError::Part::Sections, "unexpected end of data reading content type"},
      {{0x02, 0x01, 0xff}, MediaPlaintextError::Part::Sections,
       "invalid content type UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {{0x04, 0x00}, MediaPlaintextError::Part::Sections, "unexpected end of data reading rich extras length"},
      {{0x04, 0x01, 0x00, 0x04, 0x00}, MediaPlaintextError::Part::Sections,
       "rich extras length 262145 exceeds maximum 262144"},
      {{0x04, 0x02, 0x00, 0x00, 0x00, '{'}, MediaPlaintextError::Part::Sections,
       "unexpected end of data reading rich extras"},
      {{0x08}, MediaPlaintextError::Part::Sections, "unexpected end of data reading data purpose length"},
      {{0x08, 0x01, 0x00, 0x04, 0x00}, MediaPlaintextError::Part::Sections,
       "data purpose length 262145 exceeds maximum 262144"},
      {{0x08, 0x09, 0x00, 0x00, 0x00}, MediaPlaintextError::Part::Sections,
       "unexpected end of data reading data purpose"},
      {{0x00}, MediaPlaintextError::Part::Chunk, "unexpected end of data reading u32"},
  };
  for (const Case& c : cases) {
    auto read = read_media_chunk_plaintext(c.input);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().part, c.part) << c.text;
    EXPECT_EQ(read.error().text, c.text);
  }
  // An empty content type name reads as File; unknown names too.
  auto empty_name = read_media_chunk_plaintext(with_chunk({0x02, 0x00}));
  ASSERT_TRUE(empty_name.has_value());
  EXPECT_EQ(empty_name->sections.content_type, core::ContentType::File);
  auto unknown = read_media_chunk_plaintext(with_chunk({0x02, 0x03, 'g', 'i', 'f'}));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->sections.content_type, core::ContentType::File);
}

TEST(MediaChunkEnvelope, EnvelopeVersionsAndMagic) {
  // The two letters alone are not enough; a version byte has to follow.
  EXPECT_FALSE(is_media_envelope(Bytes{'M', 'L'}));
  EXPECT_TRUE(is_media_envelope(Bytes{'M', 'L', 1}));
  EXPECT_FALSE(is_media_envelope(Bytes{'M', 'X', 1}));
  EXPECT_EQ(read_media_envelope(Bytes{'M', 'L', 0}).error(), "unsupported media envelope version 0");
  // Versions 1 to 3 are known, so the values on either side are refused by number. Version 2
  // passes that check, and the two bytes after it are then too little to read.
  EXPECT_EQ(read_media_envelope(Bytes{'M', 'L', 4, 1, 2}).error(), "unsupported media envelope version 4");
  EXPECT_FALSE(read_media_envelope(Bytes{'M', 'L', 2, 1, 2}).has_value());
}

TEST(MediaChunkEnvelope, MutatedInputsFailCleanly) {
  // All four sections are present, so the damage can land in the data of each section reader.
  const MediaChunkSections full{.metadata = metadata_of_json_size(128),
                                .content_type = core::ContentType::Video,
                                .extras = core::MediaRichExtras{.caption = "c", .reply_to_msg = {},
                                                                .reply_context = {}, .forward_info = {}},
                                .purpose = DataPurpose::attachment("h")};
  const Bytes good = *write_media_chunk_plaintext(full, chunk_at(0));
  // The fixed seed gives the same inputs on each run, so a failing round can be repeated.
  std::mt19937 random(40);
  for (int round = 0; round < 3000; ++round) {
    Bytes mutated = good;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) mutated[random() % mutated.size()] = static_cast<std::uint8_t>(random());
    // Every third round also cuts the input, possibly to nothing. The cut comes after the edits
    // because they take a position modulo the size, which must not be zero.
    if (round % 3 == 0) mutated.resize(random() % mutated.size());
    (void)read_media_chunk_plaintext(mutated);
    // The version runs from 0 to 4, which covers the three known ones and the refused value on
    // each side. Results are dropped because some damaged inputs may still be valid; the test asks
    // only that the readers return.
    Bytes envelope{'M', 'L', static_cast<std::uint8_t>(random() % 5)};
    envelope.insert(envelope.end(), mutated.begin(), mutated.end());
    (void)read_media_envelope(envelope);
  }
}

}  // namespace
}  // namespace velkor::file_transfer
