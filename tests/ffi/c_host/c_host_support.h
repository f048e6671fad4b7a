/* What the C host's checks share: the failure count and CHECK, a growable
 * byte string for encoding arguments, buffer hand-over and release, and
 * big-endian readers. Single-threaded. */
#ifndef VELKOR_C_HOST_SUPPORT_H
#define VELKOR_C_HOST_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "velkor/velkor.h"

extern int failures;

#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                                   \
    }                                                                               \
  } while (0)

typedef struct {
  uint8_t* data;
  size_t len;
  size_t capacity;
} Bytes;

void put_byte(Bytes* out, uint8_t byte);
void put_u32(Bytes* out, uint32_t value);
void put_u64(Bytes* out, uint64_t value);
/* An i32 length and the UTF-8 bytes. */
void put_string(Bytes* out, const char* text);
/* Hands the bytes to the library in a buffer of its own allocator and empties `bytes`. */
ByteBuffer to_buffer(Bytes* bytes);
/* A whole top-level string argument: its raw bytes alone. */
ByteBuffer text_buffer(const char* text);
void release(ByteBuffer buffer);
uint32_t read_u32(const uint8_t* data);
uint64_t read_u64(const uint8_t* data);
CallStatus fresh_status(void);
/* Checks a declared error's kind and message, then frees it. */
void expect_error(CallStatus* status, int32_t wire_value, const char* message);
/* Whether `text` occurs in the (unterminated) buffer. */
int contains(ByteBuffer buffer, const char* text);
/* An engine configuration with encryption off and the links given. */
ByteBuffer config_record(const char* user_id, int ble, int wifi_direct, int internet, uint8_t initial_ttl);
/* BLE only, encryption required, key packages exchanged on discovery and
 * sessions set up on demand. */
ByteBuffer sealed_ble_config_record(const char* user_id);
/* BLE only, encryption off, the data layer on. */
ByteBuffer document_config_record(const char* user_id);
/* The same over Wi-Fi Direct, where every frame travels whole. */
ByteBuffer sealed_wifi_direct_config_record(const char* user_id);
/* The engine's local address as a fresh NUL-terminated text, or NULL. */
char* address_of(VelkorHandle engine);
/* A new reference to the engine for one call. */
VelkorHandle ref(VelkorHandle engine);

typedef enum { LINK_BLE, LINK_WIFI_DIRECT, LINK_INTERNET } Link;

/* An engine and the name its peers know it by. */
typedef struct {
  const char* name;
  VelkorHandle handle;
} Device;

/* Drains the event queue; returns how many events contain both texts
 * (`detail` may be NULL). */
int events_contain(VelkorHandle engine, const char* kind, const char* detail);
/* Moves everything `from` has queued for the link to `to`, as the radio
 * or the relay would; returns the number of frames moved. */
int carry(const Device* from, const Device* to, Link link);
/* Turns the link on and (BLE, Wi-Fi Direct) makes `peer` known to `device`. */
void bring_up(const Device* device, const Device* peer, Link link);
/* Sends `content` at High priority; returns the new message's id (36
 * characters and a terminator) in `id`. */
void send_text(const Device* from, const Device* to, const char* content, char id[37]);

/* The message exchanges between two engines over BLE, Wi-Fi Direct and the
 * Internet relay (c_host_exchange.c). */
void check_message_exchanges(void);
/* A file between two engines, and the host-fed assemblies (c_host_files.c). */
void check_file_transfers(void);
/* MLS initialisation, the exports before it and a manual session (c_host_mls.c). */
void check_mls_exports(void);
/* Documents over a host storage, through the DataStore exports (c_host_documents.c). */
void check_document_exports(void);
/* The built-in file stores: open, close and reopen (c_host_file_stores.c). */
void check_file_store_exports(void);
/* Two engines form a group and send in it (c_host_groups.c). */
void check_group_exports(void);
/* The telemetry exports without any upload (c_host_telemetry.c). */
void check_telemetry_exports(void);

#endif
