"""The redirect zone: name errors of authoritative data answered from it when it holds the name and
type, for clients its allow-query admits, and a changed file taking effect at a reload."""
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.rrset
import pytest

import signzone
from conftest import free_port
from daemon import daemon  # noqa: F401  (fixture)
from dnsresponder import Responder

EXAMPLE = """$TTL 300
@ IN SOA ns.example. hostmaster.example. 1 3600 600 86400 300
@ IN NS ns.example.
ns IN A 127.0.0.1
www IN A 192.0.2.1
"""
REDIRECT = """$TTL 300
@ IN SOA ns.example. hostmaster.example. 1 3600 600 86400 300
@ IN NS ns.example.
*.example. IN A 192.0.2.99
gone.example. IN TXT "moved"
"""


def ask(port, name, rdtype, source="127.0.0.1"):
    q = dns.message.make_query(name, rdtype)
    return dns.query.udp(q, "127.0.0.1", port=port, timeout=5, source=source)


def zones(redirect_file="redirect.db", more=""):
    return ('zone "example" { type master; file "example.db"; };\n'
            f'zone "." {{ type redirect; file "{redirect_file}"; {more}}};\n')


@pytest.fixture
def files(workdir):
    (workdir / "example.db").write_text(EXAMPLE)
    (workdir / "redirect.db").write_text(REDIRECT)
    (workdir / "other.db").write_text(REDIRECT.replace("192.0.2.99", "192.0.2.77"))
    return workdir


# (name, type, rcode, answer text or None)
CASES = [
    ("nx.example.", "A", dns.rcode.NOERROR, "192.0.2.99"),
    ("nx.example.", "AAAA", dns.rcode.NXDOMAIN, None),
    ("gone.example.", "TXT", dns.rcode.NOERROR, '"moved"'),
    ("www.example.", "A", dns.rcode.NOERROR, "192.0.2.1"),  # the zone's own data
]


def test_name_errors_answered_from_the_redirect_zone(daemon, files, port):
    d = daemon("", zones())
    d.start("-g")
    for name, rdtype, rcode, answer in CASES:
        r = ask(port, name, rdtype)
        assert r.rcode() == rcode, (name, rdtype, r)
        if answer is None:
            assert not r.answer and [s.rdtype for s in r.authority] == [dns.rdatatype.SOA], r
            continue
        assert [rd.to_text() for s in r.answer for rd in s] == [answer], r
        if name.startswith(("nx", "gone")):
            assert not r.authority and not r.additional, r
    assert d.stop() == 0


def test_allow_query_of_the_redirect_zone(daemon, files, port):
    d = daemon("", zones(more="allow-query { 127.0.0.2; }; "))
    d.start("-g")
    assert ask(port, "nx.example.", "A").rcode() == dns.rcode.NXDOMAIN
    r = ask(port, "nx.example.", "A", source="127.0.0.2")
    assert r.rcode() == dns.rcode.NOERROR and r.answer[0][0].to_text() == "192.0.2.99", r
    assert d.stop() == 0


def test_second_redirect_zone_is_refused(daemon, files):
    d = daemon("", zones() + 'zone "." { type redirect; file "other.db"; };\n')
    line = len(d.conf.read_text().splitlines())
    d.start("-g", wait=None)
    assert d.wait() == 1
    assert f"tarnsrv.conf:{line}: redirect zone already exists" in d.text(), d.text()


def test_reload_with_another_file_answers_from_it(daemon, files, port):
    d = daemon("", zones())
    d.start("-g")
    assert ask(port, "nx.example.", "A").answer[0][0].to_text() == "192.0.2.99"
    d.reload()  # unchanged: the same answer
    assert ask(port, "nx.example.", "A").answer[0][0].to_text() == "192.0.2.99"
    d.write_conf("", zones("other.db"))
    d.reload()
    assert ask(port, "nx.example.", "A").answer[0][0].to_text() == "192.0.2.77", d.text()
    assert d.stop() == 0


def test_dnssec_client_of_a_signed_zone_keeps_the_name_error(daemon, files, port):
    o = "example."
    text, _ = signzone.sign_zone(files, o, [(o, 300, "SOA", f"ns.{o} hostmaster.{o} 1 3600 600 86400 300"),
                                            (o, 300, "NS", f"ns.{o}"), (f"ns.{o}", 300, "A", "127.0.0.1")])
    (files / "example.db").write_text(text)
    d = daemon("", zones())
    d.start("-g")
    q = dns.message.make_query("nx.example.", "A", want_dnssec=True)
    r = dns.query.udp(q, "127.0.0.1", port=port, timeout=5)
    assert r.rcode() == dns.rcode.NXDOMAIN and not r.answer, r
    assert {dns.rdatatype.NSEC, dns.rdatatype.RRSIG} <= {s.rdtype for s in r.authority}, r
    # Without DNSSEC records the same client gets the redirect.
    r = ask(port, "nx.example.", "A")
    assert r.rcode() == dns.rcode.NOERROR and r.answer[0][0].to_text() == "192.0.2.99", r
    assert not r.authority and not r.additional, r
    assert d.stop() == 0


def test_redirect_zone_from_masters_starts_without_its_file(daemon, files, port):
    # Like a secondary's copy, a transferred redirect zone has no file before its first transfer.
    records = [". 300 IN SOA ns.example. hostmaster.example. 1 3600 600 86400 300", ". 300 IN NS ns.example.",
               "*.example. 300 IN A 192.0.2.99"]

    def primary(query, wire, transport):
        reply = dns.message.make_response(query)
        texts = records + records[:1] if query.question[0].rdtype == dns.rdatatype.AXFR else records[:1]
        for text in texts:
            reply.answer.append(dns.rrset.from_text(*text.split(None, 4)))
        return reply

    pport = free_port()
    with Responder(pport, primary):
        d = daemon("", zones("redirect.bk", f"masters {{ 127.0.0.1 port {pport}; }}; "))
        d.start("-g")
        d.wait_count("zone ./IN: no local copy; waiting for a transfer", 1)
        d.wait_count("transfer of './IN' from 127.0.0.1#%d: ended" % pport, 1)
        r = ask(port, "nx.example.", "A")
        assert r.rcode() == dns.rcode.NOERROR and r.answer[0][0].to_text() == "192.0.2.99"
        assert (files / "redirect.bk").exists()
