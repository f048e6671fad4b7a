/* The C host's telemetry checks: the eight exports and their checksums;
 * before enabling every call is harmless, an empty api key is refused,
 * then one pipe runs from enable_telemetry to disable_telemetry. Nothing
 * is uploaded: no event is selected, and the proxy points at a closed
 * local port should anything try. */
#define _POSIX_C_SOURCE 200112L
#include <stdlib.h>

#include "c_host_support.h"

enum { kWireTelemetryConfigInvalid = 25 };

/* A TelemetryConfig: the two texts, os linux (3 on the wire), major 6,
 * and every optional field absent. */
static ByteBuffer telemetry_config(const char* api_key) {
  Bytes out = {NULL, 0, 0};
  put_string(&out, api_key);
  put_string(&out, "app");
  put_u32(&out, 3);
  put_byte(&out, 0);
  put_byte(&out, 6);
  for (int i = 0; i < 11; ++i) put_byte(&out, 0);
  return to_buffer(&out);
}

static ByteBuffer app_state(uint32_t wire_value) {
  Bytes out = {NULL, 0, 0};
  put_u32(&out, wire_value);
  return to_buffer(&out);
}

/* Whether an optional result is present (its tag byte), then frees it. */
static int present(ByteBuffer buffer) {
  const int tag = buffer.len > 0 && buffer.data[0] == 1;
  release(buffer);
  return tag;
}

void check_telemetry_exports(void) {
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  CHECK(bind_velkor_bind_checksum_method_velkor_enable_telemetry() != 0);
  CHECK(bind_velkor_bind_checksum_method_velkor_disable_telemetry() != 0);
  CHECK(bind_velkor_bind_checksum_method_velkor_set_telemetry_enabled() != 0);
  CHECK(bind_velkor_bind_checksum_method_velkor_end_telemetry_session() != 0);
  CHECK(bind_velkor_bind_checksum_method_velkor_flush_telemetry() != 0);
  CHECK(bind_velkor_bind_checksum_method_velkor_flush_telemetry_blocking() != 0);
  CHECK(bind_velkor_bind_checksum_method_velkor_telemetry_install_id() != 0);
  CHECK(bind_velkor_bind_checksum_method_velkor_telemetry_stats() != 0);

  CallStatus status = fresh_status();
  VelkorHandle engine = bind_velkor_bind_fn_constructor_velkor_new(config_record("tina", 1, 0, 0, 8), &status);
  CHECK(status.code == 0);
  if (engine == NULL) return;

  CHECK(bind_velkor_bind_fn_method_velkor_flush_telemetry_blocking(ref(engine), 1000, &status) == 0);
  CHECK(!present(bind_velkor_bind_fn_method_velkor_telemetry_stats(ref(engine), &status)));
  CHECK(!present(bind_velkor_bind_fn_method_velkor_telemetry_install_id(ref(engine), &status)));
  bind_velkor_bind_fn_method_velkor_enable_telemetry(ref(engine), telemetry_config(""), app_state(1), &status);
  expect_error(&status, kWireTelemetryConfigInvalid, "telemetry config invalid: api_key");

  bind_velkor_bind_fn_method_velkor_enable_telemetry(ref(engine), telemetry_config("key"), app_state(1), &status);
  CHECK(status.code == 0);
  bind_velkor_bind_fn_method_velkor_set_telemetry_enabled(ref(engine), 0, &status);
  bind_velkor_bind_fn_method_velkor_end_telemetry_session(ref(engine), &status);
  bind_velkor_bind_fn_method_velkor_set_telemetry_enabled(ref(engine), 1, &status);
  bind_velkor_bind_fn_method_velkor_notify_app_state(ref(engine), app_state(2), &status);
  bind_velkor_bind_fn_method_velkor_flush_telemetry(ref(engine), &status);
  CHECK(bind_velkor_bind_fn_method_velkor_flush_telemetry_blocking(ref(engine), 10000, &status) == 1);
  CHECK(present(bind_velkor_bind_fn_method_velkor_telemetry_stats(ref(engine), &status)));
  CHECK(!present(bind_velkor_bind_fn_method_velkor_telemetry_install_id(ref(engine), &status)));  /* no MLS yet */
  CHECK(status.code == 0);

  bind_velkor_bind_fn_method_velkor_disable_telemetry(ref(engine), &status);
  CHECK(status.code == 0);
  CHECK(!present(bind_velkor_bind_fn_method_velkor_telemetry_stats(ref(engine), &status)));
  bind_velkor_bind_fn_method_velkor_enable_telemetry(ref(engine), telemetry_config("key"), app_state(1), &status);
  CHECK(status.code == 0);
  /* Freed while enabled: the worker ends with the engine. */
  bind_velkor_bind_fn_free_velkor(engine, &status);
  CHECK(status.code == 0);
}
