/* The C host's file-store checks: initialise over the built-in stores in a
 * temporary directory, block a user, queue a message for a peer without a
 * session, refuse closing while running, close twice, free; a new engine
 * over the same roots and key has the same address and the block back, and
 * the queued message reaches the peer once their session is confirmed,
 * while a wrong key is refused. */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "c_host_support.h"
#include "memory_state_provider.h"

enum { kStoreWireInvalidConfig = 3, kStoreWireInvalidState = 8 };

static int remove_entry(const char* path, const struct stat* info, int flag, struct FTW* walk) {
  (void)info;
  (void)flag;
  (void)walk;
  return remove(path);
}

/* The key as a byte-string argument: its i32 length, then the bytes. */
static ByteBuffer key_buffer(uint8_t fill) {
  Bytes out = {NULL, 0, 0};
  put_u32(&out, 32);
  for (int i = 0; i < 32; ++i) put_byte(&out, fill);
  return to_buffer(&out);
}

static VelkorHandle open_engine(const char* mls_root, const char* state_root, uint8_t key_fill,
                                CallStatus* status) {
  CallStatus made = fresh_status();
  VelkorHandle engine = bind_velkor_bind_fn_constructor_velkor_new(sealed_ble_config_record("dora"), &made);
  CHECK(made.code == 0);
  bind_velkor_bind_fn_method_velkor_initialize_mls_with_file_stores(ref(engine), text_buffer(mls_root),
                                                                     text_buffer(state_root), key_buffer(key_fill),
                                                                     status);
  return engine;
}

/* The local address as a fresh NUL-terminated text, or NULL. */
static double seconds_now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* Ticks both engines and carries their fragments both ways until `eve`
 * reports the message received, or 20 seconds pass; how many times it was
 * received. */
static int run_until_received(const Device* dora, const Device* eve, const char* id) {
  const struct timespec pause = {0, 5000000};
  int received = 0;
  for (const double deadline = seconds_now() + 20; received == 0 && seconds_now() < deadline;) {
    CallStatus status = fresh_status();
    bind_velkor_bind_fn_method_velkor_process(ref(dora->handle), &status);
    bind_velkor_bind_fn_method_velkor_process(ref(eve->handle), &status);
    CHECK(status.code == 0);
    carry(dora, eve, LINK_BLE);
    carry(eve, dora, LINK_BLE);
    received += events_contain(eve->handle, "\"type\":\"message_received\"", id);
    events_contain(dora->handle, "", NULL);
    nanosleep(&pause, NULL);
  }
  return received;
}

void check_file_store_exports(void) {
  char base[] = "/tmp/velkor-c-host-stores-XXXXXX";
  if (mkdtemp(base) == NULL) {
    CHECK(!"mkdtemp");
    return;
  }
  char mls_root[64];
  char state_root[64];
  snprintf(mls_root, sizeof mls_root, "%s/mls", base);
  snprintf(state_root, sizeof state_root, "%s/state", base);

  /* eve keeps her state in the host's in-memory provider. */
  bind_velkor_bind_fn_init_callback_vtable_mlsstorageprovider(memory_state_provider_table());
  bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(memory_state_provider_table());
  CallStatus status = fresh_status();
  Device eve = {NULL, bind_velkor_bind_fn_constructor_velkor_new(sealed_ble_config_record("eve"), &status)};
  CHECK(status.code == 0);
  bind_velkor_bind_fn_method_velkor_initialize_mls(ref(eve.handle), 701, 702, &status);
  CHECK(status.code == 0);
  char* eve_address = address_of(eve.handle);
  eve.name = eve_address;

  VelkorHandle first = open_engine(mls_root, state_root, 5, &status);
  CHECK(status.code == 0);
  char* address = address_of(first);
  CHECK(address != NULL && strncmp(address, "vel1", 4) == 0);
  bind_velkor_bind_fn_method_velkor_block_user(ref(first), text_buffer("mallory"), &status);
  CHECK(status.code == 0);
  bind_velkor_bind_fn_method_velkor_start(ref(first), &status);
  CHECK(status.code == 0);
  char id[37] = {0};
  const Device queued_by = {address, first};
  if (eve_address != NULL) send_text(&queued_by, &eve, "queued before any session", id);
  bind_velkor_bind_fn_method_velkor_close_file_stores(ref(first), &status);
  expect_error(&status, kStoreWireInvalidState,
               "Invalid state: close_file_stores must be called after stop(): the protocol is Running, and a running "
               "engine would find every write refused");
  bind_velkor_bind_fn_method_velkor_stop(ref(first), &status);
  CHECK(status.code == 0);
  bind_velkor_bind_fn_method_velkor_close_file_stores(ref(first), &status);
  CHECK(status.code == 0);
  bind_velkor_bind_fn_method_velkor_close_file_stores(ref(first), &status);
  CHECK(status.code == 0);
  bind_velkor_bind_fn_free_velkor(first, &status);

  VelkorHandle wrong = open_engine(mls_root, state_root, 6, &status);
  CHECK(status.code == 1);
  if (status.code == 1) {
    CHECK((int32_t)read_u32(status.error_buf.data) == kStoreWireInvalidConfig);
    CHECK(contains(status.error_buf, "Invalid configuration: the store key does not open the store at "));
    release(status.error_buf);
  }
  status = fresh_status();
  bind_velkor_bind_fn_free_velkor(wrong, &status);

  VelkorHandle second = open_engine(mls_root, state_root, 5, &status);
  CHECK(status.code == 0);
  char* again = address_of(second);
  CHECK(again != NULL && address != NULL && strcmp(again, address) == 0);
  CHECK(bind_velkor_bind_fn_method_velkor_is_user_blocked(ref(second), text_buffer("mallory"), &status) == 1);
  CHECK(status.code == 0);
  if (again != NULL && eve_address != NULL) {
    const Device dora = {again, second};
    bind_velkor_bind_fn_method_velkor_start(ref(second), &status);
    bind_velkor_bind_fn_method_velkor_start(ref(eve.handle), &status);
    CHECK(status.code == 0);
    bring_up(&dora, &eve, LINK_BLE);
    bring_up(&eve, &dora, LINK_BLE);
    CHECK(run_until_received(&dora, &eve, id) == 1);
  }
  bind_velkor_bind_fn_free_velkor(second, &status);
  bind_velkor_bind_fn_free_velkor(eve.handle, &status);
  free(again);
  free(address);
  free(eve_address);
  nftw(base, remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}
