"""A lightweight resolver protocol client for system tests, written from the wire form
(big-endian fields, a 28-byte header, bodies per request kind), independent of the C++ code.

    r = exchange(("127.0.0.1", port), noop(serial=7, data=b"ping"))
    hdr, body = r            # hdr: dict of the header fields; body: the bytes after it
"""
import socket
import struct

HEADER = struct.Struct(">IHHIIIIHH")
FIELDS = ("length", "version", "flags", "serial", "opcode", "result", "recvlength", "authtype", "authlength")
OP_NOOP, OP_GABN, OP_GNBA, OP_GRBN = 0, 0x10001, 0x10002, 0x10003
RECV_LENGTH = 16384


def packet(opcode, body, serial=1, version=0, flags=0, authtype=0, authlength=0, length=None):
    """A request datagram; `length` overrides the header's length field."""
    total = HEADER.size + len(body) if length is None else length
    return HEADER.pack(total, version, flags, serial, opcode, 0, RECV_LENGTH, authtype, authlength) + body


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack(">H", len(b)) + b + b"\0"


def noop(data=b"", serial=1):
    return packet(OP_NOOP, struct.pack(">H", len(data)) + data, serial)


def gabn(name, addrtypes=3, serial=1):
    return packet(OP_GABN, struct.pack(">II", 0, addrtypes) + text(name), serial)


def gnba(family, addr, serial=1):
    return packet(OP_GNBA, struct.pack(">IIH", 0, family, len(addr)) + addr, serial)


def grbn(name, rdclass=1, rdtype=1, serial=1):
    return packet(OP_GRBN, struct.pack(">IHH", 0, rdclass, rdtype) + text(name), serial)


def parse_header(data):
    return dict(zip(FIELDS, HEADER.unpack_from(data))), data[HEADER.size:]


def exchange(addr, datagram, timeout=3.0, sock=None):
    """Send one datagram and return the parsed reply, or None when none comes within timeout."""
    own = sock is None
    s = sock or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.settimeout(timeout)
        s.sendto(datagram, addr)
        try:
            data, _ = s.recvfrom(65535)
        except socket.timeout:
            return None
        return parse_header(data)
    finally:
        if own:
            s.close()


def noop_data(body):
    (n,) = struct.unpack_from(">H", body)
    assert len(body) == 2 + n
    return body[2:2 + n]


def read_text(body, i):
    (n,) = struct.unpack_from(">H", body, i)
    assert body[i + 2 + n] == 0
    return body[i + 2:i + 2 + n].decode(), i + 3 + n


def read_data(body, i):
    (n,) = struct.unpack_from(">H", body, i)
    return body[i + 2:i + 2 + n], i + 2 + n


def grbn_reply(body):
    flags, rdclass, rdtype, ttl, nrdatas, nsigs = struct.unpack_from(">IHHIHH", body)
    name, i = read_text(body, 16)
    rdatas, sigs = [], []
    for out, n in ((rdatas, nrdatas), (sigs, nsigs)):
        for _ in range(n):
            d, i = read_data(body, i)
            out.append(d)
    assert i == len(body)
    return {"flags": flags, "class": rdclass, "type": rdtype, "ttl": ttl, "name": name, "rdatas": rdatas,
            "sigs": sigs}


def gnba_reply(body):
    flags, naliases = struct.unpack_from(">IH", body)
    name, i = read_text(body, 6)
    aliases = []
    for _ in range(naliases):
        a, i = read_text(body, i)
        aliases.append(a)
    assert i == len(body)
    return {"flags": flags, "name": name, "aliases": aliases}


def gabn_reply(body):
    flags, naliases, naddrs = struct.unpack_from(">IHH", body)
    name, i = read_text(body, 8)
    aliases, addrs = [], []
    for _ in range(naliases):
        a, i = read_text(body, i)
        aliases.append(a)
    for _ in range(naddrs):
        family, length = struct.unpack_from(">IH", body, i)
        raw = body[i + 6:i + 6 + length]
        addrs.append(socket.inet_ntop(socket.AF_INET if family == 1 else socket.AF_INET6, raw))
        i += 6 + length
    assert i == len(body)
    return {"flags": flags, "name": name, "aliases": aliases, "addrs": addrs}


def a_test_forwarder(query, wire, transport):
    """The name server of the resolver file in the zavade test: www.a.test has three addresses, a
    TXT record, and 127.0.0.9 names it; names starting with "silent" get no answer."""
    import dns.rcode
    from dnsresponder import answer
    q = query.question[0]
    name = q.name.to_text().lower()
    if name.startswith("silent"):
        return None
    records = {("www.a.test.", 1): ["www.a.test. 300 IN A 192.0.2.99", "www.a.test. 300 IN A 127.0.0.9",
                                    "www.a.test. 300 IN A 10.0.0.1"],
               ("www.a.test.", 16): ['www.a.test. 300 IN TXT "hello"'],
               ("9.0.0.127.in-addr.arpa.", 12): ["9.0.0.127.in-addr.arpa. 300 IN PTR www.a.test."]}
    reply = answer(query, *records.get((name, q.rdtype), []))
    if name not in ("www.a.test.", "9.0.0.127.in-addr.arpa."):
        reply.set_rcode(dns.rcode.NXDOMAIN)
    return reply


if __name__ == "__main__":
    # python3 slimr.py PORT REQUEST...: each of gabn:NAME, grbn:NAME:TYPE, gnba:IPV4, noop:DATA; the
    # replies as JSON.
    import json
    import sys
    out = []
    for req in sys.argv[2:]:
        kind, *args = req.split(":")
        datagram = {"gabn": lambda: gabn(args[0], 1), "grbn": lambda: grbn(args[0], 1, int(args[1])),
                    "gnba": lambda: gnba(1, socket.inet_aton(args[0])), "noop": lambda: noop(args[0].encode())}[kind]()
        r = exchange(("127.0.0.1", int(sys.argv[1])), datagram, timeout=20)
        if r is None:
            out.append(None)
            continue
        decode = {"gabn": gabn_reply, "grbn": grbn_reply, "gnba": gnba_reply,
                  "noop": lambda b: {"data": noop_data(b).decode()}}[kind]
        body = decode(r[1]) if r[1] else {}
        if kind == "grbn" and body:
            body["rdatas"] = [d.hex() for d in body["rdatas"]]
            body["sigs"] = []
        out.append({"result": r[0]["result"], **body})
    print(json.dumps(out))
