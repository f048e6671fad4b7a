/* A C host that calls the engine from inside the engine's own callbacks:
 * the event callback and a BLE notifier, both run with the engine's lock
 * held. Such a call fails at once with InvalidState (code 2 with the same
 * text for an export that declares no error); get_state and poll_event
 * still answer; the engine works as before once the callback returned.
 * Before the refusal existed these calls waited for ever: ctest's timeout
 * on this program is what reports that. Two engines driven by two threads
 * that read each other from their event callbacks get the same refusal (a
 * watchdog reports the deadlock this once was), also when they make a
 * DataStore over the other engine, and a storage provider
 * that calls back while the last handle is being freed is refused too. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "c_host_support.h"
#include "memory_state_provider.h"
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

/* Two engines, each driven by a thread of its own (event callback handles
 * kPairHandle and kPairHandle + 1). */
enum { kPairHandle = 10 };
static VelkorHandle pair[2] = {NULL, NULL};
static atomic_int pair_inside_callback = 0;
static atomic_int pair_finished = 0;
/* What each thread saw, checked by the main thread once both are done. */
static int pair_refused[2] = {0, 0};
static int pair_constructors_refused[2] = {0, 0};
static int pair_state_read[2] = {0, 0};

static void sleep_ms(long ms) {
  const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}

/* The constructors that take an engine refuse it from inside a callback
 * as a method does: with_storage would wait for the other engine's lock. */
static int constructors_refused(VelkorHandle other) {
  int refused = 1;
  CallStatus status = fresh_status();
  refused &= bind_velkor_bind_fn_constructor_datastore_with_storage(ref(other), 501, &status) == NULL;
  refused &= status.code == 1 && contains(status.error_buf, kRefusal);
  if (status.code != 0) release(status.error_buf);
  status = fresh_status();
  refused &= bind_velkor_bind_fn_constructor_datastore_new(ref(other), &status) == NULL;
  refused &= status.code == 1 && contains(status.error_buf, kRefusal);
  if (status.code != 0) release(status.error_buf);
  status = fresh_status();
  refused &= bind_velkor_bind_fn_constructor_meshservices_new(ref(other), &status) == NULL;
  refused &= status.code == 1 && contains(status.error_buf, kRefusal);
  if (status.code != 0) release(status.error_buf);
  return refused;
}

/* From inside engine `side`'s event callback, once the other thread is
 * inside the other engine's: a read of the other engine that takes its
 * lock is refused, get_state answers. */
static void read_other_engine(int side) {
  atomic_fetch_add(&pair_inside_callback, 1);
  for (int waited = 0; atomic_load(&pair_inside_callback) < 2 && waited < 5000; ++waited) sleep_ms(1);
  VelkorHandle other = pair[1 - side];
  CallStatus status = fresh_status();
  (void)bind_velkor_bind_fn_method_velkor_get_pending_ack_count(ref(other), &status);
  pair_refused[side] = status.code == 2 && status.error_buf.len == strlen(kRefusal) &&
                       memcmp(status.error_buf.data, kRefusal, strlen(kRefusal)) == 0;
  if (status.code != 0) release(status.error_buf);
  pair_constructors_refused[side] = constructors_refused(other);
  status = fresh_status();
  ByteBuffer state = bind_velkor_bind_fn_method_velkor_get_state(ref(other), &status);
  pair_state_read[side] = status.code == 0 && state.len == 4;
  release(state);
}

/* The sent event is raised by the send itself, inside the engine. */
static void on_event(uint64_t handle, ByteBuffer event, uint8_t* out_return, CallStatus* status) {
  (void)out_return;
  (void)status;
  const int sent = contains(event, "\"type\":\"message_sent\"");
  release(event);
  if (!sent) return;
  if (handle >= kPairHandle) {
    read_other_engine((int)(handle - kPairHandle));
    return;
  }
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
static int send_accepted(VelkorHandle from) {
  CallStatus status = fresh_status();
  ByteBuffer sent = bind_velkor_bind_fn_method_velkor_send_message(ref(from), text_buffer("bob"), text_buffer("hello"),
                                                                   priority_argument(), no_reply_argument(), &status);
  const int accepted = status.code == 0 && sent.len == 36;
  if (status.code != 0) release(status.error_buf);
  release(sent);
  return accepted;
}

/* A started engine with BLE up and "bob" in reach, events to `callback`. */
static VelkorHandle started_engine(const char* user, uint64_t callback) {
  CallStatus status = fresh_status();
  VelkorHandle started = bind_velkor_bind_fn_constructor_velkor_new(config_record(user, 1, 0, 0, 8), &status);
  CHECK(status.code == 0 && started != NULL);
  if (started == NULL) exit(1);
  bind_velkor_bind_fn_method_velkor_set_event_callback(ref(started), callback, &status);
  bind_velkor_bind_fn_method_velkor_start(ref(started), &status);
  bind_velkor_bind_fn_method_velkor_ble_status_changed(ref(started), 1, &status);
  bind_velkor_bind_fn_method_velkor_ble_peer_discovered(ref(started), text_buffer("bob"), -50, &status);
  CHECK(status.code == 0);
  return started;
}

static void* drive_one_engine(void* side) {
  const int accepted = send_accepted(pair[*(const int*)side]);
  atomic_fetch_add(&pair_finished, 1);
  return accepted ? side : NULL;
}

/* Each thread sends on its engine and, inside that engine's event
 * callback, reads the other engine while the other thread does the same:
 * two engine locks held, each thread asking for the other's. */
static void check_engines_reading_each_other(void) {
  static const int sides[2] = {0, 1};
  pair[0] = started_engine("left", kPairHandle);
  pair[1] = started_engine("right", kPairHandle + 1);
  pthread_t threads[2];
  for (int side = 0; side < 2; ++side) {
    CHECK(pthread_create(&threads[side], NULL, drive_one_engine, (void*)&sides[side]) == 0);
  }
  for (int waited = 0; atomic_load(&pair_finished) < 2; ++waited) {
    if (waited == 20000) {
      fprintf(stderr, "two engines reading each other from their callbacks deadlocked\n");
      _Exit(1);
    }
    sleep_ms(1);
  }
  for (int side = 0; side < 2; ++side) {
    void* accepted = NULL;
    CHECK(pthread_join(threads[side], &accepted) == 0);
    CHECK(accepted != NULL);
    CHECK(pair_refused[side]);
    CHECK(pair_constructors_refused[side]);
    CHECK(pair_state_read[side]);
    CallStatus status = fresh_status();
    bind_velkor_bind_fn_method_velkor_stop(ref(pair[side]), &status);
    bind_velkor_bind_fn_free_velkor(pair[side], &status);
    CHECK(status.code == 0);
  }
}

/* The engine whose last handle is being freed, while that free runs. */
static VelkorHandle releasing = NULL;
static int calls_during_release = 0;

/* A refusal either way: InvalidState (code 1) or its text (code 2). */
static void expect_refused(CallStatus* status) {
  if (status->code == 1) {
    expect_error(status, kInvalidState, kRefusal);
  } else {
    expect_panic_text(status, kRefusal);
  }
}

/* A provider that, while the engine writes its state on release, takes a
 * new reference to the engine and reads it, as a host binding would. */
static void store_calling_back(uint64_t handle, ByteBuffer category, ByteBuffer key, ByteBuffer data,
                               uint8_t* out_return, CallStatus* status) {
  memory_state_provider_table()->store(handle, category, key, data, out_return, status);
  if (releasing == NULL) return;
  ++calls_during_release;
  CallStatus call = fresh_status();
  CHECK(bind_velkor_bind_fn_clone_velkor(releasing, &call) == NULL);
  expect_refused(&call);
  release(bind_velkor_bind_fn_method_velkor_get_state(releasing, &call));
  expect_refused(&call);
  CHECK(bind_velkor_bind_fn_constructor_datastore_new(releasing, &call) == NULL);
  expect_refused(&call);
  bind_velkor_bind_fn_free_velkor(releasing, &call);
  CHECK(call.code == 0);
}

static void check_calls_during_release(void) {
  static StorageProviderVTable calling_back;
  calling_back = *memory_state_provider_table();
  calling_back.store = store_calling_back;
  bind_velkor_bind_fn_init_callback_vtable_mlsstorageprovider(memory_state_provider_table());
  bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(&calling_back);
  CallStatus status = fresh_status();
  VelkorHandle stored = bind_velkor_bind_fn_constructor_velkor_new(config_record("carol", 1, 0, 0, 8), &status);
  CHECK(status.code == 0 && stored != NULL);
  if (stored == NULL) return;
  bind_velkor_bind_fn_method_velkor_initialize_mls(ref(stored), 901, 902, &status);
  CHECK(status.code == 0);
  releasing = stored;
  bind_velkor_bind_fn_free_velkor(stored, &status);
  releasing = NULL;
  CHECK(status.code == 0);
  CHECK(calls_during_release > 0);
}

int main(void) {
  bind_velkor_bind_fn_init_callback_vtable_eventcallback(&event_table);
  bind_velkor_bind_fn_init_callback_vtable_bletransportcallback(&ble_table);
  bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(memory_state_provider_table());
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
  CHECK(send_accepted(engine));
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

  check_engines_reading_each_other();
  check_calls_during_release();
  if (failures == 0) printf("c host reentry: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
