"""Response policy zones: triggers on question names, answer addresses and name servers, their
policies, precedence between and inside zones, and the configuration of `response-policy`."""
import http.client
import xml.etree.ElementTree as ET

import dns.flags
import dns.message
import dns.query
import dns.rcode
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
    return send(q, "127.0.0.1", port=d.port, timeout=10)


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
