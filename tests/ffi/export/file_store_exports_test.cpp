// The built-in file-store exports through the C interface only: opening and
// closing with the run-state rules, the wire errors of bad roots and keys,
// a second engine refused while the first holds the stores, and the same
// identity after a reopening.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "export_fixture.h"
#include "support/temp_roots.h"

namespace velkor::ffi::testing {

namespace {

// Drives the file-store exports with real directories and compares complete wire errors, value and
// message. Each helper takes a fresh engine reference and a fresh status, makes one call, and
// returns nullopt on success or the decoded error, whose buffer take_error frees. The first test
// follows one engine through open, start, stop and close, then opens the same roots with another.
// The second keeps one engine open while others try, then closes it to see how a wrong and a right
// key fare.
constexpr std::int32_t kStoreInvalidConfigWire = 3;
constexpr std::int32_t kStoreInvalidStateWire = 8;
constexpr std::int32_t kStoreInvalidArgumentWire = 20;
// Starts with a space because the tests put "Invalid state: " and the method's name in front of
// it.
constexpr std::string_view kAfterClose =
    " was called after close_file_stores(): this instance gave up its stores and cannot run again, create a new one";

// Returns nullopt when the stores opened. The library frees the argument buffers, so each call
// lowers its arguments anew.
std::optional<WireError> open_stores(Engine& engine, std::string_view mls_root, std::string_view state_root,
                                     const Bytes& key) {
  CallStatus status = fresh_status();
  // The key crosses as a byte string: its i32 length, then the bytes.
  const Bytes lowered_key = lower_whole(key);
  // The roots cross as bare text without a length, unlike the key: 32 key bytes become 36 on the
  // wire.
  bind_velkor_bind_fn_method_velkor_initialize_mls_with_file_stores(
      engine.call(), library_buffer(as_bytes(mls_root)), library_buffer(as_bytes(state_root)),
      library_buffer(lowered_key), &status);
  if (status.code == 0) return std::nullopt;
  // Code 1 carries an error that take_error can decode; the code 2 of a null handle carries plain
  // text instead.
  EXPECT_EQ(status.code, 1);
  return take_error(status.error_buf);
}

// Fits exports that take only a handle and a status; whatever the export returns is dropped.
template <typename Export>
std::optional<WireError> store_call_error(Export exported, Engine& engine) {
  CallStatus status = fresh_status();
  exported(engine.call(), &status);
  if (status.code == 0) return std::nullopt;
  EXPECT_EQ(status.code, 1);
  return take_error(status.error_buf);
}

// An engine without an address gives an empty string, which the "vel1" prefix check in the first
// test would reject.
std::string address_of(Engine& engine) {
  CallStatus status = fresh_status();
  return take_value<std::optional<std::string>>(bind_velkor_bind_fn_method_velkor_local_address(engine.call(), &status))
      .value_or("");
}

TEST(FileStoreExports, OpenRunCloseAndTheRefusalsAfterwards) {
  test_support::TempRoots roots;
  const Bytes key(32, 7);
  std::string address;
  {
    Engine engine;
    ASSERT_EQ(open_stores(engine, roots.mls(), roots.state(), key), std::nullopt);
    CallStatus status = fresh_status();
    EXPECT_EQ(bind_velkor_bind_fn_method_velkor_is_mls_initialized(engine.call(), &status), 1);
    address = address_of(engine);
    EXPECT_TRUE(address.starts_with("vel1")) << address;
    // A second opening succeeds at once.
    EXPECT_EQ(open_stores(engine, roots.mls(), roots.state(), key), std::nullopt);

    ASSERT_EQ(store_call_error(bind_velkor_bind_fn_method_velkor_start, engine), std::nullopt);
    // Closing is refused only because the engine runs: the same call succeeds right after stop().
    EXPECT_EQ(store_call_error(bind_velkor_bind_fn_method_velkor_close_file_stores, engine),
              (WireError{kStoreInvalidStateWire,
                         "Invalid state: close_file_stores must be called after stop(): the protocol is Running, and a "
                         "running engine would find every write refused"}));
    ASSERT_EQ(store_call_error(bind_velkor_bind_fn_method_velkor_stop, engine), std::nullopt);
    EXPECT_EQ(store_call_error(bind_velkor_bind_fn_method_velkor_close_file_stores, engine), std::nullopt);
    // Closing twice is no error, but the closed engine stays closed, as the two refusals below
    // show.
    EXPECT_EQ(store_call_error(bind_velkor_bind_fn_method_velkor_close_file_stores, engine), std::nullopt);
    EXPECT_EQ(store_call_error(bind_velkor_bind_fn_method_velkor_start, engine),
              (WireError{kStoreInvalidStateWire, "Invalid state: start" + std::string(kAfterClose)}));
    EXPECT_EQ(open_stores(engine, roots.mls(), roots.state(), key),
              (WireError{kStoreInvalidStateWire,
                         "Invalid state: initialize_mls_with_file_stores" + std::string(kAfterClose)}));
  }
  // A new engine over the same roots and key is the same identity.
  Engine again;
  // The first engine is already destroyed at the end of the block above, so the address can only
  // come from what the stores kept.
  ASSERT_EQ(open_stores(again, roots.mls(), roots.state(), key), std::nullopt);
  EXPECT_EQ(address_of(again), address);
}

TEST(FileStoreExports, BadRootsKeysAndASecondOpenerGetTheirWireErrors) {
  test_support::TempRoots roots;
  const Bytes key(32, 7);
  // Must stay open through the whole loop, since the third case is refused only while this engine
  // holds the stores.
  Engine first;
  ASSERT_EQ(open_stores(first, roots.mls(), roots.state(), key), std::nullopt);

  // Messages are compared by prefix, because they go on with text the test does not fix, such as
  // the rest of the "/account-" path.
  struct Case {
    std::string mls_root;
    Bytes key;
    std::int32_t wire;
    std::string starts_with;
  };
  const Case cases[] = {
      {" ", key, kStoreInvalidArgumentWire, "Invalid argument: mls_root must name a directory"},
      {roots.mls(), Bytes(31, 7), kStoreInvalidArgumentWire,
       "Invalid argument: store_key: the configured store key is not usable: a store key is 32 bytes, got 31"},
      // The first engine holds the stores.
      {roots.mls(), key, kStoreInvalidStateWire, "Invalid state: the store at " + roots.mls() + "/account-"},
  };
  for (const Case& c : cases) {
    // A new engine per case keeps one refusal from influencing the next.
    Engine engine;
    auto error = open_stores(engine, c.mls_root, roots.state(), c.key);
    ASSERT_TRUE(error.has_value()) << c.starts_with;
    EXPECT_EQ(error->wire_value, c.wire) << error->message;
    EXPECT_TRUE(error->message.starts_with(c.starts_with)) << error->message;
  }

  // The stores have to be released first; otherwise the wrong key would meet the "Invalid state"
  // refusal of a held store instead of the key error.
  ASSERT_EQ(store_call_error(bind_velkor_bind_fn_method_velkor_close_file_stores, first), std::nullopt);
  Engine wrong_key;
  // This key has the required 32 bytes, so it passes the length check that stopped the 31-byte one
  // and fails only against the existing store.
  auto refused = open_stores(wrong_key, roots.mls(), roots.state(), Bytes(32, 8));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->wire_value, kStoreInvalidConfigWire);
  EXPECT_TRUE(refused->message.starts_with("Invalid configuration: the store key does not open the store at " +
                                           roots.mls() + "/account-"))
      << refused->message;
  // The refused engine is still alive here, so this opening also shows that a failed one keeps no
  // hold on the stores.
  Engine right_key;
  EXPECT_EQ(open_stores(right_key, roots.mls(), roots.state(), key), std::nullopt);
}

}  // namespace
}  // namespace velkor::ffi::testing
