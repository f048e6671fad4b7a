#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the public vectors in
tests/vectors and from hand-made encodings of the project's formats; each
seed is named by its SHA-1, so running this again changes nothing.
Usage: fuzz/seed_corpus.py (from anywhere)."""
import base64
import hashlib
import json
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
VECTORS = ROOT / "tests" / "vectors"
CORPUS = ROOT / "fuzz" / "corpus"


def seed(target, data):
    if isinstance(data, str):
        data = data.encode()
    out = CORPUS / target
    out.mkdir(parents=True, exist_ok=True)
    (out / hashlib.sha1(data).hexdigest()).write_bytes(data)


def load(path):
    return json.loads((VECTORS / path).read_text())


# MLS structures: the first byte picks the decoder (see targets/mls_structures.cpp).
MLS_SELECTORS = {
    "mls_welcome": 0, "mls_group_info": 0, "mls_key_package": 0, "public_message_application": 0,
    "public_message_proposal": 0, "public_message_commit": 0, "private_message": 0,
    "group_secrets": 8, "commit": 9, "ratchet_tree": 20,
    "add_proposal": 23, "update_proposal": 24, "remove_proposal": 25, "pre_shared_key_proposal": 26,
    "re_init_proposal": 27, "external_init_proposal": 28, "group_context_extensions_proposal": 29,
}
for case in load("mls/messages.json")[:1]:
    for name, selector in MLS_SELECTORS.items():
        seed("mls_structures", bytes([selector]) + bytes.fromhex(case[name]))
for case in load("mls/welcome.cs1.json")[:1]:
    seed("mls_structures", bytes([0]) + bytes.fromhex(case["welcome"]))
    seed("mls_structures", bytes([0]) + bytes.fromhex(case["key_package"]))

# NIP-44: decoded payloads and plaintexts.
nip44 = load("nostr/nip44.vectors.json")["v2"]
for case in nip44["valid"]["encrypt_decrypt"][:6]:
    seed("nip44", base64.b64decode(case["payload"]))
    seed("nip44", case["plaintext"])
for case in nip44["invalid"]["decrypt"][:6]:
    try:
        seed("nip44", base64.b64decode(case["payload"], validate=False))
    except ValueError:
        seed("nip44", case["payload"])

# Codecs: the first byte picks the codec (0 base64, 1 hex, 2 bech32m, 3 LEB128, 4 UUID).
for text in load("bech32m/vectors.json")["valid"][:8]:
    seed("codecs", b"\x02" + text.encode())
for selector, text in [(0, b"aGVsbG8gd29ybGQ="), (5, b"aGVsbG8gd29ybGQ"), (10, b"aGVsbG8_d29y-GQ="),
                       (1, b"00ff10Ab"), (3, b"\xe5\x8e\x26"), (3, b"\xc0\xbb\x78"),
                       (4, b"67e55044-10b1-426f-9247-bb680e5fe0c8"), (4, b"{67E5504410B1426F9247BB680E5FE0C8}"),
                       (4, b"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8")]:
    seed("codecs", bytes([selector]) + text)

# Columnar: selector, count / 16, column (see targets/columnar.cpp).
seed("columnar", bytes([4, 1, 0xc2, 0xff, 0xff, 0xff, 0x00, 0x00]))  # a forged run of 134,217,697 values
seed("columnar", bytes([4, 1, 0x01, 0x14, 0x06, 0x02]))
seed("columnar", bytes([0, 1, 0x40, 0x03]))
seed("columnar", bytes([3, 1, 0x02, 0x04, 0x06]))
seed("columnar", bytes([8, 0, 0x01, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05]))

# Message forms and JSON.
MESSAGE = {
    "id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "sender": "alice", "recipient": "bob",
    "content": "hello", "timestamp": 1700000000000, "message_type": "Text", "priority": "Normal",
    "ttl": 3600, "hop_count": 0, "max_hops": 7, "lamport": 1,
}
seed("wire_message", json.dumps(MESSAGE))
seed("json_reader", json.dumps(MESSAGE))
seed("json_reader", '[1, -0, 1.5e3, "\\u00e9", {"id": null, "a": [true, false]}, 18446744073709551615]')
for case in load("mls/deserialization.json")[:1]:
    seed("json_reader", json.dumps(case))

# Two-member group: mode, then position (u16) and xor mask of the changed byte.
seed("mls_group", b"\x01\x00\x00\x00hello bob")
seed("mls_group", b"\x01\x10\x00\x01hello bob")
seed("mls_group", b"\x02\x00\x00\x00")
seed("mls_group", b"\x02\x40\x00\x80")
