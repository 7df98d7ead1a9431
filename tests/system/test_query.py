"""The query engine end to end: answers from a fixture zone and the RFC 4592 wildcard zone over UDP and
TCP, CNAME chains and loops, DNAME, access lists, views, TSIG, truncation and the query log lines."""
import socket

import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rdataclass
import dns.rcode
import dns.rdatatype
import dns.tsigkeyring
import pytest

from daemon import daemon  # noqa: F401  (fixture)

FIXTURE_ZONE = """$TTL 300
@           SOA   ns1 hostmaster 2026122101 3600 900 604800 60
@           NS    ns1
@           NS    ns.elsewhere.test.
@           MX    10 mail
@           TXT   "apex text"
@           DNSKEY 257 3 8 AwEAAcw5QLr0kg7Bq0hJYuPDVaOSONU0Z6Dr8bTCc3bWqsDYqSSUYyNW
ns1         A     192.0.2.1
mail        A     192.0.2.2
www         A     192.0.2.3
www         AAAA  2001:db8::3
_sip._udp   SRV   0 5 5060 www
c1          CNAME c2
c2          CNAME www
out         CNAME www.elsewhere.test.
loop1       CNAME loop2
loop2       CNAME loop1
d           DNAME t
www.t       A     192.0.2.9
long        DNAME {x63}.{y63}.zone.test.
*.wild      A     192.0.2.10
*.wild      TXT   "wild"
a.b.ent     A     192.0.2.11
sub         NS    ns.sub
sub         NS    ns.elsewhere.test.
ns.sub      A     192.0.2.20
kid         NS    ns.kid
kid         DS    12345 8 2 3C0D4A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7
ns.kid      A     192.0.2.21
under_score A     192.0.2.30
{big}
{chains}
""".replace("{x63}", "x" * 63).replace("{y63}", "y" * 63)

# TXT sets of about 1400 and 4700 bytes, and a host with 40 addresses.
BIG_TXT = "\n".join([f'mid TXT "{i:03d}-{"t" * 40}"' for i in range(30)] +
                    [f'big TXT "{i:03d}-{"t" * 40}"' for i in range(100)] +
                    ["many MX 10 addrs"] + [f"addrs A 10.0.0.{i}" for i in range(1, 41)])


def chain(prefix, n):
    """n CNAMEs prefix0 -> prefix1 -> ... -> prefix{n}, which has an A record."""
    lines = [f"{prefix}{i} CNAME {prefix}{i + 1}" for i in range(n)]
    lines.append(f"{prefix}{n} A 192.0.2.99")
    return "\n".join(lines)


RFC4592_ZONE = """$ORIGIN example.
$TTL 3600
example.                 SOA   ns.example.com. hostmaster.example.com. 1 3600 900 604800 3600
example.                 NS    ns.example.com.
example.                 NS    ns.example.net.
*.example.               TXT   "this is a wildcard"
*.example.               MX    10 host1.example.
sub.*.example.           TXT   "this is not a wildcard"
host1.example.           A     192.0.2.1
_ssh._tcp.host1.example. SRV   0 0 22 host1.example.
_ssh._tcp.host2.example. SRV   0 0 22 host2.example.
subdel.example.          NS    ns.example.com.
subdel.example.          NS    ns.example.net.
"""

OTHER_ZONE = """$TTL 300
@    SOA ns hostmaster 1 3600 900 604800 60
@    NS  ns
ns   A   192.0.2.50
www  A   192.0.2.51
"""


def write_zones(workdir):
    (workdir / "zone.db").write_text(
        FIXTURE_ZONE.replace("{big}", BIG_TXT).replace("{chains}", chain("s", 16) + "\n" + chain("l", 17)))
    (workdir / "rfc4592.db").write_text(RFC4592_ZONE)
    (workdir / "other.db").write_text(OTHER_ZONE)


ZONES = """
zone "zone.test" { type master; file "zone.db"; check-names ignore; };
zone "example" { type master; file "rfc4592.db"; check-integrity no; };
zone "other.test" { type master; file "other.db"; };
"""


@pytest.fixture
def server(daemon, workdir):
    """A daemon serving the three zones from one view, with query logging."""
    write_zones(workdir)
    d = daemon(options="\tquerylog yes;\n", extra=ZONES)
    d.start("-g", "-d", "3")
    return d


def ask(d, name, rdtype, tcp=False, **kw):
    q = dns.message.make_query(name, rdtype, **kw)
    q.flags &= ~dns.flags.RD
    if tcp:
        return dns.query.tcp(q, "127.0.0.1", port=d.port, timeout=5)
    return dns.query.udp(q, "127.0.0.1", port=d.port, timeout=5)


def rrs(section):
    """A section as a sorted list of (name, ttl, type, rdata) texts."""
    out = []
    for rrset in section:
        for rr in rrset:
            out.append((rrset.name.to_text(), rrset.ttl, dns.rdatatype.to_text(rrset.rdtype), rr.to_text()))
    return sorted(out)


def names_types(section):
    return sorted((r.name.to_text(), dns.rdatatype.to_text(r.rdtype)) for r in section)


APEX_NS = [("zone.test.", 300, "NS", "ns.elsewhere.test."), ("zone.test.", 300, "NS", "ns1.zone.test.")]
NEG_SOA = [("zone.test.", 60, "SOA", "ns1.zone.test. hostmaster.zone.test. 2026122101 3600 900 604800 60")]

# name, type, rcode, AA, answer, authority (None: not checked), additional (None: not checked)
FIXTURE_CASES = [
    ("www.zone.test.", "A", "NOERROR", True, [("www.zone.test.", 300, "A", "192.0.2.3")], APEX_NS,
     [("ns1.zone.test.", 300, "A", "192.0.2.1")]),
    ("nope.zone.test.", "A", "NXDOMAIN", True, [], NEG_SOA, []),
    ("www.zone.test.", "MX", "NOERROR", True, [], NEG_SOA, []),
    ("zone.test.", "MX", "NOERROR", True, [("zone.test.", 300, "MX", "10 mail.zone.test.")], APEX_NS,
     [("mail.zone.test.", 300, "A", "192.0.2.2"), ("ns1.zone.test.", 300, "A", "192.0.2.1")]),
    ("zone.test.", "NS", "NOERROR", True, APEX_NS, [], [("ns1.zone.test.", 300, "A", "192.0.2.1")]),
    ("_sip._udp.zone.test.", "SRV", "NOERROR", True, [("_sip._udp.zone.test.", 300, "SRV", "0 5 5060 www.zone.test.")],
     APEX_NS, None),
    ("c1.zone.test.", "A", "NOERROR", True,
     [("c1.zone.test.", 300, "CNAME", "c2.zone.test."), ("c2.zone.test.", 300, "CNAME", "www.zone.test."),
      ("www.zone.test.", 300, "A", "192.0.2.3")], APEX_NS, None),
    # A CNAME out of every zone: the CNAME alone.
    ("out.zone.test.", "A", "NOERROR", True, [("out.zone.test.", 300, "CNAME", "www.elsewhere.test.")], None, None),
    # DNAME: the DNAME, the synthesized CNAME, the target's data.
    ("www.d.zone.test.", "A", "NOERROR", True,
     [("d.zone.test.", 300, "DNAME", "t.zone.test."), ("www.d.zone.test.", 300, "CNAME", "www.t.zone.test."),
      ("www.t.zone.test.", 300, "A", "192.0.2.9")], APEX_NS, None),
    ("foo.wild.zone.test.", "A", "NOERROR", True, [("foo.wild.zone.test.", 300, "A", "192.0.2.10")], APEX_NS, None),
    # Empty non-terminals: no data, not name errors.
    ("b.ent.zone.test.", "A", "NOERROR", True, [], NEG_SOA, []),
    ("ent.zone.test.", "TXT", "NOERROR", True, [], NEG_SOA, []),
    # A referral: NS in authority, in-zone glue in additional, no AA.
    ("host.sub.zone.test.", "A", "NOERROR", False, [],
     [("sub.zone.test.", 300, "NS", "ns.elsewhere.test."), ("sub.zone.test.", 300, "NS", "ns.sub.zone.test.")],
     [("ns.sub.zone.test.", 300, "A", "192.0.2.20")]),
    # 16 CNAMEs are followed to the end; of 17 only the CNAMEs are given.
    ("s0.zone.test.", "A", "NOERROR", True,
     [(f"s{i}.zone.test.", 300, "CNAME", f"s{i + 1}.zone.test.") for i in range(16)] +
     [("s16.zone.test.", 300, "A", "192.0.2.99")], None, None),
    ("l0.zone.test.", "A", "NOERROR", True,
     [(f"l{i}.zone.test.", 300, "CNAME", f"l{i + 1}.zone.test.") for i in range(17)], None, None),
    ("loop1.zone.test.", "A", "NOERROR", True,
     [("loop1.zone.test.", 300, "CNAME", "loop2.zone.test."), ("loop2.zone.test.", 300, "CNAME", "loop1.zone.test.")],
     None, None),
    # Outside every zone: REFUSED.
    ("www.elsewhere.test.", "A", "REFUSED", False, [], [], []),
]


@pytest.mark.parametrize("tcp", [False, True], ids=["udp", "tcp"])
def test_fixture_zone_answers(server, tcp):
    for name, rdtype, rcode, aa, answer, authority, additional in FIXTURE_CASES:
        r = ask(server, name, rdtype, tcp=tcp)
        what = f"{name}/{rdtype}"
        assert dns.rcode.to_text(r.rcode()) == rcode, what
        assert bool(r.flags & dns.flags.AA) == aa, what
        assert not r.flags & dns.flags.TC, what
        assert rrs(r.answer) == sorted(answer), what
        if authority is not None:
            assert rrs(r.authority) == sorted(authority), what
        if additional is not None:
            assert rrs(r.additional) == sorted(additional), what


def test_answers_of_one_burst(server):
    """Datagrams that arrive together, so that one receive reads many: the queries between the cases (another
    class, a compressed question, a response, a short datagram, a question in another zone) change no answer."""
    odd = [dns.message.make_query("version.bind.", "TXT", rdclass=dns.rdataclass.CH, id=60001).to_wire(),
           # The question's name a pointer to the header.
           bytes.fromhex("abcd0000000100000000000000c00c00010001"),
           dns.message.make_response(dns.message.make_query("www.zone.test.", "A", id=60002)).to_wire(),
           b"\x12\x34\x00",
           dns.message.make_query("www.other.test.", "A", id=60003).to_wire()]
    cases = {}
    wires = []
    for round_ in range(4):
        for i, (name, rdtype, *expected) in enumerate(FIXTURE_CASES):
            q = dns.message.make_query(name, rdtype, id=1000 * round_ + i)
            q.flags &= ~dns.flags.RD
            cases[q.id] = (name, rdtype, *expected)
            wires.append(q.to_wire())
            wires.append(odd[(round_ + i) % len(odd)])
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.settimeout(10)
        for w in wires:
            s.sendto(w, ("127.0.0.1", server.port))
        got = {}
        while len(got) < len(cases):
            r = dns.message.from_wire(s.recv(65535))
            if r.id in cases:
                got[r.id] = r
    for qid, (name, rdtype, rcode, aa, answer, authority, additional) in cases.items():
        r = got[qid]
        what = f"{name}/{rdtype}"
        assert dns.rcode.to_text(r.rcode()) == rcode, what
        assert bool(r.flags & dns.flags.AA) == aa, what
        assert rrs(r.answer) == sorted(answer), what
        if authority is not None:
            assert rrs(r.authority) == sorted(authority), what
        if additional is not None:
            assert rrs(r.additional) == sorted(additional), what


def test_any_at_apex_and_at_node(server):
    r = ask(server, "zone.test.", "ANY")
    assert names_types(r.answer) == [("zone.test.", "DNSKEY"), ("zone.test.", "MX"), ("zone.test.", "NS"),
                                     ("zone.test.", "SOA"), ("zone.test.", "TXT")]
    # The apex NS set is in the answer already, so not again in the authority section.
    assert rrs(r.authority) == []
    r = ask(server, "www.zone.test.", "ANY", tcp=True)
    assert names_types(r.answer) == [("www.zone.test.", "A"), ("www.zone.test.", "AAAA")]
    assert rrs(r.authority) == sorted(APEX_NS)


def test_dname_too_long_is_yxdomain(server):
    qname = ".".join(["q" * 63, "r" * 63]) + ".long.zone.test."
    r = ask(server, qname, "A")
    assert r.rcode() == dns.rcode.YXDOMAIN
    assert names_types(r.answer) == [("long.zone.test.", "DNAME")]


# RFC 4592 section 2.2.1: the example zone and its queries.
RFC4592_CASES = [
    ("host3.example.", "MX", "NOERROR", [("host3.example.", 3600, "MX", "10 host1.example.")]),
    ("host3.example.", "A", "NOERROR", []),
    ("foo.bar.example.", "TXT", "NOERROR", [("foo.bar.example.", 3600, "TXT", '"this is a wildcard"')]),
    ("host1.example.", "MX", "NOERROR", []),
    ("sub.*.example.", "MX", "NOERROR", []),
    ("_telnet._tcp.host1.example.", "SRV", "NXDOMAIN", []),
    ("ghost.*.example.", "MX", "NXDOMAIN", []),
]


@pytest.mark.parametrize("tcp", [False, True], ids=["udp", "tcp"])
def test_rfc4592_wildcard_table(server, tcp):
    for name, rdtype, rcode, answer in RFC4592_CASES:
        r = ask(server, name, rdtype, tcp=tcp)
        what = f"{name}/{rdtype}"
        assert dns.rcode.to_text(r.rcode()) == rcode, what
        assert r.flags & dns.flags.AA, what
        assert rrs(r.answer) == answer, what
        if not answer:
            assert names_types(r.authority) == [("example.", "SOA")], what
    r = ask(server, "host.subdel.example.", "A", tcp=tcp)
    assert r.rcode() == dns.rcode.NOERROR and not r.flags & dns.flags.AA
    assert rrs(r.answer) == []
    assert rrs(r.authority) == [("subdel.example.", 3600, "NS", "ns.example.com."),
                                ("subdel.example.", 3600, "NS", "ns.example.net.")]


def test_questions_the_engine_refuses(server):
    """Meta types and malformed question sections."""
    cases = [("MAILA", dns.rcode.NOTIMP), ("MAILB", dns.rcode.NOTIMP), ("AXFR", dns.rcode.FORMERR),
             ("TSIG", dns.rcode.FORMERR)]
    for rdtype, rcode in cases:
        q = dns.message.make_query("zone.test.", rdtype)
        r = dns.query.udp(q, "127.0.0.1", port=server.port, timeout=5)
        assert r.rcode() == rcode, rdtype
    # Two questions for one name.
    q = dns.message.make_query("www.zone.test.", "A")
    q.find_rrset(q.question, dns.name.from_text("www.zone.test."), dns.rdataclass.IN, dns.rdatatype.AAAA,
                 create=True, force_unique=True)
    r = dns.query.udp(q, "127.0.0.1", port=server.port, timeout=5)
    assert r.rcode() == dns.rcode.FORMERR
    # It was logged, from its first question, before it was refused.
    server.wait_count("query: www.zone.test IN A + (127.0.0.1)", 1)


def test_ds_from_the_parent_side(daemon, workdir):
    """DS lives at the parent: with both zones served the parent answers; with only the child (none
    above it, or one that delegates it away), the child."""
    write_zones(workdir)
    (workdir / "kid.db").write_text(OTHER_ZONE)
    (workdir / "alone.db").write_text(OTHER_ZONE)
    (workdir / "deep.db").write_text(OTHER_ZONE)
    zones = ZONES + """zone "kid.zone.test" { type master; file "kid.db"; };
zone "alone.test" { type master; file "alone.db"; };
zone "deep.sub.zone.test" { type master; file "deep.db"; };
"""
    d = daemon(extra=zones)
    d.start("-g")
    r = ask(d, "kid.zone.test.", "DS")
    assert r.flags & dns.flags.AA
    assert names_types(r.answer) == [("kid.zone.test.", "DS")]
    assert names_types(ask(d, "kid.zone.test.", "SOA").answer) == [("kid.zone.test.", "SOA")]
    for child in ("alone.test.", "deep.sub.zone.test."):
        r = ask(d, child, "DS")
        assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AA and r.answer == []
        assert names_types(r.authority) == [(child, "SOA")]


def test_dnskey_ds_and_small_edns_get_no_authority_or_additional(server):
    r = ask(server, "www.zone.test.", "A", use_edns=0, payload=512)
    assert rrs(r.answer) == [("www.zone.test.", 300, "A", "192.0.2.3")]
    assert r.authority == [] and r.additional == []
    r = ask(server, "www.zone.test.", "A", use_edns=0, payload=1232)
    assert rrs(r.authority) == sorted(APEX_NS)
    # DNSKEY and DS answers carry neither, over TCP too; a negative answer still has its SOA.
    r = ask(server, "zone.test.", "DNSKEY", tcp=True)
    assert names_types(r.answer) == [("zone.test.", "DNSKEY")]
    assert r.authority == [] and r.additional == []
    r = ask(server, "sub.zone.test.", "DS", tcp=True)
    assert r.rcode() == dns.rcode.NOERROR and r.answer == []
    assert rrs(r.authority) == NEG_SOA and r.additional == []


def test_truncation(server):
    cases = [  # name, EDNS payload (None: no EDNS), TC expected
        ("mid.zone.test.", None, True), ("mid.zone.test.", 8192, False),
        # EDNS sizes above 4096 are capped at 4096.
        ("big.zone.test.", 8192, True), ("big.zone.test.", 4096, True),
    ]
    for name, payload, tc in cases:
        kw = {} if payload is None else {"use_edns": 0, "payload": payload}
        r = ask(server, name, "TXT", **kw)
        assert bool(r.flags & dns.flags.TC) == tc, (name, payload)
        if not tc:
            assert len(r.answer[0]) == 30
        else:
            assert len(r.to_wire()) <= (payload or 512) and len(r.to_wire()) <= 4096
    r = ask(server, "big.zone.test.", "TXT", tcp=True)
    assert not r.flags & dns.flags.TC and len(r.answer[0]) == 100
    # Additional data that does not fit is left out without TC.
    r = ask(server, "many.zone.test.", "MX")
    assert not r.flags & dns.flags.TC
    assert rrs(r.answer) == [("many.zone.test.", 300, "MX", "10 addrs.zone.test.")]
    r = ask(server, "many.zone.test.", "MX", tcp=True)
    assert len(r.find_rrset(r.additional, dns.name.from_text("addrs.zone.test."), dns.rdataclass.IN,
                            dns.rdatatype.A)) == 40


def test_max_udp_size_caps_responses(daemon, workdir):
    write_zones(workdir)
    d = daemon(options="\tmax-udp-size 1024;\n", extra=ZONES)
    d.start("-g")
    r = ask(d, "mid.zone.test.", "TXT", use_edns=0, payload=4096)
    assert r.flags & dns.flags.TC and len(r.to_wire()) <= 1024


def test_query_log_lines(server, port):
    ask(server, "www.zone.test.", "A", tcp=True)
    q = dns.message.make_query("mail.zone.test.", "A", use_edns=0, want_dnssec=True)
    q.flags |= dns.flags.CD
    dns.query.udp(q, "127.0.0.1", port=port, timeout=5)
    server.wait_count("query: mail.zone.test IN A +EDC (127.0.0.1)", 1)
    server.wait_count("query: www.zone.test IN A -T (127.0.0.1)", 1)
    # REFUSED is logged in query-errors at debug level 3, naming the engine's source file.
    ask(server, "www.elsewhere.test.", "A")
    server.wait_count("query failed (REFUSED) for www.elsewhere.test/IN/A at query.cpp:", 1)


def test_query_errors_levels(daemon, workdir):
    """SERVFAIL lines from debug level 1 on, other errors only from 3."""
    write_zones(workdir)
    d = daemon(extra=ZONES + 'zone "broken.test" { type master; file "missing.db"; };\n')
    d.start("-g", "-d", "1")
    assert ask(d, "www.broken.test.", "A").rcode() == dns.rcode.SERVFAIL
    d.wait_count("query failed (SERVFAIL) for www.broken.test/IN/A at query.cpp:", 1)
    assert ask(d, "www.elsewhere.test.", "A").rcode() == dns.rcode.REFUSED
    assert ask(d, "www.zone.test.", "A").rcode() == dns.rcode.NOERROR
    assert "query failed (REFUSED)" not in d.text()
    # Without querylog there are no query lines.
    assert "query: " not in d.text()


def test_unsigned_answers_carry_no_ad(server):
    for kw in ({"want_dnssec": True}, {}):
        q = dns.message.make_query("www.zone.test.", "A", use_edns=0, **kw)
        q.flags = dns.flags.AD
        r = dns.query.udp(q, "127.0.0.1", port=server.port, timeout=5)
        assert r.rcode() == dns.rcode.NOERROR and not r.flags & dns.flags.AD


def test_check_names_response_fail(daemon, workdir):
    write_zones(workdir)
    d = daemon(options="\tcheck-names response fail;\n", extra=ZONES)
    d.start("-g")
    r = ask(d, "under_score.zone.test.", "A")
    assert r.rcode() == dns.rcode.REFUSED
    d.wait_count("check-names failure under_score.zone.test/A/IN", 1)
    assert ask(d, "www.zone.test.", "A").rcode() == dns.rcode.NOERROR


def test_minimal_responses_and_noaa_switch(daemon, workdir):
    write_zones(workdir)
    d = daemon(options="\tminimal-responses yes;\n", extra=ZONES)
    d.start("-g", "-T", "noaa")
    r = ask(d, "www.zone.test.", "A")
    assert rrs(r.answer) == [("www.zone.test.", 300, "A", "192.0.2.3")]
    assert r.authority == [] and r.additional == []
    assert not r.flags & dns.flags.AA
    # A referral still carries its glue.
    r = ask(d, "host.sub.zone.test.", "A")
    assert rrs(r.additional) == [("ns.sub.zone.test.", 300, "A", "192.0.2.20")]


def test_allow_query_lists(daemon, workdir):
    write_zones(workdir)
    zones = """
zone "zone.test" { type master; file "zone.db"; check-names ignore; allow-query { any; }; };
zone "other.test" { type master; file "other.db"; };
"""
    d = daemon(options="\tallow-query { 10.0.0.1; };\n", extra=zones)
    d.start("-g", "-d", "3")
    # The zone's own list wins over the view's.
    assert ask(d, "www.zone.test.", "A").rcode() == dns.rcode.NOERROR
    assert ask(d, "www.other.test.", "A").rcode() == dns.rcode.REFUSED
    d.wait_count("query 'www.other.test/A/IN' denied", 1)


def test_allow_query_on_refuses_by_destination(daemon, workdir):
    write_zones(workdir)
    d = daemon(options="\tallow-query-on { 10.0.0.1; };\n", extra=ZONES)
    d.start("-g")
    assert ask(d, "www.zone.test.", "A").rcode() == dns.rcode.REFUSED
    d.wait_count("query-on denied", 1)


KEY = "k1"
SECRET = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LTEyMzQ="


def test_views_and_tsig(daemon, workdir):
    write_zones(workdir)
    (workdir / "other-view.db").write_text(OTHER_ZONE.replace("192.0.2.51", "198.51.100.51"))
    views = f"""
key "{KEY}" {{ algorithm hmac-sha256; secret "{SECRET}"; }};
view "signed" {{
    match-clients {{ key {KEY}; }};
    zone "other.test" {{ type master; file "other-view.db"; }};
}};
view "plain" {{
    match-clients {{ any; }};
    zone "other.test" {{ type master; file "other.db"; }};
}};
"""
    d = daemon(extra=views)
    d.start("-g")
    r = ask(d, "www.other.test.", "A")
    assert rrs(r.answer) == [("www.other.test.", 300, "A", "192.0.2.51")]
    keyring = dns.tsigkeyring.from_text({KEY: ("hmac-sha256", SECRET)})
    for tcp in (False, True):
        q = dns.message.make_query("www.other.test.", "A")
        q.use_tsig(keyring, keyname=KEY, algorithm="hmac-sha256")
        if tcp:
            r = dns.query.tcp(q, "127.0.0.1", port=d.port, timeout=5)
        else:
            r = dns.query.udp(q, "127.0.0.1", port=d.port, timeout=5)
        # dnspython verified the response's signature while parsing it.
        assert r.had_tsig
        assert rrs(r.answer) == [("www.other.test.", 300, "A", "198.51.100.51")]


def test_views_by_destination(daemon, workdir, port):
    """match-destinations picks the view: the daemon listens on 127.0.0.1 and ::1."""
    write_zones(workdir)
    (workdir / "other-view.db").write_text(OTHER_ZONE.replace("192.0.2.51", "198.51.100.51"))
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.bind(("::1", 0))
        s.close()
    except OSError:
        pytest.skip("::1 is not usable here")
    views = """
view "six" {
    match-destinations { ::1; };
    zone "other.test" { type master; file "other-view.db"; };
};
view "four" {
    zone "other.test" { type master; file "other.db"; };
};
"""
    d = daemon(options=f"\tlisten-on-v6 port {port} {{ ::1; }};\n", extra=views)
    d.start("-g")
    q = dns.message.make_query("www.other.test.", "A")
    r4 = dns.query.udp(q, "127.0.0.1", port=port, timeout=5)
    r6 = dns.query.udp(q, "::1", port=port, timeout=5)
    assert rrs(r4.answer) == [("www.other.test.", 300, "A", "192.0.2.51")]
    assert rrs(r6.answer) == [("www.other.test.", 300, "A", "198.51.100.51")]
