"""The hex vectors of lib/qelcc/FORMAT.md and lib/slimr/FORMAT.md, decoded independently.

The unit tests render and parse the same bytes with the libraries; here the documents
themselves are checked with Python's own HMAC and struct code, so a document that drifts
from the wire form fails.
"""
import hashlib
import hmac
import pathlib
import re
import struct

ROOT = pathlib.Path(__file__).resolve().parents[2]


def vectors(doc):
    """The indented hex blocks after the "## Vectors" heading, as bytes, in order."""
    text = (ROOT / doc).read_text()
    text = text[text.index("## Vectors"):]
    blocks, cur = [], []
    for line in text.splitlines():
        if line.startswith("    ") and re.fullmatch(r"[0-9a-f ]+", line.strip()):
            cur.append(line.strip().replace(" ", ""))
        elif cur:
            blocks.append(bytes.fromhex("".join(cur)))
            cur = []
    if cur:
        blocks.append(bytes.fromhex("".join(cur)))
    return blocks


def cc_table(data, depth=1):
    assert depth <= 4
    out, i = {}, 0
    while i < len(data):
        klen = data[i]
        assert klen > 0
        key = data[i + 1:i + 1 + klen].decode()
        vtype = data[i + 1 + klen]
        (vlen,) = struct.unpack(">I", data[i + 2 + klen:i + 6 + klen])
        value = data[i + 6 + klen:i + 6 + klen + vlen]
        assert len(value) == vlen and key not in out
        if vtype == 1:
            assert b"\0" not in value
            out[key] = value.decode()
        elif vtype == 2:
            assert vlen == 4
            out[key] = struct.unpack(">I", value)[0]
        else:
            assert vtype == 3
            out[key] = cc_table(value, depth + 1)
        i += 6 + klen + vlen
    return out


def cc_decode(wire, secret):
    assert wire[0] == 1 and wire[1] == 1 and wire[2] == 16
    mac = hmac.new(secret, wire[0:2] + wire[19:], hashlib.md5).digest()
    assert hmac.compare_digest(mac, wire[3:19])
    return cc_table(wire[19:])


def test_control_message_vectors():
    request, reply = vectors("lib/qelcc/FORMAT.md")
    secret = b"tarnctl-test-key"
    assert len(request) == 118 and len(reply) == 152
    assert cc_decode(request, secret) == {
        "_ctrl": {"_tim": 1600000000, "_exp": 1600000060, "_serial": 7, "_nonce": 0x01020304},
        "_data": {"type": "status"},
    }
    assert cc_decode(reply, secret) == {
        "_ctrl": {"_tim": 1600000001, "_exp": 1600000061, "_serial": 7, "_reply": 1,
                  "_nonce": 0x01020304},
        "_data": {"text": "server is up and running"},
    }
    wrong = hmac.new(b"another key", request[0:2] + request[19:], hashlib.md5).digest()
    assert wrong != request[3:19]


def slimr_text(body, i):
    (n,) = struct.unpack(">H", body[i:i + 2])
    assert body[i + 2 + n] == 0 and b"\0" not in body[i + 2:i + 2 + n]
    return body[i + 2:i + 2 + n].decode(), i + 3 + n


def slimr_decode(pkt):
    length, version, flags, serial, opcode, result, recvlen, authtype, authlen = struct.unpack(
        ">IHHIIIIHH", pkt[:28])
    assert length == len(pkt) and version == 0 and authtype == 0 and authlen == 0
    assert recvlen == 16384
    body, i, fields = pkt[28:], 0, []
    reply = bool(flags & 1)
    if opcode == 0:
        (n,) = struct.unpack(">H", body[:2])
        fields.append(body[2:2 + n])
        i = 2 + n
    elif opcode == 0x10001 and not reply:
        fields += struct.unpack(">II", body[:8])
        name, i = slimr_text(body, 8)
        fields.append(name)
    elif opcode == 0x10001:
        _flags, naliases, naddrs = struct.unpack(">IHH", body[:8])
        name, i = slimr_text(body, 8)
        fields.append(name)
        for _ in range(naliases):
            alias, i = slimr_text(body, i)
            fields.append(alias)
        for _ in range(naddrs):
            family, alen = struct.unpack(">IH", body[i:i + 6])
            assert alen in (4, 16)
            fields.append((family, body[i + 6:i + 6 + alen].hex()))
            i += 6 + alen
    elif opcode == 0x10002 and not reply:
        _flags, family, alen = struct.unpack(">IIH", body[:10])
        fields.append((family, body[10:10 + alen].hex()))
        i = 10 + alen
    elif opcode == 0x10002:
        _flags, naliases = struct.unpack(">IH", body[:6])
        name, i = slimr_text(body, 6)
        fields.append(name)
        for _ in range(naliases):
            alias, i = slimr_text(body, i)
            fields.append(alias)
    elif opcode == 0x10003 and not reply:
        fields += struct.unpack(">IHH", body[:8])
        name, i = slimr_text(body, 8)
        fields.append(name)
    else:
        rflags, rclass, rtype, ttl, nrd, nsig = struct.unpack(">IHHIHH", body[:16])
        fields += [rflags, rclass, rtype, ttl]
        name, i = slimr_text(body, 16)
        fields.append(name)
        for _ in range(nrd + nsig):
            (n,) = struct.unpack(">H", body[i:i + 2])
            fields.append(body[i + 2:i + 2 + n].hex())
            i += 2 + n
    assert i == len(body), "the body is used up exactly"
    return serial, opcode, reply, fields


def test_slimr_vectors():
    got = [slimr_decode(v) for v in vectors("lib/slimr/FORMAT.md")]
    assert got == [
        (0x01020304, 0, False, [b"ping"]),
        (0x01020304, 0, True, [b"ping"]),
        (7, 0x10001, False, [0, 3, "www.example"]),
        (7, 0x10001, True, ["www.example.net", "www.example", (1, "c0000201"),
                            (2, "20010db8000000000000000000000001")]),
        (8, 0x10002, False, [(1, "c0000201")]),
        (8, 0x10002, True, ["host.example"]),
        (9, 0x10003, False, [0, 1, 1, "example"]),
        (9, 0x10003, True, [1, 1, 1, 3600, "example", "c0000201"]),
    ]
