"""Dynamic update (RFC 2136) of the daemon's master zones, with dnspython's dns.update as the client:
intake, forwarding for slave zones, prerequisites, permission, the prescan, the changes, the commit
checks, the serial and the journal (replayed at the next start)."""
import base64
import http.client
import os
import random
import re
import resource
import signal
import socket
import struct
import subprocess
import threading
import time
import xml.etree.ElementTree as ET

import dns.dnssec
import dns.exception
import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.query
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.tsig
import dns.tsigkeyring
import dns.update
import dns.zone
import pytest

import signcheck
import signzone
from conftest import free_port, program
from daemon import daemon  # noqa: F401  (fixture)
from dnsresponder import Responder

EXAMPLE = """$TTL 3600
@ SOA ns1 hostmaster 1 3600 900 604800 300
@ NS ns1
@ NS ns2
ns1 A 127.0.0.1
ns2 A 127.0.0.2
@ MX 10 mail
mail A 192.0.2.25
www A 192.0.2.80
alias CNAME www
txt TXT "hello"
multi 3600 A 192.0.2.1
multi 3600 A 192.0.2.2
sub NS ns.sub
ns.sub A 192.0.2.53
sub DS 12345 8 2 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF
"""
REVERSE = """$TTL 3600
@ SOA localhost. hostmaster.localhost. 1 3600 900 604800 300
@ NS localhost.
"""
SMALL = """$TTL 3600
@ SOA ns hostmaster 1 3600 900 604800 300
@ NS ns
ns A 127.0.0.1
"""
SECRET = "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0"
KEYRING = dns.tsigkeyring.from_text({"upd.": ("hmac-sha256", SECRET)})
ZONES = f"""key "upd" {{ algorithm hmac-sha256; secret "{SECRET}"; }};
zone "example" {{ type master; file "example.db"; allow-update {{ 127.0.0.1; }}; }};
zone "0.0.127.in-addr.arpa" {{ type master; file "rev.db"; update-policy {{ grant * tcp-self . PTR; }}; }};
zone "local.example" {{ type master; file "local.db"; update-policy local; }};
zone "pol.example" {{ type master; file "pol.db"; update-policy {{ grant upd name www.pol.example. A; }}; }};
zone "closed.example" {{ type master; file "closed.db"; }};
zone "hidden.example" {{ type master; file "hidden.db"; allow-query {{ none; }}; allow-update {{ any; }}; }};
zone "fwd.example" {{ type slave; masters {{ 127.0.0.1 port 9; }}; file "fwd.db"; }};
zone "fwdno.example" {{ type slave; masters {{ 127.0.0.1 port 9; }}; file "fwdno.db";
    allow-update-forwarding {{ 10.0.0.1; }}; }};
zone "fwdyes.example" {{ type slave; masters {{ 127.0.0.1 port 9; }}; file "fwdyes.db";
    allow-update-forwarding {{ 127.0.0.1; }}; }};
zone "ss.example" {{ type static-stub; server-addresses {{ 192.0.2.1; }}; }};
"""


def write_zones(workdir):
    (workdir / "example.db").write_text(EXAMPLE)
    (workdir / "rev.db").write_text(REVERSE)
    for name in ("local", "pol", "closed", "hidden", "fwd", "fwdno", "fwdyes"):
        (workdir / f"{name}.db").write_text(SMALL)


@pytest.fixture
def server(daemon, workdir):
    write_zones(workdir)
    d = daemon(extra=ZONES)
    d.start("-g")
    return d


def send(d, msg, tcp=False, timeout=5):
    if tcp:
        return dns.query.tcp(msg, "127.0.0.1", port=d.port, timeout=timeout)
    return dns.query.udp(msg, "127.0.0.1", port=d.port, timeout=timeout)


def rcode(d, msg, tcp=False):
    return send(d, msg, tcp).rcode()


def query(d, name, rdtype, tcp=False):
    q = dns.message.make_query(name, rdtype)
    return send(d, q, tcp)


def rrset(d, name, rdtype):
    r = query(d, name, rdtype)
    for s in r.answer:
        if s.rdtype == dns.rdatatype.from_text(rdtype) and s.name == dns.name.from_text(name):
            return s
    return None


def serial(d, zone="example."):
    return rrset(d, zone, "SOA")[0].serial


def texts(s):
    return sorted(r.to_text() for r in s) if s is not None else []


def update(zone="example."):
    return dns.update.UpdateMessage(zone)


# ---- basic changes, UDP and TCP ----

@pytest.mark.parametrize("tcp", [False, True])
def test_add_and_delete_raise_the_serial_once(server, tcp):
    u = update()
    u.add("new", 300, "A", "192.0.2.7")
    u.add("new", 300, "A", "192.0.2.8")
    assert rcode(server, u, tcp) == dns.rcode.NOERROR
    assert texts(rrset(server, "new.example.", "A")) == ["192.0.2.7", "192.0.2.8"]
    assert serial(server) == 2
    u = update()
    u.delete("new", "A", "192.0.2.7")
    assert rcode(server, u, tcp) == dns.rcode.NOERROR
    assert texts(rrset(server, "new.example.", "A")) == ["192.0.2.8"]
    assert serial(server) == 3
    assert "updating zone 'example/IN': adding an RR at 'new.example' A" in server.text()


# ---- intake ----

def raw_update(zone_section, qid=0x2222):
    """An UPDATE message with the given zone-section records (owner, type, class)."""
    wire = struct.pack(">HHHHHH", qid, 0x2800, len(zone_section), 0, 0, 0)
    for owner, rdtype, rdclass in zone_section:
        wire += dns.name.from_text(owner).to_wire() + struct.pack(">HH", rdtype, rdclass)
    return wire


def udp_raw(d, wire):
    """The RCODE of the reply to raw bytes (whose sections dnspython may refuse to parse)."""
    # A fresh id: the same id from a reused source port within two seconds is
    # the daemon's sign of a FORMERR loop, answered with silence.
    wire = random.randbytes(2) + wire[2:]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        s.sendto(wire, ("127.0.0.1", d.port))
        reply = s.recv(65535)
    assert reply[:2] == wire[:2] and reply[2] & 0x80
    return reply[3] & 0x0F


INTAKE = [
    ("empty zone section", [], dns.rcode.FORMERR),
    ("two names", [("example.", 6, 1), ("local.example.", 6, 1)], dns.rcode.FORMERR),
    ("zone type A", [("example.", 1, 1)], dns.rcode.FORMERR),
    ("below a zone", [("www.example.", 6, 1)], dns.rcode.NOTAUTH),
    ("unknown zone", [("nowhere.", 6, 1)], dns.rcode.NOTAUTH),
]


@pytest.mark.parametrize("zone_section,expected", [c[1:] for c in INTAKE], ids=[c[0] for c in INTAKE])
def test_zone_section(server, zone_section, expected):
    assert udp_raw(server, raw_update(zone_section)) == expected
    assert serial(server) == 1


def test_soa_plus_a_for_the_zone_name_is_formerr(server):
    # One zone name with two question records is two sets at one name.
    name = dns.name.from_text("example.").to_wire()
    wire = struct.pack(">HHHHHH", 7, 0x2800, 2, 0, 0, 0) + name + struct.pack(">HH", 6, 1) + name + \
        struct.pack(">HH", 1, 1)
    assert udp_raw(server, wire) == dns.rcode.FORMERR


def test_static_stub_zone_is_not_authoritative(server):
    u = update("ss.example.")
    u.add("x", 300, "A", "192.0.2.1")
    assert rcode(server, u) == dns.rcode.NOTAUTH
    assert ("updating zone 'ss.example/IN': update failed: not authoritative for update zone (NOTAUTH)"
            in server.text())


def test_bad_tsig_to_a_master(server):
    u = update()
    u.add("x", 300, "A", "192.0.2.1")
    u.use_tsig(dns.tsigkeyring.from_text({"upd.": ("hmac-sha256", "b3RoZXJzZWNyZXRvdGhlcnNlY3JldA==")}),
               keyname="upd.")
    with pytest.raises(dns.tsig.PeerBadSignature):
        send(server, u)
    assert rrset(server, "x.example.", "A") is None


def test_unknown_tsig_key_to_a_master(server):
    u = update()
    u.add("x", 300, "A", "192.0.2.1")
    u.use_tsig(dns.tsigkeyring.from_text({"nokey.": ("hmac-sha256", SECRET)}), keyname="nokey.")
    with pytest.raises(dns.tsig.PeerBadKey):
        send(server, u)
    assert rrset(server, "x.example.", "A") is None


# ---- forwarding (to a primary that does not answer) ----

# The built-in allow-update-forwarding { none; } refuses; only a zone without any forwarding ACL
# would answer NOTIMP.
@pytest.mark.parametrize("zone,expected", [("fwd.example.", dns.rcode.REFUSED),
                                           ("fwdno.example.", dns.rcode.REFUSED),
                                           ("fwdyes.example.", dns.rcode.SERVFAIL)])
def test_slave_zone_forwarding(server, zone, expected):
    u = update(zone)
    u.add("x", 300, "A", "192.0.2.1")
    assert rcode(server, u) == expected
    text = server.text()
    forwarded = f"forwarding update for zone '{zone[:-1]}/IN'" in text
    assert forwarded == (expected == dns.rcode.SERVFAIL)
    assert (f"update forwarding '{zone[:-1]}/IN' denied" in text) == (expected == dns.rcode.REFUSED)


@pytest.mark.parametrize("tcp", [False, True])
def test_forwarded_update_answer_is_relayed_whole(daemon, workdir, tcp):
    # The primary's answer reaches the client with the client's id in front of the primary's header.
    primary_port = free_port()

    def primary(query, wire, transport):
        if query.opcode() != dns.opcode.UPDATE:
            return None
        r = dns.message.make_response(query)
        r.set_rcode(dns.rcode.YXRRSET)
        return r

    (workdir / "fwd.db").write_text(SMALL)
    d = daemon(extra=f'zone "fwd.example" {{ type slave; masters {{ 127.0.0.1 port {primary_port}; }};\n'
                     '    file "fwd.db"; allow-update-forwarding { any; }; };\n')
    with Responder(primary_port, primary) as p:
        d.start("-g")
        u = update("fwd.example.")
        u.add("x", 300, "A", "192.0.2.1")
        r = send(d, u, tcp)
    assert sum(isinstance(q, dns.message.Message) and q.opcode() == dns.opcode.UPDATE for q, _ in p.queries) == 1
    assert r.id == u.id and r.opcode() == dns.opcode.UPDATE and r.flags & dns.flags.QR
    assert r.rcode() == dns.rcode.YXRRSET


# ---- prerequisites ----

def raw_message(zone, prereqs=(), updates=(), qid=0x3333):
    """UPDATE bytes: records are (owner, type, class, ttl, rdata bytes)."""
    wire = struct.pack(">HHHHHH", qid, 0x2800, 1, len(prereqs), len(updates), 0)
    wire += dns.name.from_text(zone).to_wire() + struct.pack(">HH", 6, 1)
    for owner, rdtype, rdclass, ttl, data in (*prereqs, *updates):
        wire += dns.name.from_text(owner).to_wire() + struct.pack(">HHIH", rdtype, rdclass, ttl, len(data)) + data
    return wire


A1, A2, A3 = bytes([192, 0, 2, 1]), bytes([192, 0, 2, 2]), bytes([192, 0, 2, 3])
M = "multi.example."
PREREQS = [
    # value-independent forms, met and unmet
    ("name in use", [("www.example.", 255, 255, 0, b"")], dns.rcode.NOERROR),
    ("name in use, unmet", [("nx.example.", 255, 255, 0, b"")], dns.rcode.NXDOMAIN),
    ("name not in use", [("nx.example.", 255, 254, 0, b"")], dns.rcode.NOERROR),
    ("name not in use, unmet", [("www.example.", 255, 254, 0, b"")], dns.rcode.YXDOMAIN),
    ("rrset exists", [("www.example.", 1, 255, 0, b"")], dns.rcode.NOERROR),
    ("rrset exists, unmet", [("www.example.", 28, 255, 0, b"")], dns.rcode.NXRRSET),
    ("rrset does not exist", [("www.example.", 28, 254, 0, b"")], dns.rcode.NOERROR),
    ("rrset does not exist, unmet", [("www.example.", 1, 254, 0, b"")], dns.rcode.YXRRSET),
    # value-dependent
    ("equal", [(M, 1, 1, 0, A2), (M, 1, 1, 0, A1)], dns.rcode.NOERROR),
    ("one more", [(M, 1, 1, 0, A1), (M, 1, 1, 0, A2), (M, 1, 1, 0, A3)], dns.rcode.NXRRSET),
    ("one less", [(M, 1, 1, 0, A1)], dns.rcode.NXRRSET),
    ("one datum off", [(M, 1, 1, 0, A1), (M, 1, 1, 0, A3)], dns.rcode.NXRRSET),
    ("two identical against one", [("www.example.", 1, 1, 0, bytes([192, 0, 2, 80]))] * 2, dns.rcode.NXRRSET),
    ("missing name", [("nx.example.", 1, 1, 0, A1)], dns.rcode.NXRRSET),
    ("type ANY", [(M, 255, 1, 0, b"")], dns.rcode.NXRRSET),
    # malformed
    ("TTL 1", [("www.example.", 255, 255, 1, b"")], dns.rcode.FORMERR),
    ("class ANY with data", [("www.example.", 1, 255, 0, A1)], dns.rcode.FORMERR),
    ("out of zone", [("www.other.", 255, 255, 0, b"")], dns.rcode.NOTZONE),
]


@pytest.mark.parametrize("prereqs,expected", [c[1:] for c in PREREQS], ids=[c[0] for c in PREREQS])
def test_prerequisites(server, prereqs, expected):
    add = ("added.example.", 1, 1, 300, A1)
    assert udp_raw(server, raw_message("example.", prereqs, [add])) == expected
    assert (rrset(server, "added.example.", "A") is not None) == (expected == dns.rcode.NOERROR)
    assert serial(server) == (2 if expected == dns.rcode.NOERROR else 1)


def test_failed_value_dependent_prerequisite_names_owner_and_type(server):
    prereqs = [(M, 1, 1, 0, A1), (M, 1, 1, 0, A3)]
    assert udp_raw(server, raw_message("example.", prereqs, [])) == dns.rcode.NXRRSET
    assert ("update unsuccessful: multi.example/A: 'RRset exists (value dependent)' prerequisite not "
            "satisfied (NXRRSET)") in server.text()


def test_allow_query_refuses_before_any_prerequisite(server):
    u = update("hidden.example.")
    u.present("nx.hidden.example.")
    u.add("x", 300, "A", "192.0.2.1")
    assert rcode(server, u) == dns.rcode.REFUSED
    text = server.text()
    assert "update 'hidden.example/IN' denied due to allow-query" in text
    assert "prerequisite not satisfied" not in text


# ---- permission ----

def test_zone_without_update_rights_refuses(server):
    u = update("closed.example.")
    u.add("x", 300, "A", "192.0.2.1")
    assert rcode(server, u) == dns.rcode.REFUSED
    assert "update 'closed.example/IN' denied" in server.text()


def test_tcp_self_policy(server):
    u = update("0.0.127.in-addr.arpa.")
    u.add("1.0.0.127.in-addr.arpa.", 300, "PTR", "host.example.")
    assert rcode(server, u) == dns.rcode.REFUSED  # unsigned over UDP
    assert rcode(server, u, tcp=True) == dns.rcode.NOERROR
    assert texts(rrset(server, "1.0.0.127.in-addr.arpa.", "PTR")) == ["host.example."]
    u = update("0.0.127.in-addr.arpa.")
    u.add("2.0.0.127.in-addr.arpa.", 300, "PTR", "other.example.")  # not the sender's address
    assert rcode(server, u, tcp=True) == dns.rcode.REFUSED
    assert "rejected by secure update" in server.text()


def test_key_without_a_rule_is_rejected(server):
    u = update("pol.example.")
    u.add("www", 300, "A", "192.0.2.1")
    u.use_tsig(KEYRING, keyname="upd.")
    assert rcode(server, u) == dns.rcode.NOERROR
    u = update("pol.example.")
    u.add("www", 300, "TXT", "not granted")
    u.use_tsig(KEYRING, keyname="upd.")
    assert rcode(server, u) == dns.rcode.REFUSED
    text = server.text()
    assert "updating zone 'pol.example/IN': update failed: rejected by secure update (REFUSED)" in text
    assert 'signer "upd" approved' not in text


def session_keyring(d):
    text = d.keyfile.read_text()
    name = re.search(r'key "([^"]+)"', text).group(1)
    alg = re.search(r"algorithm ([\w-]+);", text).group(1)
    secret = re.search(r'secret "([^"]+)"', text).group(1)
    return dns.tsigkeyring.from_text({name: (alg, secret)}), dns.name.from_text(name)


def test_session_key_on_a_local_policy_zone(server):
    keyring, keyname = session_keyring(server)
    u = update("local.example.")
    u.add("host", 300, "A", "192.0.2.9")
    u.use_tsig(keyring, keyname=keyname)
    assert rcode(server, u) == dns.rcode.NOERROR
    assert texts(rrset(server, "host.local.example.", "A")) == ["192.0.2.9"]
    u = update("local.example.")
    u.add("other", 300, "A", "192.0.2.9")
    assert rcode(server, u, tcp=True) == dns.rcode.REFUSED  # unsigned


# ---- prescan ----

PRESCAN = [
    ("class IN type ANY", [("www.example.", 255, 1, 300, b"")], dns.rcode.FORMERR, "meta-RR in update"),
    ("class ANY with TTL 1", [("www.example.", 1, 255, 1, b"")], dns.rcode.FORMERR, "meta-RR in update"),
    ("class NONE with TTL 1", [("www.example.", 1, 254, 1, A1)], dns.rcode.FORMERR, "meta-RR in update"),
    ("class NONE type ANY", [("www.example.", 255, 254, 0, b"")], dns.rcode.FORMERR, "meta-RR in update"),
    ("class CH", [("www.example.", 1, 3, 300, A1)], dns.rcode.FORMERR, None),
    ("outside the zone", [("www.other.", 1, 1, 300, A1)], dns.rcode.NOTZONE, "update RR is outside zone"),
    ("NSEC", [("www.example.", 47, 1, 300, dns.name.from_text("www.example.").to_wire() + b"\x00\x01\x40")],
     dns.rcode.REFUSED, "explicit NSEC updates are not allowed in secure zones"),
    ("NSEC3", [("abc.example.", 50, 1, 300, bytes([1, 0, 0, 1, 0, 1, 0xAA]))], dns.rcode.REFUSED,
     "explicit NSEC3 updates are not allowed in secure zones"),
    ("RRSIG below the apex", [("www.example.", 46, 1, 300,
                               struct.pack(">HBBIIIH", 1, 8, 2, 300, 2000000000, 1000000000, 1) +
                               dns.name.from_text("example.").to_wire() + b"\x01" * 16)],
     dns.rcode.REFUSED, "explicit RRSIG updates are currently not supported in secure zones except at the apex"),
    ("check-names", [("bad_name.example.", 1, 1, 300, A1)], dns.rcode.REFUSED, None),
]


@pytest.mark.parametrize("updates,expected,line", [c[1:] for c in PRESCAN], ids=[c[0] for c in PRESCAN])
def test_prescan(server, updates, expected, line):
    # The first record would be fine: nothing is applied before the whole section passed.
    first = ("first.example.", 1, 1, 300, A1)
    assert udp_raw(server, raw_message("example.", [], [first, *updates])) == expected
    assert rrset(server, "first.example.", "A") is None
    assert serial(server) == 1
    if line:
        assert line in server.text()


# ---- applying ----

def check_serial_and_apply(server, u, expected_serial):
    assert rcode(server, u) == dns.rcode.NOERROR
    assert serial(server) == expected_serial


def test_cname_and_other_data_never_meet(server):
    u = update()
    u.add("alias", 300, "A", "192.0.2.1")
    u.add("www", 300, "CNAME", "mail")
    check_serial_and_apply(server, u, 1)
    assert rrset(server, "alias.example.", "A") is None
    assert rrset(server, "www.example.", "CNAME") is None
    text = server.text()
    assert "attempt to add non-CNAME alongside CNAME ignored" in text
    assert "attempt to add CNAME alongside non-CNAME ignored" in text


def test_redundant_request_changes_nothing(server, workdir):
    u = update()
    u.add("www", 3600, "A", "192.0.2.80")
    check_serial_and_apply(server, u, 1)
    assert not (workdir / "example.db.jnl").exists()


def test_ttl_of_the_last_addition_rules_the_set(server):
    u = update()
    u.add("multi", 300, "A", "192.0.2.3")
    check_serial_and_apply(server, u, 2)
    s = rrset(server, "multi.example.", "A")
    assert s.ttl == 300 and texts(s) == ["192.0.2.1", "192.0.2.2", "192.0.2.3"]


def wire_ttls(d, name, rdtype):
    """The answer's TTLs as sent (dnspython reads one above 2^31-1 as 0 itself)."""
    q = dns.message.make_query(name, rdtype, use_edns=False)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        s.sendto(q.to_wire(), ("127.0.0.1", d.port))
        wire = s.recv(65535)
    ancount, at, ttls = struct.unpack(">H", wire[6:8])[0], len(q.to_wire()), []
    for _ in range(ancount):
        while wire[at] not in (0,) and wire[at] < 0xC0:
            at += wire[at] + 1
        at += 2 if wire[at] >= 0xC0 else 1
        ttl, rdlength = struct.unpack(">IH", wire[at + 4:at + 10])
        ttls.append(ttl)
        at += 10 + rdlength
    return ttls


def test_ttl_above_two_to_the_31st_is_stored_as_zero(server, workdir):
    """RFC 2181: as the zone file's loader does, an update's TTL with the top bit set counts as 0, in
    answers and in the journal that a restart and IXFR read."""
    u = update()
    for owner, ttl in (("max", 2147483647), ("over", 2147483648), ("all", 4294967295)):
        u.add(owner, ttl, "TXT", f'"{ttl}"')
    assert rcode(server, u) == dns.rcode.NOERROR
    got = {owner: wire_ttls(server, f"{owner}.example.", "TXT") for owner in ("max", "over", "all")}
    assert got == {"max": [2147483647], "over": [0], "all": [0]}
    journal = journalprint(workdir / "example.db.jnl")
    assert "max.example. 2147483647 IN TXT" in journal
    assert "over.example. 0 IN TXT" in journal and "all.example. 0 IN TXT" in journal


def test_answers_stay_whole_while_updates_commit(daemon, workdir):
    """Readers on several workers query a set that every update replaces whole: each answer holds
    one generation's records, and a reader never goes back to an older one."""
    write_zones(workdir)
    d = daemon(extra=ZONES)
    d.start("-g", "-n", "4")
    generations = 40
    stop = threading.Event()
    seen, errors = [], []

    def reader():
        last = 0
        while not stop.is_set():
            try:
                r = query(d, "gen.example.", "A")
            except dns.exception.Timeout:
                continue
            if r.rcode() == dns.rcode.NXDOMAIN and last == 0:
                continue  # before the first update
            addrs = [rr.address for s in r.answer for rr in s]
            gens = {int(a.split(".")[2]) for a in addrs}
            if r.rcode() != dns.rcode.NOERROR or len(addrs) != 4 or len(gens) != 1 or min(gens) < last:
                errors.append((r.rcode(), addrs, last))
                continue
            last = min(gens)
            seen.append(last)

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        for n in range(1, generations + 1):
            u = update()
            u.delete("gen", "A")
            for host in range(1, 5):
                u.add("gen", 300, "A", f"10.0.{n}.{host}")
            assert rcode(d, u, tcp=True) == dns.rcode.NOERROR
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert errors == []
    assert seen and max(seen) <= generations
    r = rrset(d, "gen.example.", "A")
    assert sorted(texts(r)) == [f"10.0.{generations}.{h}" for h in range(1, 5)]


def test_apex_guards(server):
    u = update()
    u.delete("example.", "NS", "ns1.example.")
    u.delete("example.", "NS", "ns2.example.")
    check_serial_and_apply(server, u, 2)
    assert texts(rrset(server, "example.", "NS")) == ["ns2.example."]
    assert "attempt to delete last NS ignored" in server.text()
    u = update()
    u.delete("example.")
    u.delete("example.", "SOA")
    u.delete("example.", "NS")
    check_serial_and_apply(server, u, 3)
    assert rrset(server, "example.", "MX") is None
    assert rrset(server, "example.", "NS") is not None and rrset(server, "example.", "SOA") is not None
    assert "attempt to delete all SOA or NS records ignored" in server.text()


def test_soa_serial_from_the_update(server):
    u = update()
    u.replace("example.", 3600, "SOA", "ns1 hostmaster 0 3600 900 604800 300")
    u.add("x", 300, "A", "192.0.2.1")
    check_serial_and_apply(server, u, 2)  # the lower serial is ignored, the change increments
    assert "SOA update failed to increment serial, ignoring it" in server.text()
    u = update()
    u.replace("example.", 3600, "SOA", "ns1 hostmaster 100 3600 900 604800 300")
    check_serial_and_apply(server, u, 100)  # kept, not incremented again
    u = update()
    u.add("www", 300, "SOA", "ns1 hostmaster 200 3600 900 604800 300")
    check_serial_and_apply(server, u, 100)
    assert "attempt to create 2nd SOA ignored" in server.text()


IGNORED = [
    ("MD", "old", "MD", r"\# 6 046d61696c00", "attempt to add MD ignored"),
    ("wildcard NS", "*", "NS", "ns1.example.", "attempt to add wildcard NS record ignored"),
    ("private type", "example.", "TYPE65534", r"\# 5 0812340000",
     "attempt to add a private type (65534) record rejected internal use only"),
    ("NSEC3PARAM flags", "example.", "NSEC3PARAM", "1 128 0 -", "attempt to add NSEC3PARAM record with non OPTOUT flag"),
]


@pytest.mark.parametrize("owner,rdtype,data,line", [c[1:] for c in IGNORED], ids=[c[0] for c in IGNORED])
def test_ignored_additions(server, owner, rdtype, data, line):
    u = update()
    u.add(owner, 300, rdtype, data)
    check_serial_and_apply(server, u, 1)
    assert line in server.text()


# ---- commit checks ----

def mx_zones(workdir):
    extra = ""
    for mode in ("fail", "warn", "ignore"):
        (workdir / f"mx{mode}.db").write_text(SMALL)
        extra += (f'zone "mx{mode}.example" {{ type master; file "mx{mode}.db"; allow-update {{ any; }};\n'
                  f"    check-mx {mode}; check-integrity no; }};\n")
    return extra


@pytest.mark.parametrize("mode,expected", [("fail", dns.rcode.REFUSED), ("warn", dns.rcode.NOERROR),
                                           ("ignore", dns.rcode.NOERROR)])
def test_mx_that_is_an_address(daemon, workdir, mode, expected):
    d = daemon(extra=mx_zones(workdir)).start("-g")
    zone = f"mx{mode}.example."
    u = update(zone)
    u.add(zone, 300, "MX", "10 192.0.2.1.")
    assert rcode(d, u) == expected
    text = d.text()
    assert (f"mx{mode}.example/MX: '192.0.2.1': MX is an address" in text) == (mode == "fail")
    assert (f"mx{mode}.example/MX: warning: '192.0.2.1': MX is an address" in text) == (mode == "warn")


@pytest.mark.parametrize("target,line", [("alias", "'alias.example' is a CNAME (illegal)"),
                                         ("nowhere", "'nowhere.example' has no address records (A or AAAA)")])
def test_mx_integrity(server, target, line):
    u = update()
    u.add("www", 300, "MX", f"10 {target}")
    assert rcode(server, u) == dns.rcode.REFUSED
    assert f"www.example/MX {line}" in server.text()
    assert rrset(server, "www.example.", "MX") is None


def test_mx_outside_the_zone_is_not_checked(server):
    u = update()
    u.add("www", 300, "MX", "10 mail.elsewhere.")
    u.add("www", 300, "MX", "0 .")
    assert rcode(server, u) == dns.rcode.NOERROR
    assert texts(rrset(server, "www.example.", "MX")) == ["0 .", "10 mail.elsewhere."]


def test_mail_and_service_targets_left_without_addresses_still_load(server):
    # Updates may take an MX target's addresses away or name an SRV target
    # that has none yet: the zone loads after a restart, with a warning each.
    u = update()
    u.delete("mail", "A")
    u.add("_sip._tcp", 300, "SRV", "0 0 5060 pbx")
    assert rcode(server, u) == dns.rcode.NOERROR
    assert server.stop() == 0
    server.start("-g")
    assert serial(server) == 2
    assert texts(rrset(server, "_sip._tcp.example.", "SRV")) == ["0 0 5060 pbx.example."]
    text = server.text()
    assert "example/MX 'mail.example' has no address records (A or AAAA)" in text
    assert "_sip._tcp.example/SRV 'pbx.example' has no address records (A or AAAA)" in text


def test_name_server_sanity(server):
    u = update()
    u.delete("ns1", "A")
    assert rcode(server, u) == dns.rcode.REFUSED
    text = server.text()
    assert "example/NS 'ns1.example' has no address records (A or AAAA)" in text
    assert "update rejected: post update name server sanity check failed" in text
    assert rrset(server, "ns1.example.", "A") is not None and serial(server) == 1


def test_ds_only_at_delegations(server, workdir):
    u = update()
    u.add("example.", 300, "DS", "1 8 2 " + "00" * 32)
    assert rcode(server, u) == dns.rcode.NOERROR
    assert rrset(server, "example.", "DS") is None
    assert serial(server) == 2  # the serial step comes before the DS clean-up
    u = update()
    u.delete("sub", "NS")
    assert rcode(server, u) == dns.rcode.NOERROR
    assert rrset(server, "sub.example.", "DS") is None
    journal = journalprint(workdir / "example.db.jnl")
    assert "DS" in journal and "del sub.example." in journal
    assert not re.search(r"add example\.\s+\d+\s+IN\s+DS", journal)


# ---- serial and journal ----

def journalprint(path):
    r = subprocess.run([program("tarnsrv-journalprint"), str(path)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r
    return r.stdout


def transactions(path):
    return re.findall(r"transaction: serial (\d+) -> (\d+)", journalprint(path))


def test_journal_holds_each_update_and_is_replayed(server, workdir):
    for i in range(3):
        u = update()
        u.add(f"j{i}", 300, "TXT", f'"entry {i}"')
        assert rcode(server, u, tcp=i == 1) == dns.rcode.NOERROR
    u = update()
    u.delete("txt", "TXT")
    assert rcode(server, u) == dns.rcode.NOERROR
    path = workdir / "example.db.jnl"
    assert transactions(path) == [("1", "2"), ("2", "3"), ("3", "4"), ("4", "5")]
    text = journalprint(path)
    last = text.split("transaction: serial 4 -> 5")[1]
    assert [l.split()[:2] for l in last.strip().splitlines()] == [
        ["del", "example."], ["del", "txt.example."], ["add", "example."]]
    assert server.stop() == 0
    assert (workdir / "example.db").read_text() == EXAMPLE  # no dump: the journal carries it
    server.start("-g")
    assert serial(server) == 5
    assert texts(rrset(server, "j1.example.", "TXT")) == ['"entry 1"']
    assert rrset(server, "txt.example.", "TXT") is None


def test_file_edited_past_the_journal_takes_updates_again(server, workdir):
    # An edit without freeze, to a serial the journal never reached: the journal
    # cannot be applied, and the next update starts a new one instead of failing.
    u = update()
    u.add("before", 300, "A", "192.0.2.1")
    assert rcode(server, u) == dns.rcode.NOERROR
    assert server.stop() == 0
    (workdir / "example.db").write_text(EXAMPLE.replace(" 1 3600 900", " 10 3600 900") + "edited A 192.0.2.10\n")
    server.start("-g")
    assert serial(server) == 10
    assert "journal 'example.db.jnl' does not continue serial 10; not applied, removed" in server.text()
    u = update()
    u.add("after", 300, "A", "192.0.2.11")
    assert rcode(server, u) == dns.rcode.NOERROR
    assert serial(server) == 11
    assert transactions(workdir / "example.db.jnl") == [("10", "11")]
    assert server.stop() == 0
    server.start("-g")
    assert rrset(server, "after.example.", "A") is not None and rrset(server, "edited.example.", "A") is not None


def test_reload_that_does_not_pass_the_served_serial_is_warned_about(server, workdir):
    # An update raised the served serial to 2; a file edited to 2 is above the loaded 1, but the
    # secondaries that hold 2 will not transfer it.
    u = update()
    u.add("one", 300, "A", "192.0.2.1")
    assert rcode(server, u) == dns.rcode.NOERROR
    assert serial(server) == 2
    (workdir / "example.db").write_text(EXAMPLE.replace(" 1 3600 900", " 2 3600 900") + "edited A 192.0.2.10\n")
    stamp = time.time() + 2
    os.utime(workdir / "example.db", (stamp, stamp))
    server.reload()
    assert rrset(server, "edited.example.", "A") is not None
    assert "zone example/IN: serial 2 does not advance serial 2; secondaries will not transfer it" in server.text()


def test_unixtime_serials(daemon, workdir):
    (workdir / "u.db").write_text(SMALL)
    d = daemon(extra='zone "u.example" { type master; file "u.db"; allow-update { any; };\n'
                     '    serial-update-method unixtime; };\n').start("-g")
    # The daemon reads the seconds from the system's coarse clock, which may
    # trail this process's reading by a tick, across a second's boundary.
    before = int(time.time())
    u = update("u.example.")
    u.add("x", 300, "A", "192.0.2.1")
    assert rcode(d, u) == dns.rcode.NOERROR
    first = serial(d, "u.example.")
    assert before - 1 <= first <= int(time.time())
    u = update("u.example.")
    u.add("y", 300, "A", "192.0.2.1")
    assert rcode(d, u) == dns.rcode.NOERROR
    assert first < serial(d, "u.example.") <= max(first + 1, int(time.time()))
    assert len(transactions(workdir / "u.db.jnl")) == 2


# ---- hostile bytes ----

HOSTILE = [
    ("WKS", [], [("www.example.", 11, 1, 300, b"")]),
    ("NSEC3PARAM", [], [("example.", 51, 1, 300, b"")]),
    ("RRSIG at the apex", [], [("example.", 46, 1, 300, b"")]),
    ("DNSKEY", [], [("example.", 48, 1, 300, b"")]),
    ("MX", [], [("www.example.", 15, 1, 300, b"")]),
    ("A", [], [("www.example.", 1, 1, 300, b"")]),
    ("MX prerequisite", [("example.", 15, 1, 0, b"")], [("x.example.", 1, 1, 300, A1)]),
]


@pytest.mark.parametrize("prereqs,updates", [c[1:] for c in HOSTILE], ids=[c[0] for c in HOSTILE])
def test_empty_data_of_the_zone_class(server, prereqs, updates):
    assert udp_raw(server, raw_message("example.", prereqs, updates)) == dns.rcode.FORMERR
    assert serial(server) == 1  # and the daemon still answers


def test_empty_deletions_match_nothing(server):
    deletes = [("www.example.", 1, 254, 0, b""), ("alias.example.", 5, 254, 0, b""), ("example.", 15, 254, 0, b"")]
    assert udp_raw(server, raw_message("example.", [], deletes)) == dns.rcode.NOERROR
    assert serial(server) == 1 and rrset(server, "example.", "MX") is not None


def test_empty_apl_is_data(server):
    assert udp_raw(server, raw_message("example.", [], [("apl.example.", 42, 1, 300, b"")])) == dns.rcode.NOERROR
    assert serial(server) == 2


# ---- durability ----

def test_a_failed_journal_write_rolls_back(daemon, workdir):
    write_zones(workdir)
    d = daemon(extra=ZONES)

    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    d.start("-g", preexec_fn=small_files)
    u = update()
    u.add("a", 300, "TXT", "small")
    assert rcode(d, u) == dns.rcode.NOERROR
    u = update()
    u.add("big", 300, "TXT", " ".join(['"' + "x" * 250 + '"'] * 20))  # 5 KB
    assert rcode(d, u, tcp=True) == dns.rcode.SERVFAIL
    d.wait_count("updating zone 'example/IN': error: journal write failed:", 1)
    assert rrset(d, "big.example.", "TXT") is None and serial(d) == 2
    u = update()
    u.add("b", 300, "TXT", "small")
    assert rcode(d, u) == dns.rcode.NOERROR
    assert serial(d) == 3
    assert d.stop() == 0
    d.start("-g")
    assert serial(d) == 3
    assert rrset(d, "a.example.", "TXT") and rrset(d, "b.example.", "TXT")
    assert rrset(d, "big.example.", "TXT") is None


def test_kill_loses_no_answered_update(daemon, workdir):
    write_zones(workdir)
    d = daemon(extra=ZONES).start("-g")
    answered = []
    lock = threading.Lock()
    stop = threading.Event()

    def client(n):
        for i in range(250):
            if stop.is_set():
                return
            u = update()
            u.add(f"c{n}-{i}", 300, "TXT", f"update {n} {i}")
            try:
                if dns.query.tcp(u, "127.0.0.1", port=d.port, timeout=10).rcode() == dns.rcode.NOERROR:
                    with lock:
                        answered.append(f"c{n}-{i}.example.")
            except (OSError, EOFError, dns.exception.DNSException):
                return

    threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 60
    target = random.Random(27).randint(200, 1500)
    while time.monotonic() < deadline and len(answered) < target and any(t.is_alive() for t in threads):
        time.sleep(0.01)
    d.proc.signal(signal.SIGKILL)
    stop.set()
    for t in threads:
        t.join(30)
    d.proc.proc.wait(10)
    assert answered, d.text()

    d.start("-g")
    present = 0
    for n in range(8):
        for i in range(250):
            name = f"c{n}-{i}.example."
            s = rrset(d, name, "TXT")
            if s is not None:
                present += 1
                assert texts(s) == [f'"update" "{n}" "{i}"']
            else:
                assert name not in answered
    assert present >= len(answered)
    assert serial(d) == 1 + present


# ---- DNSSEC upkeep ----

def signed_records(origin):
    return [(origin, 300, "SOA", f"ns.{origin} hostmaster.{origin} 1 3600 900 604800 300"),
            (origin, 300, "NS", f"ns.{origin}"),
            (f"ns.{origin}", 300, "A", "127.0.0.1"),
            (f"www.{origin}", 300, "A", "192.0.2.80"),
            (f"sub.{origin}", 300, "NS", f"ns.sub.{origin}"),
            (f"ns.sub.{origin}", 300, "A", "192.0.2.53")]


# A zone key of algorithm 13 that no key file backs, and an NSEC-only one (RSASHA1).
EXTRA_KEY = ("257 3 13 mdsswUyr3DPW132mOi8V9xESWE8jTo0dxCjjnopKl+GqJxpVXckHAeF+"
             "KkxLbxILfDLUT0rAK9iUzy1L53eKGQ==")
RSASHA1_KEY = "256 3 5 AwEAAcMnWBKLuvG/LwnPVykcmpvnntwxfshHlHRhlY0F3oz8AMcuF8gw9McCw+Bo"
KEYLESS = """$TTL 300
@ SOA ns hostmaster 1 3600 900 604800 300
@ NS ns
ns A 127.0.0.1
@ TYPE65534 \\# 5 0812340001
@ TYPE65534 \\# 5 0812350000
"""


@pytest.fixture
def signed(daemon, workdir):
    extra = ""
    for origin, mode in (("nsec.example.", "nsec"), ("nsec3.example.", "nsec3")):
        text, _ = signzone.sign_zone(workdir, origin, signed_records(origin), mode=mode)
        name = origin.rstrip(".")
        (workdir / f"{name}.db").write_text(text)
        extra += (f'zone "{name}" {{ type master; file "{name}.db"; allow-update {{ any; }};\n'
                  f'    key-directory "keys-{name}"; }};\n')
    (workdir / "keyless.db").write_text(KEYLESS)
    (workdir / "nseconly.db").write_text(KEYLESS.split("@ TYPE")[0] + f"@ DNSKEY {RSASHA1_KEY}\n")
    (workdir / "insecure.db").write_text((workdir / "nsec3.example.db").read_text())
    extra += ('zone "keyless.example" { type master; file "keyless.db"; allow-update { any; }; };\n'
              'zone "nseconly.example" { type master; file "nseconly.db"; allow-update { any; }; };\n')
    d = daemon(options="\tflush-zones-on-shutdown yes;\n", extra=extra)
    d.start("-g")
    return d


def wait_for(cond, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.1)


def private_records(d, zone):
    s = rrset(d, zone, "TYPE65534")
    return sorted(r.to_digestable().hex() for r in s) if s is not None else []


@pytest.mark.parametrize("zone", ["nsec.example.", "nsec3.example."])
def test_signed_zone_stays_signed(signed, workdir, zone):
    u = update(zone)
    u.add("new", 300, "A", "192.0.2.7")
    u.add("deep.er.name", 300, "TXT", "x")
    u.delete("www", "A")
    assert rcode(signed, u) == dns.rcode.NOERROR
    assert signed.stop() == 0
    path = workdir / f"{zone.rstrip('.')}.db"
    assert dns.name.from_text("new." + zone) in signcheck.load(path, dns.name.from_text(zone)).nodes
    summary = signcheck.check_zone(path, dns.name.from_text(zone))
    assert summary["signatures"] > 0 and summary.get("nsec3", summary.get("nsec")) > 0


@pytest.mark.parametrize("zone", ["nsec.example.", "nsec3.example."])
def test_names_below_a_cut_that_comes_or_goes_are_signed_again(signed, workdir, zone):
    # The glue of sub becomes signed data; the A set at www becomes data at a delegation.
    u = update(zone)
    u.delete("sub", "NS")
    u.add("www", 300, "NS", "ns.elsewhere.")
    assert rcode(signed, u) == dns.rcode.NOERROR
    assert signed.stop() == 0
    path = workdir / f"{zone.rstrip('.')}.db"
    glue = signcheck.load(path, dns.name.from_text(zone)).nodes[dns.name.from_text("ns.sub." + zone)]
    assert glue.get_rdataset(dns.rdataclass.IN, signcheck.RRSIG, dns.rdatatype.A) is not None
    signcheck.check_zone(path, dns.name.from_text(zone))


def test_nsec_only_keys_and_nsec3_do_not_mix(signed):
    u = update("nsec3.example.")
    u.add("nsec3.example.", 300, "DNSKEY", RSASHA1_KEY)
    assert rcode(signed, u) == dns.rcode.REFUSED
    u = update("nseconly.example.")
    u.add("nseconly.example.", 300, "NSEC3PARAM", "1 0 1 -")
    assert rcode(signed, u) == dns.rcode.REFUSED
    assert signed.count("NSEC only DNSKEYs and NSEC3 chains not allowed") == 2
    assert rrset(signed, "nseconly.example.", "NSEC3PARAM") is None


def test_iterations_above_the_weakest_key(signed):
    from cryptography.hazmat.primitives.asymmetric import rsa  # only this test needs it
    n = rsa.generate_private_key(public_exponent=65537, key_size=1024).public_key().public_numbers()
    pub = bytes([3]) + n.e.to_bytes(3, "big") + n.n.to_bytes(128, "big")
    u = update("keyless.example.")
    u.add("keyless.example.", 300, "DNSKEY", "256 3 8 " + base64.b64encode(pub).decode())
    u.add("keyless.example.", 300, "NSEC3PARAM", "1 0 200 -")
    assert rcode(signed, u) == dns.rcode.REFUSED
    assert "too many NSEC3 iterations (200) for weakest DNSKEY (150)" in signed.text()


def test_zone_keys_become_signing_requests(signed):
    zone = "nsec.example."
    before = private_records(signed, zone)
    u = update(zone)
    u.add(zone, 300, "DNSKEY", EXTRA_KEY)
    assert rcode(signed, u) == dns.rcode.NOERROR
    key = dns.rdata.from_text("IN", "DNSKEY", EXTRA_KEY)
    tag = dns.dnssec.key_id(key)
    added = bytes([13, tag >> 8, tag & 0xFF, 0, 0]).hex()
    assert private_records(signed, zone) == sorted(before + [added])
    # No key file backs it: the zone says so and keeps the request pending.
    failed = f"signing Signing with key {tag}/ECDSAP256SHA256 failed: file not found"
    signed.wait_count(failed, 1)
    assert private_records(signed, zone) == sorted(before + [added])

    u = update(zone)
    u.add(zone, 600, "DNSKEY", EXTRA_KEY)  # the TTL of the whole set, no key change
    assert rcode(signed, u) == dns.rcode.NOERROR
    assert rrset(signed, zone, "DNSKEY").ttl == 600
    assert private_records(signed, zone) == sorted(before + [added])
    assert signed.count("dns_zone_signwithkey failed") == 0

    # Deleted before it ever signed: the request goes, the removal completes.
    u = update(zone)
    u.delete(zone, "DNSKEY", EXTRA_KEY)
    assert rcode(signed, u) == dns.rcode.NOERROR
    removed = bytes([13, tag >> 8, tag & 0xFF, 1, 1]).hex()
    wait_for(lambda: private_records(signed, zone) == sorted(before + [removed]))


def test_nsec3param_changes_become_chain_requests(signed):
    u = update("nsec.example.")
    u.add("nsec.example.", 300, "NSEC3PARAM", "1 1 5 AB")
    assert rcode(signed, u) == dns.rcode.NOERROR
    # The request is written, then the zone builds the opt-out chain: the
    # NSEC3PARAM (flags 0) appears once the chain is complete, and NSEC goes.
    wait_for(lambda: rrset(signed, "nsec.example.", "NSEC3PARAM") is not None)
    assert texts(rrset(signed, "nsec.example.", "NSEC3PARAM")) == ["1 0 5 ab"]
    assert private_records(signed, "nsec.example.") == []
    assert rrset(signed, "nsec.example.", "NSEC") is None

    u = update("keyless.example.")
    u.add("keyless.example.", 300, "NSEC3PARAM", "1 0 5 -")
    assert rcode(signed, u) == dns.rcode.NOERROR
    assert "0001a0000500" in private_records(signed, "keyless.example.")

    u = update("nsec3.example.")
    u.delete("nsec3.example.", "NSEC3PARAM", "1 0 2 AABB")
    assert rcode(signed, u) == dns.rcode.NOERROR
    # Removal: NSEC takes over, then the NSEC3 chain and its NSEC3PARAM go.
    wait_for(lambda: rrset(signed, "nsec3.example.", "NSEC3PARAM") is None)
    assert private_records(signed, "nsec3.example.") == []
    assert rrset(signed, "nsec3.example.", "NSEC") is not None


def test_private_records_are_the_zones_own(signed):
    zone = "keyless.example."
    u = update(zone)
    u.delete(zone, "TYPE65534", r"\# 5 0812340001")  # complete: may go
    u.delete(zone, "TYPE65534", r"\# 5 0812350000")  # pending: stays
    assert rcode(signed, u) == dns.rcode.NOERROR
    assert private_records(signed, zone) == ["0812350000"]
    u = update(zone)
    u.delete(zone)  # everything deletable at the apex
    assert rcode(signed, u) == dns.rcode.NOERROR
    assert private_records(signed, zone) == ["0812350000"]


@pytest.mark.parametrize("insecure", [False, True])
def test_removing_every_key(daemon, workdir, insecure):
    text, _ = signzone.sign_zone(workdir, "nsec3.example.", signed_records("nsec3.example."), mode="nsec3")
    (workdir / "z.db").write_text(text)
    opt = "dnssec-secure-to-insecure yes;" if insecure else ""
    d = daemon(extra='zone "nsec3.example" { type master; file "z.db"; allow-update { any; };\n'
                     f'    key-directory "keys-nsec3.example"; {opt} }};\n').start("-g")
    u = update("nsec3.example.")
    u.delete("nsec3.example.", "DNSKEY")
    if not insecure:
        assert rcode(d, u) == dns.rcode.REFUSED
        assert ("update rejected: all DNSKEY records removed and 'dnssec-secure-to-insecure' not set"
                in d.text())
        assert rrset(d, "nsec3.example.", "DNSKEY") is not None
        return
    assert rcode(d, u) == dns.rcode.NOERROR
    assert rrset(d, "nsec3.example.", "DNSKEY") is None
    # The chain goes without an NSEC chain in its place, then every signature:
    # the zone ends unsigned, the key removals recorded as done.
    wait_for(lambda: private_records(d, "nsec3.example.") and
             all(len(p) == 10 and p.endswith("0101") for p in private_records(d, "nsec3.example.")))
    xfr = dns.query.xfr("127.0.0.1", "nsec3.example.", port=d.port, timeout=10, relativize=False)
    z = dns.zone.from_xfr(xfr, relativize=False)
    left = {rds.rdtype for node in z.nodes.values() for rds in node.rdatasets}
    assert not left & {dns.rdatatype.RRSIG, dns.rdatatype.NSEC, dns.rdatatype.NSEC3, dns.rdatatype.NSEC3PARAM}


# ---- counters ----

def test_outcomes_are_counted(daemon, workdir):
    write_zones(workdir)
    http_port = free_port()
    extra = (f"statistics-channels {{ inet 127.0.0.1 port {http_port}; }};\n" +
             ZONES.replace('allow-update { 127.0.0.1; }; };', 'allow-update { 127.0.0.1; }; zone-statistics full; };'))
    d = daemon(extra=extra).start("-g")
    u = update()
    u.add("x", 300, "A", "192.0.2.1")
    assert rcode(d, u) == dns.rcode.NOERROR  # UpdateDone
    u = update()
    u.absent("www")
    assert rcode(d, u) == dns.rcode.YXDOMAIN  # UpdateBadPrereq, UpdateFail
    u = update()
    u.add("ns1", 300, "CNAME", "www")
    u.delete("ns1", "A")
    assert rcode(d, u) == dns.rcode.REFUSED  # name-server check: UpdateRej
    for zone in ("fwdno.example.", "fwdyes.example."):  # UpdateRej; UpdateFwdFail
        u = update(zone)
        u.add("x", 300, "A", "192.0.2.1")
        rcode(d, u)
    conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=10)
    conn.request("GET", "/xml")
    st = ET.fromstring(conn.getresponse().read()).find("tarn/statistics")
    conn.close()
    server = {e.findtext("name"): int(e.findtext("counter")) for e in st.find("server").findall("nsstat")}
    assert {k: server.get(k, 0) for k in ("UpdateDone", "UpdateFail", "UpdateBadPrereq", "UpdateRej",
                                          "UpdateFwdFail", "UpdateReqFwd", "UpdateRespFwd")} == {
        "UpdateDone": 1, "UpdateFail": 1, "UpdateBadPrereq": 1, "UpdateRej": 2, "UpdateFwdFail": 1,
        "UpdateReqFwd": 1, "UpdateRespFwd": 0}  # forwarded to a primary that never answers
    zones = {z.findtext("name"): z for z in st.findall("views/view/zones/zone")}
    example = zones["example/IN"]
    assert [example.findtext(f"counters/{k}") for k in ("UpdateDone", "UpdateFail", "UpdateBadPrereq",
                                                         "UpdateRej")] == ["1", "1", "1", "1"]


def test_frozen_zone_reports_prerequisites_first(daemon, workdir, run):
    from test_control import Ctl, key_stmt
    write_zones(workdir)
    c = Ctl(daemon, workdir, run, keys=key_stmt("ctl-key") +
            'zone "example" { type master; file "example.db"; allow-update { 127.0.0.1; }; };\n')
    c.d.wait_count("all zones loaded", 1)
    assert c.tarnctl("freeze", "example").status == 0
    u = update()
    u.absent("www")
    u.add("x", 300, "A", "192.0.2.1")
    assert rcode(c.d, u) == dns.rcode.YXDOMAIN
    u = update()
    u.add("x", 300, "A", "192.0.2.1")
    assert rcode(c.d, u) == dns.rcode.REFUSED
    assert ("dynamic update temporarily disabled because the zone is frozen.  Use 'tarnctl thaw' to "
            "re-enable updates. (REFUSED)") in c.d.text()
    assert c.tarnctl("thaw", "example").status == 0
    assert rcode(c.d, u) == dns.rcode.NOERROR
    assert serial(c.d) == 2


def test_ixfr_serves_the_update_journal(server):
    u = update()
    u.add("ixfr", 300, "A", "192.0.2.9")
    u.delete("txt", "TXT")
    assert rcode(server, u, tcp=True) == dns.rcode.NOERROR
    msgs = list(dns.query.xfr("127.0.0.1", "example.", rdtype="IXFR", serial=1, port=server.port, timeout=10,
                         relativize=False))
    records = [(r.name.to_text(), dns.rdatatype.to_text(r.rdtype), [d.to_text() for d in r])
               for m in msgs for r in m.answer]
    assert ("ixfr.example.", "A", ["192.0.2.9"]) in records
    assert ("txt.example.", "TXT", ['"hello"']) in records
    # the current SOA, then the difference from serial 1 to 2
    assert [r[2][0].split()[2] for r in records if r[1] == "SOA"] == ["2", "1", "2", "2"]


def test_zone_loaded_from_raw_takes_updates_transfers_and_replays_its_journal(daemon, workdir, run):
    (workdir / "example.txt").write_text(EXAMPLE)
    r = run("tarnsrv-compilezone", "-q", "-i", "local", "-F", "raw", "-o", "example.raw", "example", "example.txt")
    assert r.status == 0, r.stderr
    d = daemon(extra='zone "example" { type master; masterfile-format raw; file "example.raw"; '
                     'allow-update { 127.0.0.1; }; };')
    d.start("-g")
    assert texts(rrset(d, "multi.example.", "A")) == ["192.0.2.1", "192.0.2.2"]
    # Changes to sets that came from the file: a record gone, one added, a set replaced, a new name.
    u = update()
    u.delete("multi", "A", "192.0.2.1")
    u.add("multi", 3600, "A", "192.0.2.3")
    u.replace("txt", 300, "TXT", '"changed"')
    u.add("new", 300, "A", "192.0.2.7")
    assert rcode(d, u) == dns.rcode.NOERROR
    want = {("multi", "A"): ["192.0.2.2", "192.0.2.3"], ("txt", "TXT"): ['"changed"'], ("new", "A"): ["192.0.2.7"],
            ("www", "A"): ["192.0.2.80"], ("ns.sub", "A"): ["192.0.2.53"]}

    def check(d):
        assert serial(d) == 2
        axfr = dns.zone.from_xfr(dns.query.xfr("127.0.0.1", "example.", port=d.port, timeout=10))
        for (name, rdtype), records in want.items():
            assert texts(axfr.get_rdataset(name, rdtype)) == records, (name, rdtype)
        assert texts(rrset(d, "multi.example.", "A")) == want[("multi", "A")]

    check(d)
    # At the next start the journal goes over the raw file again.
    d.stop()
    d.start("-g")
    check(d)
