// The DataStore host object: constructors and the shared storage, value
// JSON read before the lock, map values written as JSON, and the boundary
// texts of data-layer failures.
#include <gtest/gtest.h>

#include "ffi/api/datastore_api.h"
#include "ffi/api/velkor_api.h"
#include "fixtures.h"
#include "platform/base/internal_fault.h"
#include "protocol/storage/memory_state_storage.h"

namespace velkor::ffi {
namespace {

using testing::valid_config;

// The engine runs on a manual clock, so its time moves only when a test moves it. Both helpers
// dereference the result without checking it, so they fit only set-ups that must succeed.
std::shared_ptr<VelkorApi> engine(bool data_layer) {
  VelkorConfig config = valid_config();
  config.data_layer_enabled = data_layer;
  return *VelkorApi::create(std::move(config), std::make_shared<platform::time::ManualClock>());
}

DataStoreApi attached(const std::shared_ptr<VelkorApi>& api) {
  return *DataStoreApi::with_storage(api, std::make_shared<protocol::testing::MemoryStateStorage>());
}

TEST(DataStoreApi, ValuesRoundTripAsJson) {
  DataStoreApi store = attached(engine(true));
  const std::string hash(64, 'c');
  const std::string values[] = {
      R"({"kind":"null"})",
      R"({"kind":"bool","value":true})",
      R"({"kind":"int","value":-5})",
      R"({"kind":"float","value":1.0})",
      R"({"kind":"text","value":"hi"})",
      R"({"kind":"bytes","value":[0,255]})",
      R"({"kind":"attachment","hash":")" + hash + R"(","size":3})",
      R"({"kind":"attachment","hash":")" + hash + R"(","size":3,"name":"a","mime":"b"})",
  };
  // Every value is written to the same key, so each read must return the newest write. The added
  // newline shows that whitespace after the value is accepted and does not come back in the text
  // read.
  for (const std::string& json : values) {
    ASSERT_TRUE(store.map_set("s", "d", "m", "k", json + "\n").has_value()) << json;
    EXPECT_EQ(store.map_get_json("s", "d", "m", "k").value(), std::optional<std::string>(json));
  }
  // 1e400 is well-formed JSON but lies beyond the largest double, about 1.8e308, so the write is
  // refused. On the next line, a key that was never written reads as a success holding nothing,
  // not as an error.
  EXPECT_FALSE(store.map_set("s", "d", "m", "k", R"({"value":1e400,"kind":"float"})").has_value());
  EXPECT_EQ(*store.map_get_json("s", "d", "m", "never"), std::nullopt);

  ASSERT_TRUE(store.list_push("s", "d", "l", R"({"kind":"int","value":1})").has_value());
  ASSERT_TRUE(store.text_insert("s", "d", "t", 0, "hello").has_value());
  // Removes one character at position 0, so "hello" reads back as "ello".
  ASSERT_TRUE(store.text_delete("s", "d", "t", 0, 1).has_value());
  ASSERT_TRUE(store.counter_increment("s", "d", "c", 2.5).has_value());
  EXPECT_EQ(store.list_len("s", "d", "l"), 1U);
  EXPECT_EQ(store.text_value("s", "d", "t"), "ello");
  EXPECT_EQ(store.counter_value("s", "d", "c"), 2.5);
  EXPECT_GT(*store.doc_size("s", "d"), 0U);
  const std::string json = *store.doc_json("s", "d");
  EXPECT_NE(json.find(R"("t":"ello")"), std::string::npos) << json;
}

TEST(DataStoreApi, BadValueJsonIsRefusedBeforeTheLock) {
  // With the data layer off, a value that passes the JSON check gets the "disabled" error. An
  // invalid-argument error for bad JSON therefore shows that the value was read first.
  auto api = engine(false);
  DataStoreApi store(api);
  const std::string hint =
      R"(; expected {"kind":"text","value":"..."} with kind one of null, bool, int, float, text, bytes, or )"
      R"({"kind":"attachment","hash":"...","size":N})";
  // The object is complete before the x, so a parser that stopped at the closing brace would
  // accept it. The checks pin the start and end of the message and leave the parser's own detail
  // between them open.
  auto trailing = store.map_set("s", "d", "m", "k", "{\"kind\":\"int\",\"value\":1}x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().kind(), VelkorError::Kind::InvalidArgument);
  EXPECT_TRUE(trailing.error().display().starts_with("Invalid argument: value_json is not a data value: "))
      << trailing.error().display();
  EXPECT_TRUE(trailing.error().display().ends_with(hint));
  auto date = store.list_push("s", "d", "l", R"({"kind":"date","value":1})");
  EXPECT_EQ(date.error().kind(), VelkorError::Kind::InvalidArgument);
  // A good value reaches the data layer, which is off.
  EXPECT_EQ(store.map_set("s", "d", "m", "k", R"({"kind":"null"})").error().display(), "Data layer is disabled");
  // The value is good here and the store name is not, so names too are checked before the data
  // layer's state matters.
  EXPECT_EQ(store.map_set("bad name", "d", "m", "k", R"({"kind":"null"})").error().kind(),
            VelkorError::Kind::InvalidArgument);
}

TEST(DataStoreApi, StorageIsSharedByEveryDataStoreOfTheEngine) {
  auto api = engine(true);
  DataStoreApi before(api);
  EXPECT_EQ(before.text_value("s", "d", "t").error().display(),
            "Data layer has no storage; initializeMls must run first");
  // The storage goes to the engine, not to this one object: text written through it is read
  // through another object that was built without any storage.
  DataStoreApi with = attached(api);
  DataStoreApi after(api);
  ASSERT_TRUE(with.text_insert("s", "d", "t", 0, "x").has_value());
  EXPECT_EQ(after.text_value("s", "d", "t"), "x");
  // The SHA-256 of zero bytes in lowercase hex; an empty attachment still has a hash.
  EXPECT_EQ(DataStoreApi::attachment_hash({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DataStoreApi, WithStorageOnAPoisonedLockReleasesTheStorage) {
  auto api = engine(true);
  // The guard must still be alive when the exception leaves the block, because unwinding through
  // the held lock is what poisons it. Later calls then report LockPoisoned as an error value.
  EXPECT_THROW(
      {
        auto guard = api->lock_protocol();
        throw InternalFault("assertion failed");
      },
      InternalFault);
  auto storage = std::make_shared<protocol::testing::MemoryStateStorage>();
  auto refused = DataStoreApi::with_storage(api, storage);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), VelkorError::Kind::LockPoisoned);
  // Only the test's own pointer is left, so the refused call kept no reference to the storage.
  EXPECT_EQ(storage.use_count(), 1);
  // Hashing is static and takes no engine, so the poisoned lock does not affect it.
  EXPECT_EQ(DataStoreApi::attachment_hash(as_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velkor::ffi
