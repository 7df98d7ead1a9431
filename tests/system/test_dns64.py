"""DNS64: AAAA records synthesized from A records of authoritative and cached data (prefix lengths,
suffix, several prefixes), excluded AAAA records, the clients, mapped, recursive-only and
break-dnssec switches, no additional data after a synthesized set, and the reverse zones of the
prefixes answering with CNAMEs into in-addr.arpa."""
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.reversename
import dns.rrset
import pytest

import signzone
from daemon import daemon  # noqa: F401  (fixture)
from hierarchy import Hierarchy

EXAMPLE = """$TTL 3600
@ 3600 IN SOA ns.example. hostmaster.example. 1 3600 600 86400 1800
@ NS ns.example.
ns A 127.0.0.1
ns AAAA 2001:db8::53
a4 7200 A 192.0.2.1
short 60 A 192.0.2.3
two A 192.0.2.1
two A 192.0.2.2
mapped6 AAAA ::ffff:192.0.2.7
mapped6 A 192.0.2.7
mix 900 AAAA 2001:db8:bad::1
mix 900 AAAA 2001:db8:1::1
badonly AAAA 2001:db8:bad::1
none TXT "only text"
x.ent A 192.0.2.9
"""

# One view per DNS64 configuration, told apart by the client's source address.
VIEWS = [
    ("plain", "127.0.0.1;", "dns64 64:ff9b::/96 { }; empty-zones-enable yes;"
                            ' dns64-server "dns64.example."; dns64-contact "hostmaster.example.";'),
    ("two", "127.0.0.11;", "dns64 64:ff9b::/96 { }; dns64 2001:db8:64::/48 { }; rrset-order { order fixed; };"),
    ("excl", "127.0.0.12;", "dns64 64:ff9b::/96 { exclude { 2001:db8:bad::/48; }; };"),
    ("clients", "127.0.0.13; 127.0.0.14;", "dns64 64:ff9b::/96 { clients { 127.0.0.14; }; };"),
    ("mapped", "127.0.0.15;", "dns64 64:ff9b::/96 { mapped { !192.0.2.1; any; }; };"),
    ("suffix", "127.0.0.16;", "dns64 2001:db8:122:344::/64 { suffix ::ab; };"),
    ("reconly", "127.0.0.17;", "dns64 64:ff9b::/96 { recursive-only yes; };"),
]


def views_conf():
    return "".join(f'view "{name}" {{ match-clients {{ {clients} }}; {body}\n'
                   f' zone "example" {{ type master; file "example.db"; }}; }};\n'
                   for name, clients, body in VIEWS)


def ask(port, name, rdtype, source="127.0.0.1", **kw):
    q = dns.message.make_query(name, rdtype, **kw)
    return dns.query.udp(q, "127.0.0.1", port=port, timeout=5, source=source)


def answer(r):
    return [(dns.rdatatype.to_text(s.rdtype), rd.to_text(), s.ttl) for s in r.answer for rd in s]


@pytest.fixture
def served(daemon, workdir):
    (workdir / "example.db").write_text(EXAMPLE)
    d = daemon("", views_conf())
    d.start("-g")
    yield d
    assert d.stop() == 0


# (name, source, expected answer as (type, data, ttl); None: no data with the zone's SOA of that TTL)
CASES = [
    ("a4.example.", "127.0.0.1", [("AAAA", "64:ff9b::c000:201", 1800)], None),
    ("short.example.", "127.0.0.1", [("AAAA", "64:ff9b::c000:203", 60)], None),
    ("a4.example.", "127.0.0.11", [("AAAA", "64:ff9b::c000:201", 1800), ("AAAA", "2001:db8:64:c000:2:100::", 1800)],
     None),
    ("two.example.", "127.0.0.11", [("AAAA", "64:ff9b::c000:201", 1800), ("AAAA", "2001:db8:64:c000:2:100::", 1800),
                                    ("AAAA", "64:ff9b::c000:202", 1800), ("AAAA", "2001:db8:64:c000:2:200::", 1800)],
     None),
    ("mapped6.example.", "127.0.0.1", [("AAAA", "64:ff9b::c000:207", 3600)], None),  # the AAAA set's TTL
    ("mix.example.", "127.0.0.12", [("AAAA", "2001:db8:1::1", 900)], None),
    ("badonly.example.", "127.0.0.12", [], 600),
    ("none.example.", "127.0.0.1", [], 1800),
    ("ent.example.", "127.0.0.1", [], 1800),
    ("a4.example.", "127.0.0.13", [], 1800),
    ("a4.example.", "127.0.0.14", [("AAAA", "64:ff9b::c000:201", 1800)], None),
    ("a4.example.", "127.0.0.15", [], 1800),
    ("a4.example.", "127.0.0.16", [("AAAA", "2001:db8:122:344:c0:2:100:ab", 1800)], None),
    ("a4.example.", "127.0.0.17", [], 1800),
]


def test_synthesis_from_authoritative_data(served, port):
    for name, source, expected, soa_ttl in CASES:
        r = ask(port, name, "AAAA", source=source)
        assert r.rcode() == dns.rcode.NOERROR, (name, source, r)
        # Records in the order the daemon wrote them: grouped by A record, entry order within.
        assert [(t, d, ttl) for t, d, ttl in answer(r)] == expected, (name, source, r)
        assert r.flags & dns.flags.AA, (name, source, r)
        if soa_ttl is not None:
            assert [(s.rdtype, s.ttl) for s in r.authority] == [(dns.rdatatype.SOA, soa_ttl)], (name, source, r)
        else:
            # The apex NS set, without the addresses of its targets.
            assert [s.rdtype for s in r.authority] == [dns.rdatatype.NS], (name, source, r)
            assert not r.additional, (name, source, r)
    # Real data stays as it is: A questions, and a name with usable AAAA records.
    assert answer(ask(port, "a4.example.", "A")) == [("A", "192.0.2.1", 7200)]
    assert answer(ask(port, "ns.example.", "AAAA")) == [("AAAA", "2001:db8::53", 3600)]
    assert sorted(answer(ask(port, "mix.example.", "AAAA"))) == [("AAAA", "2001:db8:1::1", 900),
                                                                 ("AAAA", "2001:db8:bad::1", 900)]


def test_reverse_zone_of_a_prefix(served, port):
    rev = "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.b.9.f.f.4.6.0.0.ip6.arpa."
    assert f"dns64 reverse zone: view plain: {rev}" in served.text()
    ptr = dns.reversename.from_address("64:ff9b::c000:201")
    r = ask(port, ptr, "PTR")
    assert answer(r) == [("CNAME", "1.2.0.192.in-addr.arpa.", 600)], r
    # The target lies in the automatic empty zone of the documentation network.
    assert r.rcode() == dns.rcode.NXDOMAIN, r
    assert [str(s.name) for s in r.authority] == ["2.0.192.IN-ADDR.ARPA."], r
    soa = ask(port, rev, "SOA").answer[0][0]
    assert (str(soa.mname), str(soa.rname)) == ("dns64.example.", "hostmaster.example."), soa
    # Made anew at a reload, and served again.
    served.reload()
    assert served.count(f"dns64 reverse zone: view plain: {rev}") == 2
    assert answer(ask(port, ptr, "PTR")) == [("CNAME", "1.2.0.192.in-addr.arpa.", 600)]
    assert answer(ask(port, "a4.example.", "AAAA")) == [("AAAA", "64:ff9b::c000:201", 1800)]


def test_dnssec_clients_of_a_signed_zone(daemon, workdir, port):
    o = "example."
    text, _ = signzone.sign_zone(workdir, o, [(o, 300, "SOA", f"ns.{o} hostmaster.{o} 1 3600 600 86400 300"),
                                              (o, 300, "NS", f"ns.{o}"), (f"ns.{o}", 300, "A", "127.0.0.1"),
                                              (f"a4.{o}", 300, "A", "192.0.2.1")])
    (workdir / "example.db").write_text(text)
    zone = ' zone "example" { type master; file "example.db"; }; };\n'
    d = daemon("", 'view "keep" { match-clients { 127.0.0.1; }; dns64 64:ff9b::/96 { };' + zone +
               'view "break" { match-clients { 127.0.0.2; }; dns64 64:ff9b::/96 { break-dnssec yes; };' + zone)
    d.start("-g")
    # Signed A records are not replaced by unsigned AAAA ones: no data, with its proof.
    for flags in [0, dns.flags.CD]:
        q = dns.message.make_query("a4.example.", "AAAA", want_dnssec=True)
        q.flags |= flags
        r = dns.query.udp(q, "127.0.0.1", port=port, timeout=5)
        assert r.rcode() == dns.rcode.NOERROR and not r.answer, r
        assert {dns.rdatatype.SOA, dns.rdatatype.NSEC, dns.rdatatype.RRSIG} <= {s.rdtype for s in r.authority}, r
    # Clients that ask for no DNSSEC records, and break-dnssec, get the synthesis, unsigned.
    for source, dnssec in [("127.0.0.1", False), ("127.0.0.2", True), ("127.0.0.2", False)]:
        r = ask(port, "a4.example.", "AAAA", source=source, want_dnssec=dnssec)
        assert answer(r) == [("AAAA", "64:ff9b::c000:201", 300)], (source, dnssec, r)
        assert not r.flags & dns.flags.AD, r
    assert d.stop() == 0


def test_synthesis_from_the_cache_and_by_recursion(workdir, port, daemon):
    with Hierarchy(workdir, port) as h:
        d = h.recursive(daemon, options="\tdns64 64:ff9b::/96 { exclude { 2001:db8::10/128; }; };\n")
        # No AAAA records upstream: the A records are fetched and mapped; the negative entry's
        # lifetime (the SOA minimum, 60) bounds the TTL.
        r = ask(port, "www.b.test.", "AAAA")
        assert r.rcode() == dns.rcode.NOERROR and not r.flags & dns.flags.AA, r
        assert answer(r) == [("AAAA", "64:ff9b::c000:214", 60)], r
        assert ("www.b.test.", "AAAA") in h.seen("4") and ("www.b.test.", "A") in h.seen("4")
        # The only AAAA record is excluded: synthesized from the A records, within the AAAA set's TTL.
        r = ask(port, "host.a.test.", "AAAA")
        assert [(t, data) for t, data, _ in answer(r)] == [("AAAA", "64:ff9b::c000:20a")], r
        # A name without A records keeps its real AAAA record.
        assert [(t, data) for t, data, _ in answer(ask(port, "v6only.a.test.", "AAAA"))] == [("AAAA", "2001:db8::11")]
        # Everything now comes from the cache.
        h.clear()
        r = ask(port, "www.b.test.", "AAAA")
        assert [(t, data) for t, data, _ in answer(r)] == [("AAAA", "64:ff9b::c000:214")], r
        r = ask(port, "host.a.test.", "AAAA")
        assert [(t, data) for t, data, _ in answer(r)] == [("AAAA", "64:ff9b::c000:20a")], r
        assert h.seen("4") == []
        assert d.stop() == 0


def mapped_forwarder(query, wire, transport):
    """A forwarder whose only AAAA record for a name is an IPv4-mapped one."""
    q = query.question[0]
    reply = dns.message.make_response(query)
    data = {dns.rdatatype.A: "192.0.2.12", dns.rdatatype.AAAA: "::ffff:192.0.2.12"}.get(q.rdtype)
    if data is not None:
        reply.answer.append(dns.rrset.from_text(q.name, 300, "IN", q.rdtype, data))
    return reply


def test_aaaa_filter_fetch_for_a_takes_precedence(workdir, port, daemon):
    # An IPv4 client of a view that filters AAAA for it: the filter's own fetch for the A records
    # is under way when the cached AAAA set turns out to be all excluded; the answer is the filtered
    # one, and no second fetch starts beside the first.
    with Hierarchy(workdir, port, forwarder_handler=mapped_forwarder) as h:
        d = h.recursive(daemon, options="\tforwarders { 127.0.0.5; };\n\tforward only;\n"
                                         "\tfilter-aaaa-on-v4 yes;\n\tdns64 64:ff9b::/96 { };\n")
        r = ask(port, "mapped.example.", "AAAA")
        assert r.rcode() == dns.rcode.NOERROR and not r.answer, r
        assert ("mapped.example.", "A") in h.seen("5")
        assert d.stop() == 0


POLICY = """$TTL 300
@ SOA ns.rpz.test. hostmaster.rpz.test. 1 3600 600 86400 300
@ NS ns.rpz.test.
ns A 127.0.0.1
a4.example A 192.0.2.99
"""


def test_the_a_records_get_their_own_policy_check(daemon, workdir, port):
    # The AAAA question is rewritten to the policy's (empty) AAAA data; DNS64 then looks for A records,
    # which the policy answers too: the synthesis comes from the policy's address, not the zone's.
    (workdir / "example.db").write_text(EXAMPLE)
    (workdir / "rpz.db").write_text(POLICY)
    d = daemon("\tdns64 64:ff9b::/96 { };\n\tresponse-policy { zone \"rpz.test\"; } recursive-only no;\n",
               'zone "example" { type master; file "example.db"; };\n'
               'zone "rpz.test" { type master; file "rpz.db"; };\n')
    d.start("-g")
    r = ask(port, "a4.example.", "AAAA")
    assert r.rcode() == dns.rcode.NOERROR
    assert [(t, data) for t, data, _ in answer(r)] == [("AAAA", "64:ff9b::c000:263")], r
    # A name the policy does not name is synthesized from the zone as before.
    r = ask(port, "short.example.", "AAAA")
    assert [(t, data) for t, data, _ in answer(r)] == [("AAAA", "64:ff9b::c000:203")], r
    assert d.stop() == 0
