// Callback proxies against a fake host table: argument forms, the status
// interpretation with its texts, StorageError lifting, and the
// release of handles through slot 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffi/callbacks/callback_proxies.h"
#include "ffi/callbacks/callback_registry.h"
#include "ffi/callbacks/storage_error.h"
#include "ffi/ffi_test_buffers.h"

namespace velkor::ffi {
namespace {

using testing::take_bytes;
using testing::take_text;

// What the fake host saw and what it answers next.
struct FakeHost {
  // Handles passed to slot 0, in order of release; a handle freed twice would appear twice.
  std::vector<std::uint64_t> freed;
  int clones = 0;
  // One entry per call: the handle and a copy of each argument's bytes, in the order of the
  // table's parameters.
  std::vector<std::pair<std::uint64_t, std::vector<Bytes>>> calls;
  std::int8_t code = 0;
  std::optional<Bytes> error;   // error_buf to write
  std::optional<Bytes> result;  // out_return to write
};

// Global because the table holds plain function pointers, which can carry no state of their own.
// SetUp replaces it before each case.
FakeHost host;

void fake_free(std::uint64_t handle) { host.freed.push_back(handle); }
std::uint64_t fake_clone(std::uint64_t handle) {
  ++host.clones;
  return handle;
}

// Writes error_buf whatever the code is, so a case can send an error text along with a success.
// The prepared answer stays in place and each call gets new buffers made from it, so several calls
// can receive the same answer.
void answer(ByteBuffer* out, CallStatus* status) {
  status->code = host.code;
  if (host.error) status->error_buf = buffer_from(*host.error);
  if (out != nullptr && host.result) *out = buffer_from(*host.result);
}

// Takes the arguments by value and consumes them, so a caller must not touch its buffers
// afterwards.
void record(std::uint64_t handle, std::vector<ByteBuffer> args) {
  std::vector<Bytes> taken;
  for (ByteBuffer arg : args) taken.push_back(take_bytes(arg));  // the host frees its arguments
  host.calls.emplace_back(handle, std::move(taken));
}

// The method has no result, so answer gets a null output pointer and skips any prepared result.
void fake_on_event(std::uint64_t handle, ByteBuffer event, std::uint8_t*, CallStatus* status) {
  record(handle, {event});
  answer(nullptr, status);
}
void fake_notify(std::uint64_t handle, std::uint8_t*, CallStatus* status) {
  record(handle, {});
  answer(nullptr, status);
}
void fake_store(std::uint64_t handle, ByteBuffer ns, ByteBuffer key, ByteBuffer data, std::uint8_t*,
                CallStatus* status) {
  record(handle, {ns, key, data});
  answer(nullptr, status);
}
void fake_load(std::uint64_t handle, ByteBuffer ns, ByteBuffer key, ByteBuffer* out, CallStatus* status) {
  record(handle, {ns, key});
  answer(out, status);
}
void fake_delete(std::uint64_t handle, ByteBuffer ns, ByteBuffer key, std::uint8_t*, CallStatus* status) {
  record(handle, {ns, key});
  answer(nullptr, status);
}
void fake_list_keys(std::uint64_t handle, ByteBuffer ns, ByteBuffer* out, CallStatus* status) {
  record(handle, {ns});
  answer(out, status);
}

// Slot order is free, clone, then the methods of the interface. The two tables after this one
// share fake_notify, as both of their methods take nothing but the handle.
const EventCallbackVTable kEventTable{fake_free, fake_clone, fake_on_event};
const NostrTransportCallbackVTable kNostrTable{fake_free, fake_clone, fake_notify};
const BleTransportCallbackVTable kBleTable{fake_free, fake_clone, fake_notify};
const StorageProviderVTable kStorageTable{fake_free, fake_clone, fake_store, fake_load, fake_delete, fake_list_keys};

class Callbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Host state and all five tables are set again each time, because some cases below register a
    // null, a second or a broken table and leave it in place.
    host = FakeHost{};
    CallbackRegistry<EventCallbackInterface>::set(&kEventTable);
    CallbackRegistry<NostrTransportCallbackInterface>::set(&kNostrTable);
    CallbackRegistry<BleTransportCallbackInterface>::set(&kBleTable);
    CallbackRegistry<MlsStorageProviderInterface>::set(&kStorageTable);
    CallbackRegistry<ProtocolStateStorageProviderInterface>::set(&kStorageTable);
  }
  // Holds for every case: a proxy takes over the handle it is given and never asks the host for
  // another.
  void TearDown() override { EXPECT_EQ(host.clones, 0); }
};

// Catches CallbackFailure only; any other exception leaves the function and fails the case.
std::string failure_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const CallbackFailure& failure) {
    return failure.what();
  }
  return "no failure";
}

TEST_F(Callbacks, EventArgumentIsTheRawJsonAndTheHandleIsFreedOnce) {
  {
    auto sink = std::make_shared<EventCallbackProxy>(7);
    std::shared_ptr<EventCallback> shared = sink;  // held in two places
    sink->on_event(R"({"type":"x"})");
    // Drops one of two owners. The proxy lives on through shared until the block ends, so handle 7
    // must not be freed yet.
    sink.reset();
    EXPECT_TRUE(host.freed.empty());
  }
  ASSERT_EQ(host.calls.size(), 1U);
  EXPECT_EQ(host.calls[0].first, 7U);
  // The event arrives as bare text with no length in front.
  EXPECT_EQ(std::string(host.calls[0].second[0].begin(), host.calls[0].second[0].end()), R"({"type":"x"})");
  EXPECT_EQ(host.freed, (std::vector<std::uint64_t>{7}));
}

TEST_F(Callbacks, MethodsWithoutDeclaredErrorInterpretTheStatus) {
  EventCallbackProxy sink(1);
  host.code = 0;
  host.error = Bytes{'i', 'g', 'n'};  // ignored on success, but released
  EXPECT_EQ(failure_text([&] { sink.on_event("{}"); }), "no failure");
  // Code 1 stands for a declared error. This method declares none, so the proxy reports a fixed
  // text and needs nothing from error_buf.
  host.code = 1;
  host.error.reset();
  EXPECT_EQ(failure_text([&] { sink.on_event("{}"); }), "Callback interface method returned unexpected error");
  host.code = 2;
  host.error = Bytes{'b', 'o', 'o', 'm'};
  EXPECT_EQ(failure_text([&] { sink.on_event("{}"); }), "Callback interface failure: boom");
  NostrTransportCallbackProxy nostr(2);
  // A code outside 0 to 2 is treated like 2: the prepared text, still "boom", is reported behind
  // the same prefix.
  host.code = 5;
  EXPECT_EQ(failure_text([&] { nostr.on_messages_available(); }), "Callback interface failure: boom");
}

TEST_F(Callbacks, UnregisteredInterfaceFailsBeforeTakingTheHandle) {
  CallbackRegistry<WifiDirectTransportCallbackInterface>::set(nullptr);
  // The failure is thrown by the constructor, so no proxy comes into being and its destructor does
  // not run for handle 3.
  const std::string text = failure_text([] { WifiDirectTransportCallbackProxy proxy(3); });
  EXPECT_TRUE(text.starts_with("Foreign pointer not set.")) << text;
}

TEST_F(Callbacks, ReregisteringRoutesEarlierHandlesToTheNewTable) {
  BleTransportCallbackProxy ble(4);
  // Static so that the lambda below can count without a capture; a lambda with captures would not
  // convert to the table's function pointer.
  static int second_table_calls = 0;
  static const BleTransportCallbackVTable second{
      fake_free, fake_clone, [](std::uint64_t, std::uint8_t*, CallStatus*) { ++second_table_calls; }};
  // The proxy was built under the first table, yet its next call must use this one. The table is
  // static because it is registered by address and stays registered after the case ends.
  CallbackRegistry<BleTransportCallbackInterface>::set(&second);
  ble.on_fragments_available();
  EXPECT_EQ(second_table_calls, 1);
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(Callbacks, StorageArgumentsAndResults) {
  MlsStorageProviderProxy storage(9);
  ASSERT_TRUE(storage.store("ns", "key", Bytes{1, 2}));
  ASSERT_EQ(host.calls.back().second.size(), 3U);
  EXPECT_EQ(host.calls.back().second[0], (Bytes{'n', 's'}));
  EXPECT_EQ(host.calls.back().second[1], (Bytes{'k', 'e', 'y'}));
  // Namespace and key travel as bare text, but the value carries a four-byte big-endian length: 0,
  // 0, 0, 2 and then the two bytes.
  EXPECT_EQ(host.calls.back().second[2], (Bytes{0, 0, 0, 2, 1, 2}));

  // Tag 1 for present, length 1, then the byte 0xaa.
  host.result = Bytes{1, 0, 0, 0, 1, 0xaa};
  auto loaded = storage.load("ns", "key");
  // Two layers: the outer one says whether the call worked, the inner one whether the key exists.
  // A missing key is therefore a success with an empty inner value.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, Bytes{0xaa});
  host.result = Bytes{0};
  loaded = storage.load("ns", "missing");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());

  // A count of 2, then length 1 with 'a', then length 0, which must come back as an empty key and
  // not be dropped.
  host.result = Bytes{0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 0};
  auto keys = storage.list_keys("ns");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"a", ""}));
  ASSERT_TRUE(storage.delete_key("ns", "a"));
}

TEST_F(Callbacks, UnliftableResultsAreFailures) {
  ProtocolStateStorageProviderProxy storage(10);
  host.result = Bytes{2};
  EXPECT_EQ(failure_text([&] { (void)storage.load("n", "k"); }), "unexpected tag byte for Option");
  // Tag 0 is a complete answer by itself, so the second byte is left over.
  host.result = Bytes{0, 0};
  EXPECT_EQ(failure_text([&] { (void)storage.load("n", "k"); }), "junk data left in buffer after lifting (count: 1)");
  // Promises one key but ends before that key's four-byte length, hence 0 bytes left where 4 are
  // needed.
  host.result = Bytes{0, 0, 0, 1};
  EXPECT_EQ(failure_text([&] { (void)storage.list_keys("n"); }), "not enough bytes remaining in buffer (0 < 4)");
}

TEST_F(Callbacks, StorageErrorsAreLiftedFromExactlyFourBytes) {
  MlsStorageProviderProxy storage(11);
  host.code = 1;
  // Wire values count from 1, so 3 is the third error, DeleteFailed. It reaches the caller as a
  // returned error, not as an exception.
  host.error = Bytes{0, 0, 0, 3};
  auto stored = storage.store("n", "k", {});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), StorageError::DeleteFailed);

  // One past the last value: CorruptedData is 5. A number that names no error becomes a
  // CallbackFailure.
  host.error = Bytes{0, 0, 0, 6};
  std::string text = failure_text([&] { (void)storage.store("n", "k", {}); });
  EXPECT_NE(text.find("Invalid #ident enum value: 6"), std::string::npos) << text;
  host.error = Bytes{0, 0, 0, 1, 0};
  text = failure_text([&] { (void)storage.delete_key("n", "k"); });
  EXPECT_NE(text.find("junk data left in buffer after lifting (count: 1)"), std::string::npos) << text;
  host.error = Bytes{0, 0};
  text = failure_text([&] { (void)storage.load("n", "k"); });
  EXPECT_NE(text.find("not enough bytes remaining in buffer (2 < 4)"), std::string::npos) << text;

  // For storage methods the host's text is passed on bare, without the "Callback interface
  // failure: " prefix that the event method adds.
  host.code = 2;
  host.error = Bytes{'d', 'i', 's', 'k'};
  EXPECT_EQ(failure_text([&] { (void)storage.list_keys("n"); }), "disk");
}

TEST_F(Callbacks, HostBuffersThatBreakTheInvariantsAreFailures) {
  static std::uint8_t byte = 0;
  static const EventCallbackVTable broken{fake_free, fake_clone,
                                          [](std::uint64_t, ByteBuffer event, std::uint8_t*, CallStatus* status) {
                                            // This table bypasses record, so the lambda frees the
                                            // event itself.
                                            buffer_free(event);
                                            status->code = 2;
                                            // Capacity 1 but length 9. The proxy must notice this
                                            // before it reads the text, as only one byte exists
                                            // behind the pointer.
                                            status->error_buf = ByteBuffer{1, 9, &byte};
                                          }};
  CallbackRegistry<EventCallbackInterface>::set(&broken);
  EventCallbackProxy sink(12);
  EXPECT_EQ(failure_text([&] { sink.on_event("{}"); }), "ByteBuffer length exceeds capacity (9 > 1)");
}

}  // namespace
}  // namespace velkor::ffi
