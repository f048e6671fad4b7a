/*
 * Pins the stored text of a media transfer descriptor: the exact JSON it writes, the object and
 * array forms it reads back, and the records it refuses. Most tests start from one sample with
 * both optional members absent. The last test covers the nested purpose value on its own, whose
 * reader has stricter rules about form.
 */
#include "protocol/media/media_transfer_descriptor.h"

#include <gtest/gtest.h>

#include "protocol/media/data_purpose.h"

namespace velkor::protocol {
namespace {

// The time counts nanoseconds since the Unix epoch: 1'700'000'000 whole seconds give
// 2023-11-14T22:13:20, and the remaining 123'000'000 give the .123 in the expected text.
MediaTransferDescriptor sample() {
  return {.file_id = "file_1",
          .recipient = "bob",
          .file_name = "a.png",
          .file_size = 100,
          .file_checksum = std::string(64, 'a'),
          .content_type = core::ContentType::Image,
          .queued_at_ns = 1'700'000'000'123'000'000,
          .data_purpose = std::nullopt,
          .app_id = std::nullopt};
}

TEST(MediaTransferDescriptor, OptionalKeysAreLeftOutAndComeBackAbsent) {
  const auto d = sample();
  const std::string json = d.to_json();
  // Comparing the whole string fixes the key order too, and shows that an absent member leaves no
  // key behind rather than a null.
  EXPECT_EQ(json, R"({"file_id":"file_1","recipient":"bob","file_name":"a.png","file_size":100,"file_checksum":")" +
                      std::string(64, 'a') +
                      R"(","content_type":"image","queued_at":"2023-11-14T22:13:20.123Z"})");
  auto back = MediaTransferDescriptor::from_json(json);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, d);
  EXPECT_EQ(back->to_json(), json);
}

TEST(MediaTransferDescriptor, PurposeAndAppIdRoundTripInBothForms) {
  auto d = sample();
  d.data_purpose = DataPurpose::attachment("h1");
  d.app_id = "app";
  const std::string json = d.to_json();
  EXPECT_NE(json.find(R"("data_purpose":{"p":"attachment","hash":"h1"},"app_id":"app")"), std::string::npos);
  EXPECT_EQ(MediaTransferDescriptor::from_json(json), d);
  // The array form carries no keys, so values must stand in the order the object writes them, the
  // two optional ones last.
  auto array = MediaTransferDescriptor::from_json(
      R"(["file_1","bob","a.png",100,")" + std::string(64, 'a') +
      R"(","image","2023-11-14T22:13:20.123Z",{"p":"attachment","hash":"h1"},"app"])");
  ASSERT_TRUE(array.has_value()) << array.error().display();
  EXPECT_EQ(*array, d);
}

TEST(MediaTransferDescriptor, CorruptRecordsAreRefused) {
  const std::string good = sample().to_json();
  struct Case {
    std::string text;
    // Left empty where only the refusal matters; the loop then skips the text check.
    std::string error;
  };
  // The second row lacks most fields as well, yet the duplicate is what gets reported.
  const Case cases[] = {
      {R"({"file_id":"f","recipient":"b","file_name":"n","file_size":1,"file_checksum":"c","content_type":"file"})",
       "missing field `queued_at`"},
      {R"({"file_id":"f","file_id":"g"})", "duplicate field `file_id`"},
      {good + "x", ""},
      {R"({"file_id":"f","recipient":"b","file_name":"n","file_size":-1,"file_checksum":"c","content_type":"file","queued_at":"2023-11-14T22:13:20Z"})",
       ""},
      {R"({"file_id":"f","recipient":"b","file_name":"n","file_size":1,"file_checksum":"c","content_type":"file","queued_at":"yesterday"})",
       ""},
  };
  for (const auto& c : cases) {
    auto read = MediaTransferDescriptor::from_json(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(read.error().display(), c.error);
    }
  }
}

// Key order is free and unknown keys are skipped, but an unknown "p" value is refused, and so is
// the array form that the descriptor accepts.
TEST(DataPurpose, WriterAndReaderRules) {
  EXPECT_EQ(DataPurpose::snapshot("doc-a").to_json(), R"({"p":"snapshot","doc":"doc-a"})");
  EXPECT_EQ(DataPurpose::from_json(R"({"hash":"h","p":"attachment","x":1})"), DataPurpose::attachment("h"));
  EXPECT_EQ(DataPurpose::from_json(R"({"p":"snapshot","doc":"a","doc":"b"})").error().display(),
            "duplicate field `doc`");
  EXPECT_EQ(DataPurpose::from_json(R"({"p":"attachment"})").error().display(), "missing field `hash`");
  EXPECT_FALSE(DataPurpose::from_json(R"({"p":"other","doc":"a"})").has_value());
  EXPECT_FALSE(DataPurpose::from_json(R"(["snapshot","a"])").has_value());
}

}  // namespace
}  // namespace velkor::protocol
