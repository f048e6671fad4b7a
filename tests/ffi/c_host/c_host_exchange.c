/* Two engines, alice and bob, exchanging one message over each link the
 * host plays: BLE in fragments, Wi-Fi Direct whole, and an Internet relay
 * that pulls, delivers with the sender as peer_id and confirms. Each
 * exchange checks the receiver's event and received message, the
 * acknowledgement's way back and the sender's delivery event; every result
 * buffer is freed here and every argument buffer is the library's. The BLE
 * exchange runs again with one host callback failing once on either side:
 * the message still arrives exactly once and is reported delivered. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "c_host_support.h"

/* The host callback that fails once, on which side. */
typedef enum { NO_FAULT, SENDER_NOTIFIER, RECEIVER_NOTIFIER, SENDER_EVENT, RECEIVER_EVENT } Fault;

/* Grows over the whole run and is not reset between exchanges, so exchange compares it with a
   value taken just before sending. */
static int ble_notifications = 0;
/* How many of the coming notifications are to fail. Back at 0 afterwards, it proves that the
   planned fault really happened. */
static int failing_notifications = 0;
/* The next event of this type fails its callback; NULL once it has. */
static const char* failing_event = NULL;

/* The error text is handed over with the status, so it is not released here. */
static void fail(CallStatus* status) {
  status->code = 2;
  status->error_buf = text_buffer("host callback failed");
}

static void on_fragments_available(uint64_t handle, uint8_t* out_return, CallStatus* status) {
  (void)handle;
  (void)out_return;
  /* Counted before the fault is considered, so a notification that fails still counts. */
  ++ble_notifications; /* the pulls come later, outside the engine's lock */
  if (failing_notifications > 0) {
    --failing_notifications;
    fail(status);
  }
}
static void on_event(uint64_t handle, ByteBuffer event, uint8_t* out_return, CallStatus* status) {
  (void)handle;
  (void)out_return;
  if (failing_event != NULL && contains(event, failing_event)) {
    /* Cleared before failing, so later events of the same type succeed. */
    failing_event = NULL;
    fail(status);
  }
  /* The callback owns the event and frees it on the failing path too; the search above must come
     first because it reads the buffer. */
  release(event);
}
static void forget_callback(uint64_t handle) { (void)handle; }
/* Handles here are plain numbers with nothing behind them, so a clone is the same number and a
   free does nothing. */
static uint64_t keep_callback(uint64_t handle) { return handle; }
/* Filled by position, so the order must follow the struct's members. The tables are static because
   their addresses are passed at registration and must stay valid afterwards. */
static const BleTransportCallbackVTable ble_table = {forget_callback, keep_callback, on_fragments_available};
static const EventCallbackVTable event_table = {forget_callback, keep_callback, on_event};

/* Enables just the one link under test, so a message cannot arrive by another route. The Device
   keeps the name pointer itself, so the name must outlive it. Calls are given ref(device.handle),
   which leaves the handle itself for free_device. */
static Device make_device(const char* name, Link link) {
  Device device = {name, NULL};
  CallStatus status = fresh_status();
  device.handle = bind_velkor_bind_fn_constructor_velkor_new(
      config_record(name, link == LINK_BLE, link == LINK_WIFI_DIRECT, link == LINK_INTERNET, 8), &status);
  CHECK(status.code == 0 && device.handle != NULL);
  bind_velkor_bind_fn_method_velkor_start(ref(device.handle), &status);
  CHECK(status.code == 0);
  return device;
}

static void free_device(Device* device) {
  CallStatus status = fresh_status();
  bind_velkor_bind_fn_free_velkor(device->handle, &status);
  CHECK(status.code == 0);
}

/* Polls until the queue is empty and counts the events that hold both texts. Events that do not
   match are thrown away as well, so a later call sees only newer ones, and two kinds cannot be
   looked for one after the other in the same batch. A NULL detail matches any event of the kind. */
int events_contain(VelkorHandle engine, const char* kind, const char* detail) {
  int found = 0;
  for (;;) {
    CallStatus status = fresh_status();
    ByteBuffer event = bind_velkor_bind_fn_method_velkor_poll_event(ref(engine), &status);
    CHECK(status.code == 0);
    /* The event is an optional whose first byte is its tag, 1 when present. Worked out before the
       release below, since it reads the buffer. */
    const int present = event.len > 0 && event.data[0] == 1;
    if (present && contains(event, kind) && (detail == NULL || contains(event, detail))) ++found;
    release(event);
    if (!present) return found;
  }
}

/* Lowers a bytes argument, which carries its count in front: 3 bytes become a buffer of 7. */
static ByteBuffer bytes_argument(const uint8_t* data, uint32_t length) {
  Bytes out = {NULL, 0, 0};
  put_u32(&out, length);
  for (uint32_t i = 0; i < length; ++i) put_byte(&out, data[i]);
  return to_buffer(&out);
}

/* Lowers a string argument, which has no count at the top level. The length is passed in because
   the text is a slice of a packet with no zero at its end. */
static ByteBuffer text_argument(const uint8_t* data, uint32_t length) {
  Bytes out = {NULL, 0, 0};
  for (uint32_t i = 0; i < length; ++i) put_byte(&out, data[i]);
  return to_buffer(&out);
}

/* Moves packets one way until the sender has none left and returns how many there were. Whatever
   the receiver queues in answer, such as an acknowledgement, waits for a carry in the other
   direction. */
int carry(const Device* from, const Device* to, Link link) {
  int moved = 0;
  for (;;) {
    CallStatus status = fresh_status();
    ByteBuffer packet;
    if (link == LINK_BLE) {
      packet = bind_velkor_bind_fn_method_velkor_ble_get_next_fragment(ref(from->handle), &status);
    } else if (link == LINK_WIFI_DIRECT) {
      packet = bind_velkor_bind_fn_method_velkor_wifi_direct_get_next_message(ref(from->handle), &status);
    } else {
      packet = bind_velkor_bind_fn_method_velkor_internet_get_next_message(ref(from->handle), &status);
    }
    CHECK(status.code == 0);
    /* A tag of 0 means nothing is waiting. That buffer is still the host's to free before leaving. */
    if (packet.len == 0 || packet.data[0] == 0) {
      release(packet);
      return moved;
    }
    /* OutboundPacket: peer, data. InternetOutboundMessage: message_id,
     * recipient, data, then three optionals. */
    const uint8_t* at = packet.data + 1;
    /* For a fragment to bob the tag is at 0, the length 3 at 1 to 4, the name at 5 to 7 and the
       data length at 8. On the Internet link this first text is the message id and the recipient
       comes second, so the two branches check different fields. */
    const uint32_t first_length = read_u32(at);
    const uint8_t* first = at + 4;
    at = first + first_length;
    if (link == LINK_INTERNET) {
      const uint32_t recipient_length = read_u32(at);
      CHECK(recipient_length == strlen(to->name) && memcmp(at + 4, to->name, recipient_length) == 0);
      at += 4 + recipient_length;
    } else {
      CHECK(first_length == strlen(to->name) && memcmp(first, to->name, first_length) == 0);
    }
    const uint32_t data_length = read_u32(at);
    const uint8_t* data = at + 4;
    ByteBuffer sender = text_buffer(from->name);
    /* Copied because the call takes over its argument, while `data` points into the packet that is
       released here. */
    ByteBuffer frame = bytes_argument(data, data_length);
    if (link == LINK_BLE) {
      bind_velkor_bind_fn_method_velkor_ble_fragment_received(ref(to->handle), sender, frame, &status);
    } else if (link == LINK_WIFI_DIRECT) {
      bind_velkor_bind_fn_method_velkor_wifi_direct_message_received(ref(to->handle), sender, frame, &status);
    } else {
      bind_velkor_bind_fn_method_velkor_internet_message_received(ref(to->handle), sender, frame, &status);
      CHECK(status.code == 0);
      /* Goes back to the sending engine, with the id read from the packet, once the receiver has
         been given the message. */
      bind_velkor_bind_fn_method_velkor_internet_confirm_sent(ref(from->handle), text_argument(first, first_length),
                                                              &status);
    }
    CHECK(status.code == 0);
    if (status.code != 0) {
      release(status.error_buf);
      status = fresh_status();
    }
    /* Not before this point, since `first` and `data` point into the packet. */
    release(packet);
    ++moved;
  }
}

/* Sets up one side of the link; an exchange needs it for both. BLE and Wi-Fi Direct must also be
   told of the peer, whereas the relay finds the recipient in each message. The final drain lets
   the event counts of an exchange start from nothing. */
void bring_up(const Device* device, const Device* peer, Link link) {
  CallStatus status = fresh_status();
  if (link == LINK_BLE) {
    bind_velkor_bind_fn_method_velkor_set_ble_transport_callback(ref(device->handle), 1, &status);
    bind_velkor_bind_fn_method_velkor_ble_status_changed(ref(device->handle), 1, &status);
    bind_velkor_bind_fn_method_velkor_ble_peer_discovered(ref(device->handle), text_buffer(peer->name), -50, &status);
    CHECK(bind_velkor_bind_fn_method_velkor_ble_get_peer_count(ref(device->handle), &status) == 1);
  } else if (link == LINK_WIFI_DIRECT) {
    bind_velkor_bind_fn_method_velkor_wifi_direct_status_changed(ref(device->handle), 1, &status);
    bind_velkor_bind_fn_method_velkor_wifi_direct_peer_connected(ref(device->handle), text_buffer(peer->name),
                                                                 &status);
  } else {
    bind_velkor_bind_fn_method_velkor_internet_status_changed(ref(device->handle), 1, &status);
  }
  CHECK(status.code == 0);
  if (status.code != 0) release(status.error_buf);
  events_contain(device->handle, "", NULL); /* link events are not what this checks */
}

/* `id` needs room for 36 characters and a closing zero. It is cleared first, so a result of the
   wrong length leaves an empty string and not stale text. */
void send_text(const Device* from, const Device* to, const char* content, char id[37]) {
  CallStatus status = fresh_status();
  Bytes priority = {NULL, 0, 0};
  put_u32(&priority, 3); /* High */
  Bytes no_reply = {NULL, 0, 0};
  /* A lone 0 tag: the optional is absent. */
  put_byte(&no_reply, 0);
  ByteBuffer result = bind_velkor_bind_fn_method_velkor_send_message(
      ref(from->handle), text_buffer(to->name), text_buffer(content), to_buffer(&priority), to_buffer(&no_reply),
      &status);
  CHECK(status.code == 0);
  CHECK(result.len == 36);
  memset(id, 0, 37);
  if (result.len == 36) memcpy(id, result.data, 36);
  if (status.code != 0) release(status.error_buf);
  release(result);
}

/* The ingress call ran the receive path: the message arrived once, as the
 * received event, and nothing is left for receive_message. */
static void expect_received(const Device* receiver, const char* id) {
  CallStatus status = fresh_status();
  ByteBuffer none = bind_velkor_bind_fn_method_velkor_receive_message(ref(receiver->handle), &status);
  CHECK(status.code == 0 && none.len == 1 && none.data[0] == 0);
  release(none);
  CHECK(events_contain(receiver->handle, "\"type\":\"message_received\"", id) == 1);
}

/* Runs one message from alice to bob and its acknowledgement back, on two new engines. Each check
   relies on the step before it: the receipt follows the first carry, the delivery event follows
   the second, and empty carries both ways then show that nothing is sent twice. */
static void exchange(Link link, const char* transport_name, Fault fault) {
  Device alice = make_device("alice", link);
  Device bob = make_device("bob", link);
  bring_up(&alice, &bob, link);
  bring_up(&bob, &alice, link);
  CallStatus status = fresh_status();
  if (fault == SENDER_EVENT || fault == RECEIVER_EVENT) {
    bind_velkor_bind_fn_method_velkor_set_event_callback(ref(alice.handle), 3, &status);
    bind_velkor_bind_fn_method_velkor_set_event_callback(ref(bob.handle), 3, &status);
    /* Both engines share one callback, so the event type picks the side: delivery is reported to
       alice and receipt to bob. */
    failing_event = fault == SENDER_EVENT ? "\"type\":\"message_delivered\"" : "\"type\":\"message_received\"";
  }

  char content[601];
  memset(content, 'm', 600);
  content[600] = 0;
  /* BLE keeps all 600 characters so that the message must be split; the other links carry 40 in a
     single frame. */
  if (link != LINK_BLE) content[40] = 0;
  char id[37];
  const int notified = ble_notifications;
  /* The comparison gives 1 or 0, so at most one notification fails. Set just before the send so
     that it hits alice's own message. */
  failing_notifications = fault == SENDER_NOTIFIER;
  send_text(&alice, &bob, content, id);
  /* Set after the send and before the carry, because bob queues his acknowledgement while
     receiving. */
  failing_notifications = fault == RECEIVER_NOTIFIER; /* bob's acknowledgement */
  const int frames = carry(&alice, &bob, link);
  if (link == LINK_BLE) {
    CHECK(frames > 3); /* 600 bytes at the default MTU of 185 */
    CHECK(ble_notifications > notified);
  } else {
    CHECK(frames == 1);
  }
  expect_received(&bob, id);

  /* The message has arrived, but alice cannot know it yet; only the carry back brings this to 0. */
  CHECK(bind_velkor_bind_fn_method_velkor_get_pending_ack_count(ref(alice.handle), &status) == 1);
  CHECK(carry(&bob, &alice, link) >= 1); /* the acknowledgement */
  CHECK(events_contain(alice.handle, "\"type\":\"message_delivered\"", transport_name) == 1);
  CHECK(bind_velkor_bind_fn_method_velkor_get_pending_ack_count(ref(alice.handle), &status) == 0);
  CHECK(failing_notifications == 0 && failing_event == NULL); /* the fault happened */
  CHECK(carry(&alice, &bob, link) == 0 && carry(&bob, &alice, link) == 0);

  if (link == LINK_INTERNET) {
    /* The relay could not send the next one: the report is taken without a
     * failure of the call, and the message is not delivered. */
    send_text(&alice, &bob, "second", id);
    ByteBuffer pulled = bind_velkor_bind_fn_method_velkor_internet_get_next_message(ref(alice.handle), &status);
    /* One tag byte, four of length and 36 of id make 41, so more must follow, and the id starts at
       offset 5. */
    CHECK(pulled.len > 41 && pulled.data[0] == 1 && memcmp(pulled.data + 5, id, 36) == 0);
    release(pulled);
    bind_velkor_bind_fn_method_velkor_internet_send_failed(ref(alice.handle), text_buffer(id), &status);
    CHECK(status.code == 0);
    CHECK(events_contain(alice.handle, "\"type\":\"message_delivered\"", NULL) == 0);
  }
  free_device(&alice);
  free_device(&bob);
}

void check_message_exchanges(void) {
  /* Both tables are registered before the first engine is made. */
  bind_velkor_bind_fn_init_callback_vtable_bletransportcallback(&ble_table);
  bind_velkor_bind_fn_init_callback_vtable_eventcallback(&event_table);
  exchange(LINK_BLE, "\"transport\":\"ble\"", NO_FAULT);
  exchange(LINK_WIFI_DIRECT, "\"transport\":\"wifiDirect\"", NO_FAULT);
  exchange(LINK_INTERNET, "\"transport\":\"internet\"", NO_FAULT);
  static const Fault faults[] = {SENDER_NOTIFIER, RECEIVER_NOTIFIER, SENDER_EVENT, RECEIVER_EVENT};
  /* The faults run on BLE because it is the only link for which bring_up sets the fragment
     callback. Each gets new engines, so nothing carries over from one fault to the next. */
  for (size_t i = 0; i < sizeof faults / sizeof faults[0]; ++i) exchange(LINK_BLE, "\"transport\":\"ble\"", faults[i]);
}
