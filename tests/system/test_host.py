"""host against a scripted dnspython peer. host has no port option, so each run is in a
network and mount namespace of its own: the peer on 127.0.0.1 port 53 and a resolver file
of the test's own (root only; skipped otherwise)."""
import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset
import pytest

from dnsresponder import answer, netns_available, run_in_netns

pytestmark = pytest.mark.skipif(not netns_available(), reason="needs root for namespaces")

RESOLV = "nameserver 127.0.0.1\n"


def zone_reply(query, wire, transport):
    """www.example is an alias of web.example with an A and an AAAA record; web.example
    has no MX; txt.example has TXT; lost.example does not exist; 192.0.2.1 has a PTR."""
    q = query.question[0]
    name, rdtype = q.name.to_text(), q.rdtype
    reply = dns.message.make_response(query)
    reply.flags |= dns.flags.RA
    if name == "lost.example.":
        reply.set_rcode(dns.rcode.NXDOMAIN)
        return reply
    records = {
        ("www.example.", dns.rdatatype.A): ["www.example. 300 IN CNAME web.example.",
                                            "web.example. 300 IN A 192.0.2.10"],
        ("web.example.", dns.rdatatype.AAAA): ["web.example. 300 IN AAAA 2001:db8::10"],
        ("web.example.", dns.rdatatype.MX): [],
        ("mx.example.", dns.rdatatype.MX): ["mx.example. 300 IN MX 10 mail.example."],
        ("txt.example.", dns.rdatatype.TXT): ['txt.example. 300 IN TXT "hello"'],
        ("1.2.0.192.in-addr.arpa.", dns.rdatatype.PTR): ["1.2.0.192.in-addr.arpa. 300 IN PTR web.example."],
        ("big.example.", dns.rdatatype.TXT): [f'big.example. 300 IN TXT "{i:03d}{"x" * 120}"' for i in range(60)],
        ("web.example.", dns.rdatatype.HINFO): ['web.example. 300 IN HINFO "PC" "Linux"'],
        ("web.example.", dns.rdatatype.SRV): ["web.example. 300 IN SRV 0 0 80 web.example."],
    }.get((name, rdtype), [])
    reply = answer(query, *records)
    reply.flags |= dns.flags.RA
    return reply


def axfr_reply(query, wire, transport):
    soa = "example. 300 IN SOA ns.example. admin.example. 1 3600 900 604800 300"
    reply = dns.message.make_response(query)
    for text in (soa, "example. 300 IN NS ns.example.", "ns.example. 300 IN A 192.0.2.53",
                 'web.example. 300 IN TXT "t"', "mail.example. 300 IN MX 10 ns.example.", soa):
        reply.answer.append(dns.rrset.from_text(*text.split(None, 4)))  # the closing SOA stays apart
    return reply


def host(prog, *args, handler="test_host:zone_reply", resolv=RESOLV):
    return run_in_netns(handler, resolv, [prog, *args])


@pytest.fixture
def hostprog():
    from conftest import program
    return program("host")


def test_plain_name_follows_the_cname_chain_with_aaaa_and_mx(hostprog):
    status, out, err, queries = host(hostprog, "www.example")
    assert status == 0, (out, err)
    assert out.splitlines() == [
        "www.example is an alias for web.example.",
        "web.example has address 192.0.2.10",
        "web.example has IPv6 address 2001:db8::10",
    ]
    asked = [q.split(";QUESTION\n")[1].split("\n")[0] for q in queries]
    assert asked == ["www.example. IN A", "web.example. IN AAAA", "web.example. IN MX"]


@pytest.mark.parametrize("args,lines", [
    (["-t", "mx", "web.example"], ["web.example has no MX record"]),
    (["-t", "mx", "mx.example"], ["mx.example mail is handled by 10 mail.example."]),
    (["-t", "txt", "txt.example"], ['txt.example descriptive text "hello"']),
    (["-t", "srv", "web.example"], ["web.example has SRV record 0 0 80 web.example."]),
    (["192.0.2.1"], ["1.2.0.192.in-addr.arpa domain name pointer web.example."]),
], ids=["no-mx", "mx", "txt", "other-type", "reverse"])
def test_sentences(hostprog, args, lines):
    status, out, err, _ = host(hostprog, *args)
    assert status == 0, (out, err)
    assert out.splitlines() == lines


def test_nxdomain_and_exit_status(hostprog):
    status, out, err, _ = host(hostprog, "lost.example")
    assert status == 1
    assert out == "Host lost.example not found: 3(NXDOMAIN)\n"


@pytest.mark.parametrize("transport", [[], ["-T"]], ids=["udp", "tcp"])
def test_verbose_output(hostprog, transport):
    status, out, err, _ = host(hostprog, "-v", *transport, "-t", "txt", "txt.example")
    assert status == 0, (out, err)
    assert 'Trying "txt.example"\n' in out
    assert ";; QUESTION SECTION:\n;txt.example.\t\tIN\tTXT\n" in out
    assert ";; flags: qr rd ra; QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 0\n" in out
    assert ";; ANSWER SECTION:\ntxt.example.\t300\tIN\tTXT\t\"hello\"\n" in out
    assert "Received " in out and " bytes from 127.0.0.1#53 in " in out


def test_verbose_output_of_a_set_larger_than_the_first_buffer(hostprog):
    status, out, err, _ = host(hostprog, "-v", "-t", "txt", "big.example")
    assert status == 0, (out, err)
    lines = [l for l in out.splitlines() if l.startswith("big.example.\t300\tIN\tTXT")]
    assert sorted(l.split('"')[1][:3] for l in lines) == [f"{i:03d}" for i in range(60)]


def test_listed_server_block_once(hostprog):
    status, out, err, _ = host(hostprog, "www.example", "127.0.0.1")
    assert status == 0, (out, err)
    assert out.count("Using domain server:\n") == 1
    assert out.startswith("Using domain server:\nName: 127.0.0.1\nAddress: 127.0.0.1#53\nAliases: \n\n")


@pytest.mark.parametrize("args,lines", [
    (["-l", "example"], ["example name server ns.example.", "ns.example has address 192.0.2.53"]),
], ids=["addresses-only"])
def test_zone_listing(hostprog, args, lines):
    status, out, err, queries = host(hostprog, *args, handler="test_host:axfr_reply")
    assert status == 0, (out, err)
    assert out.splitlines() == lines
    assert "example. IN AXFR" in queries[0]


def test_listing_every_type(hostprog):
    status, out, err, _ = host(hostprog, "-l", "-a", "example", handler="test_host:axfr_reply")
    assert status == 0, (out, err)
    assert "Received " in out and " bytes from 127.0.0.1#53 in " in out
    assert "web.example.\t300\tIN\tTXT\t\"t\"" in out
    assert "mail.example.\t300\tIN\tMX\t10 ns.example." in out


@pytest.mark.parametrize("args,status,text", [
    (["-t", "foo", "www.example"], 2, "invalid type: foo"),
    (["-l", "-t", "foo", "www.example"], 2, "invalid type: foo"),
    (["-c", "nope", "www.example"], 2, "invalid class: nope"),
    (["-l", "bad..name"], 3, "is not a legal name"),
    ([], 1, "Usage: host"),
    (["-Q", "www.example"], 1, "Usage: host"),
])
def test_exit_statuses(hostprog, args, status, text):
    got, out, err, _ = host(hostprog, *args)
    assert got == status, (out, err)
    assert text in err


def soa_survey(query, wire, transport):
    q = query.question[0]
    if q.rdtype == dns.rdatatype.NS:
        return answer(query, "example. 300 IN NS 127.0.0.1.")
    reply = answer(query, "example. 300 IN SOA ns.example. admin.example. 42 3600 900 604800 300")
    reply.flags |= dns.flags.AA
    return reply


@pytest.mark.parametrize("extra", [[], ["-T"]], ids=["udp", "tcp"])
def test_compare_soa_records(hostprog, extra):
    status, out, err, queries = host(hostprog, "-C", *extra, "example", handler="test_host:soa_survey")
    assert status == 0, (out, err)
    assert out == ("Nameserver 127.0.0.1:\n\texample has SOA record ns.example. admin.example. "
                   "42 3600 900 604800 300\n")


def search_reply(query, wire, transport):
    """Only host.dom2 exists."""
    name = query.question[0].name.to_text()
    if name == "host.dom2.":
        reply = answer(query, "host.dom2. 300 IN A 192.0.2.20")
    else:
        reply = dns.message.make_response(query)
        reply.set_rcode(dns.rcode.NXDOMAIN)
    reply.flags |= dns.flags.RA
    return reply


def test_resolver_file_search_list_and_ndots(hostprog):
    status, out, err, queries = host(hostprog, "-t", "a", "host", handler="test_host:search_reply",
                                     resolv="search dom1 dom2\nnameserver 127.0.0.1\noptions ndots:1\n")
    assert status == 0, (out, err)
    assert out == "host.dom2 has address 192.0.2.20\n"
    asked = [q.split(";QUESTION\n")[1].split("\n")[0] for q in queries]
    assert asked == ["host.dom1. IN A", "host.dom2. IN A"]


def test_resolver_file_search_ends_with_the_name_as_written(hostprog):
    status, out, err, queries = host(hostprog, "-t", "a", "lost", handler="test_host:search_reply",
                                     resolv="search dom1 dom2\nnameserver 127.0.0.1\n")
    assert status == 1
    asked = [q.split(";QUESTION\n")[1].split("\n")[0] for q in queries]
    assert asked == ["lost.dom1. IN A", "lost.dom2. IN A", "lost. IN A"]
    assert out == "Host lost not found: 3(NXDOMAIN)\n"


@pytest.mark.parametrize("resolv", ["nameserver ::1\n", "# no servers\n"], ids=["ipv6-only-file", "empty-file"])
def test_loopback_fallback_when_no_usable_server(hostprog, resolv):
    status, out, err, _ = host(hostprog, "-4", "-t", "a", "web.example.", handler="test_host:zone_reply",
                               resolv=resolv)
    assert status == 0 and "add_nameserver" not in err, (out, err)
    assert out == "web.example has no A record\n"
