// The DataStore exports through libvelkor.so: both constructors, a handle
// that outlives its Velkor handle, round trips of every operation, the
// declared errors, and the failed lift of attachment_hash's bytes.
#include <gtest/gtest.h>

#include <string>

#include "export_fixture.h"
#include "memory_state_provider.h"

namespace velkor::ffi::testing {
namespace {

// Strings cross as their raw bytes with no length prefix, unlike lists and records, which go
// through lowered(). A buffer built here is handed to one call and not touched again, so build a
// new one for each argument.
ByteBuffer arg(std::string_view value) { return library_buffer(as_bytes(value)); }

// An engine from the valid config with the data layer switched on. The status check is an EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value.
VelkorHandle data_engine() {
  VelkorConfig config = valid_config();
  config.data_layer_enabled = true;
  CallStatus status = fresh_status();
  VelkorHandle handle = bind_velkor_bind_fn_constructor_velkor_new(lowered(config), &status);
  EXPECT_EQ(status.code, 0);
  return handle;
}

// A DataStore over the demo's in-memory provider; the engine's handle is
// handed over.
DataStoreHandle data_store(VelkorHandle engine) {
  // The provider table goes in before the constructor runs, because the constructor passes just a
  // number, 71, as the host's storage handle, and the library needs the table to do anything with
  // it.
  bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(memory_state_provider_table());
  CallStatus status = fresh_status();
  DataStoreHandle store = bind_velkor_bind_fn_constructor_datastore_with_storage(engine, 71, &status);
  EXPECT_EQ(status.code, 0);
  return store;
}

// A method call uses up the handle it is given, so the tests pass a clone to each call and keep
// the original for free_store() at the end. Passing the original would leave nothing valid to
// free.
DataStoreHandle clone(DataStoreHandle store) {
  CallStatus status = fresh_status();
  return bind_velkor_bind_fn_clone_datastore(store, &status);
}

// Releases the handle that data_store() or the constructor returned; call it once, after the last
// clone() of that handle.
void free_store(DataStoreHandle store) {
  CallStatus status = fresh_status();
  bind_velkor_bind_fn_free_datastore(store, &status);
  EXPECT_EQ(status.code, 0);
}

TEST(DataStoreExports, EditAndReadADocumentOverAHostStorage) {
  DataStoreHandle store = data_store(data_engine());
  ASSERT_NE(store, nullptr);
  CallStatus status = fresh_status();
  bind_velkor_bind_fn_method_datastore_map_set(clone(store), arg("home"), arg("notes"), arg("m"), arg("k"),
                                               arg(R"({"kind":"text","value":"hi"})"), &status);
  ASSERT_EQ(status.code, 0);
  // The getter returns an optional, so a missing key would come back as nullopt rather than as an
  // empty string. The stored value is expected in the same tagged JSON form in which it was set.
  auto value = take_value<std::optional<std::string>>(
      bind_velkor_bind_fn_method_datastore_map_get_json(clone(store), arg("home"), arg("notes"), arg("m"),
                                                        arg("k"), &status));
  EXPECT_EQ(value, std::optional<std::string>(R"({"kind":"text","value":"hi"})"));
  bind_velkor_bind_fn_method_datastore_list_push(clone(store), arg("home"), arg("notes"), arg("l"),
                                                 arg(R"({"kind":"bool","value":false})"), &status);
  bind_velkor_bind_fn_method_datastore_text_insert(clone(store), arg("home"), arg("notes"), arg("t"), 0,
                                                   arg("abc"), &status);
  // Position 1, count 1: "abc" loses its "b", which is why the text is read back as "ac" below.
  bind_velkor_bind_fn_method_datastore_text_delete(clone(store), arg("home"), arg("notes"), arg("t"), 1, 1,
                                                   &status);
  // 1.5 has an exact binary form, so the counter can be compared with EXPECT_EQ later without a
  // tolerance.
  bind_velkor_bind_fn_method_datastore_counter_increment(clone(store), arg("home"), arg("notes"), arg("c"), 1.5,
                                                         &status);
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(bind_velkor_bind_fn_method_datastore_list_len(clone(store), arg("home"), arg("notes"), arg("l"),
                                                          &status),
            1U);
  EXPECT_EQ(take_text(bind_velkor_bind_fn_method_datastore_text_value(clone(store), arg("home"), arg("notes"),
                                                                      arg("t"), &status)),
            "ac");
  EXPECT_EQ(bind_velkor_bind_fn_method_datastore_counter_value(clone(store), arg("home"), arg("notes"), arg("c"),
                                                               &status),
            1.5);
  // Just a lower bound: the exact size depends on how the document is encoded, which this test
  // does not pin down.
  EXPECT_GT(bind_velkor_bind_fn_method_datastore_doc_size(clone(store), arg("home"), arg("notes"), &status), 0U);
  const std::string json =
      take_text(bind_velkor_bind_fn_method_datastore_doc_json(clone(store), arg("home"), arg("notes"), &status));
  // The whole-document JSON shows plain values: the entry set as {"kind":"text","value":"hi"}
  // appears here as "hi", without its kind tag.
  EXPECT_NE(json.find(R"("m":{"k":"hi"})"), std::string::npos) << json;
  // Index 0, count 1 removes the single pushed element. The two deletions are judged by their
  // status alone; the document is not read again.
  bind_velkor_bind_fn_method_datastore_list_delete(clone(store), arg("home"), arg("notes"), arg("l"), 0, 1,
                                                   &status);
  bind_velkor_bind_fn_method_datastore_map_delete(clone(store), arg("home"), arg("notes"), arg("m"), arg("k"),
                                                  &status);
  ASSERT_EQ(status.code, 0);
  free_store(store);
}

TEST(DataStoreExports, DeclaredErrorsAndFailedLifts) {
  DataStoreHandle store = data_store(data_engine());
  CallStatus status = fresh_status();
  // The space in the name is the illegal character. A failed call still returns something, here 0,
  // so the status code and not the return value tells a failure from an empty list.
  EXPECT_EQ(bind_velkor_bind_fn_method_datastore_list_len(clone(store), arg("bad space"), arg("d"), arg("l"),
                                                          &status),
            0U);
  // Code 1 is a declared error, whose buffer holds an encoded error for take_error(). Code 2 is a
  // failed lift, whose buffer holds plain text for take_text(). Decoding one as the other would
  // misread the bytes.
  ASSERT_EQ(status.code, 1);
  EXPECT_EQ(take_error(status.error_buf).message,
            "Invalid argument: invalid name \"bad space\": may only contain A-Z a-z 0-9 . _ - :");
  // A new status for each call after a failure, so that the old code and error buffer cannot be
  // taken for the next result.
  status = fresh_status();
  // The text does not exist yet and counts as length 0, so position 5 lies past its end.
  bind_velkor_bind_fn_method_datastore_text_insert(clone(store), arg("s"), arg("d"), arg("t"), 5, arg("x"),
                                                   &status);
  ASSERT_EQ(status.code, 1);
  EXPECT_EQ(take_error(status.error_buf).message, "Invalid argument: position 5 is out of range for length 0");
  status = fresh_status();
  // Well-formed JSON with an unknown kind. Just the start of the message is compared, since the
  // rest is detail about the parse.
  bind_velkor_bind_fn_method_datastore_map_set(clone(store), arg("s"), arg("d"), arg("m"), arg("k"),
                                               arg(R"({"kind":"date"})"), &status);
  ASSERT_EQ(status.code, 1);
  EXPECT_TRUE(take_error(status.error_buf).message.starts_with("Invalid argument: value_json is not a data value: "));

  // attachment_hash: bytes, never a declared error.
  status = fresh_status();
  // Empty input is valid: the result is the SHA-256 digest of zero bytes as 64 lowercase hex
  // characters.
  EXPECT_EQ(take_text(bind_velkor_bind_fn_method_datastore_attachment_hash(clone(store), lowered(Bytes{}), &status)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The first four bytes are a big-endian count of 10, but only four bytes follow, so the argument
  // cannot be lifted and the hash is never computed.
  const Bytes short_count{0, 0, 0, 10, 1, 2, 3, 4};
  bind_velkor_bind_fn_method_datastore_attachment_hash(clone(store), library_buffer(short_count), &status);
  ASSERT_EQ(status.code, 2);
  EXPECT_TRUE(take_text(status.error_buf).starts_with("Failed to convert arg 'data':\n"));
  free_store(store);
}

TEST(DataStoreExports, SetInterestCountsPatternsAndLiftsTheWholeList) {
  DataStoreHandle store = data_store(data_engine());
  CallStatus status = fresh_status();
  // Exactly 32 patterns is the highest accepted count. The patterns are identical, so this pair of
  // calls also shows that duplicates are counted one by one: the 33rd copy is refused.
  bind_velkor_bind_fn_method_datastore_set_interest(clone(store), arg("s"),
                                                    lowered(std::vector<std::string>(32, "notes-*")), &status);
  EXPECT_EQ(status.code, 0);
  bind_velkor_bind_fn_method_datastore_set_interest(clone(store), arg("s"),
                                                    lowered(std::vector<std::string>(33, "notes-*")), &status);
  ASSERT_EQ(status.code, 1);
  EXPECT_EQ(take_error(status.error_buf).message,
            "Invalid argument: at most 32 interest patterns per space, got 33");

  status = fresh_status();
  // A correct one-element list followed by two stray bytes. The list itself decodes, and the lift
  // then fails because the buffer must be used up completely; the count of 2 in the message is
  // those two bytes.
  Bytes padded = lower_whole(std::vector<std::string>{"a"});
  padded.push_back(0);
  padded.push_back(0);
  bind_velkor_bind_fn_method_datastore_set_interest(clone(store), arg("s"), library_buffer(padded), &status);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(take_text(status.error_buf),
            "Failed to convert arg 'patterns':\njunk data left in buffer after lifting (count: 2)");
  free_store(store);
}

TEST(DataStoreExports, AttachmentCallsRefuseWhatTheyCannotCarry) {
  DataStoreHandle store = data_store(data_engine());
  // 64 characters, as the hash check demands, so the calls that use it are refused for other
  // reasons. "ABC" in the first call fails on its length.
  const std::string hash(64, 'a');
  CallStatus status = fresh_status();
  bind_velkor_bind_fn_method_datastore_fetch_attachment(clone(store), arg("bob"), arg("ABC"), &status);
  ASSERT_EQ(status.code, 1);
  EXPECT_EQ(take_error(status.error_buf).message, "Invalid argument: invalid attachment: hash must be exactly 64 characters");
  status = fresh_status();
  // Naming a separate sender is for group spaces; "bob" is a peer's own space, so the message
  // points to the plain fetch instead.
  bind_velkor_bind_fn_method_datastore_fetch_attachment_from(clone(store), arg("bob"), arg("carol"), arg(hash),
                                                             &status);
  ASSERT_EQ(status.code, 1);
  EXPECT_EQ(take_error(status.error_buf).message, "Invalid argument: space bob is not a group; use data_fetch_attachment");
  status = fresh_status();
  // The space "bob" and the peer "carol" do not match, which a 1:1 space requires. The provide
  // calls below pass "bob" for both and so get past this rule.
  bind_velkor_bind_fn_method_datastore_decline_attachment(clone(store), arg("bob"), arg("carol"), arg(hash), &status);
  ASSERT_EQ(status.code, 1);
  EXPECT_EQ(take_error(status.error_buf).message, "Invalid argument: space bob is not the 1:1 space with carol");
  status = fresh_status();
  // An empty byte array lifts correctly and is then refused by the method, hence code 1. The
  // truncated array below never reaches the method, hence code 2.
  bind_velkor_bind_fn_method_datastore_provide_attachment(clone(store), arg("bob"), arg("bob"), arg(hash),
                                                          lowered(Bytes{}), &status);
  ASSERT_EQ(status.code, 1);
  EXPECT_EQ(take_error(status.error_buf).message, "Invalid argument: an attachment must have bytes");
  status = fresh_status();
  const Bytes short_count{0, 0, 0, 10, 1, 2, 3, 4};
  bind_velkor_bind_fn_method_datastore_provide_attachment(clone(store), arg("bob"), arg("bob"), arg(hash),
                                                          library_buffer(short_count), &status);
  ASSERT_EQ(status.code, 2);
  EXPECT_TRUE(take_text(status.error_buf).starts_with("Failed to convert arg 'data':\n"));
  free_store(store);
}

TEST(DataStoreExports, ADataStoreOutlivesItsVelkorHandle) {
  VelkorHandle engine = data_engine();
  CallStatus status = fresh_status();
  // The DataStore constructor takes over the handle it is given, so a clone is made first to leave
  // the test one of its own to free.
  VelkorHandle kept = bind_velkor_bind_fn_clone_velkor(engine, &status);
  // This constructor takes no storage handle, unlike the one in data_store(), and still succeeds;
  // the lack of storage shows up on the first read.
  DataStoreHandle store = bind_velkor_bind_fn_constructor_datastore_new(engine, &status);
  ASSERT_NE(store, nullptr);
  // After this the test holds no engine handle, and the store alone has to keep the engine alive.
  bind_velkor_bind_fn_free_velkor(kept, &status);
  // No storage yet: the engine is still there to say so.
  EXPECT_EQ(bind_velkor_bind_fn_method_datastore_counter_value(clone(store), arg("s"), arg("d"), arg("c"),
                                                               &status),
            0.0);
  ASSERT_EQ(status.code, 1);
  EXPECT_EQ(take_error(status.error_buf).message, "Data layer has no storage; initializeMls must run first");
  free_store(store);
}

}  // namespace
}  // namespace velkor::ffi::testing
