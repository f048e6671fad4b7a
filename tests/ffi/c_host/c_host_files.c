/* Files through the C interface: alice sends a 100 KiB file to bob over
 * Wi-Fi Direct with encryption off, and bob's "file_received" event carries
 * the same bytes; then the four methods over host-fed assemblies. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "c_host_support.h"

/* Runs two started engines with the host as their link: carry_wifi takes frames from one engine's
   queue to the other, so the exchange alternates carrying, polling and processing until the
   receive event turns up. That event holds the file as base64 text, hence the test encodes its own
   copy to search for. A separate engine, never started, then takes chunks by hand, and its later
   refusals and cancels depend on the one chunk accepted first. */
#define FILE_BYTES (100u * 1024u)

static VelkorHandle make_engine(const char* name) {
  CallStatus status = fresh_status();
  VelkorHandle engine =
      bind_velkor_bind_fn_constructor_velkor_new(config_record(name, 0, 1, 0, 8), &status);
  CHECK(status.code == 0 && engine != NULL);
  bind_velkor_bind_fn_method_velkor_start(ref(engine), &status);
  bind_velkor_bind_fn_method_velkor_wifi_direct_status_changed(ref(engine), 1, &status);
  /* The first letter decides the other side, so the names must stay alice and bob, the same ones
     carry_wifi later passes as sender. */
  bind_velkor_bind_fn_method_velkor_wifi_direct_peer_connected(ref(engine), text_buffer(name[0] == 'a' ? "bob" : "alice"),
                                                               &status);
  CHECK(status.code == 0);
  return engine;
}

static ByteBuffer bytes_buffer(const uint8_t* data, uint32_t length) {
  Bytes out = {NULL, 0, 0};
  put_u32(&out, length);
  for (uint32_t i = 0; i < length; ++i) put_byte(&out, data[i]);
  return to_buffer(&out);
}

/* Moves every queued Wi-Fi Direct frame from one engine to the other. */
static int carry_wifi(VelkorHandle from, const char* from_name, VelkorHandle to) {
  int moved = 0;
  for (;;) {
    CallStatus status = fresh_status();
    ByteBuffer packet = bind_velkor_bind_fn_method_velkor_wifi_direct_get_next_message(ref(from), &status);
    CHECK(status.code == 0);
    /* The first byte is the option tag, 0 when no frame is left; testing the length first keeps an
       empty result from being read. */
    if (packet.len == 0 || packet.data[0] == 0) {
      release(packet);
      return moved;
    }
    const uint8_t* at = packet.data + 1;
    /* For a frame to bob this skips 4 + 3 bytes, so the frame's length stands at offset 8 of the
       packet and its bytes at 12. */
    at += 4 + read_u32(at); /* peer */
    const uint32_t length = read_u32(at);
    bind_velkor_bind_fn_method_velkor_wifi_direct_message_received(ref(to), text_buffer(from_name),
                                                                   bytes_buffer(at + 4, length), &status);
    CHECK(status.code == 0);
    if (status.code != 0) release(status.error_buf);
    release(packet);
    ++moved;
  }
}

static char* base64(const uint8_t* data, size_t length) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  /* Four characters for each started group of three bytes, plus the terminator: 102400 bytes make
     34134 groups, so 136536 characters. The caller frees the text. */
  char* out = malloc(4 * ((length + 2) / 3) + 1);
  size_t o = 0;
  for (size_t i = 0; i < length; i += 3) {
    /* Missing bytes of the last group count as zero and their characters become '='; a lone byte 1
       gives indices 0 and 16, so "AQ==". */
    const uint32_t b = (uint32_t)data[i] << 16 | (i + 1 < length ? (uint32_t)data[i + 1] << 8 : 0) |
                       (i + 2 < length ? data[i + 2] : 0);
    out[o++] = kAlphabet[(b >> 18) & 63];
    out[o++] = kAlphabet[(b >> 12) & 63];
    out[o++] = i + 1 < length ? kAlphabet[(b >> 6) & 63] : '=';
    out[o++] = i + 2 < length ? kAlphabet[b & 63] : '=';
  }
  out[o] = 0;
  return out;
}

/* Drains the events; counts those holding every given text (NULL ends). */
static int count_events(VelkorHandle engine, const char* first, const char* second, const char* third) {
  int found = 0;
  for (;;) {
    CallStatus status = fresh_status();
    ByteBuffer event = bind_velkor_bind_fn_method_velkor_poll_event(ref(engine), &status);
    const int present = event.len > 0 && event.data[0] == 1;
    /* Events that do not match are dropped too, so a later call cannot find what an earlier one
       passed over. */
    if (present && contains(event, first) && (second == NULL || contains(event, second)) &&
        (third == NULL || contains(event, third))) {
      ++found;
    }
    release(event);
    if (!present) return found;
  }
}

static void check_file_exchange(void) {
  VelkorHandle alice = make_engine("alice");
  VelkorHandle bob = make_engine("bob");
  count_events(alice, "", NULL, NULL);
  count_events(bob, "", NULL, NULL);

  uint8_t* file = malloc(FILE_BYTES);
  /* The low byte of i * 7 repeats every 256 bytes; the shift alters it every 512, so exchanged
     blocks would show up in the comparison. */
  for (uint32_t i = 0; i < FILE_BYTES; ++i) file[i] = (uint8_t)((i * 7u) ^ (i >> 9));
  CallStatus status = fresh_status();
  ByteBuffer id = bind_velkor_bind_fn_method_velkor_send_file(ref(alice), text_buffer("bob"),
                                                              bytes_buffer(file, FILE_BYTES), text_buffer("data.bin"),
                                                              &status);
  CHECK(status.code == 0);
  CHECK(id.len == 41 && memcmp(id.data, "file_", 5) == 0);
  char file_id[42] = {0};
  if (id.len == 41) memcpy(file_id, id.data, 41);
  release(id);

  char* encoded = base64(file, FILE_BYTES);
  int received = 0;
  /* The round that receives the file still runs to its end, so frames bob queued reach alice
     before her media_sent event is counted. A transfer that never completes ends after 20 rounds
     as a failed check. */
  for (int round = 0; round < 20 && received == 0; ++round) {
    carry_wifi(alice, "alice", bob);
    received += count_events(bob, "\"type\":\"file_received\"", file_id, encoded);
    carry_wifi(bob, "bob", alice);
    bind_velkor_bind_fn_method_velkor_process(ref(alice), &status);
    bind_velkor_bind_fn_method_velkor_process(ref(bob), &status);
  }
  CHECK(received == 1);
  CHECK(count_events(alice, "\"type\":\"media_sent\"", file_id, NULL) == 1);
  free(encoded);
  free(file);
  bind_velkor_bind_fn_free_velkor(alice, &status);
  bind_velkor_bind_fn_free_velkor(bob, &status);
}

static void feed_chunk(VelkorHandle engine, uint32_t index, uint32_t total, CallStatus* status) {
  const uint8_t data[4] = {1, 2, 3, 4};
  bind_velkor_bind_fn_method_velkor_process_file_chunk(
      ref(engine), text_buffer("host-file"), index, total, 16, text_buffer("h.bin"),
      text_buffer("0000000000000000000000000000000000000000000000000000000000000000"), bytes_buffer(data, 4), status);
}

static void check_host_assemblies(void) {
  CallStatus status = fresh_status();
  VelkorHandle engine = bind_velkor_bind_fn_constructor_velkor_new(config_record("carol", 1, 0, 0, 8), &status);
  CHECK(status.code == 0);

  feed_chunk(engine, 0, 4, &status);
  CHECK(status.code == 0);
  ByteBuffer progress = bind_velkor_bind_fn_method_velkor_get_file_progress(ref(engine), text_buffer("host-file"),
                                                                            &status);
  /* Some(FileProgress{file_id, chunks_received 1, total_chunks 4, percentage 25}) */
  CHECK(status.code == 0 && progress.len == 1 + 4 + 9 + 4 + 4 + 1);
  if (progress.len == 23) {
    /* The 9-character id fixes the offsets: 1 + 4 + 9 = 14 for the chunks received, 18 for the
       total, 22 for the percentage, where 1 of 4 gives 25. */
    CHECK(progress.data[0] == 1 && read_u32(progress.data + 14) == 1 && read_u32(progress.data + 18) == 4);
    CHECK(progress.data[22] == 25);
  }
  release(progress);
  progress = bind_velkor_bind_fn_method_velkor_get_file_progress(ref(engine), text_buffer("unknown"), &status);
  CHECK(status.code == 0 && progress.len == 1 && progress.data[0] == 0);
  release(progress);

  /* Indices start at 0, so index 4 of 4 is one past the last chunk. */
  feed_chunk(engine, 4, 4, &status);
  expect_error(&status, 20, "Invalid argument: File chunk rejected: invalid_chunk");
  /* Three of four chunks are still absent, so finalising fails but keeps the assembly: the first
     cancel below finds it, the second does not. */
  bind_velkor_bind_fn_method_velkor_finalize_file(ref(engine), text_buffer("host-file"), &status);
  expect_error(&status, 8, "Invalid state: File not found or incomplete");
  bind_velkor_bind_fn_method_velkor_cancel_file_transfer(ref(engine), text_buffer("host-file"), &status);
  CHECK(status.code == 0);
  bind_velkor_bind_fn_method_velkor_cancel_file_transfer(ref(engine), text_buffer("host-file"), &status);
  expect_error(&status, 8, "Invalid state: File transfer not found");
  bind_velkor_bind_fn_free_velkor(engine, &status);
}

void check_file_transfers(void) {
  check_file_exchange();
  check_host_assemblies();
}
