// Shared pieces of the export tests: a valid engine configuration, engines
// built through the constructor export, and call-status helpers. Everything
// goes through the C interface of libvelkor.so.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ffi/api/velkor_config.h"
#include "ffi/boundary/value_codec.h"
#include "ffi/records/config_records.h"
#include "ffi/records/host_record_codecs.h"
#include "platform/base/bytes.h"
#include "velkor/velkor.h"

namespace velkor::ffi::testing {

inline VelkorConfig valid_config() {
  VelkorConfig config;
  config.app_id = "chat";
  config.user_id = "alice";
  config.ble_enabled = true;
  config.initial_ttl = 8;
  config.max_pending_per_peer = 10;
  config.max_pending_global = 100;
  config.pending_ttl_ms = 60'000;
  config.max_group_members = 50;
  return config;
}

inline CallStatus fresh_status() { return CallStatus{0, {0, 0, nullptr}}; }

// A library buffer holding `bytes` (the library frees it when it is passed
// as an argument).
inline ByteBuffer library_buffer(ByteView bytes) {
  CallStatus status = fresh_status();
  ByteBuffer buffer = ffi_velkor_bind_buffer_from_bytes(
      ForeignBytes{static_cast<std::int32_t>(bytes.size()), bytes.empty() ? nullptr : bytes.data()}, &status);
  EXPECT_EQ(status.code, 0);
  return buffer;
}

template <typename T>
ByteBuffer lowered(const T& value) {
  return library_buffer(lower_whole(value));
}

// Copies a result or error buffer out and frees it through the library.
inline Bytes take(ByteBuffer buffer) {
  Bytes bytes;
  if (buffer.len > 0) bytes.assign(buffer.data, buffer.data + buffer.len);
  CallStatus status = fresh_status();
  ffi_velkor_bind_buffer_free(buffer, &status);
  EXPECT_EQ(status.code, 0);
  return bytes;
}

inline std::string take_text(ByteBuffer buffer) {
  Bytes bytes = take(buffer);
  return std::string(bytes.begin(), bytes.end());
}

// The wire value and message of a lowered VelkorError.
struct WireError {
  std::int32_t wire_value = 0;
  std::string message;
  friend bool operator==(const WireError&, const WireError&) = default;
};

inline WireError take_error(ByteBuffer buffer) {
  Bytes bytes = take(buffer);
  BufferReader in(bytes);
  WireError error;
  error.wire_value = static_cast<std::int32_t>(in.read_u32().value_or(0));
  error.message = read_string(in).value_or("<unreadable>");
  EXPECT_EQ(in.remaining(), 0U);
  return error;
}

template <typename T>
T take_value(ByteBuffer buffer) {
  auto value = lift_whole<T>(take(buffer));
  EXPECT_TRUE(value.has_value()) << value.error().reason;
  return value.value_or(T{});
}

// An engine built through the constructor export, freed at the end.
class Engine {
 public:
  explicit Engine(const VelkorConfig& config = valid_config()) {
    CallStatus status = fresh_status();
    handle_ = bind_velkor_bind_fn_constructor_velkor_new(lowered(config), &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_NE(handle_, nullptr);
  }
  ~Engine() {
    CallStatus status = fresh_status();
    if (handle_ != nullptr) bind_velkor_bind_fn_free_velkor(handle_, &status);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A reference for one method call.
  VelkorHandle call() {
    CallStatus status = fresh_status();
    return bind_velkor_bind_fn_clone_velkor(handle_, &status);
  }

 private:
  VelkorHandle handle_ = nullptr;
};

}  // namespace velkor::ffi::testing
