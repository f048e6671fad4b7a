// The stored form of a parked message: its exact compact JSON, the reader's
// object and positional forms and refusals, and the restore order.
#include "protocol/decryption_queue/pending_decrypt_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "fixtures.h"

namespace velkor::protocol {
namespace {

// The message that message_from("A", 1) builds, with its default fields spelled out. The writer is
// compared with this character by character, so a new message field, another field order or a
// changed default has to be repeated here.
constexpr std::string_view kMessageJson =
    R"({"id":"00000000-0000-0000-0000-000000000001","sender":"A","recipient":"me","app_id":"app",)"
    R"("priority":"medium","ttl":8,"hop_count":0,"timestamp":0,"lamport_clock":0,"content_type":"text",)"
    R"("content":"x","metadata":{},"requires_ack":true,"reply_to_msg":null})";

// Wraps the message that kMessageJson spells out, so the expected record text can be put together
// around that constant. Only the transport varies between callers.
PendingDecryptRecord sample(std::optional<protocol::TransportType> via) {
  return PendingDecryptRecord{.version = kPendingDecryptRecordVersion,
                              .peer_id = "A",
                              .message = testing::message_from("A", 1),
                              .first_received_at_ms = 1'700'000'000'123,
                              .received_via = via};
}

TEST(PendingDecryptRecordTest, WritesCompactJsonWithVersionFirst) {
  EXPECT_EQ(sample(protocol::TransportType::WifiDirect).to_json(),
            std::string(R"({"version":1,"peer_id":"A","message":)") + std::string(kMessageJson) +
                R"(,"first_received_at_ms":1700000000123,"received_via":"wifiDirect"})");
  // A missing transport is written as null, not left out, so the stored object has the same keys
  // in both cases.
  EXPECT_EQ(sample(std::nullopt).to_json(), std::string(R"({"version":1,"peer_id":"A","message":)") +
                                                std::string(kMessageJson) +
                                                R"(,"first_received_at_ms":1700000000123,"received_via":null})");
}

TEST(PendingDecryptRecordTest, ReadsBackWhatItWrites) {
  // Runs through no transport at all and then the five names the reader knows, so each name is
  // checked in both directions.
  for (auto via :
       {std::optional<protocol::TransportType>{}, std::optional(protocol::TransportType::Internet),
        std::optional(protocol::TransportType::Ble), std::optional(protocol::TransportType::WifiDirect),
        std::optional(protocol::TransportType::Reticulum), std::optional(protocol::TransportType::Nostr)}) {
    PendingDecryptRecord record = sample(via);
    // The stored form keeps media key material: the record is sealed.
    record.message.media_metadata.emplace();
    record.message.media_metadata->mime_type = "image/jpeg";
    record.message.media_metadata->file_name = "a.jpg";
    record.message.media_metadata->encryption_key = "a2V5";
    // A time before 1970 must survive the round trip, so the field has to be read as a signed
    // number.
    record.first_received_at_ms = -5;
    auto read = PendingDecryptRecord::from_json(record.to_json());
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(*read, record);
  }
}

TEST(PendingDecryptRecordTest, ReadsTheOtherAcceptedShapes) {
  const std::string message(kMessageJson);
  struct Shape {
    std::string text;
    std::optional<protocol::TransportType> via;
    std::uint64_t version;
  };
  // The array form takes the fields in the order they are written, and its last one, the
  // transport, may be null or absent. The object form takes keys in any order, skips the unknown
  // "extra" and allows spaces around the text. Version 2 is read and handed back as 2, so this
  // reader does not refuse a record for its version number.
  const Shape shapes[] = {
      {"[1,\"A\"," + message + ",1700000000123,\"ble\"]", protocol::TransportType::Ble, 1},
      {"[1,\"A\"," + message + ",1700000000123]", std::nullopt, 1},
      {"[1,\"A\"," + message + ",1700000000123,null]", std::nullopt, 1},
      {R"({"received_via":"nostr","first_received_at_ms":1700000000123,"message":)" + message +
           R"(,"peer_id":"A","version":1,"extra":[1,2]})",
       protocol::TransportType::Nostr, 1},
      {R"( {"version":2,"peer_id":"A","message":)" + message + R"(,"first_received_at_ms":1700000000123} )",
       std::nullopt, 2},
  };
  for (const auto& shape : shapes) {
    auto read = PendingDecryptRecord::from_json(shape.text);
    ASSERT_TRUE(read.has_value()) << shape.text << ": " << read.error().display();
    EXPECT_EQ(read->received_via, shape.via) << shape.text;
    EXPECT_EQ(read->version, shape.version);
    EXPECT_EQ(read->peer_id, "A");
    EXPECT_EQ(read->first_received_at_ms, 1'700'000'000'123);
    EXPECT_EQ(read->message, testing::message_from("A", 1));
  }
}

TEST(PendingDecryptRecordTest, RefusesMalformedRecords) {
  const std::string message(kMessageJson);
  // An object left open after the message, so that each case can append its own ending.
  const std::string head = R"({"version":1,"peer_id":"A","message":)" + message;
  // An empty error means that the text must be refused but the wording is not checked.
  struct Refusal {
    std::string text;
    std::string error;
  };
  // The cases without a wording cover a fractional time, text after the object, a negative
  // version, arrays with one element too few or too many, a bare string, and a record cut off
  // inside its message.
  const Refusal refusals[] = {
      {head + R"(})", "missing field `first_received_at_ms`"},
      {R"({"version":1,"peer_id":"A","first_received_at_ms":1})", "missing field `message`"},
      {head + R"(,"first_received_at_ms":1,"peer_id":"B"})", "duplicate field `peer_id`"},
      {head + R"(,"first_received_at_ms":1,"received_via":"bluetooth"})",
       "unknown variant `bluetooth`, expected one of `internet`, `ble`, `wifiDirect`, `reticulum`, `nostr`"},
      {head + R"(,"first_received_at_ms":1.5})", ""},
      {head + R"(,"first_received_at_ms":1} x)", ""},
      {R"({"version":-1,"peer_id":"A","message":)" + message + R"(,"first_received_at_ms":1})", ""},
      {"[1,\"A\"," + message + "]", ""},
      {"[1,\"A\"," + message + ",1,null,0]", ""},
      {"\"record\"", ""},
      {head.substr(0, head.size() - 10), ""},
  };
  for (const auto& refusal : refusals) {
    auto read = PendingDecryptRecord::from_json(refusal.text);
    ASSERT_FALSE(read.has_value()) << refusal.text;
    if (!refusal.error.empty()) {
      EXPECT_EQ(read.error().display(), refusal.error);
    }
  }
}

TEST(PendingDecryptRecordTest, RestoreOrderIsTimeThenIdText) {
  auto record = [](std::int64_t ms, std::uint64_t n) {
    PendingDecryptRecord r = sample(std::nullopt);
    r.first_received_at_ms = ms;
    r.message.id = testing::numbered_id(n);
    return r;
  };
  // The ids run against the times here: 9 comes before 1 because its record is older, so time
  // decides first.
  EXPECT_TRUE(pending_decrypt_restore_order(record(1, 9), record(2, 1)));
  EXPECT_FALSE(pending_decrypt_restore_order(record(2, 1), record(1, 9)));
  EXPECT_TRUE(pending_decrypt_restore_order(record(5, 1), record(5, 2)));
  EXPECT_FALSE(pending_decrypt_restore_order(record(5, 2), record(5, 1)));
  // A record does not come before an equal one. std::sort needs this strict ordering, and its
  // behaviour is undefined without it.
  EXPECT_FALSE(pending_decrypt_restore_order(record(5, 2), record(5, 2)));

  // Same time: the order of the ids' hyphenated lower-case texts.
  std::mt19937_64 rng(7);
  std::vector<PendingDecryptRecord> records;
  for (int i = 0; i < 200; ++i) {
    // Only three different times among 200 records, so there are many ties and the ids have to
    // settle them.
    PendingDecryptRecord r = record(static_cast<std::int64_t>(rng() % 3), 0);
    // About a quarter of the bytes are forced into 0xA0 to 0xAF, so hex letters often meet digits.
    // In ASCII the digits come before the lower-case letters, so comparing the texts agrees with
    // comparing the raw bytes.
    for (auto& b : r.message.id.bytes) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xA0 | (rng() % 16) : rng());
    records.push_back(r);
  }
  std::sort(records.begin(), records.end(), pending_decrypt_restore_order);
  for (std::size_t i = 1; i < records.size(); ++i) {
    const auto& a = records[i - 1];
    const auto& b = records[i];
    // Checks neighbours by time and formatted id, without calling the comparison under test, so a
    // mistake in it cannot confirm itself.
    EXPECT_LE(std::pair(a.first_received_at_ms, a.message.id.to_string()),
              std::pair(b.first_received_at_ms, b.message.id.to_string()));
  }
}

}  // namespace
}  // namespace velkor::protocol
