// Receiving frames: the checks run in order and each refusal ends in its
// own log line; the bookkeeping record is written as stated.
#include <gtest/gtest.h>

#include "datastore/record_keys.h"
#include "platform/log/log.h"
#include "sync_fixture.h"

namespace velkor::data_sync {
namespace {

using testing::SyncFixture;

// Keeps the message texts in logged order and drops the fields. Comparing the result with a list
// of one line therefore also proves that nothing else was logged.
std::vector<std::string> messages(const platform::log::CaptureSink& sink) {
  std::vector<std::string> lines;
  for (const auto& record : sink.records()) lines.push_back(record.message);
  return lines;
}

TEST(SyncFrameReceipt, EachRefusalHasItsLine) {
  SyncFixture f;
  struct Case {
    std::string body;
    SyncRoute route;
    std::string line;
  };
  // Each body passes the checks before the one it names. The last is a well-formed chunk, refused
  // only because it came by the peer route.
  const std::vector<Case> cases = {
      {std::string(300, '{'), SyncRoute::peer(), "Malformed sync frame"},
      {R"({"v":1,"k":"vv","docs":{}}garbage)", SyncRoute::peer(), "Malformed sync frame"},
      {R"({"v":2,"k":"vv","docs":{}})", SyncRoute::peer(), "Sync frame from an unsupported version"},
      {R"({"v":1,"k":"vv","docs":[]})", SyncRoute::peer(), "Unreadable sync frame body"},
      {R"({"v":1,"k":"chunk","hash":5})", SyncRoute::peer(), "Unreadable sync frame body"},
      {R"({"v":1,"k":"chunk","hash":"h","i":0,"n":1,"blob":""})", SyncRoute::peer(),
       "A blob chunk arrived on a 1:1 session, where bytes ride the media path"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps the lines of earlier cases out of the comparison.
    platform::log::ScopedCapture capture;
    f.sync.handle_sync_frame("bob", c.route, "bob", c.body);
    EXPECT_EQ(messages(capture.sink()), std::vector<std::string>{c.line}) << c.body;
  }
  // A refused frame gets no answer and raises no event on the data store's own port.
  EXPECT_TRUE(f.port.sent.empty());
  EXPECT_TRUE(f.data.port.events.empty());

  // Version 2 names the version; no "v" names none.
  platform::log::ScopedCapture capture;
  // This body has no kind either, yet it is reported by its version, since the version is checked
  // before the body.
  f.sync.handle_sync_frame("bob", SyncRoute::peer(), "bob", R"({"v":2})");
  f.sync.handle_sync_frame("bob", SyncRoute::peer(), "bob", R"({"k":"vv"})");
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].fields[1].value, "2");
  EXPECT_EQ(records[1].fields[1].value, "none");
}

TEST(SyncFrameReceipt, DataLayerOffDropsBeforeParsing) {
  // `SyncFixture` builds its data layer with the default setting, so the parts are put together by
  // hand here, with the layer off.
  datastore::testing::DataFixture data(false);
  testing::FakeSyncPort port;
  DataSync sync(port, data.store);
  platform::log::ScopedCapture capture;
  // Had this text been parsed, the line would be "Malformed sync frame".
  sync.handle_sync_frame("bob", SyncRoute::peer(), "bob", "not json");
  EXPECT_EQ(messages(capture.sink()), std::vector<std::string>{"Sync frame dropped: the data layer is off"});
}

TEST(SyncRecordWriting, StoresCompactJsonOrWarns) {
  // Empty members are left out of the text, so a default record is just "{}".
  EXPECT_EQ(encode_sync_record({}), "{}");
  const SyncRecord full{.in_flight = "f0", .quarantined = {"q1", "q2"}};
  EXPECT_EQ(encode_sync_record(full), R"({"in_flight":"f0","quarantined":["q1","q2"]})");
  EXPECT_EQ(decode_sync_record(encode_sync_record(full)), full);
  // A member of the wrong type, like text that is not JSON, yields an empty record and no error.
  EXPECT_EQ(decode_sync_record(R"({"in_flight":3})"), SyncRecord{});
  EXPECT_EQ(decode_sync_record("nonsense"), SyncRecord{});

  SyncFixture f;
  f.sync.write_sync_record("s", full);
  // The record is stored under the space's name in the sync category, as exactly the bytes the
  // encoder gives.
  auto stored = f.data.storage().read(datastore::kSyncCategory, "s");
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->value());
  EXPECT_EQ(std::string(stored->value()->begin(), stored->value()->end()), encode_sync_record(full));

  // A record over the size limit is refused and the stored one stays.
  platform::log::ScopedCapture capture;
  f.sync.write_sync_record("s", SyncRecord{.in_flight = std::string(4'200'000, 'a'), .quarantined = {}});
  EXPECT_EQ(messages(capture.sink()), std::vector<std::string>{"Could not persist replication bookkeeping"});
  stored = f.data.storage().read(datastore::kSyncCategory, "s");
  EXPECT_EQ(std::string(stored->value()->begin(), stored->value()->end()), encode_sync_record(full));

  // A space with no usable record gives null, so callers must test the pointer before they use it.
  EXPECT_EQ(f.sync.cached_space_record("a/b"), nullptr);
  f.document("s", "d");
  ASSERT_NE(f.sync.cached_space_record("s"), nullptr);
  EXPECT_TRUE(f.sync.cached_space_record("s")->docs.contains("d"));
}

}  // namespace
}  // namespace velkor::data_sync
