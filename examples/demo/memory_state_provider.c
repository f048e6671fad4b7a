/*
 * Keeps byte records in one growable static array and serves them to the engine through a table of
 * C callbacks. Lookups scan the array for a matching handle, category and key; storing replaces or
 * appends, and loading and listing pack their replies into buffers from the library's allocator.
 * The four storage callbacks count the call, give way to the broken switch, and release their
 * argument buffers on either path. Nothing is locked, so calls must not overlap.
 */
#include "memory_state_provider.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  uint8_t* data;
  size_t len;
} Blob;

typedef struct {
  uint64_t store; /* the handle the record was written through */
  Blob category;
  Blob key;
  Blob value;
} Record;

static Record* records = NULL;
static size_t record_count = 0;
static size_t record_capacity = 0;
static int provider_broken = 0;
static size_t provider_calls = 0;

/* Asks for at least one byte, because malloc(0) may return NULL and NULL is taken here to mean out
   of memory. */
static Blob copy_blob(const uint8_t* data, size_t len) {
  Blob blob = {malloc(len > 0 ? len : 1), len};
  if (blob.data == NULL) abort();
  if (len > 0) memcpy(blob.data, data, len);
  return blob;
}

/* The length test comes first, so memcmp never reads past the shorter side; empty values match
   without touching either pointer. */
static int same(Blob blob, ByteBuffer buffer) {
  return blob.len == (size_t)buffer.len && (blob.len == 0 || memcmp(blob.data, buffer.data, blob.len) == 0);
}

static void release(ByteBuffer buffer) {
  CallStatus status = {0, {0, 0, NULL}};
  ffi_velkor_bind_buffer_free(buffer, &status);
}

static ByteBuffer allocate(size_t len) {
  CallStatus status = {0, {0, 0, NULL}};
  return ffi_velkor_bind_buffer_alloc(len, &status);
}

/* Big-endian whatever the host's byte order: 258 is written as 0, 0, 1, 2. */
static void put_u32(uint8_t* out, uint32_t value) {
  out[0] = (uint8_t)(value >> 24);
  out[1] = (uint8_t)(value >> 16);
  out[2] = (uint8_t)(value >> 8);
  out[3] = (uint8_t)value;
}

/* Status 2 with a message, as a host whose callback broke reports it. */
static int fail_if_broken(CallStatus* status) {
  static const char kMessage[] = "provider is broken";
  if (!provider_broken) return 0;
  status->code = 2;
  /* The message goes out without its terminating zero: 18 bytes, not the 19 of the array. */
  status->error_buf = allocate(sizeof kMessage - 1);
  memcpy(status->error_buf.data, kMessage, sizeof kMessage - 1);
  return 1;
}

/* The pointer leads into the array, so it holds only until a store grows the array or a delete
   moves a record. */
static Record* find(uint64_t store, ByteBuffer category, ByteBuffer key) {
  for (size_t i = 0; i < record_count; ++i) {
    if (records[i].store == store && same(records[i].category, category) && same(records[i].key, key))
      return &records[i];
  }
  return NULL;
}

static void on_free(uint64_t handle) { (void)handle; }
/* A clone is the same number, so it reaches the same records as the handle it came from. */
static uint64_t on_clone(uint64_t handle) { return handle; }

static void on_store(uint64_t handle, ByteBuffer category, ByteBuffer key, ByteBuffer data, uint8_t* out_return,
                     CallStatus* status) {
  (void)out_return;
  /* Counted before the broken check, so failed calls count too. */
  ++provider_calls;
  if (!fail_if_broken(status)) {
    /* data: an i32 count, then the bytes */
    Blob value = copy_blob(data.data + 4, (size_t)data.len - 4);
    Record* existing = find(handle, category, key);
    if (existing != NULL) {
      /* Category and key already match, so only the value is swapped; the old one must be freed
         first or it leaks. */
      free(existing->value.data);
      existing->value = value;
    } else {
      /* Capacity goes 16, 32, 64: the 17th record doubles it. */
      if (record_count == record_capacity) {
        record_capacity = record_capacity == 0 ? 16 : record_capacity * 2;
        records = realloc(records, record_capacity * sizeof(Record));
        if (records == NULL) abort();
      }
      records[record_count].store = handle;
      records[record_count].category = copy_blob(category.data, (size_t)category.len);
      records[record_count].key = copy_blob(key.data, (size_t)key.len);
      records[record_count].value = value;
      ++record_count;
    }
  }
  /* The callback owns its argument buffers and frees them even when it fails; the records hold
     copies. */
  release(category);
  release(key);
  release(data);
}

static void on_load(uint64_t handle, ByteBuffer category, ByteBuffer key, ByteBuffer* out_return,
                    CallStatus* status) {
  ++provider_calls;
  if (!fail_if_broken(status)) {
    Record* record = find(handle, category, key);
    /* An absent record is a normal answer, the single byte 0. A found one is 1, a four-byte length
       and the value, so three bytes of value make a reply of eight. */
    if (record == NULL) {
      *out_return = allocate(1);
      out_return->data[0] = 0;
    } else {
      *out_return = allocate(5 + record->value.len);
      out_return->data[0] = 1;
      put_u32(out_return->data + 1, (uint32_t)record->value.len);
      if (record->value.len > 0) memcpy(out_return->data + 5, record->value.data, record->value.len);
    }
  }
  release(category);
  release(key);
}

static void on_delete(uint64_t handle, ByteBuffer category, ByteBuffer key, uint8_t* out_return,
                      CallStatus* status) {
  (void)out_return;
  ++provider_calls;
  if (!fail_if_broken(status)) {
    Record* record = find(handle, category, key);
    /* Deleting an absent record is no error. Otherwise the last record moves into the gap, so the
       array's order is not kept. */
    if (record != NULL) {
      free(record->category.data);
      free(record->key.data);
      free(record->value.data);
      *record = records[--record_count];
    }
  }
  release(category);
  release(key);
}

static int listed(const Record* record, uint64_t store, ByteBuffer category) {
  return record->store == store && same(record->category, category);
}

static void on_list_keys(uint64_t handle, ByteBuffer category, ByteBuffer* out_return, CallStatus* status) {
  ++provider_calls;
  if (!fail_if_broken(status)) {
    /* The first pass measures and the second writes, both through listed(), so the size fits
       exactly. Keys of 2 and 3 bytes take 4 + 6 + 7 = 17 bytes; no keys give just a zero count. */
    size_t count = 0;
    size_t size = 4;
    for (size_t i = 0; i < record_count; ++i) {
      if (listed(&records[i], handle, category)) {
        ++count;
        size += 4 + records[i].key.len;
      }
    }
    *out_return = allocate(size);
    put_u32(out_return->data, (uint32_t)count);
    size_t offset = 4;
    for (size_t i = 0; i < record_count; ++i) {
      if (!listed(&records[i], handle, category)) continue;
      put_u32(out_return->data + offset, (uint32_t)records[i].key.len);
      if (records[i].key.len > 0) memcpy(out_return->data + offset + 4, records[i].key.data, records[i].key.len);
      offset += 4 + records[i].key.len;
    }
  }
  release(category);
}

static const ProtocolStateStorageProviderVTable kTable = {on_free, on_clone, on_store, on_load, on_delete,
                                                          on_list_keys};

const ProtocolStateStorageProviderVTable* memory_state_provider_table(void) { return &kTable; }

void memory_state_provider_set_broken(int broken) { provider_broken = broken; }

/* Leaves the call counter and the broken switch as they are. */
void memory_state_provider_clear(void) {
  for (size_t i = 0; i < record_count; ++i) {
    free(records[i].category.data);
    free(records[i].key.data);
    free(records[i].value.data);
  }
  free(records);
  records = NULL;
  record_count = record_capacity = 0;
}

size_t memory_state_provider_count(void) { return record_count; }

size_t memory_state_provider_calls(void) { return provider_calls; }

/* The visitor gets the table's own bytes, not copies, and must not store, delete or clear while
   the loop runs. */
void memory_state_provider_visit(uint64_t store, MemoryRecordVisitor visit, void* context) {
  for (size_t i = 0; i < record_count; ++i) {
    const Record* record = &records[i];
    if (record->store != store) continue;
    visit(context, record->category.data, record->category.len, record->value.data, record->value.len);
  }
}
