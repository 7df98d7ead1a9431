"""The daemon's request path on 127.0.0.1: hostile datagrams, EDNS, signatures, TCP framing and quotas,
listener set-up across reloads. Every socket has a timeout; silence is checked with a short wait."""
import resource
import select
import socket
import struct
import time

import dns.edns
import dns.flags
import dns.message
import dns.opcode
import dns.query
import dns.rcode
import dns.tsig
import dns.tsigkeyring
import pytest

from conftest import free_port
from daemon import daemon  # noqa: F401  (fixture)

QUIET = 0.7  # seconds of silence taken as "no answer"


def header(qid=0x1234, flags=0x0100, qd=1, an=0, ns=0, ar=0):
    return struct.pack(">HHHHHH", qid, flags, qd, an, ns, ar)


QUESTION = b"\x07example\x00\x00\x01\x00\x01"


def udp_exchange(port, wire, src_port=0, timeout=QUIET):
    """The raw reply to one datagram, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.bind(("127.0.0.1", src_port))
        s.sendto(wire, ("127.0.0.1", port))
        try:
            return s.recv(65535)
        except socket.timeout:
            return None


def rcode_of(reply):
    return dns.message.from_wire(reply, ignore_trailing=True).rcode()


def iquery(qid=0x4242):
    return header(qid=qid, flags=(1 << 11)) + QUESTION


def still_serving(port):
    reply = udp_exchange(port, iquery(), timeout=3)
    assert reply is not None, "the daemon stopped answering"
    assert rcode_of(reply) == dns.rcode.NOTIMP


def opt_rr(version=0, udp=4096, options=b""):
    return b"\x00" + struct.pack(">HHIH", 41, udp, version << 16, len(options)) + options


def tsig_rr():
    # A TSIG record with a short, well-formed body under an unknown key name.
    alg = b"\x0bhmac-sha256\x00"
    body = alg + b"\x00\x00\x00\x00\x00\x01" + b"\x01\x2c" + b"\x00\x00" + b"\x12\x34" + b"\x00\x00" + b"\x00\x00"
    return b"\x03key\x00" + struct.pack(">HHIH", 250, 255, 0, len(body)) + body


HOSTILE = [
    # (name, wire, expected rcode or None for silence)
    ("short header", b"\x12\x34\x01\x00\x00", None),
    ("empty", b"", None),
    ("QR set", header(flags=0x8100) + QUESTION, None),
    ("count above the records", header(qd=2) + QUESTION, dns.rcode.FORMERR),
    ("trailing bytes", header() + QUESTION + b"\x00\x00\x00", dns.rcode.FORMERR),
    ("compression loop", header() + b"\xc0\x0c\x00\x01\x00\x01", dns.rcode.FORMERR),
    ("label above 63", header() + b"\x40" + b"a" * 64 + b"\x00\x00\x01\x00\x01", dns.rcode.FORMERR),
    ("name above 255", header() + (b"\x3f" + b"a" * 63) * 4 + b"\x00\x00\x01\x00\x01", dns.rcode.FORMERR),
    ("rdata overruns", header(qd=1, ar=1) + QUESTION + b"\x00\x00\x01\x00\x01\x00\x00\x00\x00\x00\x10\x7f",
     dns.rcode.FORMERR),
    ("two OPT", header(ar=2) + QUESTION + opt_rr() + opt_rr(), dns.rcode.FORMERR),
    ("OPT with a name", header(ar=1) + QUESTION + b"\x01a" + opt_rr(), dns.rcode.FORMERR),
    ("TSIG not last", header(ar=2) + QUESTION + tsig_rr() + opt_rr(), dns.rcode.FORMERR),
    ("IQUERY", iquery(), dns.rcode.NOTIMP),
    ("opcode 2", header(flags=(2 << 11)) + QUESTION, dns.rcode.NOTIMP),
    ("opcode 2, no question", header(flags=(2 << 11), qd=0), dns.rcode.NOTIMP),
    ("no question", header(qd=0), dns.rcode.FORMERR),
    ("UPDATE, no such zone", header(flags=(5 << 11), qd=1) + b"\x07example\x00\x00\x06\x00\x01", dns.rcode.NOTAUTH),
    ("opcode 2, class HS, no view", header(flags=(2 << 11)) + b"\x07example\x00\x00\x01\x00\x04",
     dns.rcode.NOTIMP),
    ("QUERY, class HS, no view", header() + b"\x07example\x00\x00\x01\x00\x04", dns.rcode.REFUSED),
]


def test_hostile_datagrams(daemon, port):
    d = daemon().start("-g")
    for i, (name, wire, want) in enumerate(HOSTILE):
        # A new id for each: the same id from a reused source port within two
        # seconds is the daemon's sign of a FORMERR loop, answered with silence.
        if len(wire) >= 2:
            wire = struct.pack(">H", 0x1000 + i) + wire[2:]
        reply = udp_exchange(port, wire, timeout=QUIET if want is None else 10)
        if want is None:
            assert reply is None, name
        else:
            assert reply is not None, name
            assert rcode_of(reply) == want, name
            assert reply[:2] == wire[:2], name
    still_serving(port)
    assert d.proc.proc.poll() is None


def test_edns_badvers_and_nsid(daemon, port):
    d = daemon(options='\tserver-id "tarn-test-id";\n').start("-g")
    q = dns.message.make_query("example.", "A")
    q.use_edns(edns=1)
    r = dns.query.udp(q, "127.0.0.1", port=port, timeout=3)
    assert r.rcode() == dns.rcode.BADVERS and r.edns == 0

    q = dns.message.make_query("example.", "A", flags=0)
    q.flags = dns.opcode.to_flags(dns.opcode.IQUERY)
    q.use_edns(edns=0, payload=100, options=[dns.edns.GenericOption(dns.edns.NSID, b"")])
    r = dns.query.udp(q, "127.0.0.1", port=port, timeout=3)
    assert r.edns == 0
    nsid = [o for o in r.options if o.otype == dns.edns.NSID]
    assert nsid and nsid[0].to_wire() == b"tarn-test-id"

    # Without the NSID option no identifier is sent.
    q.use_edns(edns=0, payload=1232, options=[])
    r = dns.query.udp(q, "127.0.0.1", port=port, timeout=3)
    assert r.edns == 0 and not [o for o in r.options if o.otype == dns.edns.NSID]


def test_nsid_hostname(daemon, port):
    d = daemon(options="\tserver-id hostname;\n").start("-g")
    q = dns.message.make_query("example.", "A")
    q.flags = dns.opcode.to_flags(dns.opcode.IQUERY)
    q.use_edns(edns=0, options=[dns.edns.GenericOption(dns.edns.NSID, b"")])
    r = dns.query.udp(q, "127.0.0.1", port=port, timeout=3)
    nsid = [o for o in r.options if o.otype == dns.edns.NSID]
    assert nsid and nsid[0].to_wire() == socket.gethostname().encode()


@pytest.mark.parametrize("src", [7, 464])
def test_suspicious_source_ports(daemon, port, src):
    d = daemon().start("-g", "-d", "10")
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", src))
    except OSError:
        pytest.skip(f"port {src} cannot be bound here")
    # A FORMERR and a NOTIMP: neither goes to these ports.
    try:
        assert udp_exchange(port, header(qd=2) + QUESTION, src_port=src) is None
        assert udp_exchange(port, iquery(), src_port=src) is None
    except OSError:
        pytest.skip(f"port {src} is taken by another test run")
    if src == 7:
        d.wait_count("dropped request: suspicious port", 2, timeout=5)
    else:
        d.wait_count("dropped error (FORMERR) response: suspicious port", 1, timeout=5)
        d.wait_count("dropped error (NOTIMP) response: suspicious port", 1, timeout=5)
    still_serving(port)


def test_formerr_loop_guard(daemon, port):
    # The guard is each client's own: one UDP client takes every datagram.
    d = daemon().start("-g", "-d", "1", "-U", "1")
    bad = header(qid=0x7777, qd=2) + QUESTION
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(3)
        s.bind(("127.0.0.1", 0))
        s.sendto(bad, ("127.0.0.1", port))
        assert rcode_of(s.recv(512)) == dns.rcode.FORMERR
        s.settimeout(QUIET)
        s.sendto(bad, ("127.0.0.1", port))
        with pytest.raises(socket.timeout):
            s.recv(512)
    d.wait_count("possible error packet loop, FORMERR dropped", 1, timeout=5)


def test_tsig_unknown_key(daemon, port):
    d = daemon().start("-g")
    keyring = dns.tsigkeyring.from_text({"nokey.": ("hmac-sha256", "c2VjcmV0c2VjcmV0c2VjcmV0")})
    q = dns.message.make_query("example.", "A")
    q.flags = dns.opcode.to_flags(dns.opcode.IQUERY)
    q.use_tsig(keyring, keyname="nokey.")
    with pytest.raises(dns.tsig.PeerBadKey):
        dns.query.udp(q, "127.0.0.1", port=port, timeout=3)
    reply = udp_exchange(port, q.to_wire(), timeout=3)
    assert reply[3] & 0x0F == dns.rcode.NOTAUTH
    assert reply.endswith(struct.pack(">HH", 17, 0))  # the TSIG error BADKEY, no other data
    d.wait_count("request has invalid signature: TSIG nokey: ", 1, timeout=5)
    assert "(BADKEY)" in d.text()
    still_serving(port)


def tcp_send(sock, wire):
    sock.sendall(struct.pack(">H", len(wire)) + wire)


def tcp_recv(sock):
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data
    (length,) = struct.unpack(">H", exactly(2))
    return exactly(length)


def connect(port, timeout=5):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def test_tcp_framing_and_pipelining(daemon, port):
    daemon().start("-g")
    with connect(port) as s:
        # Three requests in one write: three answers in order, each with its length.
        s.sendall(b"".join(struct.pack(">H", len(w)) + w for w in (iquery(1), iquery(2), iquery(3))))
        ids = [struct.unpack(">H", tcp_recv(s)[:2])[0] for _ in range(3)]
        assert ids == [1, 2, 3]
        # A FORMERR closes nothing; the connection carries the next request.
        tcp_send(s, header(qid=9, qd=2) + QUESTION)
        assert rcode_of(tcp_recv(s)) == dns.rcode.FORMERR
        tcp_send(s, iquery(10))
        assert struct.unpack(">H", tcp_recv(s)[:2])[0] == 10
    with connect(port) as s:
        # A response on TCP closes the connection without an answer.
        tcp_send(s, header(flags=0x8100) + QUESTION)
        assert s.recv(10) == b""


def test_tcp_clients_quota_closes_the_longest_idle(daemon, port):
    d = daemon(options="\ttcp-clients 5;\n").start("-g")
    idle = [connect(port) for _ in range(20)]
    try:
        # Each of the fifteen beyond the quota closes an idle one, or itself
        # when every idle one is already on its way out, or finds the slot a
        # closed one gave back: the closing is over when fifteen have ended.
        closed, deadline = set(), time.monotonic() + 10
        while len(closed) < 15:
            assert time.monotonic() < deadline, (len(closed), d.text())
            ready, _, _ = select.select([s for s in idle if s not in closed], [], [], 0.2)
            for s in ready:
                try:
                    if s.recv(10) == b"":
                        closed.add(s)
                except ConnectionResetError:
                    closed.add(s)
        assert d.count("closing the connection idle longest") > 0
        # The oldest made room: the five still open are served.
        assert idle[0] in closed
        served = 0
        for s in idle:
            try:
                tcp_send(s, iquery(7))
                served += rcode_of(tcp_recv(s)) == dns.rcode.NOTIMP
            except (EOFError, ConnectionResetError, BrokenPipeError):
                pass
        assert served == 5
        with connect(port, timeout=1) as s:
            tcp_send(s, iquery(8))
            assert struct.unpack(">H", tcp_recv(s)[:2])[0] == 8
    finally:
        for s in idle:
            s.close()


def test_tcp_clients_quota_spares_requests_under_way(daemon, port):
    d = daemon(options="\ttcp-clients 5;\n").start("-g")
    wire = iquery(11)
    busy = [connect(port) for _ in range(5)]
    try:
        for s in busy:  # the prefix and half a request each
            s.sendall(struct.pack(">H", len(wire)) + wire[:6])
        time.sleep(0.3)
        with connect(port, timeout=3) as sixth:
            try:
                assert sixth.recv(10) == b""
            except ConnectionResetError:
                pass
        d.wait_count("no more TCP clients: quota reached", 1, timeout=5)
        for s in busy:
            s.sendall(wire[6:])
            assert struct.unpack(">H", tcp_recv(s)[:2])[0] == 11
        assert "closing the connection idle longest" not in d.text()
    finally:
        for s in busy:
            s.close()
    still_serving(port)


@pytest.mark.parametrize("shape", ["owners", "types", "data"])
def test_request_of_thousands_of_records_is_answered(daemon, port, shape):
    """A 64 KB request of 4,000 short records gets its answer (the parse work is in bench_message)."""
    daemon().start("-g")
    records = []
    for i in range(4000):
        if shape == "owners":
            owner = bytes([2, 48 + i // 100, 48 + i % 100, 0])  # distinct two-byte labels
        else:
            owner = b"\xc0\x0c"
        rtype = 1000 + i if shape == "types" else 1000
        records.append(owner + struct.pack(">HHIHH", rtype, 1, 0, 2, i % 1000 if shape == "data" else i))
    wire = header(qid=77, ar=4000) + QUESTION + b"".join(records)
    assert len(wire) <= 65535
    with connect(port, timeout=20) as s:
        tcp_send(s, wire)
        reply = tcp_recv(s)
    assert struct.unpack(">H", reply[:2])[0] == 77
    assert rcode_of(reply) in (dns.rcode.FORMERR, dns.rcode.REFUSED, dns.rcode.NOERROR, dns.rcode.NXDOMAIN)
    still_serving(port)


def test_tcp_bind_failure_leaves_udp(daemon, port):
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", port))
    holder.listen(1)
    try:
        d = daemon().start("-g")
        d.wait_count("binding TCP socket: ", 1, timeout=5)
        still_serving(port)
    finally:
        holder.close()


def test_interfaces_across_a_port_change(daemon, port):
    d = daemon()
    d.start("-g")
    assert f"listening on IPv4 interface lo, 127.0.0.1#{port}" in d.text()
    other = free_port()
    d.port = other
    d.write_conf()
    d.reload()
    text = d.text()
    assert f"listening on IPv4 interface lo, 127.0.0.1#{other}" in text
    assert f"no longer listening on 127.0.0.1#{port}" in text
    still_serving(other)
    assert udp_exchange(port, iquery()) is None
    # A reload that keeps the port keeps the interface: no new listening line.
    before = d.count("listening on IPv4 interface")
    d.reload()
    assert d.count("listening on IPv4 interface") == before
    still_serving(other)


def test_blackholed_source(daemon, port):
    d = daemon(options="\tblackhole { 127.0.0.1; };\n").start("-g", "-d", "10")
    assert udp_exchange(port, iquery()) is None
    d.wait_count("blackholed UDP datagram", 1, timeout=5)
    with connect(port) as s:
        try:
            tcp_send(s, iquery(5))
            assert s.recv(10) == b""
        except (ConnectionResetError, BrokenPipeError):
            pass
    d.wait_count("blackholed connection attempt", 1, timeout=5)
    assert "TCP request" not in d.text()


def test_accept_resumes_after_descriptors_ran_out(daemon, port):
    def few_files():
        resource.setrlimit(resource.RLIMIT_NOFILE, (60, 60))

    d = daemon().start("-g", "-n", "1", "-U", "1", preexec_fn=few_files)
    conns, stalled = [], None
    try:
        for i in range(100):
            s = connect(port, timeout=2)
            conns.append(s)
            tcp_send(s, iquery(i))
            try:
                tcp_recv(s)
            except socket.timeout:
                stalled = s
                break
        assert stalled is not None, "the descriptors never ran out"
        # Let the others go: the waiting connection is accepted and answered.
        for s in conns[:-1]:
            s.close()
        stalled.settimeout(10)
        assert rcode_of(tcp_recv(stalled)) == dns.rcode.NOTIMP
    finally:
        for s in conns:
            s.close()
    still_serving(port)
    assert d.proc.proc.poll() is None


def test_tcp_idle_close_slow(daemon, port):
    """A connection that sends a length prefix and then nothing is closed after 30 seconds."""
    daemon().start("-g")
    with connect(port, timeout=45) as s:
        s.sendall(b"\x00\x20")
        started = time.monotonic()
        assert s.recv(10) == b""
        waited = time.monotonic() - started
    assert 25 < waited < 45


def port_taken(p):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", p))
        except OSError:
            return True
    return False


def test_reserved_source_port_is_held_while_configured(daemon, port, workdir):
    reserved = 999
    if port_taken(reserved):
        pytest.skip("port 999 is in use here")
    (workdir / "z.db").write_text("$TTL 300\n@ SOA ns hostmaster 1 3600 600 86400 300\n@ NS ns\nns A 127.0.0.1\n")
    zone = f'zone "example" {{ type master; file "z.db"; notify-source 127.0.0.1 port {reserved}; }};\n'
    d = daemon(extra=zone)
    d.start("-g")
    assert port_taken(reserved)
    d.write_conf(extra='zone "example" { type master; file "z.db"; };\n')
    d.reload()
    assert not port_taken(reserved)
    assert "unable to create dispatch for reserved port" not in d.text()
