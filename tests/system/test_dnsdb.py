"""Database dumps against dnspython: every style reads back equal to what went in."""
import random

import dns.name
import dns.rdataclass
import dns.rdatatype
import dns.zone
import pytest


ORIGIN = "example."


def zone_records():
    """A zone with the awkward cases: wildcard, escapes, apex data, delegation with glue, many types."""
    recs = [
        (ORIGIN, 3600, "SOA", "ns1.example. hostmaster.example. 2024010101 3600 900 604800 300"),
        (ORIGIN, 3600, "NS", "ns1.example."),
        (ORIGIN, 3600, "NS", "ns2.example."),
        (ORIGIN, 300, "MX", "10 mail.example."),
        (ORIGIN, 300, "TXT", '"v=spf1 -all"'),
        ("ns1.example.", 300, "A", "192.0.2.1"),
        ("ns2.example.", 300, "AAAA", "2001:db8::2"),
        ("*.wild.example.", 60, "A", "192.0.2.9"),
        ("esc\\.aped.example.", 60, "TXT", '"dot in label"'),
        ("\\000.example.", 60, "A", "192.0.2.10"),
        ("sub.example.", 86400, "NS", "ns.sub.example."),
        ("sub.example.", 86400, "DS", "12345 8 2 49FD46E6C4B45C55D4AC69CBD3CD34AC1AFE51DE2C4F9E5D8B1D6E7E1D9A0C8E"),
        ("ns.sub.example.", 86400, "A", "192.0.2.53"),
        ("alias.example.", 300, "CNAME", "www.example."),
        ("srv._tcp.example.", 300, "SRV", "0 5 5060 sip.example."),
        ("caa.example.", 300, "CAA", '0 issue "ca.example"'),
        ("Mixed.Case.example.", 300, "A", "192.0.2.77"),
    ]
    rng = random.Random(7)
    for i in range(300):
        name = f"h{i}.{rng.choice(['a', 'b', 'c'])}.example."
        recs.append((name, rng.choice([60, 300, 3600]), "A", f"10.{i // 250}.{i % 250}.{rng.randrange(256)}"))
    return recs


def feed(recs):
    return "".join(f"{o} {t} IN {ty} {d}\n" for o, t, ty, d in recs)


def expected(recs):
    z = dns.zone.Zone(dns.name.from_text(ORIGIN), relativize=False)
    for o, t, ty, d in recs:
        rds = z.find_rdataset(dns.name.from_text(o), dns.rdatatype.from_text(ty), create=True)
        rds.add(dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.from_text(ty), d, relativize=False), t)
    return z


def parse(text):
    return dns.zone.from_text(text, origin=ORIGIN, relativize=False, check_origin=False)


def same(a, b):
    names = set(a.nodes) | set(b.nodes)
    for n in names:
        na, nb = a.get_node(n), b.get_node(n)
        assert na is not None and nb is not None, f"{n} missing"
        sa = {(r.rdtype, r.covers): r for r in na.rdatasets}
        sb = {(r.rdtype, r.covers): r for r in nb.rdatasets}
        assert sa.keys() == sb.keys(), n
        for k in sa:
            assert sa[k] == sb[k], (n, k)
            assert sa[k].ttl == sb[k].ttl, (n, k)


@pytest.mark.parametrize("mode", ["default", "full", "explicitttl", "nodes", "inc", "raw0", "raw1"])
def test_dump_reads_back_equal(run, mode):
    recs = zone_records()
    r = run("dnsdb-tool", ORIGIN, mode, input=feed(recs))
    assert r.status == 0, r
    same(parse(r.stdout), expected(recs))
    if mode == "inc":
        assert "continue, done called once" in r.stderr


def test_full_dump_is_in_canonical_order(run):
    recs = zone_records()
    r = run("dnsdb-tool", ORIGIN, "full", input=feed(recs))
    assert r.status == 0, r
    owners = []
    for line in r.stdout.splitlines():
        if line and not line.startswith(";"):
            n = dns.name.from_text(line.split()[0])
            if not owners or owners[-1] != n:
                owners.append(n)
    assert owners == sorted(set(owners))  # dnspython orders names canonically
    assert owners[0] == dns.name.from_text(ORIGIN)


def test_deleted_set_is_gone_in_the_next_version(run):
    recs = zone_records()
    r = run("dnsdb-tool", ORIGIN, "delete", "alias.example.", "CNAME", input=feed(recs))
    assert r.status == 0, r
    want = expected([x for x in recs if x[0] != "alias.example."])
    same(parse(r.stdout), want)


def test_cache_dump_parses_with_remaining_ttls(run):
    recs = [x for x in zone_records() if x[2] != "SOA"]
    r = run("dnsdb-tool", "-c", ".", "cache", input=feed(recs))
    assert r.status == 0, r
    got = dns.zone.from_text(r.stdout, origin=".", relativize=False, check_origin=False)
    want = expected(recs)
    for name, node in want.nodes.items():
        for rds in node.rdatasets:
            g = got.find_rdataset(name, rds.rdtype, rds.covers)
            assert set(g) == set(rds)
            assert rds.ttl - 5 <= g.ttl <= rds.ttl
