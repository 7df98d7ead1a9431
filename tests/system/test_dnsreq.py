"""The request manager through dnsreq-tool against dnspython responders:
UDP and TCP exchanges, the fallback to TCP, retries and time-outs, TSIG
results by number, SIG(0) signing checked by python3-cryptography, raw
requests, and hostile replies."""
import os
import socket
import struct
import threading
import time

import dns.flags
import dns.message
import dns.opcode
import dns.rcode
import dns.tsigkeyring
import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

from conftest import program
from dnsresponder import Responder, answer, default_handler
from test_dst_messages import key_data, public_key, sig0_data

SECRET = "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0"
KEYRING = dns.tsigkeyring.from_text({"k.": ("hmac-sha256", SECRET)})
TSIG = f"hmac-sha256:k.:{SECRET}"

SUCCESS, TIMEDOUT, CONNREFUSED = 0x0, 0x2, 0xC
TSIGVERIFYFAILURE, TSIGERRORSET, EXPECTEDTSIG, UNEXPECTEDTSIG, CLOCKSKEW = 0x10026, 0x10027, 0x1002D, 0x1002E, 0x1004C


def req(run, port, *args, timeout=60):
    r = run(program("dnsreq-tool"), "-p", port, *args, timeout=timeout)
    fields = {}
    for line in r.stdout.splitlines():
        word, _, rest = line.partition(" ")
        if word in ("result", "response", "create", "tcp", "raw") and word not in fields:
            fields[word] = rest
    r.fields = fields
    r.num = lambda k: int(fields[k].split()[0], 16)
    return r


def test_udp_and_tcp_exchanges(run, port):
    with Responder(port) as resp:
        r = req(run, port, "127.0.0.1", "www.example.")
        assert r.status == 0, r.stdout + r.stderr
        assert r.num("result") == SUCCESS and r.num("response") == SUCCESS
        assert r.fields["tcp"] == "no" and "192.0.2.1" in r.stdout
        r = req(run, port, "-t", "127.0.0.1", "www.example.", "AAAA")
        assert r.num("result") == SUCCESS and r.fields["tcp"] == "yes"
    assert [t for _, t in resp.queries] == ["udp", "tcp"]
    assert str(resp.queries[1][0].question[0]) == "www.example. IN AAAA"


def test_truncated_answer_and_option_2(run, port):
    def handler(query, wire, transport):
        reply = answer(query, f"{query.question[0].name} 300 IN A 192.0.2.7")
        if transport == "udp":
            reply.answer = []
            reply.flags |= dns.flags.TC
        return reply

    with Responder(port, handler) as resp:
        r = req(run, port, "-2", "127.0.0.1", "www.example.")
        assert r.num("result") == SUCCESS and r.fields["tcp"] == "yes"
        assert "192.0.2.7" in r.stdout
        # Without option 2 the truncated answer is the answer.
        r = req(run, port, "127.0.0.1", "www.example.")
        assert r.num("result") == SUCCESS and r.fields["tcp"] == "no" and "192.0.2.7" not in r.stdout
    assert [t for _, t in resp.queries] == ["udp", "tcp", "udp"]
    assert resp.queries[0][0].id == resp.queries[1][0].id


def test_silent_server_four_sends_then_timed_out(run, port):
    with Responder(port, lambda q, w, t: None) as resp:
        start = time.monotonic()
        r = req(run, port, "-T", 10, "-u", 1, "-r", 3, "127.0.0.1", "www.example.")
        took = time.monotonic() - start
    assert r.status == 1 and r.num("result") == TIMEDOUT
    assert 3.5 < took < 8, took
    wires = [q.to_wire() for q, _ in resp.queries]
    assert len(wires) == 4 and len(set(wires)) == 1


def test_refused_at_once(run, port):
    start = time.monotonic()
    r = req(run, port, "-T", 30, "-u", 5, "127.0.0.1", "www.example.")
    assert r.num("result") == CONNREFUSED
    assert time.monotonic() - start < 4


class FakeTime:
    """A clock ten minutes behind, for signing one reply."""
    @staticmethod
    def time():
        return time.time() - 600


@pytest.mark.parametrize("case,want", [
    ("good", SUCCESS),
    ("badkey", TSIGERRORSET),
    ("badsig", TSIGERRORSET),
    ("badtime", TSIGERRORSET),
    ("unsigned", EXPECTEDTSIG),
    ("flipped", TSIGVERIFYFAILURE),
    ("skewed", CLOCKSKEW),
    ("signed-to-unsigned", UNEXPECTEDTSIG),
])
def test_tsig_results(run, port, case, want):
    errors = {"badkey": dns.rcode.BADKEY, "badsig": dns.rcode.BADSIG, "badtime": dns.rcode.BADTIME}

    def handler(query, wire, transport):
        reply = default_handler(query, wire, transport)
        if case in errors:
            reply.use_tsig(KEYRING, "k.", tsig_error=errors[case])
        elif case == "unsigned":
            reply.keyring, reply.tsig = None, None
        elif case == "signed-to-unsigned":
            reply.use_tsig(KEYRING, "k.")
        elif case == "flipped":
            out = bytearray(reply.to_wire())
            out[-7] ^= 0x01  # inside the MAC
            return bytes(out)
        elif case == "skewed":
            clock, dns.message.time = dns.message.time, FakeTime
            try:
                return reply.to_wire()
            finally:
                dns.message.time = clock
        return reply

    key = [] if case == "signed-to-unsigned" else ["-y", TSIG]
    with Responder(port, handler, keyring=KEYRING) as resp:
        r = req(run, port, *key, "127.0.0.1", "www.example.")
    assert r.num("result") == SUCCESS, r.stdout + r.stderr
    assert r.num("response") == want, r.fields["response"]
    if key:
        assert resp.queries[0][0].had_tsig  # dnspython verified our signature


@pytest.mark.parametrize("alg,bits", [(8, 1024), (13, 0)])
def test_sig0_signed_request(run, workdir, port, alg, bits):
    made = run(program("dst-tool"), "keygen", workdir, "client.example.", alg, bits, 0x0200, "key")
    assert made.status == 0, made.stderr
    base = os.path.join(workdir, made.stdout.strip().split("/")[-1])
    _, _, data = key_data(base)
    wires = []

    def handler(query, wire, transport):
        wires.append(wire)
        return default_handler(query, wire, transport)

    with Responder(port, handler):
        r = req(run, port, "-0", base, "127.0.0.1", "www.example.")
    # The answer comes back unchecked: no KEY lookup for replies to SIG(0) requests.
    assert r.num("result") == SUCCESS and r.num("response") == SUCCESS
    signed, sig, fields = sig0_data(wires[0])
    assert fields["covered"] == 0 and fields["alg"] == alg
    pub = public_key(alg, data)
    if alg == 8:
        pub.verify(sig, signed, padding.PKCS1v15(), hashes.SHA256())
    else:
        pub.verify(encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big")),
                   signed, ec.ECDSA(hashes.SHA256()))


def test_raw_request_relays_bytes(run, port):
    update = dns.message.make_query("zone.example.", "SOA")
    update.set_opcode(dns.opcode.UPDATE)
    update.use_tsig(KEYRING, "k.")
    wire = update.to_wire()
    got = []
    reply_bytes = []

    def handler(query, w, transport):
        got.append(w)
        reply = dns.message.make_response(query)
        reply.set_rcode(dns.rcode.REFUSED)
        out = reply.to_wire()
        reply_bytes.append(out)
        return out

    with Responder(port, handler, keyring=KEYRING):
        r = req(run, port, "-R", wire.hex(), "127.0.0.1")
    assert r.num("result") == SUCCESS
    assert len(got) == 1 and got[0][2:] == wire[2:]
    assert bytes.fromhex(r.fields["raw"]) == reply_bytes[0]


def udp_server(port, reply_for):
    """A plain UDP peer answering each query with reply_for(query_wire) (bytes or None)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    sock.settimeout(0.2)
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                wire, addr = sock.recvfrom(65535)
            except socket.timeout:
                continue
            out = reply_for(wire)
            if out is not None:
                sock.sendto(out, addr)

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    return sock, stop, t


def reply_header(q, counts=(1, 0, 0, 0)):
    return q[:2] + b"\x81\x80" + struct.pack(">HHHH", *counts)


@pytest.mark.parametrize("case", ["short", "loop", "counts"])
def test_hostile_udp_replies(run, port, case):
    def reply_for(q):
        question = q[12:]
        if case == "short":
            return reply_header(q)[:11]
        if case == "loop":
            return reply_header(q) + b"\xc0\x0c" + b"\x00\x01\x00\x01"
        return reply_header(q, (1, 3, 0, 0)) + question  # three answers promised, none there

    sock, stop, t = udp_server(port, reply_for)
    try:
        r = req(run, port, "-T", 2, "-u", 1, "-r", 0, "127.0.0.1", "www.example.")
    finally:
        stop.set()
        t.join()
        sock.close()
    if case == "counts":
        assert r.num("result") == SUCCESS and r.num("response") != SUCCESS
    else:
        assert r.num("result") == TIMEDOUT
    assert "AddressSanitizer" not in r.stderr


@pytest.mark.parametrize("case", ["cut", "silent"])
def test_hostile_tcp_replies(run, port, case):
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", port))
    lsock.listen(1)
    done = threading.Event()

    def serve():
        lsock.settimeout(10)
        conn, _ = lsock.accept()
        with conn:
            conn.recv(65535)
            if case == "cut":
                conn.sendall(b"\xff\xff" + b"x" * 10)
                return
            conn.sendall(b"\x00\x40")
            done.wait(10)

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    try:
        r = req(run, port, "-t", "-T", 2, "127.0.0.1", "www.example.")
    finally:
        done.set()
        t.join()
        lsock.close()
    assert r.status == 1
    assert r.num("result") != SUCCESS
    if case == "silent":
        assert r.num("result") == TIMEDOUT
    assert "AddressSanitizer" not in r.stderr
