/* Two engines form a group through the C interface alone: alice creates it
 * under a name with blanks around it, bob's key package arrives by
 * neighbour discovery, alice invites bob and bob joins; both report alice
 * admin and bob member, and each group send puts one "__GRP_MLS_MSG__" frame
 * for the other on the Wi-Fi Direct link. The one-to-one session group a
 * direct message creates is never listed. */
#include <stdlib.h>
#include <string.h>

#include "c_host_support.h"
#include "memory_state_provider.h"

static Device group_device(const char* label, uint64_t store) {
  CallStatus status = fresh_status();
  Device device = {NULL, bind_velkor_bind_fn_constructor_velkor_new(sealed_wifi_direct_config_record(label), &status)};
  CHECK(status.code == 0);
  bind_velkor_bind_fn_method_velkor_initialize_mls(ref(device.handle), store, store + 1, &status);
  CHECK(status.code == 0);
  device.name = address_of(device.handle);
  CHECK(device.name != NULL);
  bind_velkor_bind_fn_method_velkor_start(ref(device.handle), &status);
  CHECK(status.code == 0);
  return device;
}

/* Moves Wi-Fi Direct frames both ways until none is left; returns how many
 * of them carried a group message copy. */
static int settle(const Device* a, const Device* b) {
  int group_copies = 0;
  for (int round = 0; round < 8; ++round) {
    int moved = 0;
    const Device* pairs[2][2] = {{a, b}, {b, a}};
    for (int p = 0; p < 2; ++p) {
      const Device* from = pairs[p][0];
      const Device* to = pairs[p][1];
      for (;;) {
        CallStatus status = fresh_status();
        ByteBuffer packet = bind_velkor_bind_fn_method_velkor_wifi_direct_get_next_message(ref(from->handle), &status);
        if (packet.len == 0 || packet.data[0] == 0) {
          release(packet);
          break;
        }
        /* OutboundPacket: peer, data */
        const uint32_t peer_length = read_u32(packet.data + 1);
        CHECK(peer_length == strlen(to->name) && memcmp(packet.data + 5, to->name, peer_length) == 0);
        const uint8_t* at = packet.data + 5 + peer_length;
        const uint32_t data_length = read_u32(at);
        Bytes frame = {NULL, 0, 0};
        put_u32(&frame, data_length);
        for (uint32_t i = 0; i < data_length; ++i) put_byte(&frame, at[4 + i]);
        ByteBuffer whole = to_buffer(&frame);
        group_copies += contains(whole, "__GRP_MLS_MSG__");
        bind_velkor_bind_fn_method_velkor_wifi_direct_message_received(ref(to->handle), text_buffer(from->name), whole,
                                                                       &status);
        CHECK(status.code == 0);
        release(packet);
        ++moved;
      }
    }
    if (moved == 0) break;
  }
  return group_copies;
}

/* The text of a string result, or of the first field of a record. */
static char* first_text(ByteBuffer buffer) {
  char* text = NULL;
  if (buffer.len >= 4) {
    const uint32_t length = read_u32(buffer.data);
    if (4 + (size_t)length <= (size_t)buffer.len) {
      text = calloc(length + 1, 1);
      if (text == NULL) abort();
      memcpy(text, buffer.data + 4, length);
    }
  }
  release(buffer);
  return text;
}

static int role_is(const Device* device, const char* group, const char* member, const char* role) {
  CallStatus status = fresh_status();
  ByteBuffer result = bind_velkor_bind_fn_method_velkor_get_member_role(ref(device->handle), text_buffer(group),
                                                                        text_buffer(member), &status);
  const int same = status.code == 0 && result.len == strlen(role) && memcmp(result.data, role, result.len) == 0;
  release(result);
  return same;
}

/* Sends in the group; returns the number of message ids of the result. */
static uint32_t send_in_group(const Device* from, const char* group, const char* text) {
  CallStatus status = fresh_status();
  Bytes priority = {NULL, 0, 0};
  put_byte(&priority, 0); /* absent: Medium */
  Bytes no_reply = {NULL, 0, 0};
  put_byte(&no_reply, 0);
  ByteBuffer ids = bind_velkor_bind_fn_method_velkor_send_group_message(
      ref(from->handle), text_buffer(group), text_buffer(text), to_buffer(&priority), to_buffer(&no_reply), &status);
  CHECK(status.code == 0);
  const uint32_t count = ids.len >= 4 ? read_u32(ids.data) : 0;
  CHECK(ids.len == 4 + count * (4 + 36));
  release(ids);
  return count;
}

void check_group_exports(void) {
  bind_velkor_bind_fn_init_callback_vtable_mlsstorageprovider(memory_state_provider_table());
  bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(memory_state_provider_table());
  Device alice = group_device("alice", 801);
  Device bob = group_device("bob", 811);
  if (alice.name == NULL || bob.name == NULL) return;
  bring_up(&alice, &bob, LINK_WIFI_DIRECT);
  bring_up(&bob, &alice, LINK_WIFI_DIRECT);
  settle(&alice, &bob);

  CallStatus status = fresh_status();
  char* group = first_text(
      bind_velkor_bind_fn_method_velkor_create_group(ref(alice.handle), text_buffer("  Friends "), &status));
  CHECK(status.code == 0 && group != NULL && strncmp(group, "group:", 6) == 0);
  if (group == NULL) return;
  CHECK(events_contain(alice.handle, "\"type\":\"group_created\"", "\"name\":\"  Friends \"") == 1);

  bind_velkor_bind_fn_method_velkor_invite_to_group(ref(alice.handle), text_buffer(group), text_buffer(bob.name),
                                                    &status);
  CHECK(status.code == 0);
  settle(&alice, &bob);
  CHECK(events_contain(alice.handle, "\"type\":\"group_member_added\"", bob.name) == 1);
  CHECK(events_contain(bob.handle, "\"type\":\"group_member_added\"", "\"group_name\":\"  Friends \"") == 1);
  for (int i = 0; i < 2; ++i) {
    const Device* device = i == 0 ? &alice : &bob;
    CHECK(role_is(device, group, alice.name, "admin"));
    CHECK(role_is(device, group, bob.name, "member"));
  }

  CHECK(send_in_group(&alice, group, "hello group") == 1);
  CHECK(events_contain(alice.handle, "\"type\":\"group_message_sent\"", group) == 1);
  CHECK(settle(&alice, &bob) == 1);
  CHECK(send_in_group(&bob, group, "hello back") == 1);
  CHECK(events_contain(bob.handle, "\"type\":\"group_message_sent\"", group) == 1);
  CHECK(settle(&alice, &bob) == 1);

  /* A direct message sets up a one-to-one session group: still one group listed. */
  char id[37];
  send_text(&alice, &bob, "direct", id);
  settle(&alice, &bob);
  ByteBuffer groups = bind_velkor_bind_fn_method_velkor_list_groups(ref(alice.handle), &status);
  CHECK(status.code == 0 && groups.len >= 4 && read_u32(groups.data) == 1);
  CHECK(contains(groups, group) && !contains(groups, "session:"));
  release(groups);

  free(group);
  bind_velkor_bind_fn_free_velkor(alice.handle, &status);
  bind_velkor_bind_fn_free_velkor(bob.handle, &status);
  free((char*)alice.name);
  free((char*)bob.name);
  memory_state_provider_clear();
}
