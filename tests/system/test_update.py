"""Dynamic update (RFC 2136) of the daemon's master zones, with dnspython's dns.update as the client:
intake, forwarding for slave zones, prerequisites, permission, the prescan, the changes, the commit
checks, the serial and the journal (replayed at the next start)."""
import re
import resource
import socket
import struct
import subprocess

import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.tsig
import dns.tsigkeyring
import dns.update
import pytest

from conftest import program
from daemon import daemon  # noqa: F401  (fixture)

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
        if s.rdtype == dns.rdatatype.from_text(rdtype):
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


# ---- forwarding (no primary to forward to yet) ----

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
