"""The lightweight resolver service over UDP: the daemon with `slimr` statements, and `zavade -C`
configured from a resolver file that the test writes."""
import json
import os
import pathlib
import random
import socket
import subprocess
import sys
import time

import pytest

from conftest import free_port
from daemon import daemon, daemon_program  # noqa: F401  (fixture)
from dnsresponder import netns_available, run_in_netns
from slimr import (OP_GABN, OP_GNBA, OP_GRBN, OP_NOOP, RECV_LENGTH, exchange, gabn, gabn_reply, gnba, gnba_reply,
                   grbn, grbn_reply, noop, noop_data, packet, parse_header)


def serve(daemon, slimr, *args):
    """A daemon with the given slimr statements; the listeners' default port comes from -P."""
    lport = free_port()
    d = daemon(extra=slimr)
    d.start("-g", "-P", lport, *args)
    return d, lport


def assert_error_reply(reply, serial, opcode, result):
    assert reply is not None
    hdr, body = reply
    assert body == b""
    assert hdr == {"length": 28, "version": 0, "flags": 1, "serial": serial, "opcode": opcode, "result": result,
                   "recvlength": RECV_LENGTH, "authtype": 0, "authlength": 0}


def test_noop_bad_headers_and_undecodable_bodies(daemon):
    d, lport = serve(daemon, "slimr { };")
    assert "slimr listening on 127.0.0.1#%d" % lport in d.text()
    addr = ("127.0.0.1", lport)
    hdr, body = exchange(addr, noop(b"ping", serial=0x01020304))
    assert hdr == {"length": 34, "version": 0, "flags": 1, "serial": 0x01020304, "opcode": OP_NOOP, "result": 0,
                   "recvlength": RECV_LENGTH, "authtype": 0, "authlength": 0}
    assert noop_data(body) == b"ping"

    good = noop(b"x")
    silent = [good[:27],                                   # shorter than a header
              packet(OP_NOOP, b"\0\0", length=40),           # length field wrong
              packet(OP_NOOP, b"\0\0", version=1),
              packet(OP_NOOP, b"\0\0", authtype=1),
              packet(0x00010004, b"\0\0")]                   # unknown opcode
    for datagram in silent:
        assert exchange(addr, datagram, timeout=0.5) is None, datagram.hex()
        # The slot receives again.
        assert noop_data(exchange(addr, good)[1]) == b"x"

    # A body the decoder refuses gets the header-only failure reply, for every request kind.
    for serial, opcode in enumerate((OP_NOOP, OP_GABN, OP_GNBA, OP_GRBN), start=10):
        assert_error_reply(exchange(addr, packet(opcode, b"\x00\x05ab", serial=serial)), serial, opcode, 5)
    assert d.stop() == 0


def test_random_datagrams_do_not_stop_the_service(daemon):
    d, lport = serve(daemon, "slimr { };")
    addr = ("127.0.0.1", lport)
    rng = random.Random(35)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setblocking(False)
    deadline = time.monotonic() + 3
    sent = 0
    while time.monotonic() < deadline and sent < 3000:
        n = rng.choice((0, 1, 27, 28, 29, 40, 200, rng.randrange(0, 16385)))
        data = bytes(rng.getrandbits(8) for _ in range(min(n, 64))) + bytes(max(0, n - 64))
        if rng.random() < 0.5 and n >= 28:
            # A valid header with a random body reaches the body decoders.
            data = packet(rng.choice((OP_NOOP, OP_GABN, OP_GNBA, OP_GRBN)), data[28:])
        try:
            s.sendto(data, addr)
        except BlockingIOError:
            time.sleep(0.001)
        sent += 1
    # Whatever came back is a well-formed reply with the response flag.
    time.sleep(0.3)
    while True:
        try:
            reply, _ = s.recvfrom(65535)
        except BlockingIOError:
            break
        hdr, _ = parse_header(reply)
        assert hdr["flags"] & 1 and hdr["length"] == len(reply)
    s.close()
    assert noop_data(exchange(addr, noop(b"still"))[1]) == b"still"
    assert d.proc.proc.poll() is None
    assert d.stop() == 0


def test_reload_keeps_drops_and_leaves_listeners(daemon):
    lport = free_port()
    two = "slimr { listen-on { 127.0.0.1; 127.0.0.2; }; };"
    d = daemon(extra=two)
    d.start("-g", "-P", lport)
    for host in ("127.0.0.1", "127.0.0.2"):
        assert d.count(f"slimr listening on {host}#{lport}") == 1
        assert exchange((host, lport), noop(b"a")) is not None

    # The same addresses: the sockets are taken over, nothing is reopened.
    d.reload()
    assert d.count(f"slimr listening on 127.0.0.1#{lport}") == 1
    assert "slimr no longer listening" not in d.text()
    for host in ("127.0.0.1", "127.0.0.2"):
        assert noop_data(exchange((host, lport), noop(b"b"))[1]) == b"b"

    # 127.0.0.2 goes: its socket closes once its client managers are gone.
    d.write_conf(extra="slimr { };")
    d.reload()
    assert f"slimr no longer listening on 127.0.0.2#{lport}" in d.text()
    deadline = time.monotonic() + 10
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("127.0.0.2", lport))
                break
            except OSError:
                assert time.monotonic() < deadline, "127.0.0.2 still bound"
                time.sleep(0.1)
    assert noop_data(exchange(("127.0.0.1", lport), noop(b"c"))[1]) == b"c"

    # No slimr statement at all: the old listener stays and serves.
    d.write_conf()
    d.reload()
    assert "reloading configuration succeeded" in d.text()
    assert noop_data(exchange(("127.0.0.1", lport), noop(b"d"))[1]) == b"d"
    assert d.stop() == 0


def test_statement_errors(daemon, workdir):
    # An unknown view fails the first load, which ends the daemon.
    lport = free_port()
    d = daemon(extra='slimr { view "nosuch"; };')
    d.start("-g", "-P", lport, wait=None)
    assert d.wait() == 1
    assert "couldn't find view nosuch" in d.text()
    assert "binding lightweight resolver ports: not found" in d.text()

    # An address held by another socket is skipped with a warning; the same address
    # twice gets two listeners (the second's bind may fail: only a warning).
    blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    blocker.bind(("127.0.0.2", lport))
    try:
        d = daemon(extra="slimr { listen-on { 127.0.0.2; 127.0.0.1; 127.0.0.1; }; };")
        d.start("-g", "-P", lport)
        t = d.text()
        assert f"failed to add slimr socket: 127.0.0.2#{lport}: address in use" in t
        assert "couldn't find view" not in t and "running" in t
        assert 1 <= t.count(f"slimr listening on 127.0.0.1#{lport}") <= 2
        assert noop_data(exchange(("127.0.0.1", lport), noop(b"e"))[1]) == b"e"
        assert d.stop() == 0
    finally:
        blocker.close()


def test_statement_options_reach_the_listeners(daemon):
    lport, other = free_port(), free_port()
    d = daemon(extra=f'slimr {{ view "_default" IN; search {{ "example.com"; "bad..name"; }}; ndots 2; '
                     f'listen-on port {other} {{ 127.0.0.1; 127.0.0.2 port {lport}; }}; }};')
    d.start("-g", "-P", lport)
    t = d.text()
    assert "invalid name bad..name in searchlist" in t
    assert f"slimr listening on 127.0.0.1#{other}" in t and f"slimr listening on 127.0.0.2#{lport}" in t
    assert exchange(("127.0.0.1", other), noop()) is not None
    assert d.stop() == 0


SIG = "A 8 3 300 20300101000000 20200101000000 12345 example.com. AAAA"


def zones(workdir):
    """example.com and example.net for the search, reverse zones with many and no names."""
    com = ["$TTL 300", "@ SOA ns hostmaster 1 3600 600 86400 300", "@ NS ns", "ns A 127.0.0.1",
           "@ 600 MX 10 mail.example.com.", "@ 600 MX 20 mx2.example.com.", "mail A 192.0.2.25",
           "mx2 A 192.0.2.26", "alpha A 192.0.2.7",
           "www CNAME alpha", "signed 100 A 192.0.2.8", f"signed 100 RRSIG {SIG}",
           "signed 50 TXT t", f"signed 50 RRSIG {SIG.replace('A 8 3', 'TXT 8 3')}",
           "signed 70 MX 1 mail", f"signed 70 RRSIG {SIG.replace('A 8 3', 'MX 8 3')}",
           "nosig A 192.0.2.9"]
    com += [f"many RRSIG {SIG.replace('12345', str(20000 + k))}" for k in range(20)] + ["many A 192.0.2.10"]
    net = ["$TTL 300", "@ SOA ns hostmaster 1 3600 600 86400 300", "@ NS ns.example.com.", "alpha TXT found",
           "beta A 192.0.2.20"]
    rev4 = ["$TTL 300", "@ SOA ns.example.com. hostmaster.example.com. 1 3600 600 86400 300",
            "@ NS ns.example.com."] + [f"1 PTR host{k}.example.com." for k in range(20)]
    rev6 = ["$TTL 300", "@ SOA ns.example.com. hostmaster.example.com. 1 3600 600 86400 300",
            "@ NS ns.example.com."]
    files = {"example.com": com, "example.net": net, "2.0.192.in-addr.arpa": rev4,
             "8.b.d.0.1.0.0.2.ip6.arpa": rev6, "8.b.d.0.1.0.0.2.ip6.int": rev6}
    conf = ""
    for zone, lines in files.items():
        (workdir / f"{zone}.db").write_text("\n".join(lines) + "\n")
        conf += f'zone "{zone}" {{ type master; file "{workdir}/{zone}.db"; }};\n'
    return conf


def test_records_by_name(daemon, workdir):
    d, lport = serve(daemon, zones(workdir) + 'slimr { search { "example.com"; "example.net"; }; };')
    addr = ("127.0.0.1", lport)

    def ask(name, rdtype, rdclass=1, serial=1):
        return exchange(addr, grbn(name, rdclass, rdtype, serial))

    hdr, body = ask("example.com.", 15, serial=5)
    assert (hdr["result"], hdr["serial"], hdr["opcode"], hdr["flags"]) == (0, 5, OP_GRBN, 1)
    r = grbn_reply(body)
    assert (r["name"], r["class"], r["type"], r["ttl"], r["flags"], r["sigs"]) == ("example.com", 1, 15, 600, 0, [])
    mail = b"\x00\x0a\x04mail\x07example\x03com\x00"
    assert mail in r["rdatas"] and len(r["rdatas"]) == 2

    # A relative name: the first candidate has the name without TXT, so no data, at once.
    assert_error_reply(ask("alpha", 16, serial=6), 6, OP_GRBN, 12)
    # Only under the second entry. Nowhere: the last candidate, the name itself, lies outside every
    # zone, and this view does not recurse.
    hdr, body = ask("beta", 1)
    assert hdr["result"] == 0 and grbn_reply(body)["name"] == "beta.example.net"
    assert grbn_reply(body)["rdatas"] == [bytes([192, 0, 2, 20])]
    assert_error_reply(ask("nowhere.example.net.", 1, serial=7), 7, OP_GRBN, 3)
    assert_error_reply(ask("nowhere", 1, serial=7), 7, OP_GRBN, 5)
    # A CNAME is followed: the canonical name is its target.
    hdr, body = ask("www.example.com.", 1)
    assert grbn_reply(body)["name"] == "alpha.example.com"
    assert grbn_reply(body)["rdatas"] == [bytes([192, 0, 2, 7])]
    # Any class, another class, any type: failure.
    for rdclass, rdtype in ((255, 1), (3, 1), (1, 255)):
        assert_error_reply(ask("alpha.example.com.", rdtype, rdclass, serial=8), 8, OP_GRBN, 5)

    # Signatures at a node with three signature sets: all of them, the smallest TTL, not secure.
    hdr, body = ask("signed.example.com.", 46)
    r = grbn_reply(body)
    assert (hdr["result"], len(r["rdatas"]), r["ttl"], r["flags"], r["type"]) == (0, 3, 50, 0, 46)
    assert sorted(rd[:2] for rd in r["rdatas"]) == [b"\x00\x01", b"\x00\x0f", b"\x00\x10"]
    # Twenty signatures of one set fit; a node without any gives nothing, TTL 0 and no secure flag.
    assert len(grbn_reply(ask("many.example.com.", 46)[1])["rdatas"]) == 20
    hdr, body = ask("nosig.example.com.", 46)
    r = grbn_reply(body)
    assert (hdr["result"], r["rdatas"], r["ttl"], r["flags"]) == (0, [], 0, 0)
    # The record set's own signatures come with it.
    r = grbn_reply(ask("signed.example.com.", 1)[1])
    assert (r["ttl"], len(r["rdatas"]), len(r["sigs"])) == (100, 1, 1)
    assert d.stop() == 0


def test_name_by_address(daemon, workdir):
    d, lport = serve(daemon, zones(workdir) + "slimr { };")
    addr = ("127.0.0.1", lport)
    hdr, body = exchange(addr, gnba(1, bytes([192, 0, 2, 1]), serial=3))
    assert (hdr["result"], hdr["serial"], hdr["opcode"], hdr["flags"]) == (0, 3, OP_GNBA, 1)
    r = gnba_reply(body)
    names = [r["name"]] + r["aliases"]
    assert len(r["aliases"]) == 16 and len(set(names)) == 17
    assert set(names) <= {f"host{k}.example.com" for k in range(20)}

    assert_error_reply(exchange(addr, gnba(1, bytes([192, 0, 2, 9]), serial=4)), 4, OP_GNBA, 3)
    # IPv6: IP6.ARPA, then IP6.INT, then not found.
    six = socket.inet_pton(socket.AF_INET6, "2001:db8::1")
    assert_error_reply(exchange(addr, gnba(2, six, serial=5)), 5, OP_GNBA, 3)
    # Family and length must agree; an address outside every zone fails.
    assert_error_reply(exchange(addr, gnba(2, bytes(4), serial=6)), 6, OP_GNBA, 5)
    assert_error_reply(exchange(addr, gnba(7, bytes(4), serial=7)), 7, OP_GNBA, 5)
    assert_error_reply(exchange(addr, gnba(1, bytes([198, 51, 100, 1]), serial=8)), 8, OP_GNBA, 5)
    assert d.stop() == 0


def test_addresses_by_name(daemon, workdir):
    lines = ["$TTL 300", "@ SOA ns hostmaster 1 3600 600 86400 300", "@ NS ns", "ns A 127.0.0.1",
             "both A 192.0.2.1", "both AAAA 2001:db8::1", "v4 A 192.0.2.2",
             "c1 CNAME c2", "c2 CNAME c3", "c3 CNAME v4", "sorted A 10.1.2.3", "sorted A 198.51.100.1",
             "sorted A 192.0.2.77"]
    lines += [f"chain{k} CNAME chain{k + 1}" for k in range(20)] + ["chain20 A 192.0.2.3"]
    lines += [f"many A 192.0.2.{k}" for k in range(1, 71)] + ["many AAAA 2001:db8::1"]
    (workdir / "example.com.db").write_text("\n".join(lines) + "\n")
    zone = f'zone "example.com" {{ type master; file "{workdir}/example.com.db"; }};\n'
    sortlist = "sortlist { { 127.0.0.1; { 10.0.0.0/8; 192.0.2.0/24; }; }; };"
    lport = free_port()
    d = daemon(options=sortlist, extra=zone + 'slimr { search { "example.com"; "example.net"; }; '
                                               'listen-on { 127.0.0.1; 127.0.0.2; }; };')
    d.start("-g", "-P", lport)
    one, two = ("127.0.0.1", lport), ("127.0.0.2", lport)

    def ask(name, types=3, to=one, serial=1):
        return exchange(to, gabn(name, types, serial))

    hdr, body = ask("both.example.com.", serial=9)
    assert (hdr["result"], hdr["serial"], hdr["opcode"], hdr["flags"]) == (0, 9, OP_GABN, 1)
    assert gabn_reply(body) == {"flags": 0, "name": "both.example.com", "aliases": [],
                                "addrs": ["192.0.2.1", "2001:db8::1"]}
    assert gabn_reply(ask("both", 1)[1])["addrs"] == ["192.0.2.1"]
    r = gabn_reply(ask("c1")[1])
    assert (r["name"], r["aliases"], r["addrs"]) == ("v4.example.com", ["c1.example.com", "c2.example.com",
                                                                         "c3.example.com"], ["192.0.2.2"])
    r = gabn_reply(ask("chain0")[1])
    assert r["aliases"] == [f"chain{k}.example.com" for k in range(16)] and r["name"] == "chain20.example.com"
    r = gabn_reply(ask("many")[1])
    assert len(r["addrs"]) == 64 and all("." in a for a in r["addrs"])
    # The sortlist orders addresses for 127.0.0.1; other clients get the database's order.
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    assert gabn_reply(exchange(two, gabn("sorted"), sock=s)[1])["addrs"] == ["10.1.2.3", "192.0.2.77",
                                                                             "198.51.100.1"]
    s.close()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.3", 0))
    other = gabn_reply(exchange(two, gabn("sorted"), sock=s)[1])["addrs"]
    s.close()
    assert sorted(other) == ["10.1.2.3", "192.0.2.77", "198.51.100.1"]
    # No address under any candidate: not found, the last candidate as canonical name.
    hdr, body = ask("nowhere.example.com.", serial=4)
    assert hdr["result"] == 3 and gabn_reply(body) == {"flags": 0, "name": "nowhere.example.com", "aliases": [],
                                                       "addrs": []}
    assert d.stop() == 0


def zavade(workdir, rc_text, *args):
    rc = workdir / "resolv.conf"
    if rc_text is not None:
        rc.write_text(rc_text)
    pidfile = workdir / "zavade.pid"
    log = open(workdir / "zavade.log", "wb")
    p = subprocess.Popen([daemon_program("zavade"), "-g", "-C", str(rc), "-i", str(pidfile), *map(str, args)],
                         cwd=workdir, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                         start_new_session=True)
    return p, workdir / "zavade.log"


def wait_log(p, log, needle, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if needle in log.read_text(errors="replace"):
            return
        if p.poll() is not None:
            break
        time.sleep(0.05)
    raise AssertionError(f"{needle!r} not seen; status {p.poll()}; log:\n{log.read_text(errors='replace')}")


def test_zavade_from_resolver_file(workdir):
    lport = free_port()
    p, log = zavade(workdir, "nameserver 127.0.0.5\nsearch a.test\nsortlist 127.0.0.0/255.0.0.0\n"
                             "options ndots:2\n", "-p", 5300, "-P", lport)
    try:
        wait_log(p, log, "running")
        t = log.read_text()
        assert "loading configuration from '%s'" % (workdir / "resolv.conf") in t
        assert f"slimr listening on 127.0.0.1#{lport}" in t
        assert noop_data(exchange(("127.0.0.1", lport), noop(b"z"))[1]) == b"z"
        assert (workdir / "zavade.pid").read_text() == f"{p.pid}\n"
    finally:
        os.kill(p.pid, 15)
        assert p.wait(30) == 0


@pytest.mark.skipif(not netns_available(), reason="needs root and unshare")
def test_zavade_forwards_to_the_resolver_files_name_server(workdir):
    # In a network namespace of its own, so that a recursive zavade can reach nothing but
    # the scripted name server on 127.0.0.1 port 53 (the -p port of its forwarders).
    here = pathlib.Path(__file__).parent
    rc = workdir / "rc"
    rc.write_text("nameserver 127.0.0.1\nsearch a.test\nsortlist 127.0.0.0/255.0.0.0\noptions ndots:2\n")
    script = (f'{daemon_program("zavade")} -g -C {rc} -p 53 -P 9921 -i {workdir}/z.pid > {workdir}/z.log 2>&1 &\n'
              f'for i in $(seq 300); do grep -q running {workdir}/z.log && break; sleep 0.1; done\n'
              f'{sys.executable} {here}/slimr.py 9921 gabn:www grbn:www:16 gnba:127.0.0.9 grbn:nxname.a.test.:1\n'
              'kill $!; wait $!; echo "status $?"\n')
    status, out, err, queries = run_in_netns("slimr:a_test_forwarder", "", ["sh", "-c", script])
    assert status == 0, err
    assert out.count("\n") == 2, err
    reply_text, end = out.strip().split("\n")
    r, txt, ptr, nx = json.loads(reply_text)
    assert end == "status 0", (workdir / "z.log").read_text()
    # ndots 2: the one-label name under the search name first, answered by the forwarder,
    # and the sortlist puts 127/8 first for every client.
    assert r is not None, (workdir / "z.log").read_text()
    assert (r["result"], r["name"]) == (0, "www.a.test")
    assert r["addrs"][0] == "127.0.0.9" and sorted(r["addrs"]) == ["10.0.0.1", "127.0.0.9", "192.0.2.99"]
    assert any("www.a.test. IN A" in q for q in queries)
    # Records by name and name by address fetch through the view's resolver, which forwards.
    assert (txt["result"], txt["name"], txt["rdatas"], txt["ttl"]) == (0, "www.a.test", ["0568656c6c6f"], 300)
    assert (ptr["result"], ptr["name"], ptr["aliases"]) == (0, "www.a.test", [])
    assert nx == {"result": 3}


@pytest.mark.skipif(not netns_available(), reason="needs root and unshare")
def test_shutdown_answers_a_waiting_request(workdir):
    # Addresses-by-name requests wait on a name server that never answers: three of them fill
    # one client manager and one slot of the other, which still answers a no-op. SIGTERM
    # cancels their finds, and each client gets the failure reply before the daemon exits.
    here = pathlib.Path(__file__).parent
    rc = workdir / "rc"
    rc.write_text("nameserver 127.0.0.1\n")
    script = (f'{daemon_program("zavade")} -g -C {rc} -p 53 -P 9921 -i {workdir}/z.pid > {workdir}/z.log 2>&1 &\n'
              'z=$!\n'
              f'for i in $(seq 300); do grep -q running {workdir}/z.log && break; sleep 0.1; done\n'
              + "".join(f'{sys.executable} {here}/slimr.py 9921 gabn:silent{k}.a.test. > {workdir}/reply{k} &\n'
                        for k in range(3)) +
              f'sleep 0.5; {sys.executable} {here}/slimr.py 9921 noop:hi > {workdir}/noop\n'
              'kill $z; wait $z; echo "status $?"; wait\n')
    status, out, err, queries = run_in_netns("slimr:a_test_forwarder", "", ["sh", "-c", script])
    assert status == 0, err
    assert out.strip() == "status 0", (workdir / "z.log").read_text()
    assert json.loads((workdir / "noop").read_text()) == [{"result": 0, "data": "hi"}]
    for k in range(3):
        assert json.loads((workdir / f"reply{k}").read_text()) == [{"result": 5}]
        assert any(f"silent{k}.a.test. IN A" in q for q in queries)


@pytest.mark.parametrize("rc_text, message", [
    ("sortlist 10.0.0.0/255.0.255.0\n", "processing sortlist: '255.0.255.0' is not a valid netmask"),
])
def test_zavade_bad_resolver_file(workdir, rc_text, message):
    p, log = zavade(workdir, rc_text, "-P", free_port())
    assert p.wait(30) == 1
    assert message in log.read_text()


def test_zavade_without_resolver_file(workdir):
    p, log = zavade(workdir, None, "-P", free_port())
    assert p.wait(30) == 1
    assert "loading configuration: syntax error" in log.read_text()
