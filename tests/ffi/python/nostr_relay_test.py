"""Engines whose Nostr link a real relay connects: each engine has a host
driver that speaks only the C interface (through ctypes) and a WebSocket
connection of its own to the relay in tests/support/nostr_relay. The driver
subscribes with the link's filter, publishes what the link pulls and reports
the relay's verdicts, hands in what the relay sends and runs the link's
queries until "EOSE".

Usage: nostr_relay_test.py PATH_TO_LIBVELKOR PATH_TO_RELAY_DIRECTORY
"""

import asyncio
import base64
import ctypes
import functools
import json
import os
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ctypes_host_test as host  # noqa: E402  (takes the library path from argv)
from ctypes_host_test import ByteBuffer, Reader, call, take, to_buffer  # noqa: E402

import websockets  # noqa: E402
from cryptography.hazmat.primitives import hashes, hmac  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402

RELAY_DIRECTORY = sys.argv.pop(1)

nostr_status_changed = host.method("nostr_status_changed", None, ctypes.c_int8)
nostr_get_public_key = host.method("nostr_get_public_key", ByteBuffer)
nostr_get_subscription_filter = host.method("nostr_get_subscription_filter", ByteBuffer, ByteBuffer)
nostr_message_received_at = host.method("nostr_message_received_at", None, ByteBuffer, ByteBuffer, ctypes.c_uint64)
nostr_get_next_message = host.method("nostr_get_next_message", ByteBuffer)
nostr_confirm_sent = host.method("nostr_confirm_sent", None, ByteBuffer)
nostr_send_failed_with_reason = host.method("nostr_send_failed_with_reason", None, ByteBuffer, ByteBuffer)
nostr_get_next_query = host.method("nostr_get_next_query", ByteBuffer)
nostr_query_event_received = host.method("nostr_query_event_received", None, ByteBuffer, ByteBuffer)
nostr_query_completed = host.method("nostr_query_completed", None, ByteBuffer)
resolve_username = host.method("resolve_username", ctypes.c_int8, ByteBuffer)
send_connection_request = host.method("send_connection_request", ByteBuffer, ByteBuffer, ByteBuffer, ByteBuffer,
                                      ByteBuffer)
get_transport_metrics = host.method("get_transport_metrics", ByteBuffer, ByteBuffer)

SUBSCRIPTION = "inbox"
SEALED_KIND = 1059
KEY_PACKAGE_KIND = 30443
CLAIM_KIND = 30777
DELETION_KIND = 5
NOSTR_TRANSPORT = struct.pack(">i", 5)  # TransportType.Nostr on the boundary


def text(value):
    return to_buffer(value.encode())


def with_broken_signature(event):
    signature = event["sig"]
    return dict(event, sig=signature[:-1] + ("0" if signature[-1] != "0" else "1"))


def with_sealed_bytes(event, change):
    sealed = base64.b64decode(event["content"])
    return dict(event, content=base64.b64encode(change(bytearray(sealed))).decode())


def flipped(at):
    def change(sealed):
        sealed[at] ^= 1
        return bytes(sealed)
    return change


def optional_record(data, fields):
    """The string fields of an optional record, or None."""
    if data == b"\x00":
        return None
    reader = Reader(data[1:])
    values = [reader.blob().decode() for _ in range(fields)]
    assert reader.at == len(reader.data), "trailing bytes in a pulled record"
    return values


def nostr_config(user, discovery=False, encrypting=False):
    """Only the Nostr link, frames sealed, cold contact on; an encrypting
    engine makes a session as soon as a peer's key package arrives."""
    record = bytearray(host.config_record(links=(False, False, False, False, True), user=user))
    encryption = len(record) - 52  # encryption_enabled, then auto_key_exchange
    record[encryption] = record[encryption + 1] = int(encrypting)
    switches = len(record) - 15  # the eleven switches before the two overrides and two trailing flags
    record[switches + 5] = 1  # nostr_send_option: seal frames
    record[switches + 6] = 1  # nostr_cold_contact_enabled
    record[switches + 7] = int(discovery)  # nostr_username_discovery_enabled
    return bytes(record)


def hmac_sha256(key, data):
    mac = hmac.HMAC(key, hashes.SHA256())
    mac.update(data)
    return mac.finalize()


SECP256K1_ORDER = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141


def record_seal_secret(address):
    """The secret key anyone knowing the address derives: HKDF without salt
    over the address, expanded with the label and a counter until it is a
    valid scalar."""
    prk = hmac_sha256(bytes(32), address.encode())
    for counter in range(256):
        secret = int.from_bytes(hmac_sha256(prk, b"velkor/nostr/v1/record-seal-key/" + bytes([counter, 1])), "big")
        if 0 < secret < SECP256K1_ORDER:
            return secret
    raise AssertionError("no record-seal key")


def opens_with(event, secret):
    """Whether the sealed content's authentication holds under the
    conversation key of `secret` and the event's author (version 2
    payloads: version, 32-byte nonce, ciphertext, 32-byte MAC)."""
    payload = base64.b64decode(event["content"])
    nonce, ciphertext, mac = payload[1:33], payload[33:-32], payload[-32:]
    author = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256K1(), b"\x02" + bytes.fromhex(event["pubkey"]))
    shared = ec.derive_private_key(secret, ec.SECP256K1()).exchange(ec.ECDH(), author)
    conversation = hmac_sha256(b"nip44-v2", shared)
    keys, block = b"", b""
    for counter in (1, 2, 3):
        block = hmac_sha256(conversation, block + nonce + bytes([counter]))
        keys += block
    return payload[0] == 2 and hmac_sha256(keys[44:76], nonce + ciphertext) == mac


def nostr_success_rate(driver):
    """TransportMetrics.success_rate of the Nostr link."""
    data = take(call(get_transport_metrics, driver.engine, to_buffer(NOSTR_TRANSPORT)))
    assert data[:1] == b"\x01", data
    reader = Reader(data[1:])
    reader.take(24)  # four reserved words, loss rate, latency
    for size in (2, 8, 4, 4, 1, 1, 1, 1):  # rssi .. extended_scoring
        if reader.take(1) == b"\x01":
            reader.take(size)
    return struct.unpack(">f", reader.take(4))[0] if reader.take(1) == b"\x01" else None


class Relay:
    """The npm relay as a child process on a free port of 127.0.0.1."""

    def __init__(self):
        # Node runs without the sanitizer runtime this process was started with.
        environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
        self.process = subprocess.Popen(["node", os.path.join(RELAY_DIRECTORY, "relay.js")], env=environment,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        assert line[:1] == ["listening"], line
        self.url = "ws://127.0.0.1:%s" % line[1]

    async def held_events(self):
        """Everything the relay keeps, asked for by a client of its own."""
        async with websockets.connect(self.url) as socket:
            await socket.send(json.dumps(["REQ", "all", {}]))
            events = []
            while (message := json.loads(await socket.recv()))[0] == "EVENT":
                events.append(message[2])
            return events

    def stop(self):
        os.kill(self.process.pid, signal.SIGTERM)
        self.process.wait(timeout=10)
        self.process.stdin.close()
        self.process.stdout.close()


class HostileRelay:
    """A relay that answers the inbox subscription and each lookup with the
    events the test scripted (JSON values, sent as they are) and then
    "EOSE", and accepts every publication."""

    def __init__(self):
        self.inbox = []
        self.answers = []
        self.server = None
        self.url = None

    async def start(self):
        self.server = await websockets.serve(self.serve, "127.0.0.1", 0)
        self.url = "ws://127.0.0.1:%d" % self.server.sockets[0].getsockname()[1]

    async def stop(self):
        self.server.close()
        await self.server.wait_closed()

    async def serve(self, socket, _path=None):
        async for text in socket:
            message = json.loads(text)
            if message[0] == "EVENT":
                await socket.send(json.dumps(["OK", message[1]["id"], True, ""]))
            elif message[0] == "REQ":
                if message[1] == SUBSCRIPTION:
                    events = self.inbox
                else:
                    events = self.answers.pop(0) if self.answers else []
                for event in events:
                    await socket.send(json.dumps(["EVENT", message[1], event]))
                await socket.send(json.dumps(["EOSE", message[1]]))


STORES = iter(range(7001, 8000, 2))


class Driver:
    """One engine and its relay connection."""

    def __init__(self, user, relay, discovery=False, encrypting=False, stores=None):
        """`stores` from an earlier driver restart its engine."""
        self.engine = host.Engine(nostr_config(user, discovery, encrypting))
        self.stores = stores or next(STORES)
        call(host.initialize_mls, self.engine, self.stores, self.stores + 1)
        self.address = Reader(take(call(host.local_address, self.engine))).optional_blob().decode()
        call(host.start, self.engine)
        self.relay = relay
        self.socket = None
        self.reader = None
        self.in_flight = {}        # event id -> message id
        self.queries = {}          # subscription id -> query id
        self.verdicts = []         # (event id, accepted, reason)
        self.published = []        # events the driver sent, as JSON values
        self.subscriptions = []    # the REQ texts of the inbox subscription
        self.query_texts = []      # the REQ texts of the queries
        self.received = []         # inbox events handed to the engine
        self.notices = []
        self.query_events = 0      # events the queries returned
        self.failure = None
        self.tamper_next = False   # the next publication goes out with a broken signature
        self.hold = False          # publications are pulled but not sent

    def close(self):
        if self.engine is not None:
            self.engine.close()
            self.engine = None

    async def shut_down(self):
        """The host goes offline and stops the engine; its stores stay."""
        await self.disconnect()
        call(host.stop, self.engine)
        self.close()

    def public_key(self):
        return Reader(take(call(nostr_get_public_key, self.engine))[1:]).blob().decode()

    async def connect(self):
        self.socket = await websockets.connect(self.relay.url)
        self.reader = asyncio.ensure_future(self.read())
        call(nostr_status_changed, self.engine, 1)
        subscription = take(call(nostr_get_subscription_filter, self.engine, text(SUBSCRIPTION)))
        self.subscriptions.append(Reader(subscription[1:]).blob().decode())
        await self.socket.send(self.subscriptions[-1])

    async def disconnect(self):
        """The connection drops: whatever waits for a verdict is lost."""
        await self.socket.close()
        await self.reader
        self.raise_failure()
        self.in_flight.clear()
        self.queries.clear()
        self.hold = False
        call(nostr_status_changed, self.engine, 0)

    async def read(self):
        try:
            async for message in self.socket:
                self.handle(json.loads(message))
        except websockets.ConnectionClosed:
            pass
        except Exception as error:  # surfaced by the next pump
            self.failure = error

    def handle(self, message):
        kind = message[0]
        if kind == "OK":
            _, event_id, accepted, reason = message
            self.verdicts.append((event_id, accepted, reason))
            message_id = self.in_flight.pop(event_id, None)
            if message_id is None:
                return
            if accepted:
                call(nostr_confirm_sent, self.engine, text(message_id))
            else:
                reason = reason.encode()
                call(nostr_send_failed_with_reason, self.engine, text(message_id),
                     to_buffer(b"\x01" + struct.pack(">i", len(reason)) + reason))
        elif kind == "EVENT":
            _, subscription, event = message
            if subscription == SUBSCRIPTION:
                self.received.append(event)
                content = base64.b64decode(event["content"])
                call(nostr_message_received_at, self.engine, text(event["pubkey"]),
                     to_buffer(struct.pack(">i", len(content)) + content), event["created_at"])
            elif subscription in self.queries:
                self.query_events += 1
                call(nostr_query_event_received, self.engine, text(self.queries[subscription]),
                     text(json.dumps(event)))
        elif kind == "EOSE":
            query_id = self.queries.pop(message[1], None)
            if query_id is not None:
                call(nostr_query_completed, self.engine, text(query_id))
                asyncio.ensure_future(self.socket.send(json.dumps(["CLOSE", message[1]])))
        elif kind == "NOTICE":
            self.notices.append(message[1])

    def raise_failure(self):
        if self.failure is not None:
            raise self.failure

    async def pump(self):
        """Ticks the engine, publishes what its link pulls, sends its queries."""
        self.raise_failure()
        call(host.process, self.engine)
        while (pulled := optional_record(take(call(nostr_get_next_message, self.engine)), 3)) is not None:
            message_id, event_id, relay_message = pulled
            self.in_flight[event_id] = message_id
            if self.hold:
                continue
            envelope = json.loads(relay_message)
            if self.tamper_next:
                self.tamper_next = False
                envelope[1] = with_broken_signature(envelope[1])
                relay_message = json.dumps(envelope)
            self.published.append(envelope[1])
            await self.socket.send(relay_message)
        while (query := optional_record(take(call(nostr_get_next_query, self.engine)), 2)) is not None:
            query_id, filter_json = query
            self.queries[json.loads(filter_json)[1]] = query_id
            self.query_texts.append(filter_json)
            await self.socket.send(filter_json)

    def routing_tag(self):
        return json.loads(self.subscriptions[-1])[2]["#p"][0]

    def published_count(self, kind):
        return sum(1 for event in self.published if event["kind"] == kind)

    def has_session_with(self, peer):
        return call(host.mls_has_session, self.engine, text(peer.address)) == 1

    def events(self, kind):
        out = []
        while (event := take(call(host.poll_event, self.engine))) != b"\x00":
            out.append(json.loads(event[5:]))
        return [event for event in out if event.get("type") == kind]


async def settle(drivers, done=lambda: True, timeout=15.0):
    """Pumps every driver until `done()` holds and nothing is in flight."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for driver in drivers:
            await driver.pump()
        await asyncio.sleep(0.02)
        for driver in drivers:
            driver.raise_failure()
        if not any(driver.in_flight or driver.queries for driver in drivers) and done():
            return
    raise AssertionError("the drivers did not settle")


def key_package_requests(driver):
    return [request for request in driver.query_texts if '"kinds":[30443]' in request]


def since_of(request):
    return json.loads(request)[2]["since"]


def asynchronous(test):
    """Runs a coroutine test in an event loop of its own."""
    return functools.wraps(test)(lambda self: asyncio.run(test(self)))


class RelayFixture(unittest.TestCase):
    """A relay of its own for each test."""

    def setUp(self):
        self.relay = Relay()
        self.addCleanup(self.relay.stop)

    def driver(self, user, discovery=False, encrypting=False, stores=None):
        driver = Driver(user, self.relay, discovery, encrypting, stores)
        self.addCleanup(driver.close)
        return driver

    async def exchange(self, alice, bob, content):
        """Alice writes; settles once Bob has it and Alice has his ack."""
        message_id = host.send_text(alice.engine, bob.address, content)
        received, delivered = [], []

        def arrived():
            received.extend(bob.events("message_received"))
            delivered.extend(alice.events("message_delivered"))
            return received and delivered

        await settle((alice, bob), arrived)
        self.assertEqual([(e["message_id"], e["sender"], e["content"], e["transport"]) for e in received],
                         [(message_id, alice.address, content, "nostr")])
        self.assertEqual([e["message_id"] for e in delivered], [message_id])
        return message_id

    async def resolve(self, driver, username):
        call(resolve_username, driver.engine, text(username))
        answers = []
        await settle((driver,), lambda: answers.extend(driver.events("username_resolved")) or answers)
        self.assertEqual(len(answers), 1)
        return answers[0]


class RelaySuite(RelayFixture):
    async def online_pair(self):
        """Both engines connected, their key packages on the relay."""
        alice, bob = self.driver("alice"), self.driver("bob")
        for driver in (alice, bob):
            await driver.connect()
        await settle((alice, bob))
        return alice, bob

    @asynchronous
    async def test_sealed_messages_go_over_the_bootstrap_leg_then_under_the_peers_own_key(self):
        alice, bob = await self.online_pair()
        for content in ("hello bob", "second", "third"):
            await self.exchange(alice, bob, content)

        frames = [event for event in alice.published if event["kind"] == SEALED_KIND]
        self.assertEqual(len(frames), 3)
        bootstrap = record_seal_secret(bob.address)
        self.assertEqual([opens_with(frame, bootstrap) for frame in frames], [True, False, False])
        # One look-up of Bob's key packages, by the tag his frames carry.
        requests = key_package_requests(alice)
        self.assertEqual(len(requests), 1)
        self.assertEqual(json.loads(requests[0])[2]["#p"], [frames[0]["tags"][0][1]])
        self.assertGreater(alice.query_events, 0)
        # Messages travel only as sealed events, each from a key of its own.
        held = await self.relay.held_events()
        self.assertEqual({event["kind"] for event in held}, {KEY_PACKAGE_KIND, SEALED_KIND})
        self.assertEqual(sorted(event["id"] for event in held if event["kind"] == SEALED_KIND),
                         sorted(event["id"] for driver in (alice, bob) for event in driver.published
                                if event["kind"] == SEALED_KIND))
        for driver in (alice, bob):
            self.assertTrue(all(verdict[1] for verdict in driver.verdicts), driver.verdicts)
        self.assertNotIn(alice.public_key(), {frame["pubkey"] for frame in frames})
        self.assertEqual(len({frame["pubkey"] for frame in frames}), 3)
        self.assertEqual(alice.notices + bob.notices, [])
        for driver in (alice, bob):
            await driver.disconnect()

    @asynchronous
    async def test_a_refusal_and_a_dropped_connection_settle_the_counts(self):
        alice, bob = await self.online_pair()
        await self.exchange(alice, bob, "accepted")
        self.assertEqual(nostr_success_rate(alice), 1.0)

        alice.tamper_next = True
        host.send_text(alice.engine, bob.address, "refused")
        await settle((alice,), lambda: len(alice.verdicts) > 0 and not alice.verdicts[-1][1])
        self.assertTrue(alice.verdicts[-1][2].startswith("invalid:"), alice.verdicts[-1])
        self.assertAlmostEqual(nostr_success_rate(alice), 0.5)

        # Pulled, then the connection drops before the relay answers.
        host.send_text(alice.engine, bob.address, "lost")
        alice.hold = True
        await alice.pump()
        self.assertEqual(len(alice.in_flight), 1)
        await alice.disconnect()
        self.assertAlmostEqual(nostr_success_rate(alice), 1 / 3, places=6)
        await bob.disconnect()

    @asynchronous
    async def test_a_reconnect_flushes_the_outbox_once_and_subscribes_from_the_watermark(self):
        alice, bob = await self.online_pair()
        await self.exchange(alice, bob, "before")
        acks = [event for event in alice.received if [["p", alice.routing_tag()]] == event["tags"]]
        self.assertTrue(acks)
        await alice.disconnect()

        message_id = host.send_text(alice.engine, bob.address, "while away")
        await alice.pump()
        self.assertEqual(alice.published_count(SEALED_KIND), 1)  # nothing pulled while down
        await alice.connect()
        self.assertEqual(since_of(alice.subscriptions[-1]), max(event["created_at"] for event in acks) - 3900)
        received = []
        await settle((alice, bob), lambda: received.extend(bob.events("message_received")) or received)
        await settle((alice, bob))
        self.assertEqual([event["message_id"] for event in received], [message_id])
        self.assertEqual(alice.published_count(SEALED_KIND), 2)
        for driver in (alice, bob):
            await driver.disconnect()

    @asynchronous
    async def test_mutated_sealed_frames_are_refused(self):
        alice, bob = self.driver("alice"), self.driver("bob")
        await alice.connect()
        message_id = host.send_text(alice.engine, bob.address, "hello")
        await settle((alice,), lambda: alice.published_count(SEALED_KIND) == 1)
        frame = next(event for event in alice.published if event["kind"] == SEALED_KIND)

        hostile = HostileRelay()
        await hostile.start()
        try:
            hostile.inbox = [with_sealed_bytes(frame, change) for change in (
                flipped(0),                          # another version
                flipped(40),                         # the ciphertext
                flipped(-1),                         # the authentication
                lambda sealed: bytes(sealed[:98]),   # shorter than any sealed payload
                lambda sealed: bytes(sealed) + b"x",
            )] + [dict(frame, pubkey=alice.public_key()), frame, frame]
            bob.relay = hostile
            await bob.connect()
            received = []
            await settle((bob,), lambda: received.extend(bob.events("message_received")) or received)
            await settle((bob,))
            received.extend(bob.events("message_received"))
            self.assertEqual([(e["message_id"], e["content"]) for e in received], [(message_id, "hello")])
            await bob.disconnect()
        finally:
            await hostile.stop()
        await alice.disconnect()

    @asynchronous
    async def test_hostile_lookup_answers_are_refused(self):
        """Claims come from the real relay; a hostile one serves them
        oversized, of the wrong kind, with a broken signature, twice, or
        after 64 other events."""
        claims, addresses = {}, {}
        for user in ("bob", "carol", "dave"):
            publisher = self.driver(user, discovery=True)
            await publisher.connect()
            await settle((publisher,), lambda: publisher.published_count(CLAIM_KIND) == 1)
            claims[user] = next(event for event in publisher.published if event["kind"] == CLAIM_KIND)
            addresses[user] = publisher.address
            await publisher.disconnect()

        hostile = HostileRelay()
        await hostile.start()
        try:
            alice = self.driver("alice", discovery=True)
            alice.relay = hostile
            await alice.connect()
            bob, carol, dave = claims["bob"], claims["carol"], claims["dave"]
            hostile.answers = [
                [dict(bob, content=bob["content"] + "A" * 65536), dict(bob, kind=KEY_PACKAGE_KIND), with_broken_signature(bob)],
                [carol, carol],
                [dict(carol, kind=KEY_PACKAGE_KIND)] * 64 + [dave],
            ]
            self.assertEqual((await self.resolve(alice, "bob"))["claims"], [])
            found = await self.resolve(alice, "carol")
            self.assertEqual(([claim["address"] for claim in found["claims"]], found["rejected"]),
                             ([addresses["carol"]], 0))
            self.assertEqual((await self.resolve(alice, "dave"))["claims"], [])
            await alice.disconnect()
        finally:
            await hostile.stop()


class NostrDirectory(RelayFixture):
    """Usernames and cold contact over the real relay, three engines."""

    @asynchronous
    async def test_a_claim_resolves_until_a_restart_with_discovery_off_withdraws_it(self):
        alice, bob = self.driver("alice", discovery=True), self.driver("bob", discovery=True)
        for driver in (alice, bob):
            await driver.connect()
        await alice.pump()  # one tick hands out the key packages and the claim
        self.assertEqual((alice.published_count(KEY_PACKAGE_KIND), alice.published_count(CLAIM_KIND)), (5, 1))
        await settle((alice, bob))

        identity = base64.b64encode(Reader(take(call(host.get_identity_public_key, alice.engine))).blob()).decode()
        found = await self.resolve(bob, "alice")
        self.assertEqual([(claim["address"], claim["public_key"]) for claim in found["claims"]],
                         [(alice.address, identity)])
        self.assertEqual((found["username"], found["rejected"], found["truncated"]), ("alice", 0, False))

        # Alice restarts over the same stores with discovery switched off:
        # her first tick hands out the tombstone claim and its deletion.
        author = alice.public_key()
        await alice.shut_down()
        restarted = self.driver("alice", stores=alice.stores)
        self.assertEqual((restarted.address, restarted.public_key()), (alice.address, author))
        await restarted.connect()
        await settle((restarted,), lambda: restarted.published_count(DELETION_KIND) == 1)
        self.assertTrue(all(verdict[1] for verdict in restarted.verdicts), restarted.verdicts)
        claim = next(event for event in alice.published if event["kind"] == CLAIM_KIND)
        [tombstone] = [event for event in restarted.published if event["kind"] == CLAIM_KIND]
        [deletion] = [event for event in restarted.published if event["kind"] == DELETION_KIND]
        d_tag = next(tag for tag in claim["tags"] if tag[0] == "d")
        self.assertIn(d_tag, tombstone["tags"])
        self.assertIn(["a", "%d:%s:%s" % (CLAIM_KIND, author, d_tag[1])], deletion["tags"])
        # The deletion withdrew the tombstone too; cold contact stays on.
        held = [event["kind"] for event in await self.relay.held_events() if event["pubkey"] == author]
        self.assertEqual(held, [KEY_PACKAGE_KIND] * 5)

        found = await self.resolve(bob, "alice")
        self.assertEqual((found["claims"], found["rejected"]), ([], 0))
        for driver in (restarted, bob):
            await driver.disconnect()

    @asynchronous
    async def test_an_address_alone_opens_a_session_and_later_frames_use_the_peers_own_key(self):
        alice, carol = self.driver("alice", encrypting=True), self.driver("carol", encrypting=True)
        for driver in (alice, carol):
            await driver.connect()
        await alice.pump()
        self.assertEqual((alice.published_count(KEY_PACKAGE_KIND), alice.published_count(CLAIM_KIND)), (5, 0))
        await settle((alice, carol))

        # Carol knows nothing of Alice but her address.
        call(send_connection_request, carol.engine, text(alice.address), text("Carol"), to_buffer(b"\x00"),
             to_buffer(b"\x00"))
        await settle((carol, alice), lambda: carol.has_session_with(alice) and alice.has_session_with(carol)
                     and not any(call(host.get_pending_ack_count, driver.engine) for driver in (alice, carol)))
        requests = key_package_requests(carol)
        self.assertEqual(len(requests), 1)
        self.assertIn('"kinds":[30443],"limit":5', requests[0])
        request = next(event for event in carol.published if event["kind"] == SEALED_KIND)
        self.assertTrue(opens_with(request, record_seal_secret(alice.address)))

        # Both now hold each other's Nostr key from the signed key-package
        # payloads: sealed messages both ways, none over the bootstrap leg,
        # and no further look-up.
        lookups = len(key_package_requests(carol) + key_package_requests(alice))
        before = {driver: len(driver.published) for driver in (alice, carol)}
        for driver in (alice, carol):
            driver.events(None)  # what the handshake reported
        await self.exchange(carol, alice, "sealed")
        await self.exchange(alice, carol, "reply")
        for driver, peer in ((carol, alice), (alice, carol)):
            frames = [event for event in driver.published[before[driver]:] if event["kind"] == SEALED_KIND]
            self.assertTrue(frames)
            self.assertFalse(any(opens_with(frame, record_seal_secret(peer.address)) for frame in frames))
        self.assertEqual(len(key_package_requests(carol) + key_package_requests(alice)), lookups)
        for driver in (alice, carol):
            await driver.disconnect()


if __name__ == "__main__":
    unittest.main()
