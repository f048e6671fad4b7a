/* A C host that calls the engine from inside the engine's own callbacks:
 * the event callback and a BLE notifier, both run with the engine's lock
 * held. Such a call fails at once with InvalidState (code 2 with the same
 * text for an export that declares no error); get_state and poll_event
 * still answer; the engine works as before once the callback returned.
 * Before the refusal existed these calls waited for ever: ctest's timeout
 * on this program is what reports that. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "c_host_support.h"
#include "velkor/velkor.h"

static const char kRefusal[] =
    "Invalid state: the engine was called from inside one of its own callbacks (event callback, transport "
    "notifier or storage provider); schedule the call to run after the callback has returned";
static const int32_t kInvalidState = 8;

static VelkorHandle engine = NULL;
static int calls_from_events = 0;
static int calls_from_notifier = 0;

static ByteBuffer priority_argument(void) {
  Bytes priority = {NULL, 0, 0};
  put_u32(&priority, 2); /* Medium */
  return to_buffer(&priority);
}

static ByteBuffer no_reply_argument(void) {
  Bytes none = {NULL, 0, 0};
  put_byte(&none, 0);
  return to_buffer(&none);
}

/* An export without a declared error reports the refusal with code 2. */
static void expect_panic_text(CallStatus* status, const char* message) {
  CHECK(status->code == 2);
  CHECK(status->error_buf.len == strlen(message));
  if (status->error_buf.len == strlen(message)) CHECK(memcmp(status->error_buf.data, message, strlen(message)) == 0);
  release(status->error_buf);
  *status = fresh_status();
}

/* What a host would try from a callback: a reply, a counter, the state, the queue. */
static void call_back_in(void) {
  CallStatus status = fresh_status();
  ByteBuffer sent = bind_velkor_bind_fn_method_velkor_send_message(ref(engine), text_buffer("bob"), text_buffer("reply"),
                                                                   priority_argument(), no_reply_argument(), &status);
  CHECK(sent.len == 0);
  release(sent);
  expect_error(&status, kInvalidState, kRefusal);

  CHECK(bind_velkor_bind_fn_method_velkor_get_pending_ack_count(ref(engine), &status) == 0);
  expect_panic_text(&status, kRefusal);

  ByteBuffer state = bind_velkor_bind_fn_method_velkor_get_state(ref(engine), &status);
  CHECK(status.code == 0);
  CHECK(state.len == 4);
  release(state);

  ByteBuffer event = bind_velkor_bind_fn_method_velkor_poll_event(ref(engine), &status);
  CHECK(status.code == 0);
  release(event);
}

/* The sent event is raised by the send itself, inside the engine. */
static void on_event(uint64_t handle, ByteBuffer event, uint8_t* out_return, CallStatus* status) {
  (void)handle;
  (void)out_return;
  (void)status;
  const int sent = contains(event, "\"type\":\"message_sent\"");
  release(event);
  if (!sent) return;
  ++calls_from_events;
  call_back_in();
}

static void on_fragments_available(uint64_t handle, uint8_t* out_return, CallStatus* status) {
  (void)handle;
  (void)out_return;
  (void)status;
  ++calls_from_notifier;
  call_back_in();
}

static void forget(uint64_t handle) { (void)handle; }
static uint64_t keep(uint64_t handle) { return handle; }
static const EventCallbackVTable event_table = {forget, keep, on_event};
static const BleTransportCallbackVTable ble_table = {forget, keep, on_fragments_available};

/* A send from outside every callback: a message id back. */
static void expect_send_accepted(void) {
  CallStatus status = fresh_status();
  ByteBuffer sent = bind_velkor_bind_fn_method_velkor_send_message(ref(engine), text_buffer("bob"), text_buffer("hello"),
                                                                   priority_argument(), no_reply_argument(), &status);
  CHECK(status.code == 0);
  CHECK(sent.len == 36);
  if (status.code != 0) release(status.error_buf);
  release(sent);
}

int main(void) {
  bind_velkor_bind_fn_init_callback_vtable_eventcallback(&event_table);
  bind_velkor_bind_fn_init_callback_vtable_bletransportcallback(&ble_table);
  CallStatus status = fresh_status();
  engine = bind_velkor_bind_fn_constructor_velkor_new(config_record("alice", 1, 0, 0, 8), &status);
  CHECK(status.code == 0 && engine != NULL);
  if (engine == NULL) return 1;
  bind_velkor_bind_fn_method_velkor_set_event_callback(ref(engine), 1, &status);
  bind_velkor_bind_fn_method_velkor_set_ble_transport_callback(ref(engine), 2, &status);
  CHECK(status.code == 0);

  bind_velkor_bind_fn_method_velkor_start(ref(engine), &status);
  CHECK(status.code == 0);

  /* A send to a BLE neighbour queues fragments: the notifier runs. */
  bind_velkor_bind_fn_method_velkor_ble_status_changed(ref(engine), 1, &status);
  bind_velkor_bind_fn_method_velkor_ble_peer_discovered(ref(engine), text_buffer("bob"), -50, &status);
  CHECK(status.code == 0);
  expect_send_accepted();
  CHECK(calls_from_notifier > 0);
  CHECK(calls_from_events == 1);

  /* Outside the callbacks everything answers as before. */
  CHECK(bind_velkor_bind_fn_method_velkor_get_pending_ack_count(ref(engine), &status) == 1);
  CHECK(status.code == 0);
  bind_velkor_bind_fn_method_velkor_process(ref(engine), &status);
  CHECK(status.code == 0);
  ByteBuffer diagnostics = bind_velkor_bind_fn_method_velkor_protocol_lock_diagnostics(ref(engine), &status);
  CHECK(status.code == 0);
  CHECK(diagnostics.len > 0 && diagnostics.data[0] == 0); /* nobody holds the lock */
  release(diagnostics);

  bind_velkor_bind_fn_method_velkor_stop(ref(engine), &status);
  CHECK(status.code == 0);
  bind_velkor_bind_fn_free_velkor(engine, &status);
  CHECK(status.code == 0);
  if (failures == 0) printf("c host reentry: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
