"""Recursion through tarnsrv over the loopback hierarchy of hierarchy.py: answers, caching and its
expiry, forwarding, the recursive-clients quota, clients per query, client replacement, shutdown
while recursing, cache reuse and sharing across views and reloads, query sources and the resolver
options."""
import re
import socket
import threading
import time

import dns.edns
import dns.exception
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.tsigkeyring
import pytest

from daemon import daemon  # noqa: F401  (fixture)
from hierarchy import FORWARDED, Hierarchy, silent
from test_control import Ctl


@pytest.fixture
def hierarchy(workdir, port):
    with Hierarchy(workdir, port) as h:
        yield h


def ask(port, name, rdtype="A", rd=True, source="127.0.0.1", timeout=5, tcp=False, keyring=None, **kw):
    q = dns.message.make_query(name, rdtype, **kw)
    if keyring is not None:
        q.use_tsig(keyring, keyname="k")
    if not rd:
        q.flags &= ~dns.flags.RD
    if tcp:
        return dns.query.tcp(q, "127.0.0.1", port=port, timeout=timeout, source=source)
    return dns.query.udp(q, "127.0.0.1", port=port, timeout=timeout, source=source)


def upstream(h):
    return h.seen("2") + h.seen("3") + h.seen("4")


def records(msg, section="answer"):
    return [(str(r.name), dns.rdatatype.to_text(r.rdtype), sorted(str(x) for x in r))
            for r in getattr(msg, section)]


def test_cname_chain_across_zones_then_cache(hierarchy, daemon, port):
    d = hierarchy.recursive(daemon)
    r = ask(port, "www.a.test.")
    assert r.rcode() == dns.rcode.NOERROR
    assert r.flags & dns.flags.RA and not r.flags & dns.flags.AA
    assert records(r) == [("www.a.test.", "CNAME", ["www.b.test."]), ("www.b.test.", "A", ["192.0.2.20"])]
    assert ("www.a.test.", "A") in hierarchy.seen("4") and ("www.b.test.", "A") in hierarchy.seen("4")
    first_ttl = r.answer[1].ttl
    hierarchy.clear()
    time.sleep(1.1)
    again = ask(port, "www.a.test.")
    assert records(again) == records(r)
    assert upstream(hierarchy) == []
    assert again.answer[1].ttl < first_ttl
    assert d.stop() == 0


def test_root_servers_are_primed_from_the_hints(hierarchy, daemon, port):
    # The first fetch starts from the hints; the root's own NS set then comes into the cache.
    hierarchy.recursive(daemon)
    assert records(ask(port, "www.b.test.")) == [("www.b.test.", "A", ["192.0.2.20"])]
    deadline = time.monotonic() + 10
    while (".", "NS") not in hierarchy.seen("2") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert hierarchy.seen("2").count((".", "NS")) == 1
    hierarchy.clear()
    assert records(ask(port, ".", "NS")) == [(".", "NS", ["a.root.test."])]
    assert hierarchy.seen("2") == []


def test_child_zone_on_the_parents_server(hierarchy, daemon, port):
    # 127.0.0.3 serves test. and same.test. and gives no glue with its own NS answer.
    hierarchy.recursive(daemon)
    assert records(ask(port, "www.same.test.")) == [("www.same.test.", "A", ["192.0.2.70"])]


def test_negative_answers_are_cached_for_the_soa_minimum(hierarchy, daemon, port):
    hierarchy.recursive(daemon)
    nx = ask(port, "nx.neg.test.")
    assert nx.rcode() == dns.rcode.NXDOMAIN
    assert records(nx, "authority")[0][:2] == ("neg.test.", "SOA")
    nodata = ask(port, "host.neg.test.", "MX")
    assert nodata.rcode() == dns.rcode.NOERROR and nodata.answer == []
    assert records(nodata, "authority")[0][:2] == ("neg.test.", "SOA")
    hierarchy.clear()
    assert ask(port, "nx.neg.test.").rcode() == dns.rcode.NXDOMAIN
    assert ask(port, "host.neg.test.", "MX").answer == []
    assert hierarchy.seen("4") == []
    time.sleep(3)
    assert ask(port, "nx.neg.test.").rcode() == dns.rcode.NXDOMAIN
    assert ask(port, "host.neg.test.", "MX").answer == []
    assert ("nx.neg.test.", "A") in hierarchy.seen("4") and ("host.neg.test.", "MX") in hierarchy.seen("4")


def test_cache_dump_shows_negative_entries(hierarchy, daemon, workdir, run, port):
    opts, stmts = hierarchy.conf()
    c = Ctl(lambda extra: daemon(opts, stmts + extra), workdir, run)
    assert ask(port, "nx.a.test.").rcode() == dns.rcode.NXDOMAIN
    assert ask(port, "host.a.test.", "MX").answer == []
    assert c.tarnctl("dumpdb", "-cache").status == 0
    c.d.wait_count("dumpdb complete", 1)
    text = (workdir / "tarnsrv_dump.db").read_text()
    assert re.search(r"^;-nx\.a\.test\.\t\d+\tIN\t\\-ANY\t;-\$NXDOMAIN$", text, re.M), text
    assert re.search(r"^;-host\.a\.test\.\t\d+\tIN\t\\-MX\t;-\$NXRRSET$", text, re.M), text


def test_positive_answers_expire_with_their_ttl(hierarchy, daemon, port):
    hierarchy.recursive(daemon)
    assert records(ask(port, "short.ttl.test.")) == [("short.ttl.test.", "A", ["192.0.2.40"])]
    hierarchy.clear()
    assert records(ask(port, "short.ttl.test."))[0][2] == ["192.0.2.40"]
    assert hierarchy.seen("4") == []
    time.sleep(3)
    assert records(ask(port, "short.ttl.test."))[0][2] == ["192.0.2.40"]
    assert hierarchy.seen("4") == [("short.ttl.test.", "A")]


def test_no_recursion_without_rd_or_for_other_clients(hierarchy, daemon, port):
    hierarchy.recursive(daemon, options="\tallow-recursion { 127.0.0.1; };\n")
    r = ask(port, "www.b.test.", rd=False)
    assert r.answer == [] and upstream(hierarchy) == []
    r = ask(port, "www.b.test.", source="127.0.0.9")
    assert r.rcode() == dns.rcode.REFUSED and not r.flags & dns.flags.RA
    assert upstream(hierarchy) == []
    assert records(ask(port, "www.b.test.")) == [("www.b.test.", "A", ["192.0.2.20"])]


@pytest.mark.parametrize("policy,silent_forwarder,expected", [
    ("", False, FORWARDED),
    ("forward first;", True, "192.0.2.20"),
    ("forward only;", True, None),
])
def test_forwarders(workdir, port, daemon, policy, silent_forwarder, expected):
    kw = {"forwarder_handler": silent} if silent_forwarder else {}
    with Hierarchy(workdir, port, **kw) as h:
        h.recursive(daemon, options=f"\tforwarders {{ 127.0.0.5; }};\n\t{policy}\n")
        r = ask(port, "www.b.test.", timeout=20)
        if expected is None:
            assert r.rcode() == dns.rcode.SERVFAIL
        else:
            assert records(r) == [("www.b.test.", "A", [expected])]
        forwarded = h.messages("5")
        assert forwarded and all(m.flags & dns.flags.RD for m in forwarded)
        if expected == FORWARDED:
            assert upstream(h) == []


def test_forward_zone_without_forwarders_iterates(hierarchy, daemon, port):
    d = hierarchy.recursive(daemon, options="\tforwarders { 127.0.0.5; };\n",
                            extra='zone "b.test" { type forward; forward only; forwarders { }; };\n')
    assert "no forwarders seen; disabling forwarding" in d.text()
    assert records(ask(port, "www.b.test.")) == [("www.b.test.", "A", ["192.0.2.20"])]
    assert records(ask(port, "host.a.test.")) == [("host.a.test.", "A", [FORWARDED])]


@pytest.mark.parametrize("conf,message", [
    ('zone "b.test" { type forward; forwarders port 70000 { 127.0.0.5; }; };\n', "port '70000' out of range"),
    ("", "invalid algorithm"),
    ("", "could not get query source dispatcher (192.0.2.1#0)"),
])
def test_load_refusals(hierarchy, daemon, port, conf, message):
    options = {"invalid algorithm": '\tdisable-algorithms "." { 300; };\n',
               "could not get query source dispatcher (192.0.2.1#0)": "\tquery-source address 192.0.2.1;\n"}
    opts, stmts = hierarchy.conf(options.get(message, ""), conf)
    d = daemon(opts, stmts)
    d.start("-g", wait=None)
    assert d.wait() == 1
    assert message in d.text()


def parallel(fn, args):
    """Runs fn over args in threads; the results in order."""
    out = [None] * len(args)

    def run(i, a):
        try:
            out[i] = fn(a)
        except Exception as e:  # a timeout is an outcome here
            out[i] = e
    threads = [threading.Thread(target=run, args=(i, a)) for i, a in enumerate(args)]
    for t in threads:
        t.start()
        time.sleep(0.05)
    for t in threads:
        t.join(30)
    return out


def test_recursive_clients_hard_limit(hierarchy, daemon, port):
    d = hierarchy.recursive(daemon, options="\trecursive-clients 2;\n")
    def timed(n):
        started = time.monotonic()
        r = ask(port, f"h{n}.silent.test.", timeout=15)
        return r, time.monotonic() - started
    results = parallel(timed, [0, 1, 2])
    # The third is refused at once and the oldest waiting one cancelled with it.
    assert results[2][0].rcode() == dns.rcode.SERVFAIL and results[0][0].rcode() == dns.rcode.SERVFAIL
    assert results[2][1] < 2 and results[0][1] < 2
    line = "no more recursive clients (2/0/2): quota reached"
    assert d.count(line) == 1
    burst = parallel(lambda n: ask(port, f"y{n}.silent.test.", timeout=15), list(range(10)))
    assert sum(1 for r in burst if not isinstance(r, Exception) and r.rcode() == dns.rcode.SERVFAIL) >= 8
    assert d.count(line) <= 3


def test_recursive_clients_soft_limit(hierarchy, daemon, port):
    # Above 1000 the soft limit is 100 below the hard one: 901 of 1001.
    d = hierarchy.recursive(daemon, options="\trecursive-clients 1001;\n")
    # Many source sockets, so that no one receive buffer of the daemon overflows.
    socks = []
    for _ in range(32):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.setblocking(False)
        socks.append(s)
    sent = {}

    def send(n):
        q = dns.message.make_query(f"q{n}.silent.test.", "A")
        q.id = n  # unique: random ids of 905 queries collide, and a reply would name the wrong query
        sent[q.id] = n
        socks[n % len(socks)].sendto(q.to_wire(), ("127.0.0.1", port))

    for n in range(905):
        send(n)
        if n % 10 == 9:  # paced, but well within the seconds each fetch waits
            time.sleep(0.02)
    # A loaded machine may drop a few datagrams: a few more, until the limit shows.
    n = 905
    while n < 960 and d.count("recursive-clients soft limit exceeded") == 0:
        time.sleep(0.2)
        for _ in range(5):
            send(n)
            n += 1
    d.wait_count("recursive-clients soft limit exceeded", 1)
    # The pushed-out queries' SERVFAIL answers follow the log line: gather until
    # they come, then drain what else arrived.
    servfail = []

    def drain():
        for s in socks:
            while True:
                try:
                    r = dns.message.from_wire(s.recv(4096))
                except BlockingIOError:
                    break
                if r.rcode() == dns.rcode.SERVFAIL:
                    servfail.append(sent.get(r.id))

    deadline = time.monotonic() + 10
    while not servfail and time.monotonic() < deadline:
        time.sleep(0.05)
        drain()
    time.sleep(0.2)
    drain()
    for s in socks:
        s.close()
    # Those over the soft limit pushed out the oldest waiting ones, at most one
    # each (more were sent while the log line was on its way), and the rest wait on.
    assert 1 <= len(servfail) <= n - 901 and all(i is not None and i < 60 for i in servfail), (n, servfail)
    # At most one such line a second: a loaded machine may spread the queries
    # over the limit across several seconds, but never two lines in one.
    stamps = [line[:20] for line in d.text().splitlines()
              if "recursive-clients soft limit exceeded (" in line]
    assert 1 <= len(stamps) and len(set(stamps)) == len(stamps), stamps
    assert "/901/1001), aborting oldest query" in d.text()


def test_clients_per_query(hierarchy, daemon, port):
    hierarchy.recursive(daemon, options="\tclients-per-query 2;\n\tmax-clients-per-query 2;\n")
    results = parallel(lambda n: ask(port, "same.silent.test.", timeout=3, id=100 + n), [0, 1, 2])
    assert isinstance(results[2], dns.exception.Timeout)


def test_waiting_query_does_not_block_others(hierarchy, daemon, port):
    zone = hierarchy.workdir / "local.db"
    zone.write_text("$TTL 300\n@ SOA ns h 1 2 3 4 5\n@ NS ns\nns A 192.0.2.1\n")
    hierarchy.recursive(daemon, extra=f'zone "local" {{ type master; file "{zone}"; }};\n')
    for tcp in (False, True):
        waiting = threading.Thread(target=lambda: parallel(
            lambda n: ask(port, f"w{n}.silent.test.", timeout=15, tcp=tcp), [0]))
        waiting.start()
        time.sleep(0.3)
        started = time.monotonic()
        for _ in range(5):
            assert ask(port, "ns.local.", tcp=tcp).rcode() == dns.rcode.NOERROR
        assert time.monotonic() - started < 2
        waiting.join(30)


def test_shutdown_while_recursing(hierarchy, daemon, port):
    d = hierarchy.recursive(daemon)
    socks = []
    for n in range(3):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.sendto(dns.message.make_query(f"s{n}.silent.test.", "A").to_wire(), ("127.0.0.1", port))
        socks.append(s)
    time.sleep(0.5)
    assert d.stop() == 0
    for s in socks:
        s.settimeout(0.2)
        with pytest.raises(socket.timeout):
            s.recv(4096)
        s.close()
    assert "leak" not in d.text().lower()


def test_cache_reuse_across_reload(hierarchy, daemon, port):
    d = hierarchy.recursive(daemon, args=("-g", "-d", "3"))
    assert records(ask(port, "www.b.test."))
    hierarchy.clear()
    d.reload()
    assert "reusing existing cache" in d.text()
    assert records(ask(port, "www.b.test.")) == [("www.b.test.", "A", ["192.0.2.20"])]
    assert upstream(hierarchy) == []
    opts, stmts = hierarchy.conf("\tdnssec-validation no;\n")
    d.write_conf(opts, stmts)
    d.reload()
    assert "cache cannot be reused for view _default due to configuration parameter mismatch" in d.text()
    assert records(ask(port, "www.b.test."))
    assert ("www.b.test.", "A") in hierarchy.seen("4")


def test_reload_while_recursing(hierarchy, daemon, port):
    # Each reload replaces the view (and, as the validation setting flips, its cache) while its
    # fetches still wait on silent servers: they end after the old view is gone.
    d = hierarchy.recursive(daemon)
    socks = []
    for n in range(4):
        for k in range(4):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.sendto(dns.message.make_query(f"r{n}-{k}.silent.test.", "A").to_wire(), ("127.0.0.1", port))
            socks.append(s)
        deadline = time.monotonic() + 10
        while not any(name.startswith(f"r{n}-") for name, _ in
                      sum((hierarchy.seen(x) for x in "6789"), [])):
            assert time.monotonic() < deadline, "no query reached the silent servers"
            time.sleep(0.02)
        opts, stmts = hierarchy.conf("\tdnssec-validation no;\n" if n % 2 == 0 else "")
        d.write_conf(opts, stmts)
        d.reload()
        assert records(ask(port, "www.b.test.")) == [("www.b.test.", "A", ["192.0.2.20"])]
    assert d.stop() == 0
    for s in socks:
        s.close()
    assert "leak" not in d.text().lower()


def test_attach_cache_between_views(hierarchy, daemon, port):
    key = 'key "k" { algorithm hmac-sha256; secret "c2VjcmV0c2VjcmV0c2VjcmV0"; };\n'
    keyring = dns.tsigkeyring.from_text({"k": ("hmac-sha256", "c2VjcmV0c2VjcmV0c2VjcmV0")})

    def views(ttl_two):
        return {"one": '\tmatch-clients { key k; };\n\tattach-cache "shared";\n\tmax-cache-ttl 3600;\n',
                "two": f'\tattach-cache "shared";\n\tmax-cache-ttl {ttl_two};\n'}
    opts, stmts = hierarchy.conf(extra=key, views=views(600))
    d = daemon(opts, stmts)
    d.start("-g", wait=None)
    assert d.wait() == 1
    assert "views one and two can't share the cache due to configuration parameter mismatch" in d.text()

    opts, stmts = hierarchy.conf(extra=key, views=views(3600))
    d = daemon(opts, stmts)
    d.start("-g")
    signed = ask(port, "www.b.test.", keyring=keyring)
    assert records(signed) == [("www.b.test.", "A", ["192.0.2.20"])]
    hierarchy.clear()
    assert records(ask(port, "www.b.test.")) == records(signed)
    assert upstream(hierarchy) == []


def test_query_source_ports(hierarchy, daemon, port):
    hierarchy.recursive(daemon, options="\tquery-source address 127.0.0.1;\n")
    for n in range(50):
        ask(port, f"n{n}.far.test.")
    peers = hierarchy.peers("4")
    assert len(peers) >= 50 and {a for a, _ in peers} == {"127.0.0.1"}
    assert len({p for _, p in peers}) >= 45


def test_fixed_query_source_port(hierarchy, daemon, port):
    d = hierarchy.recursive(daemon, options="\tquery-source address 127.0.0.1 port 5399;\n")
    for n in range(5):
        ask(port, f"n{n}.far.test.")
    assert {p for _, p in hierarchy.peers("4")} == {5399}
    # Once for the views of the file and once for the built-in ones.
    assert d.count("using specific query-source port suppresses port randomization and can be insecure.") == 2


def test_edns_udp_size_is_clamped(hierarchy, daemon, port):
    hierarchy.recursive(daemon, options="\tedns-udp-size 100;\n")
    ask(port, "www.b.test.")
    sizes = {m.payload for m in hierarchy.messages("4") if m.edns >= 0}
    assert sizes == {512}


def test_static_stub_zone(hierarchy, daemon, port):
    hierarchy.recursive(daemon, extra='zone "b.test" { type static-stub; server-addresses { 127.0.0.4; }; };\n')
    assert records(ask(port, "www.b.test.")) == [("www.b.test.", "A", ["192.0.2.20"])]
    assert ("www.b.test.", "A") in hierarchy.seen("4")
    assert all(not name.endswith("b.test.") for name, _ in hierarchy.seen("2") + hierarchy.seen("3"))


def test_filter_aaaa_on_v4_after_recursion(hierarchy, daemon, port):
    hierarchy.recursive(daemon, options="\tfilter-aaaa-on-v4 yes;\n")
    r = ask(port, "host.a.test.", "AAAA")
    assert r.rcode() == dns.rcode.NOERROR and r.answer == []
    assert records(ask(port, "v6only.a.test.", "AAAA")) == [("v6only.a.test.", "AAAA", ["2001:db8::11"])]


@pytest.mark.parametrize("name,rcode,level,logged", [
    ("f.silent.test.", dns.rcode.SERVFAIL, "1", False),
    ("f.silent.test.", dns.rcode.SERVFAIL, "2", True),
    ("nx.neg.test.", dns.rcode.NXDOMAIN, "3", False),
    ("nx.neg.test.", dns.rcode.NXDOMAIN, "4", True),
])
def test_resumed_failures_log_the_fetch(hierarchy, daemon, port, name, rcode, level, logged):
    d = hierarchy.recursive(daemon, args=("-g", "-d", level))
    assert ask(port, name, timeout=30).rcode() == rcode
    d.wait_count(f"client 127.0.0.1#", 1)
    time.sleep(0.3)
    assert (f"fetch {name[:-1]}/A: " in d.text()) == logged


def test_dual_stack_servers(hierarchy, daemon, port):
    hierarchy.recursive(daemon, options="\tdual-stack-servers { 127.0.0.4; };\n", args=("-g", "-4"))
    assert records(ask(port, "host.v6.test.", timeout=20)) == [("host.v6.test.", "A", ["192.0.2.60"])]
    assert any(m.flags & dns.flags.RD and str(m.question[0].name) == "host.v6.test."
               for m in hierarchy.messages("4"))
