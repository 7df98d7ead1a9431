"""Automatic empty zones: which views get them, the names left out, their SOA, the delegating form
beside configured sub-zones, and reloads that keep them loaded."""
import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from daemon import daemon  # noqa: F401  (fixture)

ALL = 97
LOG = "automatic empty zone"
ZONE = """$TTL 300
@ IN SOA ns.example. hostmaster.example. 7 3600 600 86400 300
@ IN NS ns.example.
"""
# Loopback only: the empty zones answer before any recursion would start.
HINTS = ". 3600 NS a.root.test.\na.root.test. 3600 A 127.0.0.1\n"


def ask(port, name, rdtype, rd=True):
    q = dns.message.make_query(name, rdtype)
    if not rd:
        q.flags &= ~dns.flags.RD
    return dns.query.udp(q, "127.0.0.1", port=port, timeout=5)


def soa_of(r):
    sets = [s for s in r.authority if s.rdtype == dns.rdatatype.SOA]
    assert sets, r
    return sets[0]


@pytest.fixture
def files(workdir):
    (workdir / "hints.db").write_text(HINTS)
    (workdir / "z.db").write_text(ZONE)
    return workdir


HINT = 'zone "." { type hint; file "hints.db"; };\n'

# (option lines, zones, expected count of empty zones)
VIEWS = [
    ("recursion yes;\n", HINT, ALL),
    ("", "", 0),
    ('disable-empty-zone "10.in-addr.arpa";\n', "", 0),
    ("empty-zones-enable yes;\n", 'zone "16.172.in-addr.arpa" { type master; file "z.db"; };\n', ALL - 1),
    ('recursion yes;\ndisable-empty-zone "10.in-addr.arpa";\n', HINT, ALL - 1),
    ("recursion yes;\nempty-zones-enable no;\n", HINT, 0),
]


@pytest.mark.parametrize("options,zones,count", VIEWS, ids=["recursive", "off", "disable-only", "enabled",
                                                           "disabled-one", "recursive-off"])
def test_which_views_get_empty_zones(daemon, files, options, zones, count):
    d = daemon(options, zones)
    d.start("-g")
    assert d.count(LOG + ": ") == count, d.text()
    if "disable-empty-zone" in options and count:
        assert LOG + ": 10.IN-ADDR.ARPA" not in d.text()
        assert LOG + ": 11.100.IN-ADDR.ARPA" not in d.text()  # not a listed name either
        assert LOG + ": 64.100.IN-ADDR.ARPA" in d.text()
    assert d.stop() == 0


def test_soa_and_name_error(daemon, files, port):
    d = daemon("empty-zones-enable yes;\n")
    d.start("-g")
    r = ask(port, "10.in-addr.arpa.", "SOA")
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AA, r
    soa = r.answer[0][0]
    # The table's upper-case name is the primary server when no empty-server is set.
    assert (str(soa.mname), str(soa.rname), soa.serial) == ("10.IN-ADDR.ARPA.", ".", 0)
    r = ask(port, "4.3.2.10.in-addr.arpa.", "PTR")
    assert r.rcode() == dns.rcode.NXDOMAIN, r
    assert soa_of(r).name == dns.name.from_text("10.in-addr.arpa.")
    r = ask(port, "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa.", "PTR")
    assert r.rcode() == dns.rcode.NOERROR and not r.answer, r
    assert d.stop() == 0


def test_server_and_contact_options_and_view_name(daemon, files, port):
    d = daemon("", 'view "v" { empty-zones-enable yes; empty-server "ns.example"; '
                   'empty-contact "admin.example."; };\n')
    d.start("-g")
    assert d.count(LOG + ": view v: ") == ALL, d.text()
    soa = ask(port, "168.192.in-addr.arpa.", "SOA").answer[0][0]
    assert (str(soa.mname), str(soa.rname)) == ("ns.example.", "admin.example.")
    assert d.stop() == 0


def test_sub_zones_make_a_delegating_zone_that_survives_reloads(daemon, files, port):
    d = daemon("empty-zones-enable yes;\n",
               'zone "1.10.in-addr.arpa" { type master; file "z.db"; };\n'
               'zone "5.10.in-addr.arpa" { type forward; forward first; forwarders { 127.0.0.1 port 9; }; };\n'
               'zone "6.10.in-addr.arpa" { type forward; forward only; forwarders { 127.0.0.1 port 9; }; };\n'
               'zone "127.in-addr.arpa" { type forward; forward only; forwarders { 127.0.0.1 port 9; }; };\n')
    d.start("-g")
    log = d.text()
    assert LOG + ": 10.IN-ADDR.ARPA" in log
    assert LOG + ": 127.IN-ADDR.ARPA" not in log  # forwarded only: left to the forwarders
    for _ in range(3):
        r = ask(port, "1.10.in-addr.arpa.", "DS", rd=False)
        assert r.rcode() == dns.rcode.NOERROR and not r.answer, r
        soa = soa_of(r)
        assert soa.name == dns.name.from_text("10.in-addr.arpa.") and soa[0].serial == 0 and soa.ttl == 86400, r
        # The sub-zones delegated: the configured master and the forward-only zone, not forward first.
        r = ask(port, "x.6.10.in-addr.arpa.", "PTR", rd=False)
        assert r.rcode() == dns.rcode.NOERROR and not r.answer, r
        assert [str(ns.target) for s in r.authority if s.rdtype == dns.rdatatype.NS for ns in s] == ["."], r
        r = ask(port, "x.5.10.in-addr.arpa.", "PTR", rd=False)
        assert r.rcode() == dns.rcode.NXDOMAIN, r
        d.reload()
    assert "no master file" not in d.text()
    assert "reloading zones failed" not in d.text(), d.text()
    assert d.count("reloading zones succeeded") == 3
    assert d.stop() == 0
