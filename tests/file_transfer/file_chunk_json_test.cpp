/*
 * Checks how FileChunk::deserialize turns JSON text into a chunk record and how it refuses text it
 * cannot accept. Accepted texts are compared with the one record built by expected(), so the
 * object form, its reordered twin and the array form must agree field for field. Refused texts run
 * through a table that pins the error kind and, where one is given, the exact message. No manager
 * takes part, so each call stands alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_transfer/file_chunk.h"
#include "fixtures.h"

namespace velkor::file_transfer {
namespace {

using platform::json::JsonError;
using testing::bytes_of;

FileChunk expected() {
  return FileChunk{.file_id = "f-1",
                   .file_name = "a.txt",
                   .file_size = 5,
                   .total_chunks = 3,
                   .chunk_index = 2,
                   .chunk_data = bytes_of("hi"),
                   .file_checksum = "cs"};
}

TEST(FileChunkJson, ObjectAndArrayFormsReadTheSameRecord) {
  // The base64 text aGk= decodes to the two bytes of "hi", the data held by expected(). Object
  // members are matched by name, so their order is free; the array has no names and must keep the
  // order of the record's fields. Whitespace around the value, here blanks, a tab and a line end,
  // is allowed.
  const std::string object = R"( {"file_id":"f-1","file_name":"a.txt","file_size":5,"total_chunks":3,
      "chunk_index":2,"chunk_data":"aGk=","file_checksum":"cs"} )";
  const std::string reordered = R"({"file_checksum":"cs","chunk_data":"aGk=","chunk_index":2,"total_chunks":3,
      "file_size":5,"file_name":"a.txt","file_id":"f-1"})";
  const std::string array = "\t[\"f-1\",\"a.txt\",5,3,2,\"aGk=\",\"cs\"]\r\n";
  for (const std::string& text : {object, reordered, array}) {
    auto chunk = FileChunk::deserialize(text);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(chunk.has_value()) << text << ": " << chunk.error().display();
    EXPECT_EQ(*chunk, expected());
  }
}

// An unknown member must be skipped whole, nested values included, or the reader would lose its
// place before file_name.
TEST(FileChunkJson, UnknownMembersOfAnyTypeAreSkipped) {
  auto chunk = FileChunk::deserialize(
      R"({"file_id":"f-1","extra":{"deep":[1,{"x":null}]},"file_name":"a.txt","file_size":5,"total_chunks":3,
          "chunk_index":2,"chunk_data":"aGk=","file_checksum":"cs","more":-1.5e3})");
  ASSERT_TRUE(chunk.has_value()) << chunk.error().display();
  EXPECT_EQ(*chunk, expected());
}

// Both integer widths are filled to the last value; one more, 18446744073709551616 or 4294967296,
// is refused as Kind::Value in the table below. The index equals the count here and still reads,
// because that relation is judged by process_chunk, not by the reader.
TEST(FileChunkJson, LimitsOfTheIntegerFields) {
  auto chunk = FileChunk::deserialize(
      R"(["","",18446744073709551615,4294967295,4294967295,"",""])");
  ASSERT_TRUE(chunk.has_value()) << chunk.error().display();
  EXPECT_EQ(chunk->file_size, 18446744073709551615u);
  EXPECT_EQ(chunk->total_chunks, 4294967295u);
  EXPECT_TRUE(chunk->chunk_data.empty());
}

TEST(FileChunkJson, RefusalsNameTheirCase) {
  struct Case {
    const char* text;
    JsonError::Kind kind;
    std::string message;  // empty: only the kind is checked
  };
  // The first case shows that a misnamed member is skipped as unknown and the real one then counts
  // as missing. The second lacks both file_id and file_checksum, and the message names the earlier
  // field. For file_size, -1 is a wrong value, while 5.0 is a wrong type even though it is a whole
  // number.
  const std::vector<Case> cases = {
      {R"({"file_id":"f","file_name":"a","file_size":5,"total_chunks":3,"chunk_index":2,"data":"aGk=",
          "file_checksum":"cs"})",
       JsonError::Kind::MissingField, "missing field `chunk_data`"},
      {R"({"file_name":"a","file_size":5,"total_chunks":3,"chunk_index":2,"chunk_data":"aGk="})",
       JsonError::Kind::MissingField, "missing field `file_id`"},
      {R"({"file_id":"f","file_id":"g","file_name":"a","file_size":5,"total_chunks":3,"chunk_index":2,
          "chunk_data":"aGk=","file_checksum":"cs"})",
       JsonError::Kind::DuplicateField, "duplicate field `file_id`"},
      {R"(["f","a",5,3,2,"aGk="])", JsonError::Kind::Length,
       "invalid length 6, expected struct FileChunk with 7 elements"},
      {R"(["f","a",5,3,2,"aGk=","cs",1])", JsonError::Kind::Length,
       "invalid length 8, expected struct FileChunk with 7 elements"},
      {R"("f")", JsonError::Kind::Type, "invalid type: string \"f\", expected struct FileChunk"},
      {"7", JsonError::Kind::Type, ""},
      {"", JsonError::Kind::Syntax, ""},
      {"  \n ", JsonError::Kind::Syntax, ""},
      {R"(["f","a",5,3,2,"aGk=","cs"] x)", JsonError::Kind::Syntax, ""},
      {R"(["f","a",5,3,2,[104,105],"cs"])", JsonError::Kind::Type, ""},
      {R"(["f","a",5,3,2,"aGk","cs"])", JsonError::Kind::Custom, ""},   // padding missing
      {R"(["f","a",5,3,2,"aGj=","cs"])", JsonError::Kind::Custom, ""},  // non-zero trailing bits
      {R"(["f","a",5,3,2,"a-k=","cs"])", JsonError::Kind::Custom, ""},  // URL-safe alphabet
      {R"(["f","a",-1,3,2,"aGk=","cs"])", JsonError::Kind::Value, ""},
      {R"(["f","a",5.0,3,2,"aGk=","cs"])", JsonError::Kind::Type, ""},
      {R"(["f","a",5,4294967296,2,"aGk=","cs"])", JsonError::Kind::Value, ""},
      {R"(["f","a",18446744073709551616,3,2,"aGk=","cs"])", JsonError::Kind::Value, ""},
      {R"([1,"a",5,3,2,"aGk=","cs"])", JsonError::Kind::Type, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = FileChunk::deserialize(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind) << result.error().display();
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().display(), c.message);
    }
  }
}

TEST(FileChunkJson, Base64FaultCarriesTheDecoderMessage) {
  auto result = FileChunk::deserialize(R"(["f","a",5,3,2,"a#k=","cs"])");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().display().find('#'), std::string::npos) << result.error().display();
}

TEST(FileChunkJson, ValueFaultsComeBeforeAbsentFields) {
  // Six fields are absent as well, but the number given for the text field is refused while
  // reading, before absent fields are looked for.
  auto result = FileChunk::deserialize(R"({"file_checksum":7})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, JsonError::Kind::Type);
}

}  // namespace
}  // namespace velkor::file_transfer
