/* The C host's MLS checks: the identity and session exports before
 * initialisation, initialize_mls over the in-memory providers (while
 * stopped only, and a second call that never reaches a provider), the
 * identity free functions with a flipped byte and the signing refusal, and
 * a session set up by hand between two engines. */
#include <stdlib.h>
#include <string.h>

#include "c_host_support.h"
#include "memory_state_provider.h"

/* Drives the engine's identity, session and storage calls and compares status codes, error texts
   and result bytes with what the host expects. The provider tables are registered before an engine
   is made, since initialisation reads and writes through them under the handle numbers it is
   given. Records stay in the provider when an engine is freed, which is how a new engine on the
   same handles can play a restart. Result records are picked apart with a small bounds-checked
   cursor, whose pointers last as long as the buffer beneath them. */
enum { kWireInvalidState = 8, kWireMlsNotInitialized = 9, kWireMls = 10 };

/* A cursor over a result record. */
typedef struct {
  /* Borrowed from the buffer being read; the cursor never releases it, so the buffer must outlive
     every pointer read_blob returns. */
  const uint8_t* data;
  size_t len;
  /* Offset of the next unread byte; read_blob checks before it advances, so this never passes len. */
  size_t at;
} Reader;

/* An i32 length and that many bytes: where they start, and their count. */
static const uint8_t* read_blob(Reader* in, size_t* length) {
  /* Too few bytes for a length: NULL, with neither the cursor nor *length changed. */
  if (in->at + 4 > in->len) return NULL;
  *length = read_u32(in->data + in->at);
  in->at += 4;
  /* A length that runs past the end also gives NULL, but by now *length is set and the cursor
     stands after the prefix. */
  if (in->at + *length > in->len) return NULL;
  const uint8_t* start = in->data + in->at;
  in->at += *length;
  return start;
}

/* The optional string result as a fresh NUL-terminated text, or NULL. */
static char* take_optional_text(ByteBuffer buffer) {
  char* text = NULL;
  /* A present text needs at least the tag byte and its 4-byte length; "vel1x" would take 1 + 4 + 5
     = 10 bytes. A shorter buffer, tag 0 or a bad length all end as NULL. */
  if (buffer.len >= 5 && buffer.data[0] == 1) {
    Reader in = {buffer.data + 1, (size_t)buffer.len - 1, 0};
    size_t length = 0;
    const uint8_t* start = read_blob(&in, &length);
    if (start != NULL) {
      text = calloc(length + 1, 1);
      if (text == NULL) abort();
      memcpy(text, start, length);
    }
  }
  /* The buffer is consumed whatever it held, so callers can pass a call's result straight in; the
     returned text is a copy they must free. */
  release(buffer);
  return text;
}

static VelkorHandle new_engine(const char* user) {
  CallStatus status = fresh_status();
  VelkorHandle engine = bind_velkor_bind_fn_constructor_velkor_new(config_record(user, 1, 0, 0, 8), &status);
  CHECK(status.code == 0);
  return engine;
}

static void free_engine(VelkorHandle engine) {
  /* A status of its own, so that freeing an engine leaves the caller's status alone. */
  CallStatus status = fresh_status();
  bind_velkor_bind_fn_free_velkor(engine, &status);
}

static char* initialise(VelkorHandle engine, uint64_t store) {
  CallStatus status = fresh_status();
  /* Takes two neighbouring handles, so 401 uses 401 and 402. Engines that are to have separate
     storage need numbers at least 2 apart; passing the same number again reopens the same records. */
  bind_velkor_bind_fn_method_velkor_initialize_mls(ref(engine), store, store + 1, &status);
  CHECK(status.code == 0);
  return take_optional_text(bind_velkor_bind_fn_method_velkor_local_address(ref(engine), &status));
}

static void check_before_initialisation(void) {
  VelkorHandle engine = new_engine("early");
  CallStatus status = fresh_status();
  /* Up to the status check below, these are queries: without an identity they succeed and answer
     no, absent or an empty list. The calls after it need the identity and must fail. */
  CHECK(bind_velkor_bind_fn_method_velkor_is_mls_initialized(ref(engine), &status) == 0);
  CHECK(take_optional_text(bind_velkor_bind_fn_method_velkor_local_address(ref(engine), &status)) == NULL);
  CHECK(bind_velkor_bind_fn_method_velkor_mls_has_session(ref(engine), text_buffer("vel1x"), &status) == 0);
  ByteBuffer sessions = bind_velkor_bind_fn_method_velkor_mls_list_sessions(ref(engine), &status);
  CHECK(sessions.len == 4 && read_u32(sessions.data) == 0);
  release(sessions);
  CHECK(status.code == 0);
  release(bind_velkor_bind_fn_method_velkor_get_identity_public_key(ref(engine), &status));
  expect_error(&status, kWireMlsNotInitialized, "MLS not initialized");
  /* The same missing initialisation is reported here as the general MLS error 10, not as 9 like
     the calls before and after it, so the codes cannot be swapped. */
  release(bind_velkor_bind_fn_method_velkor_mls_create_session(ref(engine), text_buffer("vel1x"), &status));
  expect_error(&status, kWireMls, "MLS error: MLS encryption not initialized");
  bind_velkor_bind_fn_method_velkor_rekey_session(ref(engine), text_buffer("vel1x"), &status);
  expect_error(&status, kWireMlsNotInitialized, "MLS not initialized");
  free_engine(engine);
}

static void check_initialisation_rules(void) {
  VelkorHandle engine = new_engine("once");
  char* address = initialise(engine, 401);
  CHECK(address != NULL && strncmp(address, "vel1", 4) == 0);
  /* Sampled right before the second initialisation, which names other handles, 403 and 404. An
     unchanged count shows they were never looked at, and the address compared below shows the
     first identity stayed. */
  size_t calls = memory_state_provider_calls();
  CallStatus status = fresh_status();
  bind_velkor_bind_fn_method_velkor_initialize_mls(ref(engine), 403, 404, &status);
  CHECK(status.code == 0);
  CHECK(memory_state_provider_calls() == calls);
  char* again = take_optional_text(bind_velkor_bind_fn_method_velkor_local_address(ref(engine), &status));
  CHECK(again != NULL && address != NULL && strcmp(again, address) == 0);
  free(again);
  free(address);
  free_engine(engine);

  /* The opposite order: starting without an identity is allowed, but from then on initialisation
     is refused. */
  VelkorHandle running = new_engine("late");
  bind_velkor_bind_fn_method_velkor_start(ref(running), &status);
  CHECK(status.code == 0);
  bind_velkor_bind_fn_method_velkor_initialize_mls(ref(running), 405, 406, &status);
  CHECK(status.code == 1);
  CHECK(contains(status.error_buf, "initialize_mls must be called before start(): the protocol is Running"));
  release(status.error_buf);
  free_engine(running);
}

static int is_blocked(VelkorHandle engine, const char* user) {
  CallStatus status = fresh_status();
  const int8_t blocked = bind_velkor_bind_fn_method_velkor_is_user_blocked(ref(engine), text_buffer(user), &status);
  CHECK(status.code == 0);
  return blocked == 1;
}

/* The in-memory provider, but for writes and deletes that fail with a
 * declared StorageError (StoreFailed, DeleteFailed) while `writes_fail`. */
static int writes_fail = 0;
/* Filled at run time from the in-memory table, with store and delete_ replaced. Static storage
   keeps the table valid after the function that registers it returns. */
static StorageProviderVTable failing_writes;

static int fail_declared(int32_t storage_error, ByteBuffer namespace_, ByteBuffer key, ByteBuffer data,
                         CallStatus* status) {
  /* Returning 0 leaves the three buffers untouched for the real provider. Returning 1 means they
     are released and the status is filled in, so the caller must not use them again. */
  if (!writes_fail) return 0;
  release(namespace_);
  release(key);
  release(data);
  /* The error consists of its 4-byte number alone, without a text; the wording the checks look for
     comes from the engine. */
  Bytes error = {NULL, 0, 0};
  put_u32(&error, (uint32_t)storage_error);
  status->code = 1;
  status->error_buf = to_buffer(&error);
  return 1;
}

static void store_or_fail(uint64_t handle, ByteBuffer namespace_, ByteBuffer key, ByteBuffer data,
                          uint8_t* out_return, CallStatus* status) {
  if (fail_declared(1, namespace_, key, data, status)) return;
  memory_state_provider_table()->store(handle, namespace_, key, data, out_return, status);
}

static void delete_or_fail(uint64_t handle, ByteBuffer namespace_, ByteBuffer key, uint8_t* out_return,
                           CallStatus* status) {
  /* A delete carries no data, so an empty buffer fills that parameter of fail_declared, which
     releases all three alike. */
  const ByteBuffer none = {0, 0, NULL};
  if (fail_declared(3, namespace_, key, none, status)) return;
  memory_state_provider_table()->delete_(handle, namespace_, key, out_return, status);
}

/* Calls `change` (block or unblock) once with the host's storage failing,
 * then again with it working: the first reports the storage's error and
 * changes the engine for this run, the second stores the change. */
typedef void (*BlockChange)(VelkorHandle handle, ByteBuffer user_id, CallStatus* status);
static void change_through_a_failed_write(VelkorHandle engine, BlockChange change, const char* error) {
  CallStatus status = fresh_status();
  /* The flag is up for this single call, so initialisation and the retry reach the working
     storage. */
  writes_fail = 1;
  change(ref(engine), text_buffer("mallory"), &status);
  writes_fail = 0;
  CHECK(status.code == 1);
  if (status.code != 0) {
    CHECK(contains(status.error_buf, error));
    release(status.error_buf);
  }
  /* The error buffer is released by now, so the retry starts from a clean status instead of one
     that still points to it. */
  status = fresh_status();
  change(ref(engine), text_buffer("mallory"), &status);
  CHECK(status.code == 0);
}

/* A block (or unblock) whose record the host failed to store is reported
 * as failed, holds for the run, and outlasts a restart once retried. */
static void check_block_changes_outlast_failed_writes(void) {
  /* Copying the whole table first keeps its other entries on the in-memory provider; reads
     therefore work even while writes fail. */
  failing_writes = *memory_state_provider_table();
  failing_writes.store = store_or_fail;
  failing_writes.delete_ = delete_or_fail;
  bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(&failing_writes);
  VelkorHandle engine = new_engine("dana");
  /* All three engines here open store 411, so what one stores the next one loads. The address is
     not needed and is freed at once. */
  free(initialise(engine, 411));
  change_through_a_failed_write(engine, bind_velkor_bind_fn_method_velkor_block_user,
                                "Failed to persist blocked user mallory");
  CHECK(is_blocked(engine, "mallory"));
  free_engine(engine);

  /* A fresh engine has no memory of the block, so finding it here shows that the retry reached
     storage. */
  VelkorHandle restarted = new_engine("dana");
  free(initialise(restarted, 411));
  CHECK(is_blocked(restarted, "mallory"));
  /* Unblocking removes the record, so this round goes through delete_or_fail and expects the
     delete wording. */
  change_through_a_failed_write(restarted, bind_velkor_bind_fn_method_velkor_unblock_user,
                                "Failed to delete blocked user mallory from storage");
  CHECK(!is_blocked(restarted, "mallory"));
  free_engine(restarted);

  /* A third engine is needed to tell a deleted record from an unblock that held only in the second
     one's memory. */
  VelkorHandle again = new_engine("dana");
  free(initialise(again, 411));
  CHECK(!is_blocked(again, "mallory"));
  free_engine(again);
  /* Puts the plain table back, so that engines made later do not depend on the failing one. */
  bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(memory_state_provider_table());
}

/* A byte-string argument: its i32 count, then the bytes. */
static ByteBuffer bytes_argument(const uint8_t* data, size_t length) {
  /* The bytes are copied, so callers may point into a result buffer and release it afterwards. */
  Bytes argument = {NULL, 0, 0};
  put_u32(&argument, (uint32_t)length);
  for (size_t i = 0; i < length; ++i) put_byte(&argument, data[i]);
  return to_buffer(&argument);
}

/* The identity free functions and the signing refusal. */
static void check_identity(void) {
  VelkorHandle engine = new_engine("signer");
  char* address = initialise(engine, 431);
  CallStatus status = fresh_status();
  ByteBuffer key = bind_velkor_bind_fn_method_velkor_get_identity_public_key(ref(engine), &status);
  CHECK(status.code == 0 && key.len == 4 + 32);
  /* The key result is a 4-byte count and 32 bytes, hence the + 4. The derived address comes back
     as bare text without a count, so its length is compared directly with strlen. */
  ByteBuffer derived = bind_velkor_bind_fn_func_derive_address(bytes_argument(key.data + 4, 32), &status);
  CHECK(status.code == 0 && address != NULL && derived.len == strlen(address) &&
        memcmp(derived.data, address, derived.len) == 0);
  release(derived);
  /* One byte short of a key, which must be refused by length. The key buffer is still read here,
     so its release has to come after. */
  release(bind_velkor_bind_fn_func_derive_address(bytes_argument(key.data + 4, 31), &status));
  CHECK(status.code == 1 && contains(status.error_buf, "Ed25519 public key must be 32 bytes, got 31"));
  release(status.error_buf);
  status = fresh_status();
  release(key);

  static const char kHello[] = "hello";
  ByteBuffer assertion = bind_velkor_bind_fn_method_velkor_identity_assertion(
      ref(engine), bytes_argument((const uint8_t*)kHello, strlen(kHello)), &status);
  /* A count, a 32-byte key, a 64-byte signature and the message: 4 + 32 + 64 + 5 = 105 bytes for
     "hello". */
  CHECK(status.code == 0 && assertion.len == 4 + 32 + 64 + strlen(kHello));
  if (assertion.len == 4 + 32 + 64 + strlen(kHello)) {
    ByteBuffer verified = bind_velkor_bind_fn_func_verify_identity_assertion(
        bytes_argument(assertion.data + 4, assertion.len - 4), &status);
    CHECK(status.code == 0 && address != NULL && verified.len == strlen(address));
    release(verified);
    /* Offset 40 after the count lies past the 32 key bytes, at signature byte 8 counted from 0.
       The change is made in place, so the intact assertion has to be verified first. */
    assertion.data[4 + 40] ^= 1; /* one signature byte */
    release(bind_velkor_bind_fn_func_verify_identity_assertion(bytes_argument(assertion.data + 4, assertion.len - 4),
                                                               &status));
    CHECK(status.code == 1 && contains(status.error_buf, "does not verify under its public key"));
    release(status.error_buf);
    status = fresh_status();
  }
  release(assertion);

  static const char kControl[] = "velkor-ctrl-v1 forged";
  /* Asks for a signature over bytes in the engine's own control format; the call must refuse and
     name the reservation rather than sign. */
  release(bind_velkor_bind_fn_method_velkor_sign_data(
      ref(engine), bytes_argument((const uint8_t*)kControl, strlen(kControl)), &status));
  CHECK(status.code == 1 && contains(status.error_buf, "reserved for this identity's own records"));
  release(status.error_buf);
  free(address);
  free_engine(engine);
}

/* alice imports bob's key package, creates the session and hands its
 * Welcome over; a message encrypted by alice decrypts at bob. */
static void check_manual_session(void) {
  VelkorHandle alice = new_engine("alice");
  VelkorHandle bob = new_engine("bob");
  /* The pairs 411, 412 and 421, 422 do not overlap, so each side has its own identity and session
     records. */
  char* alice_address = initialise(alice, 411);
  char* bob_address = initialise(bob, 421);
  CHECK(alice_address != NULL && bob_address != NULL);
  if (alice_address == NULL || bob_address == NULL) return;

  CallStatus status = fresh_status();
  ByteBuffer package = bind_velkor_bind_fn_method_velkor_mls_generate_key_package(ref(bob), &status);
  CHECK(status.code == 0);
  Reader in = {package.data, (size_t)package.len, 0};
  size_t length = 0;
  /* These two reads serve to move the cursor past fields the test does not use; the key package is
     the third field. */
  read_blob(&in, &length); /* package_id */
  read_blob(&in, &length); /* user_id */
  size_t key_package_length = 0;
  const uint8_t* key_package = read_blob(&in, &key_package_length);
  CHECK(key_package != NULL);
  Bytes argument = {NULL, 0, 0};
  put_u32(&argument, (uint32_t)key_package_length);
  /* key_package points into package, so its bytes are copied out before the release below. */
  for (size_t i = 0; key_package != NULL && i < key_package_length; ++i) put_byte(&argument, key_package[i]);
  release(package);
  bind_velkor_bind_fn_method_velkor_mls_import_key_package(ref(alice), text_buffer(bob_address), to_buffer(&argument),
                                                           &status);
  CHECK(status.code == 0);

  ByteBuffer welcome =
      bind_velkor_bind_fn_method_velkor_mls_create_session(ref(alice), text_buffer(bob_address), &status);
  CHECK(status.code == 0);
  CHECK(contains(welcome, "session:"));
  /* The record from mls_create_session is passed on whole as the argument, so welcome is not
     released here; encrypted goes to the decrypt call in the same way. */
  ByteBuffer details = bind_velkor_bind_fn_method_velkor_mls_process_welcome(ref(bob), welcome, &status);
  CHECK(status.code == 0);
  release(details);
  /* Bob never created a session himself, so finding one under alice's address shows that the
     Welcome set it up. */
  CHECK(bind_velkor_bind_fn_method_velkor_mls_has_session(ref(bob), text_buffer(alice_address), &status) == 1);

  static const char kSecret[] = "between us";
  Bytes plaintext = {NULL, 0, 0};
  put_string(&plaintext, kSecret);
  ByteBuffer encrypted = bind_velkor_bind_fn_method_velkor_mls_encrypt_for_user(ref(alice), text_buffer(bob_address),
                                                                                to_buffer(&plaintext), &status);
  CHECK(status.code == 0);
  CHECK(!contains(encrypted, kSecret));
  ByteBuffer decrypted = bind_velkor_bind_fn_method_velkor_mls_decrypt_from_user(ref(bob), encrypted, &status);
  CHECK(status.code == 0);
  /* optional bytes: tag 1, the count, the bytes */
  CHECK(decrypted.len == 5 + strlen(kSecret) && decrypted.data[0] == 1);
  /* Guarded by the length, 5 + 10 = 15 bytes here, so a short result fails the check above without
     being read past its end. */
  if (decrypted.len == 5 + strlen(kSecret)) CHECK(memcmp(decrypted.data + 5, kSecret, strlen(kSecret)) == 0);
  release(decrypted);

  free(alice_address);
  free(bob_address);
  free_engine(alice);
  free_engine(bob);
}

void check_mls_exports(void) {
  /* Both tables come first because every check below makes engines. The check that registers its
     own failing table runs last and restores this one, and the stored records are cleared once no
     engine is left. */
  bind_velkor_bind_fn_init_callback_vtable_mlsstorageprovider(memory_state_provider_table());
  bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(memory_state_provider_table());
  check_before_initialisation();
  check_initialisation_rules();
  check_identity();
  check_manual_session();
  check_block_changes_outlast_failed_writes();
  memory_state_provider_clear();
}
