"""Address order in answers (sortlist per client address, rrset-order fixed and cyclic) and additional
data: in-zone addresses of MX and NS targets, glue of referrals, SRV targets, and an additional section
that does not fit cut without TC."""
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from daemon import daemon  # noqa: F401  (fixture)

ZONE = """$TTL 300
@       SOA ns hostmaster 1 3600 600 86400 300
        NS ns
ns      A 127.0.0.1
host    A 10.0.0.1
        A 172.16.0.1
        A 192.168.1.5
local   A 10.0.0.1
        A 127.0.0.9
        A 192.0.2.1
mx      MX 10 host
        MX 20 local
_dns._udp SRV 0 0 53 local
sub     NS ns.sub
ns.sub  A 192.0.2.53
"""

# Twenty MX records fit in 512 bytes; the addresses of their twenty hosts do not.
BIG = "".join(f"h{i}     A 192.0.2.{i}\n        AAAA 2001:db8::{i:x}\n" for i in range(1, 21)) + \
      "big     " + "\n        ".join(f"MX {i} h{i}" for i in range(1, 21)) + "\n"


@pytest.fixture
def server(daemon, workdir):
    def _server(options="", view=""):
        (workdir / "sort.db").write_text(ZONE + BIG)
        d = daemon(options=options, extra=f'zone "sort.test" {{ type master; file "{workdir}/sort.db"; }};\n')
        d.start("-g")
        return d
    return _server


def addresses(port, name, source="127.0.0.1", qtype="A"):
    q = dns.message.make_query(name, qtype)
    r = dns.query.udp(q, "127.0.0.1", port=port, source=source, timeout=3)
    assert r.rcode() == dns.rcode.NOERROR
    return [rd.address for rrset in r.answer for rd in rrset]


ZONE_ORDER = ["10.0.0.1", "172.16.0.1", "192.168.1.5"]


@pytest.mark.parametrize("sortlist,source,name,want", [
    # A client test with a preference list: its entries first in list order, the rest after.
    ("{ { 127.0.0.2/32; { 192.168.1.0/24; 10.0.0.0/8; }; }; }", "127.0.0.2", "host", ["192.168.1.5", "10.0.0.1", "172.16.0.1"]),
    ("{ { 127.0.0.2/32; { 192.168.1.0/24; 10.0.0.0/8; }; }; }", "127.0.0.3", "host", ZONE_ORDER),
    # A client on the server itself prefers the server's local networks (loopback among them; the
    # host's own networks may hold the other addresses too, so only the first place is fixed).
    ("{ { localhost; localnets; }; }", "127.0.0.1", "local", ["127.0.0.9", "*", "*"]),
    # A bare prefix is its own preference.
    ("{ 127.0.0.0/8; }", "127.0.0.5", "local", ["127.0.0.9", "10.0.0.1", "192.0.2.1"]),
    # An entry of three elements ends the search: nothing is sorted.
    ("{ { 127.0.0.5/32; 10.0.0.0/8; 172.16.0.0/12; }; 127.0.0.0/8; }", "127.0.0.5", "local",
     ["10.0.0.1", "127.0.0.9", "192.0.2.1"]),
])
def test_sortlist(server, sortlist, source, name, want):
    d = server(options=f"\tsortlist {sortlist};\n\trrset-order {{ order fixed; }};\n")
    got = addresses(d.port, name + ".sort.test.", source=source)
    assert [g if w != "*" else "*" for g, w in zip(got, want)] == want and len(got) == len(want)


def test_rrset_order_fixed_and_cyclic(server):
    d = server(options="\trrset-order { name \"host.sort.test\" order fixed; order cyclic; };\n")
    fixed = {tuple(addresses(d.port, "host.sort.test.")) for _ in range(4)}
    assert fixed == {tuple(ZONE_ORDER)}
    seen = [tuple(addresses(d.port, "local.sort.test.")) for _ in range(6)]
    assert len(set(seen)) == 3  # every rotation of the three addresses
    assert all(sorted(s) == sorted(seen[0]) for s in seen)


@pytest.mark.parametrize("acache", ["no", "yes"])
def test_additional_data(server, acache):
    d = server(options=f"\trrset-order {{ order fixed; }};\n\tacache-enable {acache};\n")
    p = d.port

    def ask(name, qtype, **kw):
        q = dns.message.make_query(name, qtype, **kw)
        return dns.query.udp(q, "127.0.0.1", port=p, timeout=3)

    # MX targets in the zone bring their addresses; the apex NS its own.
    r = ask("mx.sort.test.", "MX")
    extra = {(s.name.to_text(), dns.rdatatype.to_text(s.rdtype)) for s in r.additional}
    assert {("host.sort.test.", "A"), ("local.sort.test.", "A"), ("ns.sort.test.", "A")} <= extra
    # A referral carries its glue.
    r = ask("www.sub.sort.test.", "A")
    assert not r.answer and [s.name.to_text() for s in r.authority] == ["sub.sort.test."]
    assert [(s.name.to_text(), s[0].address) for s in r.additional if s.rdtype == 1] == [("ns.sub.sort.test.", "192.0.2.53")]
    # An SRV answer brings its target's addresses.
    r = ask("_dns._udp.sort.test.", "SRV")
    assert any(s.name.to_text() == "local.sort.test." and s.rdtype == 1 for s in r.additional)
    # An address already in the answer is not repeated as additional data.
    r = ask("host.sort.test.", "A")
    assert not any(s.name.to_text() == "host.sort.test." for s in r.additional)
    # The same again (from the view's additional-section cache when it has one).
    r2 = ask("mx.sort.test.", "MX")
    assert {(s.name.to_text(), dns.rdatatype.to_text(s.rdtype)) for s in r2.additional} == extra
    # Additional data that does not fit in 512 bytes is cut, without TC.
    r = ask("big.sort.test.", "MX")
    assert not r.flags & dns.flags.TC
    assert len(r.answer[0]) == 20
    assert 0 < len(r.additional) < 40
