"""Response-rate limiting: bursts of UDP queries from one source, each reply classified."""
import select
import socket
import time

import dns.flags
import dns.message
import dns.query
import dns.rcode
import pytest

from daemon import daemon  # noqa: F401  (fixture)

ZONE = """$TTL 300
@ IN SOA ns1 hostmaster 1 3600 600 86400 300
@ IN NS ns1
ns1 IN A 192.0.2.1
www IN A 192.0.2.2
a.b.deep IN A 192.0.2.3
""" + "".join(f"h{i} IN A 192.0.2.{10 + i}\n" for i in range(20))

ZONES = 'zone "example" { type master; file "example.db"; };\n'


def ratelimit(d, workdir, clauses, extra=""):
    (workdir / "example.db").write_text(ZONE)
    d.write_conf(options=f"rate-limit {{ {clauses} }};\n", extra=ZONES + extra)


def burst(port, queries, source="127.0.0.2"):
    """Sends every query within one second of the server's clock, each from `source` or from the fourth item
    of its tuple; returns per query 'answer', 'slip' or 'drop', and the replies by index."""
    sockets = {}
    try:
        for q in queries:
            src = q[3] if len(q) > 3 else source
            if src not in sockets:
                sockets[src] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sockets[src].bind((src, 0))
                sockets[src].setblocking(False)
        # A little past a whole second: the daemon's seconds come from a coarse
        # clock that may lag the precise one by a tick.
        while not 0.02 < time.time() % 1.0 < 0.1:
            time.sleep(0.005)
        for i, q in enumerate(queries):
            m = dns.message.make_query(q[0], q[1], q[2])
            m.id = 1000 + i
            sockets[q[3] if len(q) > 3 else source].sendto(m.to_wire(), ("127.0.0.1", port))
        replies = {}
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline and len(replies) < len(queries):
            ready, _, _ = select.select(list(sockets.values()), [], [], 0.2)
            for sock in ready:
                m = dns.message.from_wire(sock.recv(65535))
                replies[m.id - 1000] = m
    finally:
        for sock in sockets.values():
            sock.close()
    kinds = []
    for i in range(len(queries)):
        m = replies.get(i)
        kinds.append("drop" if m is None else "slip" if m.flags & dns.flags.TC else "answer")
    return kinds, replies


def same(n, name="www.example", rdtype="A", rdclass="IN"):
    return [(name, rdtype, rdclass)] * n


def counts(kinds):
    return kinds.count("answer"), kinds.count("slip"), kinds.count("drop")


@pytest.fixture
def limited(daemon, workdir):
    return daemon()


def test_drop_slip_and_the_kinds_of_response(limited, workdir):
    d = limited
    ratelimit(d, workdir, "responses-per-second 5; slip 2;")
    d.start("-g")
    kinds, _ = burst(d.port, same(20))
    assert counts(kinds) == (5, 7, 8), kinds
    # Every missing name of the zone shares the origin's account; a slip keeps NXDOMAIN.
    kinds, replies = burst(d.port, [(f"nope{i}.example", "A", "IN") for i in range(20)], "127.0.1.2")
    assert counts(kinds) == (5, 7, 8), kinds
    for i, k in enumerate(kinds):
        if k != "drop":
            assert replies[i].rcode() == dns.rcode.NXDOMAIN
        if k == "slip":
            assert not replies[i].answer and not replies[i].authority
    # An empty name of an unsigned zone is limited as no data.
    kinds, replies = burst(d.port, same(20, "b.deep.example"), "127.0.2.2")
    assert counts(kinds) == (5, 7, 8), kinds
    # TCP is never limited.
    for _ in range(10):
        r = dns.query.tcp(dns.message.make_query("www.example", "A"), "127.0.0.1", port=d.port, timeout=5,
                          source="127.0.0.2")
        assert r.answer and not r.flags & dns.flags.TC


def test_networks_kinds_apart_and_all_per_second(limited, workdir):
    d = limited
    ratelimit(d, workdir, "responses-per-second 5; slip 0;")
    d.start("-g")
    two = [("www.example", "A", "IN", src) for src in ("127.0.3.2", "127.0.3.3") for _ in range(10)]
    assert counts(burst(d.port, two)[0])[0] == 5
    ratelimit(d, workdir, "responses-per-second 5; slip 0; ipv4-prefix-length 32;")
    d.reload()
    kinds, _ = burst(d.port, two)
    assert (counts(kinds[:10])[0], counts(kinds[10:])[0]) == (5, 5)

    ratelimit(d, workdir, "responses-per-second 5; nxdomains-per-second 2; errors-per-second 1; slip 0;")
    d.reload()
    mixed = [q for i in range(10) for q in (("www.example", "A", "IN"), (f"gone{i}.example", "A", "IN"),
                                            (f"elsewhere{i}.test", "A", "IN"))]
    kinds, replies = burst(d.port, mixed, "127.0.5.2")
    answered = [mixed[i][0].split(".")[0].rstrip("0123456789") for i, k in enumerate(kinds) if k == "answer"]
    assert (answered.count("www"), answered.count("gone"), answered.count("elsewhere")) == (5, 2, 1), kinds

    ratelimit(d, workdir, "responses-per-second 100; all-per-second 4; slip 0;")
    d.reload()
    kinds, _ = burst(d.port, [(f"h{i}.example", "A", "IN") for i in range(20)], "127.0.6.2")
    assert counts(kinds) == (4, 0, 16), kinds


@pytest.mark.parametrize("slip,want", [(0, (5, 0, 15)), (1, (5, 15, 0))])
def test_slip_none_and_every(limited, workdir, slip, want):
    d = limited
    ratelimit(d, workdir, f"responses-per-second 5; slip {slip};")
    d.start("-g")
    kinds, _ = burst(d.port, same(20))
    assert counts(kinds) == want


def test_exempt_clients_and_log_only(limited, workdir):
    d = limited
    ratelimit(d, workdir, "responses-per-second 5; exempt-clients { 127.0.0.4; };")
    d.start("-g")
    assert counts(burst(d.port, same(20), "127.0.0.4")[0])[0] == 20
    assert counts(burst(d.port, same(20), "127.0.0.2")[0])[0] == 5

    ratelimit(d, workdir, "responses-per-second 5; log-only yes;")
    d.reload()
    assert counts(burst(d.port, same(20), "127.0.7.2")[0])[0] == 20
    line = "would limit NOERROR responses to 127.0.7.0/24 for www.example IN A (drop)"
    d.wait_count(line, 1)
    assert d.count("would limit") < 20


def test_recovery_and_reload(limited, workdir):
    d = limited
    ratelimit(d, workdir, "responses-per-second 5; window 2; slip 0;")
    d.start("-g")
    assert counts(burst(d.port, same(20))[0])[0] == 5
    time.sleep(3)
    assert counts(burst(d.port, same(20))[0])[0] == 5
    ratelimit(d, workdir, "responses-per-second 10; window 2; slip 0;")
    d.reload()
    assert counts(burst(d.port, same(20), "127.0.8.2")[0])[0] == 10


def test_builtin_view_limits_chaos_answers(limited, workdir):
    d = limited
    # A limit in the options leaves the built-in view its own.
    ratelimit(d, workdir, "responses-per-second 100;")
    d.start("-g")
    kinds, _ = burst(d.port, same(10, "version.tarn", "TXT", "CH"))
    assert counts(kinds) == (3, 0, 7), kinds


REFUSED = [
    ("window 0;", "window 0 < 1 or > 3600"),
    ("window 3601;", "window 3601 < 1 or > 3600"),
    ("slip 11;", "slip 11 > 10"),
    ("responses-per-second 1001;", "responses-per-second 1001 > 1000"),
    ("qps-scale 0;", "invalid 'qps-scale 0'"),
    ("ipv4-prefix-length 7;", "invalid 'ipv4-prefix-length 7'"),
    ("ipv6-prefix-length 65;", "ipv6-prefix-length 65 < 16 or > 64"),
    ("max-table-size 100;", "max-table-size 100 < min-table-size 500"),
]


def test_refused_values(daemon, workdir):
    (workdir / "example.db").write_text(ZONE)
    for clause, text in REFUSED:
        d = daemon(options=f"rate-limit {{\n{clause}\n}};\n", extra=ZONES)
        line = next(n for n, l in enumerate(d.conf.read_text().splitlines(), 1) if l == clause)
        d.start("-g", wait=None)
        assert d.wait() == 1, clause
        assert f"tarnsrv.conf:{line}: {text}" in d.text(), (clause, d.text())
    # A reload with a refused value keeps the views in service.
    good = daemon(options="rate-limit { responses-per-second 50; };\n", extra=ZONES)
    good.start("-g")
    good.write_conf(options="rate-limit { window 0; };\n", extra=ZONES)
    good.reload()
    assert "window 0 < 1 or > 3600" in good.text()
    r = dns.query.udp(dns.message.make_query("www.example", "A"), "127.0.0.1", port=good.port, timeout=5)
    assert r.answer
