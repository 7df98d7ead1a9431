"""The iterative resolver through `dnsreq-tool fetch` against a hierarchy of
dnspython responders on 127.0.0.2-127.0.0.9, all on one free port (the port
the fetch view's resolver queries): the root on .2, test. on .3, the leaf
zones on .4, misbehaving servers on .5-.9. Nothing leaves the machine: the
view's hint file names 127.0.0.2."""
import re
import time

import dns.edns
import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset
import pytest

from conftest import program
from dnsresponder import Responder

HINTS = ". 3600000 NS a.root.test.\na.root.test. 3600000 A 127.0.0.2\n"
SOA_MIN = 2


def rr(text):
    return dns.rrset.from_text(*text.split(None, 4))


def reply(query, answer=(), authority=(), additional=(), aa=True, rcode=dns.rcode.NOERROR):
    r = dns.message.make_response(query)
    if not aa:
        r.flags &= ~dns.flags.AA
    else:
        r.flags |= dns.flags.AA
    r.set_rcode(rcode)
    for section, texts in ((r.answer, answer), (r.authority, authority), (r.additional, additional)):
        for t in texts:
            section.append(rr(t))
    return r


def qname(query):
    return str(query.question[0].name)


def referral(query, zone, servers):
    """servers: [(ns name, address or None for no glue)]"""
    return reply(query, authority=[f"{zone} 86400 IN NS {ns}" for ns, _ in servers],
                 additional=[f"{ns} 86400 IN A {a}" for ns, a in servers if a], aa=False)


def soa(zone):
    return f"{zone} 300 IN SOA ns.{zone} host.{zone} 1 3600 600 86400 {SOA_MIN}"


# test.'s delegations: the zone and its servers (name, address).
DELEGATIONS = {
    "a.test.": [("ns.a.test.", "127.0.0.4")],
    "b.test.": [("ns.b.test.", "127.0.0.4")],
    "lame.test.": [("ns1.lame.test.", "127.0.0.5"), ("ns2.lame.test.", "127.0.0.4")],
    "silent.test.": [("ns1.silent.test.", "127.0.0.6"), ("ns2.silent.test.", "127.0.0.4")],
    "trunc.test.": [("ns.trunc.test.", "127.0.0.7")],
    "edns.test.": [("ns.edns.test.", "127.0.0.8")],
    "forge.test.": [("ns.forge.test.", "127.0.0.9")],
    # Each zone's only server is named in the other one, without glue.
    "loop1.test.": [("ns.loop2.test.", None)],
    "loop2.test.": [("ns.loop1.test.", None)],
}


def zone_of(name):
    for zone in DELEGATIONS:
        if name == zone or name.endswith("." + zone):
            return zone
    return None


def root(query, wire, transport):
    if qname(query) == ".":
        return reply(query, [". 86400 IN NS a.root.test."], additional=["a.root.test. 86400 IN A 127.0.0.2"])
    return referral(query, "test.", [("ns1.test.", "127.0.0.3")])


def tld(query, wire, transport):
    name = qname(query)
    if name == "test.":
        return reply(query, ["test. 86400 IN NS ns1.test."] if query.question[0].rdtype == dns.rdatatype.NS
                     else [], authority=[] if query.question[0].rdtype == dns.rdatatype.NS else [soa("test.")])
    if name.endswith("v6only.test."):  # its only server has an IPv6 address
        return reply(query, authority=["v6only.test. 86400 IN NS ns.v6only.test."],
                     additional=["ns.v6only.test. 86400 IN AAAA ::1"], aa=False)
    zone = zone_of(name)
    if zone is None:
        return reply(query, authority=[soa("test.")], rcode=dns.rcode.NXDOMAIN)
    return referral(query, zone, DELEGATIONS[zone])


def leaf_answer(query):
    """The authoritative data of every leaf zone."""
    name, rdtype = qname(query), query.question[0].rdtype
    zone = zone_of(name)
    if rdtype == dns.rdatatype.NS and name == zone:
        return reply(query, [f"{zone} 86400 IN NS {ns}" for ns, _ in DELEGATIONS[zone]])
    if name == "alias.a.test.":
        return reply(query, ["alias.a.test. 300 IN CNAME www.b.test.", "www.b.test. 300 IN A 192.0.2.99"])
    if name == "x.d.a.test.":
        return reply(query, ["d.a.test. 300 IN DNAME e.a.test.", "x.d.a.test. 300 IN CNAME x.e.a.test."])
    if name.startswith("nx."):
        return reply(query, authority=[soa(zone)], rcode=dns.rcode.NXDOMAIN)
    if name.startswith("short."):
        return reply(query, [f"{name} 2 IN A 192.0.2.2"] if rdtype == dns.rdatatype.A else [])
    if name.startswith("long."):
        return reply(query, [f"{name} 86400 IN A 192.0.2.3"])
    if rdtype == dns.rdatatype.A:
        return reply(query, [f"{name} 300 IN A 192.0.2.1"],
                     additional=["www.example. 300 IN A 192.0.2.66"],
                     authority=[f"{zone} 300 IN NS ns.{zone}"] if zone else [])
    return reply(query, authority=[soa(zone)])  # no data


def leaf(query, wire, transport):
    if qname(query).endswith("lame.test."):
        time.sleep(0.2)  # slower than any untried server: the lame one gets its turn by the second fetch
    return leaf_answer(query)


def refused(query, wire, transport):
    return reply(query, aa=False, rcode=dns.rcode.REFUSED)


def silent(query, wire, transport):
    return None


def truncating(query, wire, transport):
    if transport == "udp":
        r = dns.message.make_response(query)
        r.flags |= dns.flags.TC
        return r
    return leaf_answer(query)


def edns_intolerant(query, wire, transport):
    if query.edns >= 0:
        r = dns.message.make_response(query)
        r.use_edns(False)
        r.set_rcode(dns.rcode.FORMERR)
        return r
    return leaf_answer(query)


def nsid_leaf(query, wire, transport):
    r = leaf_answer(query)
    if query.edns >= 0 and any(o.otype == dns.edns.NSID for o in query.options):
        r.use_edns(0, options=[dns.edns.GenericOption(dns.edns.NSID, b"leaf-4")])
    return r


def forger(query, wire, transport):
    fake = dns.message.make_response(query)
    fake.id = (query.id + 1) % 65536
    fake.answer.append(rr(f"{qname(query)} 300 IN A 192.0.2.66"))
    other = dns.message.Message(query.id)
    other.flags = dns.flags.QR | dns.flags.AA
    other.question.append(rr("other.forge.test. 300 IN A 192.0.2.66"))
    other.question[0] = dns.rrset.RRset(dns.name.from_text("other.forge.test."), dns.rdataclass.IN, dns.rdatatype.A)
    other.answer.append(rr("other.forge.test. 300 IN A 192.0.2.66"))
    return [fake.to_wire(), other.to_wire(), leaf_answer(query).to_wire()]


@pytest.fixture
def hierarchy(port, workdir):
    (workdir / "hints").write_text(HINTS)
    servers = [("127.0.0.2", root), ("127.0.0.3", tld), ("127.0.0.4", leaf), ("127.0.0.5", refused),
               ("127.0.0.6", silent), ("127.0.0.7", truncating), ("127.0.0.8", edns_intolerant),
               ("127.0.0.9", forger)]
    responders = {}
    for addr, handler in servers:
        responders[addr] = Responder(port, handler, address=addr).__enter__()
    yield responders
    for r in responders.values():
        r.__exit__(None, None, None)


class Fetch:
    def __init__(self, result):
        self.status, self.stdout, self.stderr = result.status, result.stdout, result.stderr
        self.results = re.findall(r"^fetch (\S+): (.*)$", self.stdout, re.M)
        self.counters = {m[0]: int(m[1]) for m in re.findall(r"^counter (\S+) (\d+)$", self.stdout, re.M)}

    def result(self, i=0):
        return self.results[i][1]


def fetch(run, port, *args, timeout=60):
    r = run(program("dnsreq-tool"), "fetch", "-H", "hints", "-p", port, *args, timeout=timeout)
    f = Fetch(r)
    assert f.status == 0, r.stdout + r.stderr
    return f


def asked(responder):
    return [(str(q.question[0].name), dns.rdatatype.to_text(q.question[0].rdtype), t)
            for q, t in responder.queries if isinstance(q, dns.message.Message)]


def test_iteration_minimises_and_caches(run, port, hierarchy):
    f = fetch(run, port, "-D", "www.a.test/A", "+1", "www.a.test/A")
    assert [r for _, r in f.results] == ["success", "success"]
    fetched = f.stdout.split("counter ")[0]
    ttls = re.findall(r"^www\.a\.test\.\s+(\d+)\s+IN\s+A\s+192\.0\.2\.1$", fetched, re.M)
    assert len(ttls) == 2 and int(ttls[1]) < int(ttls[0])
    # The root saw the priming question and the next label only.
    assert set(asked(hierarchy["127.0.0.2"])) <= {(".", "NS", "udp"), ("test.", "NS", "udp")}
    assert ("test.", "NS", "udp") in asked(hierarchy["127.0.0.2"])
    assert asked(hierarchy["127.0.0.4"]) == [("www.a.test.", "A", "udp")]  # the second came from the cache
    # Out-of-bailiwick additional data was not cached.
    assert "192.0.2.66" not in f.stdout
    assert "; Address database dump" in f.stdout and ";\t127.0.0.4 srtt " in f.stdout
    assert f.counters["Queryv4"] == f.counters["Responsev4"] >= 3


def test_answer_classes(run, port, hierarchy):
    f = fetch(run, port, "alias.a.test/A", "www.b.test/A", "x.d.a.test/A", "nx.a.test/A", "www.a.test/TXT",
              "-D")
    assert [r for _, r in f.results] == ["cname", "success", "dname", "ncache nxdomain", "ncache nxrrset"]
    # The CNAME's target from another zone was not taken from the reply: b.test.'s server was asked.
    assert ("www.b.test.", "A", "udp") in asked(hierarchy["127.0.0.4"])
    assert "192.0.2.99" not in f.stdout
    assert re.search(r"^d\.a\.test\.\s+\d+\s+IN\s+DNAME\s+e\.a\.test\.$", f.stdout, re.M)
    assert f.counters["NXDOMAIN"] == 1


def test_negative_and_short_ttls_expire(run, port, hierarchy):
    f = fetch(run, port, "nx.a.test/A", "short.a.test/A", "nx.a.test/A", "short.a.test/A", "+3",
              "nx.a.test/A", "short.a.test/A")
    assert [r for _, r in f.results] == ["ncache nxdomain", "success"] * 3
    leafq = asked(hierarchy["127.0.0.4"])
    assert leafq.count(("nx.a.test.", "A", "udp")) == 2
    assert leafq.count(("short.a.test.", "A", "udp")) == 2


def test_max_cache_ttl(run, port, hierarchy):
    f = fetch(run, port, "-c", "max-cache-ttl=60", "long.a.test/A")
    ttl = re.search(r"^long\.a\.test\.\s+(\d+)\s+IN\s+A", f.stdout, re.M)
    assert ttl and int(ttl.group(1)) <= 60


def test_lame_server_is_marked_and_skipped(run, port, hierarchy):
    f = fetch(run, port, "-D", "-c", "lame-ttl=600", "www.lame.test/A", "www2.lame.test/A", "www3.lame.test/A")
    assert [r for _, r in f.results] == ["success"] * 3
    assert f.counters["Lame"] == 1
    assert re.search(r";\t127\.0\.0\.5 srtt \d+ ms lame lame\.test \d+ s", f.stdout)
    assert "lame server 127.0.0.5#" in f.stderr
    assert len(asked(hierarchy["127.0.0.5"])) == 1


def test_bogus_peer_is_never_asked(run, port, hierarchy):
    f = fetch(run, port, "-P", "127.0.0.5=bogus", "www.lame.test/A")
    assert f.result() == "success"
    assert asked(hierarchy["127.0.0.5"]) == []


def test_silent_server(run, port, hierarchy):
    f = fetch(run, port, "www.silent.test/A", "www2.silent.test/A")
    assert [r for _, r in f.results] == ["success", "success"]
    assert len(asked(hierarchy["127.0.0.6"])) <= 1  # after its silence the good server goes first
    assert f.counters["QueryTimeout"] <= 1


def test_all_silent_times_out(run, port, hierarchy):
    DELEGATIONS["quiet.test."] = [("ns.quiet.test.", "127.0.0.6")]
    try:
        start = time.monotonic()
        f = fetch(run, port, "-c", "query-timeout=2", "www.quiet.test/A")
        assert f.result() == "timed out"
        assert time.monotonic() - start < 8
    finally:
        del DELEGATIONS["quiet.test."]


def test_servers_named_in_each_others_zones_time_out(run, port, hierarchy):
    # The address fetches for ns.loop2.test and ns.loop1.test wait on each other.
    start = time.monotonic()
    f = fetch(run, port, "-c", "query-timeout=2", "www.loop1.test/A", timeout=30)
    assert f.result() == "timed out"
    assert time.monotonic() - start < 8


def test_truncation_goes_to_tcp(run, port, hierarchy):
    f = fetch(run, port, "www.trunc.test/A")
    assert f.result() == "success"
    assert ("www.trunc.test.", "A", "tcp") in asked(hierarchy["127.0.0.7"])
    assert f.counters["Truncated"] == 1


def test_edns_fallback(run, port, hierarchy):
    f = fetch(run, port, "-D", "www.edns.test/A", "www2.edns.test/A")
    assert [r for _, r in f.results] == ["success", "success"]
    assert f.counters["EDNS0Fail"] == 1
    assert f.stderr.count("disabling EDNS to 127.0.0.8#") == 1
    assert re.search(r";\t127\.0\.0\.8 srtt \d+ ms edns off \d+ s", f.stdout)
    queries = [q for q, _ in hierarchy["127.0.0.8"].queries if qname(q) == "www2.edns.test."]
    assert queries and all(q.edns < 0 for q in queries)  # the next fetch sends no OPT


def test_forged_replies_are_ignored(run, port, hierarchy):
    f = fetch(run, port, "-D", "www.forge.test/A")
    assert f.result() == "success"
    assert re.search(r"^www\.forge\.test\.\s+\d+\s+IN\s+A\s+192\.0\.2\.1$", f.stdout, re.M)
    assert f.counters["Mismatch"] >= 1
    assert "other.forge.test" not in f.stdout and "192.0.2.66" not in f.stdout


def test_forwarding(run, port, hierarchy):
    # A silent forwarder: "first" iterates, "only" fails; "none" below a forwarded name iterates.
    f = fetch(run, port, "-c", "query-timeout=3", "-f", "a.test=first@127.0.0.6", "-f", "b.test=only@127.0.0.6",
              "www.a.test/A", "www.b.test/A")
    assert f.results[0][1] == "success"
    assert f.results[1][1] in ("SERVFAIL", "timed out")
    f = fetch(run, port, "-f", "test=only@127.0.0.6", "-f", "a.test=none", "www.a.test/A")
    assert f.result() == "success"


def test_dual_stack_alternate(run, port, hierarchy):
    # No IPv6 dispatch: the zone's only server cannot be reached, the alternate is asked (RD set).
    f = fetch(run, port, "-a", f"127.0.0.4#{port}", "www.v6only.test/A")
    assert f.result() == "success"
    queries = [q for q, _ in hierarchy["127.0.0.4"].queries if qname(q) == "www.v6only.test."]
    assert queries and queries[0].flags & dns.flags.RD


def test_peer_options_shape_queries(run, port, hierarchy):
    # udpsize and request-nsid from a server statement; the NSID received is logged.
    hierarchy["127.0.0.4"].handler = nsid_leaf
    f = fetch(run, port, "-P", "127.0.0.4=nsid", "-c", "edns-udp-size=100", "www.a.test/A")
    assert f.result() == "success"
    q = [q for q, _ in hierarchy["127.0.0.4"].queries if qname(q) == "www.a.test."][0]
    assert any(o.otype == dns.edns.NSID for o in q.options)
    assert "received NSID 'leaf-4' from 127.0.0.4#" in f.stderr
    # edns-udp-size below 512 is raised to 512.
    assert all(q.payload == 512 for q, _ in hierarchy["127.0.0.2"].queries)
    f = fetch(run, port, "-P", "127.0.0.4=noedns", "www2.a.test/A")
    q = [q for q, _ in hierarchy["127.0.0.4"].queries if qname(q) == "www2.a.test."][0]
    assert q.edns < 0
