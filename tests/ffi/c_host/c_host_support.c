/* The C host's shared helpers (see c_host_support.h). */
#include "c_host_support.h"

#include <stdlib.h>
#include <string.h>

/* Builds call arguments for the engine's exports and checks what comes back. Values are appended
   byte by byte to a growable Bytes, which to_buffer turns into a library-allocated ByteBuffer;
   returned buffers are read big-endian and handed back through release. A failed CHECK only prints
   and raises this plain counter, so a run carries on after it. */
int failures = 0;

void put_byte(Bytes* out, uint8_t byte) {
  /* A zeroed Bytes is a valid start, because realloc on NULL allocates; capacity then goes 64,
     128, 256. */
  if (out->len == out->capacity) {
    out->capacity = out->capacity == 0 ? 64 : out->capacity * 2;
    out->data = realloc(out->data, out->capacity);
    if (out->data == NULL) abort();
  }
  out->data[out->len++] = byte;
}

void put_u32(Bytes* out, uint32_t value) {
  /* Highest byte first: 258 goes out as 0, 0, 1, 2, which read_u32 turns back into 258. */
  for (int shift = 24; shift >= 0; shift -= 8) put_byte(out, (uint8_t)(value >> shift));
}

void put_u64(Bytes* out, uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) put_byte(out, (uint8_t)(value >> shift));
}

void put_string(Bytes* out, const char* text) {
  size_t length = strlen(text);
  /* "chat" becomes 0, 0, 0, 4 and its four letters; the terminator is not sent. */
  put_u32(out, (uint32_t)length);
  for (size_t i = 0; i < length; ++i) put_byte(out, (uint8_t)text[i]);
}

/* Hands the bytes to the library in a buffer of its own allocator. */
ByteBuffer to_buffer(Bytes* bytes) {
  CallStatus status = {0, {0, 0, NULL}};
  ByteBuffer buffer = ffi_velkor_bind_buffer_alloc(bytes->len, &status);
  CHECK(status.code == 0);
  /* Empty input may still have NULL data, which memcpy must not be given even for zero bytes. */
  if (bytes->len > 0) memcpy(buffer.data, bytes->data, bytes->len);
  free(bytes->data);
  /* Clearing the pointer and both sizes lets the same Bytes be filled again without touching the
     freed block. */
  bytes->data = NULL;
  bytes->len = bytes->capacity = 0;
  return buffer;
}

void release(ByteBuffer buffer) {
  CallStatus status = {0, {0, 0, NULL}};
  ffi_velkor_bind_buffer_free(buffer, &status);
  CHECK(status.code == 0);
}

uint32_t read_u32(const uint8_t* data) {
  /* The casts come before the shifts because a uint8_t promotes to int, where 128 or more shifted
     by 24 would overflow. */
  return ((uint32_t)data[0] << 24) | ((uint32_t)data[1] << 16) | ((uint32_t)data[2] << 8) | (uint32_t)data[3];
}

uint64_t read_u64(const uint8_t* data) {
  return ((uint64_t)read_u32(data) << 32) | read_u32(data + 4);
}

CallStatus fresh_status(void) {
  CallStatus status = {0, {0, 0, NULL}};
  return status;
}

/* Checks a declared error's kind and message, then frees it. */
void expect_error(CallStatus* status, int32_t wire_value, const char* message) {
  CHECK(status->code == 1);
  ByteBuffer error = status->error_buf;
  size_t length = strlen(message);
  /* Four bytes of kind and four of message length precede the text, so a 10-character message
     needs 18 bytes. */
  CHECK(error.len == 8 + length);
  /* The size must match before anything is read, or a short buffer would be overrun. */
  if (error.len == 8 + length) {
    CHECK((int32_t)read_u32(error.data) == wire_value);
    CHECK(read_u32(error.data + 4) == length);
    CHECK(memcmp(error.data + 8, message, length) == 0);
  }
  release(error);
  *status = fresh_status();
}


ByteBuffer text_buffer(const char* text) {
  Bytes bytes = {NULL, 0, 0};
  for (const char* c = text; *c != 0; ++c) put_byte(&bytes, (uint8_t)*c);
  return to_buffer(&bytes);
}

int contains(ByteBuffer buffer, const char* text) {
  size_t length = strlen(text);
  /* Adding to i instead of subtracting from buffer.len avoids unsigned wrap-around when the text
     is longer than the buffer. */
  for (size_t i = 0; i + length <= buffer.len; ++i) {
    if (memcmp(buffer.data + i, text, length) == 0) return 1;
  }
  return 0;
}

VelkorHandle ref(VelkorHandle engine) {
  CallStatus status = fresh_status();
  return bind_velkor_bind_fn_clone_velkor(engine, &status);
}

/* Fields carry no tags, so their order and widths here are the format; moving one shifts
   everything after it. */
static ByteBuffer engine_record(const char* user_id, int ble, int wifi_direct, int internet, uint8_t initial_ttl,
                                int sealed) {
  Bytes out = {NULL, 0, 0};
  put_string(&out, "chat");
  put_string(&out, user_id);
  put_byte(&out, (uint8_t)ble);
  put_byte(&out, (uint8_t)wifi_direct);
  put_byte(&out, (uint8_t)internet);
  put_byte(&out, 0); /* reticulum_enabled */
  put_byte(&out, 0); /* nostr_enabled */
  put_byte(&out, 0); /* prefer_online */
  put_byte(&out, initial_ttl);
  for (int i = 0; i < 4; ++i) put_byte(&out, (uint8_t)sealed); /* encryption, auto key exchange, auto sessions, require */
  put_u64(&out, 10);                              /* max_pending_per_peer */
  put_u64(&out, 100);                             /* max_pending_global */
  put_u64(&out, 60000);                           /* pending_ttl_ms */
  put_u32(&out, 1);                               /* pending_overflow_policy: DropOldest */
  put_byte(&out, 0);                              /* retry_pacing_enabled */
  put_u32(&out, 50);                              /* max_group_members */
  /* Nineteen fields come before this, so eleven single zero bytes fill 20 to 30. */
  for (int i = 0; i < 11; ++i) put_byte(&out, 0); /* fields 20 to 30 */
  put_byte(&out, 0);                              /* mesh_relay: absent */
  put_byte(&out, 0);                              /* custody: absent */
  put_byte(&out, 0);                              /* data_layer_enabled */
  put_byte(&out, 0);                              /* require_control_freshness */
  return to_buffer(&out);
}

ByteBuffer config_record(const char* user_id, int ble, int wifi_direct, int internet, uint8_t initial_ttl) {
  return engine_record(user_id, ble, wifi_direct, internet, initial_ttl, 0);
}

ByteBuffer sealed_ble_config_record(const char* user_id) { return engine_record(user_id, 1, 0, 0, 8, 1); }

ByteBuffer sealed_wifi_direct_config_record(const char* user_id) { return engine_record(user_id, 0, 1, 0, 8, 1); }

char* address_of(VelkorHandle engine) {
  CallStatus status = fresh_status();
  ByteBuffer result = bind_velkor_bind_fn_method_velkor_local_address(ref(engine), &status);
  char* text = NULL;
  /* An optional string: a presence byte of 1, a four-byte length, then the text, so a 3-character
     address takes 8 bytes. */
  if (result.len >= 5 && result.data[0] == 1) {
    size_t length = read_u32(result.data + 1);
    if (5 + length <= (size_t)result.len) {
      /* The extra zeroed byte terminates the copy, which outlives the released result and is the
         caller's to free. */
      text = calloc(length + 1, 1);
      if (text == NULL) abort();
      memcpy(text, result.data + 5, length);
    }
  }
  release(result);
  return text;
}

