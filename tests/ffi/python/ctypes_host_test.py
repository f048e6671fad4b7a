"""A Python host driving libvelkor.so through ctypes, the way generated
bindings do: it encodes its own arguments, registers an event callback,
builds an engine from configuration bytes, starts, ticks, polls events,
reads statistics, stops, and checks refusals and buffer ownership.

Usage: ctypes_host_test.py PATH_TO_LIBVELKOR
"""

import base64
import ctypes
import json
import os
import struct
import sys
import tempfile
import time
import unittest

LIBRARY_PATH = sys.argv.pop(1) if len(sys.argv) > 1 else "libvelkor.so"


class ByteBuffer(ctypes.Structure):
    _fields_ = [("capacity", ctypes.c_uint64), ("len", ctypes.c_uint64), ("data", ctypes.POINTER(ctypes.c_uint8))]


class ForeignBytes(ctypes.Structure):
    _fields_ = [("len", ctypes.c_int32), ("data", ctypes.POINTER(ctypes.c_uint8))]


class CallStatus(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int8), ("error_buf", ByteBuffer)]


FREE = ctypes.CFUNCTYPE(None, ctypes.c_uint64)
CLONE = ctypes.CFUNCTYPE(ctypes.c_uint64, ctypes.c_uint64)
ON_EVENT = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ByteBuffer, ctypes.POINTER(ctypes.c_uint8), ctypes.POINTER(CallStatus))


class EventCallbackVTable(ctypes.Structure):
    _fields_ = [("free", FREE), ("clone", CLONE), ("on_event", ON_EVENT)]


STORE = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ByteBuffer, ByteBuffer, ByteBuffer, ctypes.POINTER(ctypes.c_uint8),
                         ctypes.POINTER(CallStatus))
LOAD = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ByteBuffer, ByteBuffer, ctypes.POINTER(ByteBuffer),
                        ctypes.POINTER(CallStatus))
DELETE = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ByteBuffer, ByteBuffer, ctypes.POINTER(ctypes.c_uint8),
                          ctypes.POINTER(CallStatus))
LIST_KEYS = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ByteBuffer, ctypes.POINTER(ByteBuffer), ctypes.POINTER(CallStatus))


class StorageProviderVTable(ctypes.Structure):
    _fields_ = [("free", FREE), ("clone", CLONE), ("store", STORE), ("load", LOAD), ("delete", DELETE),
                ("list_keys", LIST_KEYS)]


lib = ctypes.CDLL(LIBRARY_PATH)
HANDLE = ctypes.c_void_p
STATUS = ctypes.POINTER(CallStatus)


def declare(name, result, *arguments):
    function = getattr(lib, name)
    function.restype = result
    function.argtypes = list(arguments)
    return function


buffer_from_bytes = declare("ffi_velkor_bind_buffer_from_bytes", ByteBuffer, ForeignBytes, STATUS)
buffer_free = declare("ffi_velkor_bind_buffer_free", None, ByteBuffer, STATUS)
contract_version = declare("ffi_velkor_bind_bind_contract_version", ctypes.c_uint32)
register_events = declare("bind_velkor_bind_fn_init_callback_vtable_eventcallback", None,
                          ctypes.POINTER(EventCallbackVTable))
register_state_storage = declare("bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider", None,
                                 ctypes.POINTER(StorageProviderVTable))
run_storage_conformance = declare("bind_velkor_bind_fn_func_run_storage_conformance", ByteBuffer, ctypes.c_uint64,
                                  STATUS)
register_mls_storage = declare("bind_velkor_bind_fn_init_callback_vtable_mlsstorageprovider", None,
                               ctypes.POINTER(StorageProviderVTable))
derive_address = declare("bind_velkor_bind_fn_func_derive_address", ByteBuffer, ByteBuffer, STATUS)
parse_invite = declare("bind_velkor_bind_fn_func_parse_invite", ByteBuffer, ByteBuffer, STATUS)
verify_identity_assertion = declare("bind_velkor_bind_fn_func_verify_identity_assertion", ByteBuffer, ByteBuffer,
                                    STATUS)
velkor_new = declare("bind_velkor_bind_fn_constructor_velkor_new", HANDLE, ByteBuffer, STATUS)
velkor_clone = declare("bind_velkor_bind_fn_clone_velkor", HANDLE, HANDLE, STATUS)
velkor_free = declare("bind_velkor_bind_fn_free_velkor", None, HANDLE, STATUS)


def method(name, result, *arguments):
    return declare("bind_velkor_bind_fn_method_velkor_" + name, result, HANDLE, *arguments, STATUS)


start = method("start", None)
stop = method("stop", None)
process = method("process", None)
get_state = method("get_state", ByteBuffer)
poll_event = method("poll_event", ByteBuffer)
set_event_callback = method("set_event_callback", None, ctypes.c_uint64)
get_dedup_stats = method("get_dedup_stats", ByteBuffer)
get_dors_config = method("get_dors_config", ByteBuffer)
set_battery_state = method("set_battery_state", None, ctypes.c_uint8, ctypes.c_int8)
get_battery_level = method("get_battery_level", ByteBuffer)
update_relay_config = method("update_relay_config", None, ByteBuffer)
get_relay_config = method("get_relay_config", ByteBuffer)
get_pending_ack_count = method("get_pending_ack_count", ctypes.c_uint64)
send_message = method("send_message", ByteBuffer, ByteBuffer, ByteBuffer, ByteBuffer, ByteBuffer)
receive_message = method("receive_message", ByteBuffer)
ble_status_changed = method("ble_status_changed", None, ctypes.c_int8)
ble_peer_discovered = method("ble_peer_discovered", None, ByteBuffer, ctypes.c_int16)
ble_fragment_received = method("ble_fragment_received", None, ByteBuffer, ByteBuffer)
ble_get_next_fragment = method("ble_get_next_fragment", ByteBuffer)
wifi_direct_status_changed = method("wifi_direct_status_changed", None, ctypes.c_int8)
wifi_direct_peer_connected = method("wifi_direct_peer_connected", None, ByteBuffer)
wifi_direct_message_received = method("wifi_direct_message_received", None, ByteBuffer, ByteBuffer)
wifi_direct_get_next_message = method("wifi_direct_get_next_message", ByteBuffer)
internet_status_changed = method("internet_status_changed", None, ctypes.c_int8)
internet_message_received = method("internet_message_received", None, ByteBuffer, ByteBuffer)
internet_get_next_message = method("internet_get_next_message", ByteBuffer)
internet_confirm_sent = method("internet_confirm_sent", None, ByteBuffer)
internet_send_failed = method("internet_send_failed", None, ByteBuffer)
internet_address_declared = method("internet_address_declared", None, ByteBuffer)
internet_address_declaration_refused = method("internet_address_declaration_refused", None, ByteBuffer)
reticulum_address_declared = method("reticulum_address_declared", None, ByteBuffer)
reticulum_address_declaration_refused = method("reticulum_address_declaration_refused", None, ByteBuffer)
gateway_address_declaration = method("gateway_address_declaration", ByteBuffer, ByteBuffer)
send_file = method("send_file", ByteBuffer, ByteBuffer, ByteBuffer, ByteBuffer)
process_file_chunk = method("process_file_chunk", None, ByteBuffer, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint64,
                            ByteBuffer, ByteBuffer, ByteBuffer)
get_file_progress = method("get_file_progress", ByteBuffer, ByteBuffer)
finalize_file = method("finalize_file", None, ByteBuffer)
cancel_file_transfer = method("cancel_file_transfer", None, ByteBuffer)
initialize_mls = method("initialize_mls", None, ctypes.c_uint64, ctypes.c_uint64)
is_mls_initialized = method("is_mls_initialized", ctypes.c_int8)
local_address = method("local_address", ByteBuffer)
get_identity_public_key = method("get_identity_public_key", ByteBuffer)
sign_data = method("sign_data", ByteBuffer, ByteBuffer)
verify_signature = method("verify_signature", ctypes.c_int8, ByteBuffer, ByteBuffer, ByteBuffer)
identity_assertion = method("identity_assertion", ByteBuffer, ByteBuffer)
create_invite = method("create_invite", ByteBuffer, ByteBuffer, ctypes.c_int8)
derive_user_id_from_public_key = method("derive_user_id_from_public_key", ByteBuffer, ByteBuffer)
establish_secure_session = method("establish_secure_session", ByteBuffer, ByteBuffer)
get_establishment_state = method("get_establishment_state", ByteBuffer, ByteBuffer)
has_pending_key_package = method("has_pending_key_package", ctypes.c_int8, ByteBuffer)
rekey_session = method("rekey_session", ctypes.c_int8, ByteBuffer)
mls_create_session = method("mls_create_session", ByteBuffer, ByteBuffer)
mls_delete_session = method("mls_delete_session", None, ByteBuffer)
mls_has_session = method("mls_has_session", ctypes.c_int8, ByteBuffer)
mls_list_sessions = method("mls_list_sessions", ByteBuffer)
mls_encrypt_for_user = method("mls_encrypt_for_user", ByteBuffer, ByteBuffer, ByteBuffer)
mls_decrypt = method("mls_decrypt", ByteBuffer, ByteBuffer)
mls_decrypt_from_user = method("mls_decrypt_from_user", ByteBuffer, ByteBuffer)
mls_join_session = method("mls_join_session", ByteBuffer, ByteBuffer)
mls_process_welcome = method("mls_process_welcome", ByteBuffer, ByteBuffer)
mls_get_pending_welcome = method("mls_get_pending_welcome", ByteBuffer, ByteBuffer)
mls_clear_pending_welcome = method("mls_clear_pending_welcome", None, ByteBuffer)
mls_generate_key_package = method("mls_generate_key_package", ByteBuffer)
mls_get_or_create_key_package = method("mls_get_or_create_key_package", ByteBuffer)
mls_get_pending_key_packages = method("mls_get_pending_key_packages", ByteBuffer)
mls_mark_key_package_synced = method("mls_mark_key_package_synced", None, ByteBuffer)
mls_import_key_package = method("mls_import_key_package", None, ByteBuffer, ByteBuffer)
initialize_mls_with_file_stores = method("initialize_mls_with_file_stores", None, ByteBuffer, ByteBuffer, ByteBuffer)
close_file_stores = method("close_file_stores", None)
block_user = method("block_user", None, ByteBuffer)
is_user_blocked = method("is_user_blocked", ctypes.c_int8, ByteBuffer)


# ---- The boundary encoding, host side ----

def string(text):
    data = text.encode()
    return struct.pack(">i", len(data)) + data


def config_record(initial_ttl=8, links=(True, False, True, False, False), user="alice", sealed=False, documents=False):
    record = string("chat") + string(user)
    record += bytes(int(on) for on in links)
    record += bytes([0, initial_ttl]) + bytes([int(sealed)] * 4)  # prefer_online, initial_ttl, encryption switches
    record += struct.pack(">QQQiBI", 10, 100, 60000, 1, 0, 50)  # pending queue, policy, pacing, members
    record += bytes(11) + bytes([0, 0])                           # fields 20-30, no overrides
    record += bytes([int(documents), 0])                          # data_layer_enabled, require_control_freshness
    return record


def to_buffer(data):
    status = CallStatus()
    array = (ctypes.c_uint8 * len(data)).from_buffer_copy(data) if data else None
    buffer = buffer_from_bytes(ForeignBytes(len(data), ctypes.cast(array, ctypes.POINTER(ctypes.c_uint8))), status)
    assert status.code == 0
    return buffer


def take(buffer):
    """Copies a library buffer out and frees it: results belong to the host."""
    data = ctypes.string_at(buffer.data, buffer.len) if buffer.len else b""
    status = CallStatus()
    buffer_free(buffer, status)
    assert status.code == 0
    return data


def declared_error(status):
    assert status.code == 1, status.code
    data = take(status.error_buf)
    kind, length = struct.unpack(">ii", data[:8])
    assert len(data) == 8 + length
    return kind, data[8:].decode()


class Events:
    def __init__(self):
        self.received = []
        self.freed = []
        self.clones = 0
        self.table = EventCallbackVTable(FREE(self.free), CLONE(self.clone), ON_EVENT(self.on_event))

    def free(self, handle):
        self.freed.append(handle)

    def clone(self, handle):
        self.clones += 1
        return handle

    def on_event(self, handle, event, out_return, status):
        self.received.append((handle, json.loads(take(event))))


EVENTS = Events()
register_events(ctypes.byref(EVENTS.table))


class MemoryStateStorage:
    """A storage provider over a dict, one store per handle (it serves the
    ProtocolStateStorageProvider and the MlsStorageProvider tables alike);
    `broken` makes every call fail with status 2, as a callback that raised
    would."""

    def __init__(self):
        self.records = {}
        self.broken = False
        self.table = StorageProviderVTable(FREE(lambda handle: None), CLONE(lambda handle: handle),
                                           STORE(self.store), LOAD(self.load), DELETE(self.delete),
                                           LIST_KEYS(self.list_keys))

    def fails(self, status):
        if self.broken:
            status[0].code = 2
            status[0].error_buf = to_buffer(b"provider is broken")
        return self.broken

    def store(self, handle, category, key, data, out_return, status):
        slot = (handle, take(category), take(key))
        value = take(data)[4:]
        if not self.fails(status):
            self.records[slot] = value

    def load(self, handle, category, key, out_return, status):
        slot = (handle, take(category), take(key))
        if not self.fails(status):
            value = self.records.get(slot)
            out_return[0] = to_buffer(b"\x00" if value is None else b"\x01" + struct.pack(">i", len(value)) + value)

    def delete(self, handle, category, key, out_return, status):
        slot = (handle, take(category), take(key))
        if not self.fails(status):
            self.records.pop(slot, None)

    def list_keys(self, handle, category, out_return, status):
        category = take(category)
        if not self.fails(status):
            keys = [key for (store, owner, key) in self.records if store == handle and owner == category]
            out_return[0] = to_buffer(struct.pack(">i", len(keys)) + b"".join(struct.pack(">i", len(k)) + k
                                                                             for k in keys))


STATE_STORAGE = MemoryStateStorage()
register_state_storage(ctypes.byref(STATE_STORAGE.table))
register_mls_storage(ctypes.byref(STATE_STORAGE.table))

ALL_PASSED = {"passed": ["key_types_are_separate_namespaces", "store_then_load", "binary_values_round_trip",
                         "empty_value_is_not_missing", "store_overwrites", "absent_key_loads_as_none",
                         "delete_removes_and_is_idempotent", "list_keys_is_accurate_and_scoped",
                         "unused_key_type_lists_empty", "composed_key_ids_round_trip", "long_key_ids_round_trip",
                         "large_records_round_trip", "listed_records_can_all_be_deleted"],
              "failures": []}


class Engine:
    def __init__(self, record=None):
        status = CallStatus()
        self.handle = velkor_new(to_buffer(record or config_record()), status)
        assert status.code == 0 and self.handle

    def ref(self):
        """One reference for one call: every method consumes the one it gets."""
        return velkor_clone(self.handle, CallStatus())

    def close(self):
        velkor_free(self.handle, CallStatus())


class CtypesHost(unittest.TestCase):
    def test_contract_version(self):
        self.assertEqual(contract_version(), 30)

    def test_a_refused_configuration_is_a_declared_error(self):
        status = CallStatus()
        self.assertIsNone(velkor_new(to_buffer(config_record(links=(False,) * 5)), status))
        self.assertEqual(declared_error(status), (3, "Invalid configuration: At least one transport must be enabled"))

    def test_storage_conformance_of_a_python_provider(self):
        status = CallStatus()
        report = take(run_storage_conformance(3, status))
        self.assertEqual(status.code, 0)
        self.assertEqual(json.loads(report), ALL_PASSED)
        self.assertEqual(STATE_STORAGE.records, {})

        STATE_STORAGE.broken = True
        try:
            self.assertEqual(take(run_storage_conformance(3, status)), b"")
            self.assertEqual(status.code, 2)
            self.assertEqual(take(status.error_buf), b"provider is broken")
        finally:
            STATE_STORAGE.broken = False

    def test_address_declarations_before_mls(self):
        engine = Engine()
        status = CallStatus()
        start(engine.ref(), status)
        self.assertEqual(status.code, 0)
        for length, expected in ((31, (20, "Invalid argument: gateway challenge must be 32 bytes, got 31")),
                                 (32, (9, "MLS not initialized"))):
            challenge = to_buffer(struct.pack(">i", length) + bytes(range(length)))
            self.assertEqual(take(gateway_address_declaration(engine.ref(), challenge, status)), b"")
            self.assertEqual(declared_error(status), expected)
            status = CallStatus()

        def drained():
            events = []
            while True:
                event = take(poll_event(engine.ref(), status))
                if event == b"\x00":
                    return events
                (length,) = struct.unpack(">i", event[1:5])
                events.append(json.loads(event[5:5 + length]))

        drained()
        internet_address_declared(engine.ref(), to_buffer(b"vel1someone"), status)
        self.assertEqual(status.code, 0)
        warnings = [event for event in drained() if event["type"] == "security_warning"]
        self.assertEqual(len(warnings), 1)
        self.assertIn("RELAY_ADDRESS_BINDING_MISMATCH", json.dumps(warnings[0]))
        self.assertIn("no established identity to declare", json.dumps(warnings[0]))
        for report in (internet_address_declaration_refused, reticulum_address_declared,
                       reticulum_address_declaration_refused):
            report(engine.ref(), to_buffer(b"reason"), status)
            self.assertEqual(status.code, 0)
        codes = json.dumps(drained())
        for code in ("RELAY_ADDRESS_DECLARATION_REFUSED", "GATEWAY_ADDRESS_BINDING_MISMATCH",
                     "GATEWAY_ADDRESS_DECLARATION_REFUSED"):
            self.assertIn(code, codes)
        stop(engine.ref(), status)
        engine.close()

    def test_engine_round_trip(self):
        engine = Engine()
        status = CallStatus()
        set_event_callback(engine.ref(), 5, status)
        self.assertEqual(take(get_state(engine.ref(), status)), struct.pack(">i", 1))

        start(engine.ref(), status)
        self.assertEqual(status.code, 0)
        self.assertEqual(take(get_state(engine.ref(), status)), struct.pack(">i", 2))
        start(engine.ref(), status)
        self.assertEqual(declared_error(status), (2, "Protocol already started"))
        status = CallStatus()
        for _ in range(3):
            process(engine.ref(), status)
            self.assertEqual(status.code, 0)

        polled = []
        while True:
            event = take(poll_event(engine.ref(), status))
            if event == b"\x00":
                break
            self.assertEqual(event[0], 1)
            (length,) = struct.unpack(">i", event[1:5])
            polled.append(json.loads(event[5:5 + length]))
        self.assertIn("network_metrics", [event["type"] for event in polled])
        self.assertEqual(polled, [event for _, event in EVENTS.received[-len(polled):]])

        stats = take(get_dedup_stats(engine.ref(), status))
        entries, recent, fill = struct.unpack(">QQB", stats[:17])
        self.assertEqual((entries, recent, fill), (0, 0, 0))
        self.assertEqual(stats[17:], string("HashMap"))
        self.assertEqual(len(take(get_dors_config(engine.ref(), status))), 87)
        self.assertEqual(take(get_relay_config(engine.ref(), status)), bytes.fromhex("1e0100000002"))

        set_battery_state(engine.ref(), 50, 2, status)
        self.assertEqual(status.code, 2)
        self.assertEqual(take(status.error_buf).decode(),
                         "Failed to convert arg 'is_charging':\nunexpected byte for Boolean")
        status = CallStatus()
        self.assertEqual(take(get_battery_level(engine.ref(), status)), b"\x00")

        update_relay_config(engine.ref(), to_buffer(bytes([30, 1]) + struct.pack(">i", 2) + b"\x00"), status)
        self.assertEqual(status.code, 2)
        self.assertEqual(take(status.error_buf).decode(),
                         "Failed to convert arg 'config':\njunk data left in buffer after lifting (count: 1)")
        status = CallStatus()

        stop(engine.ref(), status)
        self.assertEqual(status.code, 0)
        engine.close()
        self.assertEqual(EVENTS.freed, [5])
        self.assertEqual(EVENTS.clones, 0)


# ---- Two engines exchanging messages over the links the host plays ----

class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        chunk = self.data[self.at:self.at + n]
        self.at += n
        return chunk

    def i32(self):
        return struct.unpack(">i", self.take(4))[0]

    def blob(self):
        return self.take(self.i32())

    def optional_blob(self):
        return self.blob() if self.take(1) == b"\x01" else None


def check(status):
    if status.code != 0:
        detail = take(status.error_buf)
        raise AssertionError("call status %d: %r" % (status.code, detail))


def call(function, engine, *arguments):
    status = CallStatus()
    result = function(engine.ref(), *arguments, status)
    check(status)
    return result


LINKS = {"ble": (True, False, False, False, False), "wifi_direct": (False, True, False, False, False),
         "internet": (False, False, True, False, False)}


class Device(Engine):
    def __init__(self, name, link):
        super().__init__(config_record(links=LINKS[link], user=name))
        self.name, self.link = name, link
        call(start, self)

    def events(self):
        """Every queued event, oldest first."""
        out = []
        while True:
            event = take(call(poll_event, self))
            if event == b"\x00":
                return out
            out.append(json.loads(event[5:]))

    def pull(self):
        """The next outbound frame as (message id or None, recipient, bytes), or None."""
        if self.link == "internet":
            data = take(call(internet_get_next_message, self))
            if data == b"\x00":
                return None
            reader = Reader(data[1:])
            message_id, recipient, frame = reader.blob(), reader.blob(), reader.blob()
            for _ in range(3):
                reader.optional_blob()
            self.assert_consumed(reader)
            return message_id.decode(), recipient.decode(), frame
        pull = ble_get_next_fragment if self.link == "ble" else wifi_direct_get_next_message
        data = take(call(pull, self))
        if data == b"\x00":
            return None
        reader = Reader(data[1:])
        peer, frame = reader.blob(), reader.blob()
        self.assert_consumed(reader)
        return None, peer.decode(), frame

    @staticmethod
    def assert_consumed(reader):
        assert reader.at == len(reader.data), "trailing bytes in a pulled record"

    def deliver(self, sender, frame):
        ingress = {"ble": ble_fragment_received, "wifi_direct": wifi_direct_message_received,
                   "internet": internet_message_received}[self.link]
        call(ingress, self, to_buffer(sender.encode()), to_buffer(struct.pack(">i", len(frame)) + frame))


def carry(sender, receiver):
    """Moves everything the sender has queued to the receiver; the relay
    confirms each pulled message. Returns the number of frames moved."""
    moved = 0
    while (pulled := sender.pull()) is not None:
        message_id, recipient, frame = pulled
        assert recipient == receiver.name, recipient
        receiver.deliver(sender.name, frame)
        if message_id is not None:
            call(internet_confirm_sent, sender, to_buffer(message_id.encode()))
        moved += 1
    return moved


def send_text(sender, recipient, content):
    return take(call(send_message, sender, to_buffer(recipient.encode()), to_buffer(content.encode()),
                     to_buffer(struct.pack(">i", 3)), to_buffer(b"\x00"))).decode()


class MessageExchanges(unittest.TestCase):
    def pair(self, link):
        alice, bob = Device("alice", link), Device("bob", link)
        self.addCleanup(alice.close)
        self.addCleanup(bob.close)
        for device, peer in ((alice, bob), (bob, alice)):
            if link == "ble":
                call(ble_status_changed, device, 1)
                call(ble_peer_discovered, device, to_buffer(peer.name.encode()), -60)
            elif link == "wifi_direct":
                call(wifi_direct_status_changed, device, 1)
                call(wifi_direct_peer_connected, device, to_buffer(peer.name.encode()))
            else:
                call(internet_status_changed, device, 1)
            device.events()
        return alice, bob

    def exchange(self, link, transport, content):
        alice, bob = self.pair(link)
        message_id = send_text(alice, "bob", content)
        self.assertEqual(len(message_id), 36)
        frames = carry(alice, bob)
        if link == "ble":
            self.assertGreater(frames, 3)
        else:
            self.assertEqual(frames, 1)
        # The ingress call ran the receive path: the message arrived once, as
        # the received event, and nothing is left for receive_message.
        received = [e for e in bob.events() if e.get("type") == "message_received"]
        self.assertEqual([(e["message_id"], e["sender"], e["content"]) for e in received],
                         [(message_id, "alice", content)])
        self.assertEqual(take(call(receive_message, bob)), b"\x00")

        self.assertEqual(call(get_pending_ack_count, alice), 1)
        self.assertGreaterEqual(carry(bob, alice), 1)
        delivered = [e for e in alice.events() if e.get("type") == "message_delivered"]
        self.assertEqual([(e["message_id"], e["transport"]) for e in delivered], [(message_id, transport)])
        self.assertEqual(call(get_pending_ack_count, alice), 0)
        return alice, bob

    def test_ble_fragments(self):
        self.exchange("ble", "ble", "f" * 700)

    def test_wifi_direct(self):
        self.exchange("wifi_direct", "wifiDirect", "over the group")

    def test_internet_relay_and_a_failed_send(self):
        alice, bob = self.exchange("internet", "internet", "through the relay")
        message_id = send_text(alice, "bob", "this one fails")
        pulled = alice.pull()
        self.assertEqual(pulled[0], message_id)
        call(internet_send_failed, alice, to_buffer(message_id.encode()))
        self.assertNotIn("message_delivered", [e.get("type") for e in alice.events()])


class FileTransfers(unittest.TestCase):
    def test_send_file_reaches_the_other_engine_with_the_same_bytes(self):
        alice, bob = Device("alice", "wifi_direct"), Device("bob", "wifi_direct")
        for device, peer in ((alice, bob), (bob, alice)):
            call(wifi_direct_status_changed, device, 1)
            call(wifi_direct_peer_connected, device, to_buffer(peer.name.encode()))
            device.events()
        data = bytes((i * 7 ^ (i >> 9)) & 0xFF for i in range(100 * 1024))
        file_id = take(call(send_file, alice, to_buffer(b"bob"), to_buffer(struct.pack(">i", len(data)) + data),
                            to_buffer(b"data.bin"))).decode()
        self.assertTrue(file_id.startswith("file_"))
        received = []
        for _ in range(20):
            carry(alice, bob)
            received += [e for e in bob.events() if e.get("type") == "file_received"]
            carry(bob, alice)
            call(process, alice)
            if received:
                break
        self.assertEqual(len(received), 1)
        self.assertEqual(received[0]["file_id"], file_id)
        self.assertEqual(base64.b64decode(received[0]["file_data"]), data)

    def test_host_fed_assemblies(self):
        engine = Engine(config_record(user="carol"))

        def feed(index, total):
            status = CallStatus()
            process_file_chunk(engine.ref(), to_buffer(b"host-file"), index, total, 16, to_buffer(b"h.bin"),
                               to_buffer(b"0" * 64), to_buffer(struct.pack(">i", 4) + b"data"), status)
            return status

        check(feed(0, 4))
        progress = take(call(get_file_progress, engine, to_buffer(b"host-file")))
        self.assertEqual(progress, b"\x01" + string("host-file") + struct.pack(">IIB", 1, 4, 25))
        self.assertEqual(take(call(get_file_progress, engine, to_buffer(b"unknown"))), b"\x00")
        self.assertEqual(declared_error(feed(4, 4)), (20, "Invalid argument: File chunk rejected: invalid_chunk"))
        status = CallStatus()
        finalize_file(engine.ref(), to_buffer(b"host-file"), status)
        self.assertEqual(declared_error(status), (8, "Invalid state: File not found or incomplete"))
        call(cancel_file_transfer, engine, to_buffer(b"host-file"))
        status = CallStatus()
        cancel_file_transfer(engine.ref(), to_buffer(b"host-file"), status)
        self.assertEqual(declared_error(status), (8, "Invalid state: File transfer not found"))


# ---- MLS, sessions and identity ----

def blob(data):
    return struct.pack(">i", len(data)) + data


WELCOME = string("session:x") + blob(b"\x01") + string("vel1x") + b"\x00" + struct.pack(">Q", 0)
ENCRYPTED = string("session:x") + string("Application") + struct.pack(">Q", 0) + blob(b"\x01") + string("vel1x") + \
    struct.pack(">Q", 0)
NOT_INITIALIZED = (9, "MLS not initialized")
CORE_NOT_INITIALIZED = (10, "MLS error: MLS encryption not initialized")


class MlsHost(unittest.TestCase):
    def tearDown(self):
        STATE_STORAGE.records.clear()

    def initialised(self, user, store):
        engine = Engine(config_record(user=user))
        call(initialize_mls, engine, store, store + 1)
        address = Reader(take(call(local_address, engine))).optional_blob()
        self.assertIsNotNone(address)
        return engine, address

    def test_every_export_before_initialisation(self):
        engine = Engine()
        peer = lambda: to_buffer(b"vel1x")
        self.assertEqual(call(is_mls_initialized, engine), 0)
        self.assertEqual(take(call(local_address, engine)), b"\x00")
        self.assertEqual(call(has_pending_key_package, engine, peer()), 0)
        self.assertEqual(call(mls_has_session, engine, peer()), 0)
        self.assertEqual(take(call(mls_list_sessions, engine)), struct.pack(">i", 0))
        self.assertEqual(take(call(mls_get_pending_welcome, engine, peer())), b"\x00")
        self.assertEqual(take(call(mls_get_pending_key_packages, engine)), struct.pack(">i", 0))
        failing = [
            (get_identity_public_key, (), NOT_INITIALIZED),
            (sign_data, (lambda: to_buffer(blob(b"x")),), NOT_INITIALIZED),
            (identity_assertion, (lambda: to_buffer(blob(b"x")),), NOT_INITIALIZED),
            (create_invite, (lambda: to_buffer(b"\x00"), lambda: 1), NOT_INITIALIZED),
            (establish_secure_session, (peer,), NOT_INITIALIZED),
            (rekey_session, (peer,), NOT_INITIALIZED),
            (mls_encrypt_for_user, (peer, lambda: to_buffer(blob(b"x"))), NOT_INITIALIZED),
            (mls_generate_key_package, (), NOT_INITIALIZED),
            (mls_get_or_create_key_package, (), NOT_INITIALIZED),
            (mls_mark_key_package_synced, (lambda: to_buffer(b"p"),), NOT_INITIALIZED),
            (mls_clear_pending_welcome, (peer,), NOT_INITIALIZED),
            (mls_create_session, (peer,), CORE_NOT_INITIALIZED),
            (mls_join_session, (lambda: to_buffer(WELCOME),), CORE_NOT_INITIALIZED),
            (mls_process_welcome, (lambda: to_buffer(WELCOME),), CORE_NOT_INITIALIZED),
            (mls_decrypt, (lambda: to_buffer(ENCRYPTED),), CORE_NOT_INITIALIZED),
            (mls_decrypt_from_user, (lambda: to_buffer(ENCRYPTED),), CORE_NOT_INITIALIZED),
            (mls_import_key_package, (peer, lambda: to_buffer(blob(b"k"))), CORE_NOT_INITIALIZED),
            (mls_delete_session, (peer,), CORE_NOT_INITIALIZED),
        ]
        for function, arguments, expected in failing:
            with self.subTest(function.__name__):
                status = CallStatus()
                result = function(engine.ref(), *[make() for make in arguments], status)
                if isinstance(result, ByteBuffer):
                    self.assertEqual(take(result), b"")
                self.assertEqual(declared_error(status), expected)
        user_id = take(call(derive_user_id_from_public_key, engine, to_buffer(blob(b""))))
        self.assertTrue(user_id.startswith(b"vel1"))
        engine.close()

    def test_failed_lifts_name_their_argument(self):
        engine = Engine()
        junk = b"\x00"
        cases = [
            (sign_data, [to_buffer(blob(b"x") + junk)], "data"),
            (verify_signature, [to_buffer(blob(bytes(32))), to_buffer(blob(b"x") + junk), to_buffer(blob(bytes(64)))],
             "data"),
            (identity_assertion, [to_buffer(blob(b"x") + junk)], "signed_data"),
            (create_invite, [to_buffer(b"\x00"), 2], "sign"),
            (derive_user_id_from_public_key, [to_buffer(blob(b"x") + junk)], "public_key"),
            (mls_encrypt_for_user, [to_buffer(b"vel1x"), to_buffer(blob(b"x") + junk)], "plaintext"),
            (mls_decrypt, [to_buffer(ENCRYPTED + junk)], "encrypted"),
            (mls_join_session, [to_buffer(WELCOME + junk)], "welcome"),
            (mls_import_key_package, [to_buffer(b"vel1x"), to_buffer(blob(b"x") + junk)], "key_package_data"),
        ]
        for function, arguments, name in cases:
            with self.subTest(function.__name__):
                status = CallStatus()
                function(engine.ref(), *arguments, status)
                self.assertEqual(status.code, 2)
                self.assertTrue(take(status.error_buf).decode().startswith("Failed to convert arg '%s':" % name))
        status = CallStatus()
        self.assertEqual(take(derive_address(to_buffer(blob(bytes(31))), status)), b"")
        kind, message = declared_error(status)
        status = CallStatus()
        self.assertEqual(kind, 10)
        self.assertTrue(message.endswith("Ed25519 public key must be 32 bytes, got 31"), message)
        engine.close()

    def test_initialisation_rules_and_identity(self):
        engine, address = self.initialised("alice", 501)
        stores = dict(STATE_STORAGE.records)
        call(initialize_mls, engine, 503, 504)  # already initialised: the new pair is never called
        self.assertEqual(STATE_STORAGE.records, stores)
        public_key = Reader(take(call(get_identity_public_key, engine))).blob()
        status = CallStatus()
        self.assertEqual(take(derive_address(to_buffer(blob(public_key)), status)), address)
        check(status)
        assertion = Reader(take(call(identity_assertion, engine, to_buffer(blob(b"hello"))))).blob()
        self.assertEqual(take(verify_identity_assertion(to_buffer(blob(assertion)), status)), address)
        flipped = assertion[:40] + bytes([assertion[40] ^ 1]) + assertion[41:]
        take(verify_identity_assertion(to_buffer(blob(flipped)), status))
        self.assertEqual(declared_error(status)[0], 10)
        status = CallStatus()
        invite = take(call(create_invite, engine, to_buffer(b"\x01" + string("dave")), 1))
        parsed = Reader(take(parse_invite(to_buffer(invite), status)))
        check(status)
        self.assertEqual((parsed.blob(), parsed.blob(), parsed.optional_blob()), (address, public_key, b"dave"))
        broken = invite[:10] + (b"A" if invite[10:11] != b"A" else b"B") + invite[11:]
        take(parse_invite(to_buffer(broken), status))
        self.assertEqual(declared_error(status)[0], 10)
        status = CallStatus()
        take(sign_data(engine.ref(), to_buffer(blob(b"velkor-ctrl-v2 anything")), status))
        self.assertIn("reserved for this identity's own records", declared_error(status)[1])
        status = CallStatus()
        engine.close()

        running = Engine(config_record(user="late"))
        call(start, running)
        initialize_mls(running.ref(), 505, 506, status)
        kind, message = declared_error(status)
        status = CallStatus()
        self.assertEqual(kind, 8)
        self.assertTrue(message.startswith("Invalid state: initialize_mls must be called before start(): the "
                                           "protocol is Running"), message)
        running.close()

    def test_manual_session(self):
        alice, alice_address = self.initialised("alice", 511)
        bob, bob_address = self.initialised("bob", 521)
        package = Reader(take(call(mls_generate_key_package, bob)))
        package.blob()
        package.blob()
        call(mls_import_key_package, alice, to_buffer(bob_address), to_buffer(blob(package.blob())))
        welcome = take(call(mls_create_session, alice, to_buffer(bob_address)))
        self.assertEqual(take(call(get_establishment_state, alice, to_buffer(bob_address))), struct.pack(">i", 3))
        details = Reader(take(call(mls_process_welcome, bob, to_buffer(welcome))))
        self.assertTrue(details.blob().startswith(b"session:"))
        encrypted = take(call(mls_encrypt_for_user, alice, to_buffer(bob_address), to_buffer(blob(b"quiet"))))
        self.assertNotIn(b"quiet", encrypted)
        self.assertEqual(take(call(mls_decrypt_from_user, bob, to_buffer(encrypted))), b"\x01" + blob(b"quiet"))
        alice.close()
        bob.close()


class SealedBleDevice(Engine):
    """An engine with encryption required on BLE, going by its MLS address."""

    def __init__(self, name):
        super().__init__(config_record(links=LINKS["ble"], user=name, sealed=True))
        self.address = None

    def learn_address(self):
        self.address = Reader(take(call(local_address, self))).optional_blob().decode()

    def events(self):
        out = []
        while (event := take(call(poll_event, self))) != b"\x00":
            out.append(json.loads(event[5:]))
        return out

    def carry_to(self, receiver):
        while (data := take(call(ble_get_next_fragment, self))) != b"\x00":
            reader = Reader(data[1:])
            assert reader.blob().decode() == receiver.address
            call(ble_fragment_received, receiver, to_buffer(self.address.encode()), to_buffer(blob(reader.blob())))


class FileStoreHost(unittest.TestCase):
    """The built-in file stores in a temporary directory: a block and a
    message queued for a peer without a session survive a close and a new
    engine over the same roots and key, and the message reaches the peer once
    their session is confirmed; a wrong key and a close while running are
    refused."""

    KEY = bytes([9]) * 32

    def open(self, roots, key):
        engine = SealedBleDevice("dora")
        status = CallStatus()
        initialize_mls_with_file_stores(engine.ref(), to_buffer(roots[0].encode()), to_buffer(roots[1].encode()),
                                        to_buffer(blob(key)), status)
        return engine, status

    def test_open_close_and_reopen(self):
        with tempfile.TemporaryDirectory() as base:
            roots = (os.path.join(base, "mls"), os.path.join(base, "state"))
            eve = SealedBleDevice("eve")
            self.addCleanup(eve.close)
            call(initialize_mls, eve, 601, 602)
            eve.learn_address()

            first, status = self.open(roots, self.KEY)
            check(status)
            first.learn_address()
            call(block_user, first, to_buffer(b"mallory"))
            call(start, first)
            queued = send_text(first, eve.address, "queued before any session")
            status = CallStatus()
            close_file_stores(first.ref(), status)
            self.assertEqual(declared_error(status),
                             (8, "Invalid state: close_file_stores must be called after stop(): the protocol is "
                                 "Running, and a running engine would find every write refused"))
            call(stop, first)
            call(close_file_stores, first)
            call(close_file_stores, first)
            first.close()

            wrong, status = self.open(roots, bytes([8]) * 32)
            kind, message = declared_error(status)
            self.assertEqual(kind, 3)
            self.assertTrue(message.startswith("Invalid configuration: the store key does not open the store at "),
                            message)
            wrong.close()

            dora, status = self.open(roots, self.KEY)
            check(status)
            self.addCleanup(dora.close)
            dora.learn_address()
            self.assertEqual(dora.address, first.address)
            self.assertEqual(call(is_user_blocked, dora, to_buffer(b"mallory")), 1)
            for device, peer in ((dora, eve), (eve, dora)):
                call(start, device)
                call(ble_status_changed, device, 1)
                call(ble_peer_discovered, device, to_buffer(peer.address.encode()), -60)
            received = []
            deadline = time.monotonic() + 20
            while not received and time.monotonic() < deadline:
                for device, peer in ((dora, eve), (eve, dora)):
                    call(process, device)
                    device.carry_to(peer)
                received = [e for e in eve.events() if e.get("type") == "message_received"]
                time.sleep(0.005)
            self.assertEqual([(e["message_id"], e["content"], e["encrypted"]) for e in received],
                             [(queued, "queued before any session", True)])
            call(stop, dora)
            call(close_file_stores, dora)

datastore_new = declare("bind_velkor_bind_fn_constructor_datastore_new", HANDLE, HANDLE, STATUS)
datastore_with_storage = declare("bind_velkor_bind_fn_constructor_datastore_with_storage", HANDLE, HANDLE,
                                 ctypes.c_uint64, STATUS)
datastore_clone = declare("bind_velkor_bind_fn_clone_datastore", HANDLE, HANDLE, STATUS)
datastore_free = declare("bind_velkor_bind_fn_free_datastore", None, HANDLE, STATUS)


def document_method(name, result, *arguments):
    return declare("bind_velkor_bind_fn_method_datastore_" + name, result, HANDLE, *arguments, STATUS)


B = ByteBuffer
U32 = ctypes.c_uint32
map_set = document_method("map_set", None, B, B, B, B, B)
map_get_json = document_method("map_get_json", B, B, B, B, B)
list_push = document_method("list_push", None, B, B, B, B)
list_len = document_method("list_len", U32, B, B, B)
list_delete = document_method("list_delete", None, B, B, B, U32, U32)
text_insert = document_method("text_insert", None, B, B, B, U32, B)
text_value = document_method("text_value", B, B, B, B)
counter_increment = document_method("counter_increment", None, B, B, B, ctypes.c_double)
counter_value = document_method("counter_value", ctypes.c_double, B, B, B)
doc_json = document_method("doc_json", B, B, B)
doc_size = document_method("doc_size", ctypes.c_uint64, B, B)
attachment_hash = document_method("attachment_hash", B, B)


class DocumentHost(unittest.TestCase):
    """Documents through the DataStore object, over the dict storage."""

    def setUp(self):
        engine = Engine(config_record(documents=True))
        status = CallStatus()
        self.store = datastore_with_storage(engine.ref(), 900, status)
        self.assertEqual(status.code, 0)
        engine.close()  # the DataStore keeps the engine alive

    def tearDown(self):
        datastore_free(self.store, CallStatus())

    def call(self, function, *arguments):
        status = CallStatus()
        result = function(datastore_clone(self.store, CallStatus()), *arguments, status)
        return result, status

    def doc(self, *names):
        return [to_buffer(name.encode()) for name in ("home", "notes") + names]

    def test_round_trips(self):
        for value in ('{"kind":"null"}', '{"kind":"bool","value":true}', '{"kind":"int","value":-7}',
                      '{"kind":"float","value":0.5}', '{"kind":"text","value":"h\u00e9"}',
                      '{"kind":"bytes","value":[0,255]}',
                      '{"kind":"attachment","hash":"' + "a" * 64 + '","size":1,"name":"n"}'):
            with self.subTest(value):
                _, status = self.call(map_set, *self.doc("m", "k"), to_buffer(value.encode()))
                check(status)
                result, status = self.call(map_get_json, *self.doc("m", "k"))
                check(status)
                stored = Reader(take(result)).optional_blob()
                self.assertEqual(json.loads(stored), json.loads(value))
        check(self.call(list_push, *self.doc("l"), to_buffer(b'{"kind":"int","value":1}'))[1])
        check(self.call(list_push, *self.doc("l"), to_buffer(b'{"kind":"int","value":2}'))[1])
        check(self.call(list_delete, *self.doc("l"), 0, 1)[1])
        check(self.call(text_insert, *self.doc("t"), 0, to_buffer("d\u00e9j\u00e0".encode()))[1])
        check(self.call(counter_increment, *self.doc("c"), -1.25)[1])
        self.assertEqual(self.call(list_len, *self.doc("l"))[0], 1)
        self.assertEqual(take(self.call(text_value, *self.doc("t"))[0]).decode(), "d\u00e9j\u00e0")
        self.assertEqual(self.call(counter_value, *self.doc("c"))[0], -1.25)
        self.assertGreater(self.call(doc_size, *self.doc())[0], 0)
        whole = json.loads(take(self.call(doc_json, *self.doc())[0]))
        self.assertEqual((whole["l"], whole["c"]), ([2], -1.25))

    def test_errors_and_lifts(self):
        _, status = self.call(text_insert, *self.doc("t"), 9, to_buffer(b"x"))
        self.assertEqual(declared_error(status), (20, "Invalid argument: position 9 is out of range for length 0"))
        _, status = self.call(map_set, *self.doc("m", "k"), to_buffer(b'{"kind":"int","value":1} x'))
        kind, message = declared_error(status)
        self.assertEqual(kind, 20)
        self.assertTrue(message.startswith("Invalid argument: value_json is not a data value: "))
        result, status = self.call(counter_value, to_buffer(b"s"), to_buffer(b""), to_buffer(b"c"))
        self.assertEqual((result, declared_error(status)), (0.0, (20, 'Invalid argument: invalid name "": must not be empty')))
        digest, status = self.call(attachment_hash, to_buffer(blob(b"abc")))
        check(status)
        self.assertEqual(take(digest), b"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
        _, status = self.call(attachment_hash, to_buffer(struct.pack(">i", 10) + b"abcd"))
        self.assertEqual(status.code, 2)
        self.assertTrue(take(status.error_buf).startswith(b"Failed to convert arg 'data':\n"))


if __name__ == "__main__":
    unittest.main()
