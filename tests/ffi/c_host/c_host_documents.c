/* Documents through the DataStore exports: a DataStore over the demo's
 * in-memory provider edits and reads a document; errors come back as
 * declared errors with their texts; a short "data" buffer is a failed lift;
 * the DataStore keeps working after the host freed its Velkor handle;
 * documents survive a restart over the same storage. */
#include <string.h>

#include "c_host_support.h"
#include "memory_state_provider.h"
#include "velkor/velkor.h"

static DataStoreHandle store_ref(DataStoreHandle store) {
  CallStatus status = fresh_status();
  return bind_velkor_bind_fn_clone_datastore(store, &status);
}

static int buffer_equals(ByteBuffer buffer, const char* text) {
  size_t length = strlen(text);
  int equal = buffer.len == length && (length == 0 || memcmp(buffer.data, text, length) == 0);
  release(buffer);
  return equal;
}

/* Two engines one after the other over the same host storage: the first
 * edits, flushes one edit and leaves a second unflushed (its release
 * flushes it); the second reads both back and keeps counting. */
static void check_documents_survive_a_restart(void) {
  bind_velkor_bind_fn_init_callback_vtable_mlsstorageprovider(memory_state_provider_table());
  for (int run = 0; run < 2; ++run) {
    CallStatus status = fresh_status();
    VelkorHandle engine = bind_velkor_bind_fn_constructor_velkor_new(document_config_record("rhea"), &status);
    CHECK(status.code == 0 && engine != NULL);
    bind_velkor_bind_fn_method_velkor_initialize_mls(ref(engine), 611, 612, &status);
    CHECK(status.code == 0);
    DataStoreHandle store = bind_velkor_bind_fn_constructor_datastore_new(engine, &status);
    if (run == 0) {
      bind_velkor_bind_fn_method_datastore_create_doc(store_ref(store), text_buffer("home"), text_buffer("plan"),
                                                      &status);
      bind_velkor_bind_fn_method_datastore_text_insert(store_ref(store), text_buffer("home"), text_buffer("plan"),
                                                       text_buffer("t"), 0, text_buffer("flushed"), &status);
      bind_velkor_bind_fn_method_datastore_flush(store_ref(store), text_buffer("home"), text_buffer("plan"),
                                                 &status);
      bind_velkor_bind_fn_method_datastore_text_insert(store_ref(store), text_buffer("home"), text_buffer("plan"),
                                                       text_buffer("t"), 7, text_buffer(" and not"), &status);
      CHECK(status.code == 0);
    } else {
      CHECK(buffer_equals(bind_velkor_bind_fn_method_datastore_text_value(store_ref(store), text_buffer("home"),
                                                                          text_buffer("plan"), text_buffer("t"),
                                                                          &status),
                          "flushed and not"));
      ByteBuffer docs = bind_velkor_bind_fn_method_datastore_list_docs(store_ref(store), text_buffer("home"), &status);
      CHECK(docs.len == 12 && contains(docs, "plan")); /* one string: i32 count, i32 length, "plan" */
      release(docs);
      CHECK(status.code == 0);
    }
    bind_velkor_bind_fn_free_datastore(store, &status);
  }
}

void check_document_exports(void) {
  bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(memory_state_provider_table());
  CallStatus status = fresh_status();
  VelkorHandle engine = bind_velkor_bind_fn_constructor_velkor_new(document_config_record("dora"), &status);
  CHECK(status.code == 0 && engine != NULL);
  DataStoreHandle store = bind_velkor_bind_fn_constructor_datastore_with_storage(ref(engine), 501, &status);
  CHECK(status.code == 0 && store != NULL);
  /* The host lets go of its engine handle: the DataStore holds its own. */
  bind_velkor_bind_fn_free_velkor(engine, &status);

  bind_velkor_bind_fn_method_datastore_map_set(store_ref(store), text_buffer("home"), text_buffer("notes"),
                                               text_buffer("meta"), text_buffer("title"),
                                               text_buffer("{\"kind\":\"text\",\"value\":\"Plan\"}"), &status);
  bind_velkor_bind_fn_method_datastore_text_insert(store_ref(store), text_buffer("home"), text_buffer("notes"),
                                                   text_buffer("body"), 0, text_buffer("hello world"), &status);
  bind_velkor_bind_fn_method_datastore_counter_increment(store_ref(store), text_buffer("home"), text_buffer("notes"),
                                                         text_buffer("views"), 2.0, &status);
  CHECK(status.code == 0);

  ByteBuffer title = bind_velkor_bind_fn_method_datastore_map_get_json(
      store_ref(store), text_buffer("home"), text_buffer("notes"), text_buffer("meta"), text_buffer("title"), &status);
  /* optional<string>: tag 1, i32 length, the text. */
  CHECK(title.len > 5 && title.data[0] == 1 && contains(title, "{\"kind\":\"text\",\"value\":\"Plan\"}"));
  release(title);
  CHECK(buffer_equals(bind_velkor_bind_fn_method_datastore_text_value(store_ref(store), text_buffer("home"),
                                                                      text_buffer("notes"), text_buffer("body"),
                                                                      &status),
                      "hello world"));
  CHECK(bind_velkor_bind_fn_method_datastore_counter_value(store_ref(store), text_buffer("home"),
                                                           text_buffer("notes"), text_buffer("views"),
                                                           &status) == 2.0);
  ByteBuffer json = bind_velkor_bind_fn_method_datastore_doc_json(store_ref(store), text_buffer("home"),
                                                                  text_buffer("notes"), &status);
  CHECK(contains(json, "\"body\":\"hello world\""));
  release(json);
  CHECK(status.code == 0);

  /* Declared errors: wire value 20 is InvalidArgument. */
  bind_velkor_bind_fn_method_datastore_text_delete(store_ref(store), text_buffer("home"), text_buffer("notes"),
                                                   text_buffer("body"), 10, 5, &status);
  expect_error(&status, 20, "Invalid argument: position 15 is out of range for length 11");

  /* A "data" buffer whose count says 10 but holds 4 bytes. */
  Bytes data = {NULL, 0, 0};
  put_u32(&data, 10);
  for (uint8_t i = 0; i < 4; ++i) put_byte(&data, i);
  ByteBuffer hash = bind_velkor_bind_fn_method_datastore_attachment_hash(store_ref(store), to_buffer(&data), &status);
  CHECK(status.code == 2 && hash.len == 0);
  CHECK(contains(status.error_buf, "Failed to convert arg 'data':\n"));
  release(status.error_buf);
  status = fresh_status();

  bind_velkor_bind_fn_free_datastore(store, &status);
  CHECK(status.code == 0);
  check_documents_survive_a_restart();
}
