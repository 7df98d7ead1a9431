"""Response policy zones: triggers on question names, answer addresses and name servers, their
policies, precedence between and inside zones, and the configuration of `response-policy`."""
import http.client
import xml.etree.ElementTree as ET

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.name
import dns.rdatatype
import pytest

from conftest import free_port
from daemon import daemon  # noqa: F401  (fixture)

SOA = "@ IN SOA ns hostmaster 1 3600 600 86400 300\n"

ZONES = {
    "example.test": SOA + """@ IN NS ns
ns IN A 198.51.100.1
www IN A 192.0.2.1
www IN AAAA 2001:db8::1
www IN MX 10 mail
www IN TXT "real"
mail IN A 198.51.100.2
wild IN A 198.51.100.4
x.wild IN A 198.51.100.3
pass IN A 198.51.100.5
self IN A 198.51.100.6
bad IN A 198.51.100.7
local IN A 198.51.100.8
local IN MX 10 mail
alias IN A 198.51.100.9
a.b IN A 198.51.100.10
""",
    "walled.test": SOA + "@ IN NS ns\nns IN A 198.51.100.40\n* IN A 203.0.113.1\n",
    "nsz.test": SOA + """@ IN NS ns1
@ IN NS ns2
ns1 IN A 192.0.2.53
ns2 IN A 192.0.2.54
host IN A 198.51.100.20
""",
    "tld": SOA + "@ IN NS ns\nns IN A 198.51.100.30\na.b IN A 198.51.100.31\n",
}

RPZ1 = """bad.example.test CNAME .
*.wild.example.test CNAME *.
pass.example.test CNAME rpz-passthru.
self.example.test CNAME self.example.test.
local.example.test 3600 A 10.0.0.1
local.example.test 3600 TXT "r"
alias.example.test CNAME www.example.test.
a.b.example.test CNAME *.walled.test.
*.long.example.test CNAME *.walled.test.
32.1.2.0.192.rpz-ip CNAME .
24.0.2.0.192.rpz-ip CNAME *.
128.1.zz.db8.2001.rpz-ip CNAME *.
"""
RPZ2 = """pass.example.test CNAME .
self.example.test CNAME .
16.0.0.0.192.rpz-ip CNAME .
"""


def policy_zone(records):
    return "$TTL 300\n" + SOA + "@ IN NS ns\nns IN A 127.0.0.1\n" + records


def serve(daemon, workdir, rpz1=RPZ1, rpz2=RPZ2, statement=None, options="", extra_zones="", http=False):
    """One authoritative daemon with the zones above and the policy zones rpz1.test and rpz2.test."""
    zones = ""
    for name, text in ZONES.items():
        (workdir / f"{name}.db").write_text("$TTL 300\n" + text)
        zones += f'zone "{name}" {{ type master; file "{name}.db"; }};\n'
    for name, records in (("rpz1.test", rpz1), ("rpz2.test", rpz2)):
        (workdir / f"{name}.db").write_text(policy_zone(records))
        zones += f'zone "{name}" {{ type master; file "{name}.db"; zone-statistics full; }};\n'
    if statement is None:
        statement = 'response-policy { zone "rpz1.test"; zone "rpz2.test"; } recursive-only no;'
    extra = zones + extra_zones
    http_port = None
    if http:
        http_port = free_port()
        extra += f"statistics-channels {{ inet 127.0.0.1 port {http_port}; }};\n"
    d = daemon(options=statement + "\n" + options, extra=extra)
    d.start("-g")
    d.http_port = http_port
    return d


def ask(d, name, rdtype="A", tcp=False, want_dnssec=False):
    q = dns.message.make_query(name, rdtype, want_dnssec=want_dnssec)
    send = dns.query.tcp if tcp else dns.query.udp
    # Recursion through the loopback hierarchy may need the resolver's retries on a loaded machine.
    return send(q, "127.0.0.1", port=d.port, timeout=30)


def section(rrsets):
    """Each set as (owner, type, ttl, sorted data)."""
    return sorted((str(r.name), dns.rdatatype.to_text(r.rdtype), r.ttl, tuple(sorted(x.to_text() for x in r)))
                  for r in rrsets)


def counters(d):
    conn = http.client.HTTPConnection("127.0.0.1", d.http_port, timeout=10)
    try:
        conn.request("GET", "/xml")
        st = ET.fromstring(conn.getresponse().read()).find("tarn/statistics")
    finally:
        conn.close()
    server = {e.findtext("name"): int(e.findtext("counter")) for e in st.find("server").findall("nsstat")}
    zones = {z.findtext("name"): z for z in st.findall("views/view/zones/zone")}

    def zone(name):
        text = zones[f"{name}/IN"].findtext("counters/RPZRewrites")
        return int(text) if text else 0
    return server.get("RPZRewrites", 0), zone("rpz1.test"), zone("rpz2.test")


NEG_SOA = ("rpz1.test.", "SOA", 300, ("ns.rpz1.test. hostmaster.rpz1.test. 1 3600 600 86400 300",))

# question, type, rcode, answer, the authority's SOA owner or None, the log line or None
TABLE = [
    ("bad.example.test.", "A", "NXDOMAIN", [], "rpz1.test.",
     "rpz QNAME NXDOMAIN rewrite bad.example.test via bad.example.test.rpz1.test"),
    ("x.wild.example.test.", "A", "NOERROR", [], "rpz1.test.",
     "rpz QNAME NODATA rewrite x.wild.example.test via x.wild.example.test.rpz1.test"),
    ("wild.example.test.", "A", "NOERROR", [("wild.example.test.", "A", 300, ("198.51.100.4",))], None, None),
    ("pass.example.test.", "A", "NOERROR", [("pass.example.test.", "A", 300, ("198.51.100.5",))], None,
     "rpz QNAME PASSTHRU rewrite pass.example.test via pass.example.test.rpz1.test"),
    ("self.example.test.", "A", "NOERROR", [("self.example.test.", "A", 300, ("198.51.100.6",))], None,
     "rpz QNAME PASSTHRU rewrite self.example.test via self.example.test.rpz1.test"),
    ("local.example.test.", "A", "NOERROR", [("local.example.test.", "A", 5, ("10.0.0.1",))], None,
     "rpz QNAME RECORDS rewrite local.example.test via local.example.test.rpz1.test"),
    ("local.example.test.", "TXT", "NOERROR", [("local.example.test.", "TXT", 5, ('"r"',))], None, None),
    ("local.example.test.", "MX", "NOERROR", [], "rpz1.test.",
     "rpz QNAME NODATA rewrite local.example.test via local.example.test.rpz1.test"),
    ("alias.example.test.", "A", "NOERROR",
     [("alias.example.test.", "CNAME", 5, ("www.example.test.",)), ("www.example.test.", "A", 300, ("192.0.2.1",))],
     None, "rpz QNAME RECORDS rewrite alias.example.test via alias.example.test.rpz1.test"),
    ("a.b.example.test.", "A", "NOERROR",
     [("a.b.example.test.", "CNAME", 5, ("a.b.example.test.walled.test.",)),
      ("a.b.example.test.walled.test.", "A", 300, ("203.0.113.1",))],
     None, "rpz QNAME WILDCARD-CNAME rewrite a.b.example.test via a.b.example.test.rpz1.test"),
    ("www.example.test.", "A", "NXDOMAIN", [], "rpz1.test.",
     "rpz IP NXDOMAIN rewrite www.example.test via 32.1.2.0.192.rpz-ip.rpz1.test"),
    ("www.example.test.", "TXT", "NOERROR", [("www.example.test.", "TXT", 300, ('"real"',))], None, None),
    ("www.example.test.", "AAAA", "NOERROR", [], "rpz1.test.",
     "rpz IP NODATA rewrite www.example.test via 128.1.zz.db8.2001.rpz-ip.rpz1.test"),
]


@pytest.mark.parametrize("tcp", [False, True], ids=["udp", "tcp"])
def test_trigger_table(daemon, workdir, tcp):
    d = serve(daemon, workdir, http=True)
    before = counters(d)
    rewrites = passes = 0
    for name, rdtype, rcode, answer, soa, line in TABLE:
        seen = d.count(line) if line else 0
        r = ask(d, name, rdtype, tcp=tcp)
        where = f"{name} {rdtype}"
        assert dns.rcode.to_text(r.rcode()) == rcode, where
        assert r.flags & dns.flags.AA, where
        assert not r.flags & dns.flags.AD, where
        assert section(r.answer) == sorted(answer), where
        soas = [s for s in r.authority if s.rdtype == dns.rdatatype.SOA]
        if soa is None:
            assert not soas, where
        else:
            assert [str(s.name) for s in soas] == [soa], where
            assert soas[0].ttl == 300, where
        if line:
            d.wait_count(line, seen + 1)
            if "PASSTHRU" in line:
                passes += 1
            else:
                rewrites += 1
    # rpz2 holds a name error for pass and self, but the pass-through of rpz1 comes first.
    assert "rewrite pass.example.test via pass.example.test.rpz2.test" not in d.text()
    server, rpz1, rpz2 = counters(d)
    # local TXT counts too, without a line of its own in the table.
    assert (server - before[0], rpz1 - before[1], rpz2 - before[2]) == (rewrites + 1, rewrites + 1 + passes, 0)


def test_any_lists_every_policy_set(daemon, workdir):
    d = serve(daemon, workdir)
    r = ask(d, "local.example.test.", "ANY")
    assert r.rcode() == dns.rcode.NOERROR
    assert sorted((dns.rdatatype.to_text(s.rdtype), tuple(x.to_text() for x in s)) for s in r.answer) == [
        ("A", ("10.0.0.1",)), ("TXT", ('"r"',))]


def answer_of(r):
    return section(r.answer), [str(s.name) for s in r.authority if s.rdtype == dns.rdatatype.SOA]


NSZ_A = [("host.nsz.test.", "A", 300, ("198.51.100.20",))]


@pytest.mark.parametrize("rpz1,rcode,line", [
    ("ns1.nsz.test.rpz-nsdname CNAME .\n32.53.2.0.192.rpz-nsip CNAME *.\n", "NXDOMAIN",
     "rpz NSDNAME NXDOMAIN rewrite host.nsz.test via ns1.nsz.test.rpz-nsdname.rpz1.test"),
    ("32.53.2.0.192.rpz-nsip CNAME *.\n", "NOERROR",
     "rpz NSIP NODATA rewrite host.nsz.test via 32.53.2.0.192.rpz-nsip.rpz1.test"),
    ("ns1.nsz.test.rpz-nsdname CNAME .\nns2.nsz.test.rpz-nsdname CNAME *.\n", "NOERROR",
     "rpz NSDNAME NODATA rewrite host.nsz.test via ns2.nsz.test.rpz-nsdname.rpz1.test"),
], ids=["nsdname-beats-nsip", "nsip", "later-owner"])
def test_name_server_triggers(daemon, workdir, rpz1, rcode, line):
    d = serve(daemon, workdir, rpz1=rpz1)
    for tcp in (False, True):
        r = ask(d, "host.nsz.test.", tcp=tcp)
        assert dns.rcode.to_text(r.rcode()) == rcode
        assert answer_of(r) == ([], ["rpz1.test."])
    d.wait_count(line, 2)


@pytest.mark.parametrize("policy,rcode,answer,line", [
    ("nxdomain", "NXDOMAIN", [], "rpz QNAME NXDOMAIN rewrite local.example.test via local.example.test.rpz1.test"),
    ("nodata", "NOERROR", [], "rpz QNAME NODATA rewrite local.example.test via local.example.test.rpz1.test"),
    ("passthru", "NOERROR", [("local.example.test.", "A", 300, ("198.51.100.8",))],
     "rpz QNAME PASSTHRU rewrite local.example.test via local.example.test.rpz1.test"),
    ("cname x.walled.test", "NOERROR", [("local.example.test.", "CNAME", 5, ("x.walled.test.",)),
                                        ("x.walled.test.", "A", 300, ("203.0.113.1",))],
     "rpz QNAME CNAME rewrite local.example.test via local.example.test.rpz1.test"),
    ("given", "NOERROR", [("local.example.test.", "A", 5, ("10.0.0.1",))],
     "rpz QNAME RECORDS rewrite local.example.test via local.example.test.rpz1.test"),
    # A disabled zone only logs; the next zone's trigger applies.
    ("disabled", "NXDOMAIN", [], "disabled rpz QNAME RECORDS rewrite local.example.test via local.example.test.rpz1.test"),
])
def test_configured_policy_replaces_the_data(daemon, workdir, policy, rcode, answer, line):
    statement = f'response-policy {{ zone "rpz1.test" policy {policy}; zone "rpz2.test"; }} recursive-only no;'
    d = serve(daemon, workdir, rpz2=RPZ2 + "local.example.test CNAME .\n", statement=statement)
    r = ask(d, "local.example.test.")
    assert dns.rcode.to_text(r.rcode()) == rcode
    assert section(r.answer) == sorted(answer)
    d.wait_count(line, 1)
    if policy == "disabled":
        d.wait_count("rpz QNAME NXDOMAIN rewrite local.example.test via local.example.test.rpz2.test", 1)


@pytest.mark.parametrize("dots,rewritten", [("", False), ("min-ns-dots 0", True)], ids=["default", "zero"])
def test_min_ns_dots(daemon, workdir, dots, rewritten):
    statement = f'response-policy {{ zone "rpz1.test"; zone "rpz2.test"; }} recursive-only no {dots};'
    d = serve(daemon, workdir, rpz1="ns.tld.rpz-nsdname CNAME .\n", statement=statement)
    r = ask(d, "a.b.tld.")
    if rewritten:
        assert r.rcode() == dns.rcode.NXDOMAIN
        d.wait_count("rpz NSDNAME NXDOMAIN rewrite a.b.tld via ns.tld.rpz-nsdname.rpz1.test", 1)
    else:
        assert section(r.answer) == [("a.b.tld.", "A", 300, ("198.51.100.31",))]
        assert "rewrite a.b.tld" not in d.text()


def test_long_question_is_shortened_from_the_left(daemon, workdir):
    d = serve(daemon, workdir)
    name = ".".join(c * 56 for c in "pqrs") + ".wild.example.test."
    assert len(dns.name.from_text(name).to_wire()) > 245
    r = ask(d, name)
    assert r.rcode() == dns.rcode.NOERROR
    assert answer_of(r) == ([], ["rpz1.test."])
    d.wait_count(" via q" + "q" * 55 + ".", 1)


def test_wildcard_cname_too_long_is_yxdomain(daemon, workdir):
    d = serve(daemon, workdir)
    name = ".".join(c * 56 for c in "pqrs") + ".long.example.test."
    r = ask(d, name)
    assert r.rcode() == dns.rcode.YXDOMAIN
    assert not r.answer
    # The daemon goes on answering.
    assert ask(d, "a.b.example.test.").answer


def test_root_and_recursive_only_are_never_rewritten(daemon, workdir):
    (workdir / "root.db").write_text("$TTL 300\n" + SOA + "@ IN NS ns\nns IN A 198.51.100.50\n")
    d = serve(daemon, workdir, extra_zones='zone "." { type master; file "root.db"; };\n')
    r = ask(d, ".", "A")
    assert answer_of(r) == ([], ["."])
    d.stop()
    # Without recursive-only no, the zones serve recursive requests only, and this view has none.
    d = serve(daemon, workdir, statement='response-policy { zone "rpz1.test"; zone "rpz2.test"; };')
    r = ask(d, "bad.example.test.")
    assert section(r.answer) == [("bad.example.test.", "A", 300, ("198.51.100.7",))]
    assert "rpz QNAME" not in d.text()


def test_hostile_address_owners(daemon, workdir):
    bad = ["33.1.2.0.192.rpz-ip", "24.1.2.0.192.rpz-ip", "32.256.0.0.1.rpz-ip", "129.zz.rpz-ip",
           "128.zz.1.zz.rpz-ip"]
    long_owner = ".".join(["a" * 60] * 3) + ".rpz-ip"
    records = "".join(f"{o} CNAME .\n" for o in bad + [long_owner]) + "32.1.2.0.192.rpz-ip CNAME *.\n"
    d = serve(daemon, workdir, rpz1=records, rpz2="")
    for o in bad + [long_owner]:
        d.wait_count(f"rpz rpz1.test: invalid address trigger '{o}.rpz1.test' ignored", 1)
    for _ in range(3):
        r = ask(d, "www.example.test.")
        assert r.rcode() == dns.rcode.NOERROR and not r.answer
    for o in bad:
        assert d.count(f"invalid address trigger '{o}.rpz1.test'") == 1
    d.wait_count("rpz IP NODATA rewrite www.example.test via 32.1.2.0.192.rpz-ip.rpz1.test", 3)


def test_zone_that_becomes_a_policy_zone_on_reload(daemon, workdir):
    d = serve(daemon, workdir, statement='response-policy { zone "rpz2.test"; } recursive-only no;')
    r = ask(d, "www.example.test.", "AAAA")
    assert section(r.answer) == [("www.example.test.", "AAAA", 300, ("2001:db8::1",))]
    d.write_conf(options='response-policy { zone "rpz1.test"; zone "rpz2.test"; } recursive-only no;\n',
                 extra="".join(f'zone "{n}" {{ type master; file "{n}.db"; zone-statistics full; }};\n'
                               for n in list(ZONES) + ["rpz1.test", "rpz2.test"]))
    d.reload()
    r = ask(d, "www.example.test.", "AAAA")
    assert r.rcode() == dns.rcode.NOERROR and not r.answer
    d.wait_count("rpz IP NODATA rewrite www.example.test via 128.1.zz.db8.2001.rpz-ip.rpz1.test", 1)


@pytest.mark.parametrize("statement,zones,text", [
    ('response-policy { zone "rpz3.test"; };', "", "'rpz3.test' is not a master or slave zone"),
    ('response-policy { zone "rpz1.test"; zone "RPZ1.test"; };', "", "duplicate 'RPZ1.test'"),
    ('response-policy { zone "."; };', "", "invalid zone name '.'"),
])
def test_configuration_errors(daemon, workdir, statement, zones, text):
    for name in ("rpz1.test", "rpz2.test"):
        (workdir / f"{name}.db").write_text(policy_zone(""))
    d = daemon(options=statement + "\n", extra='zone "rpz1.test" { type master; file "rpz1.test.db"; };\n' + zones)
    d.start("-g", wait=None)
    assert d.wait() == 1
    assert text in d.text()


# ---- recursion (the loopback hierarchy of hierarchy.py) ----

@pytest.fixture
def hierarchy(workdir, port):
    from hierarchy import Hierarchy
    with Hierarchy(workdir, port) as h:
        yield h


def recursive(h, daemon, workdir, records, args=("-g",)):
    (workdir / "rpz1.test.db").write_text(policy_zone(records))
    return h.recursive(daemon, options='response-policy { zone "rpz1.test"; };\n',
                       extra='zone "rpz1.test" { type master; file "rpz1.test.db"; };\n', args=args)


def upstream(h):
    return h.seen("2") + h.seen("3") + h.seen("4")


@pytest.mark.parametrize("records,line", [
    ("ns.a.test.rpz-nsdname CNAME .\n", "rpz NSDNAME NXDOMAIN rewrite host.a.test via ns.a.test.rpz-nsdname.rpz1.test"),
    ("32.4.0.0.127.rpz-nsip CNAME .\n", "rpz NSIP NXDOMAIN rewrite host.a.test via 32.4.0.0.127.rpz-nsip.rpz1.test"),
], ids=["nsdname", "nsip"])
def test_name_server_look_ups_recurse_and_resume(hierarchy, daemon, workdir, port, records, line):
    d = recursive(hierarchy, daemon, workdir, records)
    cold = ask(d, "host.a.test.")
    assert cold.rcode() == dns.rcode.NXDOMAIN
    assert answer_of(cold) == ([], ["rpz1.test."])
    assert ("a.test.", "NS") in upstream(hierarchy) or ("host.a.test.", "NS") in upstream(hierarchy)
    d.wait_count(line, 1)
    hierarchy.clear()
    warm = ask(d, "host.a.test.")
    assert (warm.rcode(), answer_of(warm)) == (cold.rcode(), answer_of(cold))
    assert upstream(hierarchy) == []
    d.wait_count(line, 2)
    assert d.stop() == 0


def test_recursed_answers_are_rewritten(hierarchy, daemon, workdir, port):
    d = recursive(hierarchy, daemon, workdir, "www.b.test CNAME .\n32.10.2.0.192.rpz-ip CNAME *.\n")
    r = ask(d, "www.b.test.")
    assert r.rcode() == dns.rcode.NXDOMAIN
    d.wait_count("rpz QNAME NXDOMAIN rewrite www.b.test via www.b.test.rpz1.test", 1)
    r = ask(d, "host.a.test.")
    assert r.rcode() == dns.rcode.NOERROR and not r.answer
    d.wait_count("rpz IP NODATA rewrite host.a.test via 32.10.2.0.192.rpz-ip.rpz1.test", 1)
    # The AAAA answer has no trigger.
    r = ask(d, "host.a.test.", "AAAA")
    assert section(r.answer) == [("host.a.test.", "AAAA", 300, ("2001:db8::10",))]
    # A non-recursive client of a recursive-only zone gets the cached answer unrewritten.
    q = dns.message.make_query("www.b.test.", "A")
    q.flags &= ~dns.flags.RD
    r = dns.query.udp(q, "127.0.0.1", port=port, timeout=10)
    assert r.rcode() == dns.rcode.NOERROR
    assert section(r.answer) == [("www.b.test.", "A", r.answer[0].ttl, ("192.0.2.20",))]
    assert d.stop() == 0


def test_failed_fetch_is_not_rewritten(hierarchy, daemon, workdir, port):
    d = recursive(hierarchy, daemon, workdir, "f.silent.test CNAME *.\n", args=("-g", "-d", "3"))
    q = dns.message.make_query("f.silent.test.", "A")
    r = dns.query.udp(q, "127.0.0.1", port=port, timeout=30)
    assert r.rcode() == dns.rcode.SERVFAIL
    d.wait_count("in rpz_rewrite() failed", 1)
    assert "rpz QNAME NODATA" not in d.text()
    assert d.stop() == 0


@pytest.mark.parametrize("break_dnssec", [False, True], ids=["kept", "break-dnssec"])
def test_signed_answers_and_dnssec_clients(daemon, workdir, break_dnssec):
    import signzone
    o = "secure.test."
    records = [(o, 300, "SOA", f"ns.{o} hostmaster.{o} 1 3600 600 86400 300"), (o, 300, "NS", f"ns.{o}"),
               (f"ns.{o}", 300, "A", "198.51.100.60"), (f"www.{o}", 300, "A", "198.51.100.61")]
    text, _ = signzone.sign_zone(workdir, o, records, mode="nsec")
    (workdir / "secure.test.db").write_text(text)
    statement = ('response-policy { zone "rpz1.test"; zone "rpz2.test"; } recursive-only no'
                 + (" break-dnssec yes;" if break_dnssec else ";"))
    d = serve(daemon, workdir, rpz1="www.secure.test CNAME .\n", rpz2="", statement=statement,
              extra_zones='zone "secure.test" { type master; file "secure.test.db"; };\n')
    q = dns.message.make_query("www.secure.test.", "A", want_dnssec=True)
    q.flags |= dns.flags.AD
    r = dns.query.udp(q, "127.0.0.1", port=d.port, timeout=10)
    types = {dns.rdatatype.to_text(s.rdtype) for s in r.answer + r.authority + r.additional}
    if break_dnssec:
        assert r.rcode() == dns.rcode.NXDOMAIN
        assert not types & {"RRSIG", "NSEC", "NSEC3"}
        assert not r.flags & dns.flags.AD
        d.wait_count("rpz QNAME NXDOMAIN rewrite www.secure.test via www.secure.test.rpz1.test", 1)
    else:
        assert r.rcode() == dns.rcode.NOERROR
        assert section([s for s in r.answer if s.rdtype == dns.rdatatype.A]) == [
            ("www.secure.test.", "A", 300, ("198.51.100.61",))]
        assert "RRSIG" in types
        assert "rpz QNAME" not in d.text()
    # A client without DNSSEC is rewritten either way.
    assert ask(d, "www.secure.test.").rcode() == dns.rcode.NXDOMAIN


def test_updates_to_a_policy_zone_take_effect(daemon, workdir):
    import concurrent.futures
    import dns.update
    statement = 'response-policy { zone "rpz1.test"; zone "rpz2.test"; } recursive-only no;'
    zones = ""
    for name, text in ZONES.items():
        (workdir / f"{name}.db").write_text("$TTL 300\n" + text)
        zones += f'zone "{name}" {{ type master; file "{name}.db"; }};\n'
    for name in ("rpz1.test", "rpz2.test"):
        (workdir / f"{name}.db").write_text(policy_zone(""))
        zones += f'zone "{name}" {{ type master; file "{name}.db"; allow-update {{ 127.0.0.1; }}; }};\n'
    d = daemon(options=statement + "\n", extra=zones)
    d.start("-g")
    assert section(ask(d, "www.example.test.", "AAAA").answer) == [("www.example.test.", "AAAA", 300, ("2001:db8::1",))]

    def update(*adds):
        u = dns.update.UpdateMessage("rpz1.test.")
        for owner, rdtype, data in adds:
            u.add(owner, 300, rdtype, data)
        return dns.query.tcp(u, "127.0.0.1", port=d.port, timeout=10).rcode()

    # Hostile owners arrive while queries run; the good trigger of the same update applies.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        running = [pool.submit(lambda: [ask(d, "www.example.test.", "AAAA") for _ in range(20)]) for _ in range(3)]
        assert update(("33.1.2.0.192.rpz-ip.rpz1.test.", "CNAME", "."),
                      ("128.zz.1.zz.rpz-ip.rpz1.test.", "CNAME", "."),
                      ("128.1.zz.db8.2001.rpz-ip.rpz1.test.", "CNAME", "*.")) == dns.rcode.NOERROR
        for f in running:
            f.result()
    r = ask(d, "www.example.test.", "AAAA")
    assert r.rcode() == dns.rcode.NOERROR and not r.answer
    d.wait_count("rpz IP NODATA rewrite www.example.test via 128.1.zz.db8.2001.rpz-ip.rpz1.test", 1)
    d.wait_count("rpz rpz1.test: invalid address trigger '33.1.2.0.192.rpz-ip.rpz1.test' ignored", 1)
    # A question-name trigger added later, and one taken away.
    assert update(("bad.example.test.rpz1.test.", "CNAME", ".")) == dns.rcode.NOERROR
    assert ask(d, "bad.example.test.").rcode() == dns.rcode.NXDOMAIN
    u = dns.update.UpdateMessage("rpz1.test.")
    u.delete("128.1.zz.db8.2001.rpz-ip.rpz1.test.")
    assert dns.query.tcp(u, "127.0.0.1", port=d.port, timeout=10).rcode() == dns.rcode.NOERROR
    assert section(ask(d, "www.example.test.", "AAAA").answer) == [("www.example.test.", "AAAA", 300, ("2001:db8::1",))]


def test_transferred_policy_zone(daemon, workdir):
    """A slave policy zone of a dnspython primary: each transferred version brings its triggers."""
    import dns.opcode
    import dns.rrset
    from dnsresponder import Responder, answer
    state = {"serial": 1}

    def records(serial):
        soa = f"rpz1.test. 300 IN SOA ns.rpz1.test. hostmaster.rpz1.test. {serial} 3600 900 604800 60"
        recs = [soa, "rpz1.test. 300 IN NS ns.rpz1.test.", "ns.rpz1.test. 300 IN A 127.0.0.1"]
        if serial >= 2:
            recs += ["128.1.zz.db8.2001.rpz-ip.rpz1.test. 300 IN CNAME *.",
                     "33.1.2.0.192.rpz-ip.rpz1.test. 300 IN CNAME ."]
        return recs + [soa]

    def handle(query, wire, transport):
        serial = state["serial"]
        if query.question[0].rdtype in (dns.rdatatype.AXFR, dns.rdatatype.IXFR):  # IXFR answered in full
            reply = dns.message.make_response(query)
            for text in records(serial):
                reply.answer.append(dns.rrset.from_text(*text.split(None, 4)))
            return reply
        return answer(query, records(serial)[0])

    primary_port = free_port()
    with Responder(primary_port, handle):
        (workdir / "example.test.db").write_text("$TTL 300\n" + ZONES["example.test"])
        d = daemon(options='response-policy { zone "rpz1.test"; } recursive-only no;\n'
                           "\tmin-retry-time 1;\n\tmin-refresh-time 1;\n",
                   extra='zone "example.test" { type master; file "example.test.db"; };\n'
                         f'zone "rpz1.test" {{ type slave; file "rpz1.bk"; masters {{ 127.0.0.1 port {primary_port}; }}; }};\n')
        d.start("-g")
        d.wait_count("zone rpz1.test/IN: serving serial 1", 1)
        assert section(ask(d, "www.example.test.", "AAAA").answer) == [
            ("www.example.test.", "AAAA", 300, ("2001:db8::1",))]
        state["serial"] = 2
        q = dns.message.make_query("rpz1.test.", "SOA")
        q.set_opcode(dns.opcode.NOTIFY)
        dns.query.udp(q, "127.0.0.1", port=d.port, timeout=5)
        d.wait_count("zone rpz1.test/IN: serving serial 2", 1)
        d.wait_count("rpz rpz1.test: invalid address trigger '33.1.2.0.192.rpz-ip.rpz1.test' ignored", 1)
        r = ask(d, "www.example.test.", "AAAA")
        assert r.rcode() == dns.rcode.NOERROR and not r.answer
        d.wait_count("rpz IP NODATA rewrite www.example.test via 128.1.zz.db8.2001.rpz-ip.rpz1.test", 1)
