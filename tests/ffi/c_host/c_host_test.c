/* A C host driving libvelkor.so through velkor.h alone: it encodes its own
 * arguments, registers an event callback, builds an engine from
 * configuration bytes, starts, ticks, polls events, reads statistics, stops,
 * and checks refusals and buffer ownership; then two engines exchange
 * messages over the links the host plays (c_host_exchange.c). Exit status 0
 * when all checks pass; run under the sanitizers, which also watch every
 * buffer. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "c_host_support.h"
#include "memory_state_provider.h"
#include "velkor/velkor.h"

/* ---- The event callback ---- */

static int events_seen = 0;
/* Counts only events whose text holds the quoted name "network_metrics"; main expects exactly one
   once start has returned. */
static int metrics_events_seen = 0;
/* The last handle given to on_free. Read together with frees, it shows that the callback was let
   go once and under its own number. */
static uint64_t freed_handle = 0;
static int frees = 0;

/* The handle is a plain number chosen by the host, 77 in this run, and owns no memory, so noting
   it is all the release work there is. */
static void on_free(uint64_t handle) {
  freed_handle = handle;
  ++frees;
}

/* Hands back the same number, since there is no per-handle state to copy; a clone would therefore
   be freed under the same handle. */
static uint64_t on_clone(uint64_t handle) { return handle; }

/* An event has no result and this host has no error to report, so both output pointers are left as
   the library passed them. */
static void on_event(uint64_t handle, ByteBuffer event, uint8_t* out_return, CallStatus* status) {
  (void)out_return;
  (void)status;
  CHECK(handle == 77);
  ++events_seen;
  /* The quotes are part of the searched text, so a longer name that merely contains these words
     does not count. */
  if (contains(event, "\"network_metrics\"")) ++metrics_events_seen;
  release(event); /* arguments belong to the host */
}

static const EventCallbackVTable event_table = {on_free, on_clone, on_event};

/* ---- The run ---- */

/* Drains the event queue; returns how many events it held. */
static int drain_events(VelkorHandle engine) {
  int count = 0;
  for (;;) {
    CallStatus status = fresh_status();
    ByteBuffer event = bind_velkor_bind_fn_method_velkor_poll_event(ref(engine), &status);
    CHECK(status.code == 0);
    /* An optional result starts with a tag byte: 1 means that a value follows. The length is
       tested first, so an empty buffer is never read. */
    int present = event.len > 0 && event.data[0] == 1;
    if (present) {
      /* A present event is one tag byte, a four-byte length and the text, so a 20-byte text gives
         a 25-byte buffer and a length field of 20. The first half of the condition keeps read_u32
         inside the buffer. */
      CHECK(event.len >= 5 && read_u32(event.data + 1) == event.len - 5);
      ++count;
    }
    /* The answer that ends the loop is a buffer as well, so it is released before the return. */
    release(event);
    if (!present) return count;
  }
}

/* ---- Address declarations before MLS is initialised ---- */

/* Whether any queued event mentions `text`; drains the queue. */
static int polled_event_mentions(VelkorHandle engine, const char* text) {
  int found = 0;
  for (;;) {
    CallStatus status = fresh_status();
    ByteBuffer event = bind_velkor_bind_fn_method_velkor_poll_event(ref(engine), &status);
    int present = event.len > 0 && event.data[0] == 1;
    /* The loop goes on after a hit, because the next check must start from an empty queue and not
       match an event left over from this one. */
    if (present && contains(event, text)) found = 1;
    release(event);
    if (!present) return found;
  }
}

/* Encodes a byte string: a four-byte length, then the bytes 0, 1, 2 and so on. A length of 31
   gives 35 bytes, well formed as an argument but one short of a valid challenge. */
static ByteBuffer challenge_argument(uint32_t length) {
  Bytes out = {NULL, 0, 0};
  put_u32(&out, length);
  for (uint32_t i = 0; i < length; ++i) put_byte(&out, (uint8_t)i);
  return to_buffer(&out);
}

/* Needs an engine whose MLS is not initialised. The two challenges show the order of the checks:
   31 bytes fail on length with error 20, while 32 bytes get past that and fail with error 9. */
static void check_address_declarations(VelkorHandle engine) {
  CHECK(bind_velkor_bind_checksum_method_velkor_gateway_address_declaration() != 0);
  CallStatus status = fresh_status();
  ByteBuffer declaration =
      bind_velkor_bind_fn_method_velkor_gateway_address_declaration(ref(engine), challenge_argument(31), &status);
  CHECK(declaration.len == 0);
  expect_error(&status, 20, "Invalid argument: gateway challenge must be 32 bytes, got 31");
  declaration = bind_velkor_bind_fn_method_velkor_gateway_address_declaration(ref(engine), challenge_argument(32), &status);
  CHECK(declaration.len == 0);
  expect_error(&status, 9, "MLS not initialized");

  (void)polled_event_mentions(engine, "");
  /* A declaration that does not fit is not an error of the call: the status stays 0 and the
     complaint arrives as a queued event. The queue was emptied just before, so the event found
     must come from this call. */
  bind_velkor_bind_fn_method_velkor_internet_address_declared(ref(engine), text_buffer("vel1someone"), &status);
  CHECK(status.code == 0);
  CHECK(polled_event_mentions(engine, "RELAY_ADDRESS_BINDING_MISMATCH"));
  bind_velkor_bind_fn_method_velkor_internet_address_declaration_refused(ref(engine), text_buffer("no"), &status);
  CHECK(status.code == 0);
  CHECK(polled_event_mentions(engine, "RELAY_ADDRESS_DECLARATION_REFUSED"));
  bind_velkor_bind_fn_method_velkor_reticulum_address_declared(ref(engine), text_buffer("vel1someone"), &status);
  CHECK(status.code == 0);
  CHECK(polled_event_mentions(engine, "GATEWAY_ADDRESS_BINDING_MISMATCH"));
  bind_velkor_bind_fn_method_velkor_reticulum_address_declaration_refused(ref(engine), text_buffer("no"), &status);
  CHECK(status.code == 0);
  CHECK(polled_event_mentions(engine, "GATEWAY_ADDRESS_DECLARATION_REFUSED"));
}

/* ---- Storage conformance through the free-function export ---- */

static const char kAllPassed[] =
    "{\"passed\":[\"key_types_are_separate_namespaces\",\"store_then_load\",\"binary_values_round_trip\","
    "\"empty_value_is_not_missing\",\"store_overwrites\",\"absent_key_loads_as_none\","
    "\"delete_removes_and_is_idempotent\",\"list_keys_is_accurate_and_scoped\",\"unused_key_type_lists_empty\","
    "\"composed_key_ids_round_trip\",\"long_key_ids_round_trip\",\"large_records_round_trip\","
    "\"listed_records_can_all_be_deleted\"],\"failures\":[]}";

static void check_storage_conformance(void) {
  /* The table has to be registered before the checker runs, because the checker reaches the host's
     storage only through it. */
  bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(memory_state_provider_table());
  CHECK(bind_velkor_bind_checksum_func_run_storage_conformance() != 0);
  CallStatus status = fresh_status();
  ByteBuffer report = bind_velkor_bind_fn_func_run_storage_conformance(5, &status);
  CHECK(status.code == 0);
  /* A string result: the raw UTF-8 bytes. */
  CHECK(report.len == strlen(kAllPassed));
  /* Compared only when the lengths agree; otherwise memcmp could read past the end of the shorter
     text. */
  if (report.len == strlen(kAllPassed)) CHECK(memcmp(report.data, kAllPassed, report.len) == 0);
  release(report);
  CHECK(memory_state_provider_count() == 0); /* the checker removed what it wrote */

  /* With the provider broken the run ends with status 2, not with a report that lists failures,
     and the error text becomes the host's to release. */
  memory_state_provider_set_broken(1);
  report = bind_velkor_bind_fn_func_run_storage_conformance(5, &status);
  CHECK(status.code == 2);
  CHECK(report.len == 0);
  release(status.error_buf);
  /* Undone so that later users of the shared provider find it working and empty. */
  memory_state_provider_set_broken(0);
  memory_state_provider_clear();
}

int main(void) {
  check_storage_conformance();
  /* These two values are pinned exactly, while the other checksums are only required to be
     non-zero. A change of the contract or of the start signature must be followed here. */
  CHECK(ffi_velkor_bind_bind_contract_version() == 30);
  CHECK(bind_velkor_bind_checksum_method_velkor_start() == 10699);
  /* Must come before set_event_callback: a callback handle can only be taken once its interface
     has a table. */
  bind_velkor_bind_fn_init_callback_vtable_eventcallback(&event_table);

  /* A refused configuration: a declared error and no engine. */
  CallStatus status = fresh_status();
  /* Differs from the accepted configuration below only in the last value, 0 instead of 8, which is
     the initial_ttl named in the message. */
  VelkorHandle refused = bind_velkor_bind_fn_constructor_velkor_new(config_record("alice", 1, 0, 1, 0), &status);
  CHECK(refused == NULL);
  expect_error(&status, 3, "Invalid configuration: initial_ttl must be greater than 0");

  VelkorHandle engine = bind_velkor_bind_fn_constructor_velkor_new(config_record("alice", 1, 0, 1, 8), &status);
  CHECK(status.code == 0);
  CHECK(engine != NULL);
  /* Every later call needs a live handle, so the run ends here with a failing exit status. */
  if (engine == NULL) return 1;

  /* The number 77 comes back as the handle in on_event and on_free. Each call is given a reference
     of its own through ref, which leaves the host's first reference valid until the final free. */
  bind_velkor_bind_fn_method_velkor_set_event_callback(ref(engine), 77, &status);
  CHECK(status.code == 0);

  bind_velkor_bind_fn_method_velkor_start(ref(engine), &status);
  CHECK(status.code == 0);
  /* The event must already have reached the callback when start returns; no tick or poll has
     happened yet. */
  CHECK(metrics_events_seen == 1);
  bind_velkor_bind_fn_method_velkor_start(ref(engine), &status);
  expect_error(&status, 2, "Protocol already started");

  for (int tick = 0; tick < 3; ++tick) {
    bind_velkor_bind_fn_method_velkor_process(ref(engine), &status);
    CHECK(status.code == 0);
  }
  bind_velkor_bind_fn_method_velkor_emit_test_event(ref(engine), &status);
  /* Events go both to the callback and to the queue, so the first drain must find as many as the
     callback has counted so far. The second drain finds none, as polling removes what it returns. */
  CHECK(drain_events(engine) == events_seen);
  CHECK(drain_events(engine) == 0);

  ByteBuffer state = bind_velkor_bind_fn_method_velkor_get_state(ref(engine), &status);
  CHECK(state.len == 4 && read_u32(state.data) == 2); /* Running */
  release(state);

  ByteBuffer stats = bind_velkor_bind_fn_method_velkor_get_dedup_stats(ref(engine), &status);
  /* Two 64-bit numbers, one byte, a four-byte length and the seven letters of "HashMap" make 28
     bytes; the letters start at 8 + 8 + 1 + 4 = 21. */
  CHECK(stats.len == 8 + 8 + 1 + 4 + 7);
  if (stats.len == 28) {
    CHECK(read_u64(stats.data) == 0);
    CHECK(memcmp(stats.data + 21, "HashMap", 7) == 0);
  }
  release(stats);
  CHECK(bind_velkor_bind_fn_method_velkor_get_pending_ack_count(ref(engine), &status) == 0);

  /* One byte for the percentage (0x1E is 30), one for the boolean and a four-byte big-endian enum
     value, 2. */
  static const uint8_t default_relay[6] = {0x1E, 0x01, 0x00, 0x00, 0x00, 0x02}; /* 30 %, enabled, Normal */
  ByteBuffer relay = bind_velkor_bind_fn_method_velkor_get_relay_config(ref(engine), &status);
  CHECK(relay.len == 6 && memcmp(relay.data, default_relay, 6) == 0);
  release(relay);

  ByteBuffer transports = bind_velkor_bind_fn_method_velkor_get_active_transports(ref(engine), &status);
  CHECK(transports.len >= 4 && read_u32(transports.data) == 2); /* BLE and Internet */
  release(transports);

  /* A malformed boolean: the failed-lift message, and the body never ran. */
  bind_velkor_bind_fn_method_velkor_set_battery_state(ref(engine), 50, 2, &status);
  CHECK(status.code == 2);
  const char* expected = "Failed to convert arg 'is_charging':\nunexpected byte for Boolean";
  CHECK(status.error_buf.len == strlen(expected));
  if (status.error_buf.len == strlen(expected)) CHECK(memcmp(status.error_buf.data, expected, strlen(expected)) == 0);
  /* The error text belongs to the host and must go before the status is overwritten, or its buffer
     would leak. */
  release(status.error_buf);
  status = fresh_status();
  ByteBuffer battery = bind_velkor_bind_fn_method_velkor_get_battery_level(ref(engine), &status);
  /* A single 0 byte is an absent optional, so the level 50 sent with the malformed boolean was not
     stored. */
  CHECK(battery.len == 1 && battery.data[0] == 0); /* still unknown */
  release(battery);

  /* A record argument with a trailing byte. */
  Bytes ack = {NULL, 0, 0};
  /* Two 64-bit fields fill the record's 16 bytes; the extra byte makes 17, and lifting must
     consume the whole buffer. */
  put_u64(&ack, 5000);
  put_u64(&ack, 10);
  put_byte(&ack, 0);
  bind_velkor_bind_fn_method_velkor_update_ack_config(ref(engine), to_buffer(&ack), &status);
  CHECK(status.code == 2);
  release(status.error_buf);
  status = fresh_status();

  check_address_declarations(engine);

  bind_velkor_bind_fn_method_velkor_stop(ref(engine), &status);
  CHECK(status.code == 0);
  /* After stop the engine still answers calls, but refuses pause with a declared error. */
  bind_velkor_bind_fn_method_velkor_pause(ref(engine), &status);
  expect_error(&status, 1, "Protocol not started");

  /* The host's own reference goes last: the engine and its callback die. */
  bind_velkor_bind_fn_free_velkor(engine, &status);
  CHECK(status.code == 0);
  /* Checked only after the free: the engine holds the callback handle until it ends, and must
     release it exactly once. */
  CHECK(frees == 1 && freed_handle == 77);

  check_message_exchanges();
  check_file_transfers();
  check_mls_exports();
  check_document_exports();
  check_file_store_exports();
  check_group_exports();
  check_telemetry_exports();

  if (failures == 0) printf("c host: all checks passed\n");
  /* The failure count is shared with the other C host checks, so a failed check in any of them
     turns the exit status to 1. */
  return failures == 0 ? 0 : 1;
}
