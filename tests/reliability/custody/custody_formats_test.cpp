/*
 * Pins the text forms of custody data: the stored record of a held frame and the receipt that a
 * depositor checks. Both are written as compact JSON in a fixed member order and can be read from
 * an object or a positional array. Receipts have two readers: from_json_value turns a parsed value
 * into fields, and check_custody_receipt judges a raw payload by stricter rules. Case tables list
 * the accepted and rejected texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/json/reader.h"
#include "reliability/custody/custody_receipt.h"
#include "reliability/custody/custody_record.h"
#include "reliability/custody/fixtures.h"

namespace velkor::reliability::custody {
namespace {

using testing::frame;

// The exact text of frame(1), used both as expected output and inside the texts to read, so a
// change in member order or in a default of frame() breaks both tests of the record.
const std::string kMessageJson =
    R"({"id":"00000000-0000-4000-8000-000000000001","sender":"alice","recipient":"bob","app_id":"app",)"
    R"("priority":"medium","ttl":8,"hop_count":0,"timestamp":0,"lamport_clock":0,"content_type":"text",)"
    R"("content":"__MLS_ENC__","metadata":{},"requires_ack":true,"reply_to_msg":null})";

CustodyRecord sample_record() {
  return CustodyRecord{.version = 1,
                       .depositor = "alice",
                       .message = frame(1),
                       .accepted_at_ms = -1700000000000,
                       .custody_class = "data"};
}

TEST(CustodyRecord, WritesCompactMembersInOrder) {
  const std::string expected = R"({"version":1,"depositor":"alice","message":)" + kMessageJson +
                               R"(,"accepted_at_ms":-1700000000000,"class":"data"})";
  EXPECT_EQ(sample_record().to_json(), expected);
  // The neighbours and the size leave no trace in the text, so an entry rebuilt from a record has
  // to get them from somewhere else.
  const CustodyEntry entry{.message = frame(1),
                           .depositor = "alice",
                           .custody_class = "data",
                           .handover_neighbor = "carol",  // hand-over state is not stored
                           .tried_neighbors = {"carol"},
                           .accepted_at_ms = -1700000000000,
                           .size = 19};
  EXPECT_EQ(custody_record_json(entry), expected);
}

// An object may list members in any order, carry unknown ones and leave out version, which then
// reads as 1. A positional array has no such default and must have all five elements. Version 2 is
// read and kept, because the reader checks only that the number fits u8, which 256 does not.
TEST(CustodyRecord, ReadingRules) {
  CustodyRecord version2 = sample_record();
  version2.version = 2;
  struct Case {
    std::string text;
    std::optional<CustodyRecord> expected;  // nothing: an error
    std::string error;
  };
  const std::string m = kMessageJson;
  const Case cases[] = {
      {sample_record().to_json(), sample_record(), ""},
      {" \n" + sample_record().to_json() + " \t\n", sample_record(), ""},
      {R"({"class":"data","accepted_at_ms":-1700000000000,"extra":[1,{}],"message":)" + m + R"(,"depositor":"alice"})",
       sample_record(), ""},
      {R"({"version":2,"depositor":"alice","message":)" + m + R"(,"accepted_at_ms":-1700000000000,"class":"data"})",
       version2, ""},
      {R"([1,"alice",)" + m + R"(,-1700000000000,"data"])", sample_record(), ""},
      {R"(["alice",)" + m + R"(,-1700000000000,"data"])", std::nullopt,
       "invalid length 4, expected struct CustodyRecord with 5 elements"},
      {R"({"depositor":"alice","depositor":"bob","message":)" + m + R"(,"accepted_at_ms":1,"class":"data"})",
       std::nullopt, "duplicate field `depositor`"},
      {R"({"depositor":"alice","message":)" + m + R"(,"accepted_at_ms":1})", std::nullopt, "missing field `class`"},
      {R"({"version":256,"depositor":"alice","message":)" + m + R"(,"accepted_at_ms":1,"class":"data"})",
       std::nullopt, "invalid value: integer `256`, expected u8"},
      {R"({"depositor":"alice","message":)" + m + R"(,"accepted_at_ms":1.5,"class":"data"})", std::nullopt, ""},
      {sample_record().to_json() + "x", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto read = CustodyRecord::from_json(c.text);
    if (c.expected) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message;
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      // An empty error text means that only the failure is checked, not its wording.
      if (!c.error.empty()) {
        EXPECT_EQ(read.error().message, c.error) << c.text;
      }
    }
  }
}

// The content is the marker followed directly by the JSON, with no separator.
TEST(CustodyReceipt, WritesThePrefixAndCompactJson) {
  const CustodyReceipt receipt{.v = 1, .id = "67e55044-10b1-426f-9247-bb680e5fe0c8", .hold_ms = 21600000};
  EXPECT_EQ(receipt.to_json(), R"({"v":1,"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","hold_ms":21600000})");
  EXPECT_EQ(receipt.to_content(),
            R"(__CUSTODY_RECEIPT__{"v":1,"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","hold_ms":21600000})");
}

// At this level the id can be any string, such as x. hold_ms must be written as a plain
// non-negative integer: 1e3 fails although its value is whole.
TEST(CustodyReceipt, ReadingRules) {
  // The largest u64 must survive exactly; passing through a double would round it up to 2^64.
  const CustodyReceipt expected{.v = 1, .id = "x", .hold_ms = 18446744073709551615u};
  struct Case {
    std::string text;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {R"({"v":1,"id":"x","hold_ms":18446744073709551615})", true, ""},
      {R"({"hold_ms":18446744073709551615,"other":null,"id":"x","v":1})", true, ""},
      {R"([1,"x",18446744073709551615])", true, ""},
      {R"([1,"x"])", false, "invalid length 2, expected struct CustodyReceipt with 3 elements"},
      {R"({"v":1,"id":"x","id":"y","hold_ms":1})", false, "duplicate field `id`"},
      {R"({"v":1,"hold_ms":1})", false, "missing field `id`"},
      {R"({"v":1,"id":"x","hold_ms":-1})", false, ""},
      {R"({"v":1,"id":"x","hold_ms":1.5})", false, ""},
      {R"({"v":1,"id":"x","hold_ms":1e3})", false, ""},
      {R"("text")", false, ""},
  };
  for (const Case& c : cases) {
    auto value = platform::json::parse(c.text);
    // Each text is valid JSON, so a failure below comes from reading the fields and not from the
    // parser.
    ASSERT_TRUE(value) << c.text;
    auto read = CustodyReceipt::from_json_value(*value);
    EXPECT_EQ(read.has_value(), c.ok) << c.text;
    if (read) {
      EXPECT_EQ(*read, expected) << c.text;
    } else if (!c.error.empty()) {
      EXPECT_EQ(read.error().message, c.error) << c.text;
    }
  }
}

// The array form that from_json_value accepts is Malformed here, and so is a missing v, unlike a
// missing version in a record. An empty id is told apart from one that is not a UUID. The number
// 300 gives UnknownVersion although it does not fit u8, so v must not be narrowed before it is
// judged, while -1, 1.0 and a string are Malformed.
TEST(CustodyReceipt, DepositorCheckOfThePayload) {
  using Kind = CustodyReceiptError::Kind;
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  struct Case {
    std::string payload;
    std::optional<Kind> error;  // nothing: accepted
  };
  const Case cases[] = {
      {R"({"v":1,"id":")" + id + R"(","hold_ms":7})", std::nullopt},
      {R"({"v":1,"id":"67E55044-10B1-426F-9247-BB680E5FE0C8","hold_ms":7})", std::nullopt},
      {R"({"v":2,"id":")" + id + R"(","hold_ms":7})", Kind::UnknownVersion},
      {R"({"v":300,"id":")" + id + R"(","hold_ms":7})", Kind::UnknownVersion},
      {R"({"v":"1","id":")" + id + R"(","hold_ms":7})", Kind::Malformed},
      {R"({"v":-1,"id":")" + id + R"(","hold_ms":7})", Kind::Malformed},
      {R"({"v":1.0,"id":")" + id + R"(","hold_ms":7})", Kind::Malformed},
      {R"({"id":")" + id + R"(","hold_ms":7})", Kind::Malformed},
      {R"([1,")" + id + R"(",7])", Kind::Malformed},
      {R"({"v":1,"id":")" + id + R"(","hold_ms":-7})", Kind::Malformed},
      {R"({"v":1,"id":")" + id + R"("})", Kind::Malformed},
      {"not json", Kind::Malformed},
      {R"({"v":1,"id":"","hold_ms":7})", Kind::EmptyId},
      {R"({"v":1,"id":"not-a-uuid","hold_ms":7})", Kind::NotUuid},
  };
  for (const Case& c : cases) {
    auto checked = check_custody_receipt(c.payload);
    if (!c.error) {
      ASSERT_TRUE(checked) << c.payload;
      // The row with the upper-case id ends here too: parsing it as a UUID and printing it again
      // gives the lower-case text.
      EXPECT_EQ(checked->message_id.to_string(), id);
      EXPECT_EQ(checked->hold_ms, 7u);
    } else {
      ASSERT_FALSE(checked) << c.payload;
      EXPECT_EQ(checked.error().kind, *c.error) << c.payload;
    }
  }
  EXPECT_EQ(CustodyReceiptError{Kind::Malformed}.name(), "Malformed");
  EXPECT_EQ(CustodyReceiptError{Kind::UnknownVersion}.name(), "UnknownVersion");
  EXPECT_EQ(CustodyReceiptError{Kind::EmptyId}.name(), "EmptyId");
  EXPECT_FALSE(CustodyReceiptError{Kind::NotUuid}.logged());
}

}  // namespace
}  // namespace velkor::reliability::custody
