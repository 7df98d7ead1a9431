"""DNSSEC in answers: NSEC and NSEC3 (with and without opt-out) proofs of name errors, no data, empty
non-terminals and wildcards, DS or its denial in referrals, the AD rule, nothing DNSSEC without DO,
dnssec-enable no. Every signature is verified and every denial record checked with dnspython."""
import base64

import dns.dnssec
import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

import signzone
from daemon import daemon  # noqa: F401  (fixture)

ZONES = {  # name -> (mode, opt-out)
    "nsec.test.": ("nsec", False),
    "nsec3.test.": ("nsec3", False),
    "optout.test.": ("nsec3", True),
}
SALT, ITERATIONS = "AABB", 2


def records(origin):
    o = origin
    return [(o, 300, "SOA", f"ns.{o} hostmaster.{o} 1 3600 600 86400 300"), (o, 300, "NS", f"ns.{o}"),
            (f"ns.{o}", 300, "A", "127.0.0.1"), (f"a.{o}", 300, "A", "192.0.2.1"),
            (f"b.c.{o}", 300, "A", "192.0.2.2"), (f"*.w.{o}", 300, "A", "192.0.2.3"),
            (f"sub.{o}", 300, "NS", f"ns.sub.{o}"), (f"ns.sub.{o}", 300, "A", "192.0.2.4"),
            (f"sec.{o}", 300, "NS", f"ns.sec.{o}"), (f"ns.sec.{o}", 300, "A", "192.0.2.5"),
            (f"sec.{o}", 300, "DS", "12345 13 2 " + "AB" * 32)]


@pytest.fixture(scope="module")
def signed(tmp_path_factory):
    """Zone file texts and DNSKEY sets, made once for the module."""
    d = tmp_path_factory.mktemp("signed")
    out = {}
    for origin, (mode, optout) in ZONES.items():
        out[origin] = signzone.sign_zone(d, origin, records(origin), mode=mode, optout=optout, salt=SALT,
                                         iterations=ITERATIONS)
    return out


@pytest.fixture
def server(daemon, workdir, signed):
    def _server(options="", args=()):
        zones = ""
        for origin, (text, _) in signed.items():
            f = workdir / (origin + "db")
            f.write_text(text)
            zones += f'zone "{origin}" {{ type master; file "{f}"; }};\n'
        d = daemon(options=options, extra=zones)
        d.start("-g", *args)
        return d
    return _server


def ask(port, qname, qtype, do=True, ad=False):
    q = dns.message.make_query(qname, qtype, want_dnssec=do)
    q.flags &= ~dns.flags.RD
    if ad:
        q.flags |= dns.flags.AD
    r = dns.query.udp(q, "127.0.0.1", port=port, timeout=3)
    assert r.id == q.id
    return r


def verify_signatures(r, signed):
    """Every RRSIG in the answer and authority sections verifies under its zone's key."""
    keys = {dns.name.from_text(o): k for o, (_, k) in signed.items()}
    count = 0
    for section in (r.answer, r.authority):
        for rrset in section:
            if rrset.rdtype == dns.rdatatype.RRSIG:
                continue
            sig = next((s for s in section if s.rdtype == dns.rdatatype.RRSIG and s.covers == rrset.rdtype
                        and s.name == rrset.name), None)
            if sig is not None:
                dns.dnssec.validate(rrset, sig, keys)
                count += 1
    return count


def nsecs(r):
    return [s for s in r.authority if s.rdtype == dns.rdatatype.NSEC]


def nsec_covers(rrset, name):
    owner, nxt = rrset.name, rrset[0].next
    n = dns.name.from_text(name)
    if owner < nxt:
        return owner < n < nxt
    return n > owner or n < nxt  # the last NSEC wraps to the apex


def nsec3_of(r):
    """{hash label: NSEC3 rdata} of the authority section."""
    return {s.name.labels[0].decode().upper(): s[0] for s in r.authority if s.rdtype == dns.rdatatype.NSEC3}


def n3hash(name):
    return signzone.nsec3_hash(name, SALT, ITERATIONS)


def n3_matches(r, name):
    return n3hash(name) in nsec3_of(r)


def n3_covers(r, name):
    h = n3hash(name)
    for owner, rd in nsec3_of(r).items():
        nxt = base64.b32encode(rd.next).decode().translate(
            str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", "0123456789ABCDEFGHIJKLMNOPQRSTUV")).rstrip("=")
        if (owner < h < nxt) or (nxt <= owner and (h > owner or h < nxt)):
            return True
    return False


def types(r, section="authority"):
    return sorted({(s.name.to_text(), dns.rdatatype.to_text(s.rdtype)) for s in getattr(r, section)})


def test_nsec_proofs(server, signed):
    d = server()
    p = d.port
    o = "nsec.test."
    # Name error: the NSEC covering the name and the one covering the wildcard at the apex.
    r = ask(p, "nx." + o, "A")
    assert r.rcode() == dns.rcode.NXDOMAIN and r.flags & dns.flags.AA
    assert any(nsec_covers(s, "nx." + o) for s in nsecs(r))
    assert any(nsec_covers(s, "*." + o) for s in nsecs(r))
    assert ("nsec.test.", "SOA") in types(r)
    assert verify_signatures(r, signed) >= 2
    # No data at a name: its own NSEC, without the type.
    r = ask(p, "a." + o, "TXT")
    assert r.rcode() == dns.rcode.NOERROR and not r.answer
    own = [s for s in nsecs(r) if s.name.to_text() == "a." + o]
    assert own and dns.rdatatype.TXT not in _bitmap(own[0][0])
    verify_signatures(r, signed)
    # Empty non-terminal: the NSEC that covers it.
    r = ask(p, "c." + o, "A")
    assert r.rcode() == dns.rcode.NOERROR and not r.answer
    assert any(nsec_covers(s, "c." + o) for s in nsecs(r))
    # Wildcard answer: the expanded record verifies, the NSEC covers the question name.
    r = ask(p, "x.w." + o, "A")
    assert r.rcode() == dns.rcode.NOERROR
    assert [(s.name.to_text(), s.rdtype) for s in r.answer if s.rdtype == dns.rdatatype.A] == [("x.w." + o, 1)]
    assert verify_signatures(r, signed) >= 1
    assert any(nsec_covers(s, "x.w." + o) for s in nsecs(r))
    # Wildcard no data: the NSEC covering the name and the wildcard's own NSEC.
    r = ask(p, "x.w." + o, "TXT")
    assert r.rcode() == dns.rcode.NOERROR and not r.answer
    assert any(nsec_covers(s, "x.w." + o) for s in nsecs(r))
    assert any(s.name.to_text() == "*.w." + o for s in nsecs(r))
    verify_signatures(r, signed)
    # Referrals: DS and its RRSIG to a signed child; the delegation's NSEC to an unsigned one.
    r = ask(p, "www.sec." + o, "A")
    assert not r.answer and not r.flags & dns.flags.AA
    assert ("sec." + o, "DS") in types(r) and ("sec." + o, "RRSIG") in types(r)
    verify_signatures(r, signed)
    r = ask(p, "www.sub." + o, "A")
    own = [s for s in nsecs(r) if s.name.to_text() == "sub." + o]
    assert own and dns.rdatatype.DS not in _bitmap(own[0][0])
    assert ("sub." + o, "DS") not in types(r)
    verify_signatures(r, signed)


def _bitmap(rd):
    out = set()
    for window, bits in rd.windows:
        for i, byte in enumerate(bits):
            for b in range(8):
                if byte & (0x80 >> b):
                    out.add(window * 256 + i * 8 + b)
    return out


@pytest.mark.parametrize("origin", ["nsec3.test.", "optout.test."])
def test_nsec3_proofs(server, signed, origin):
    d = server()
    p = d.port
    o = origin
    # Name error: closest encloser (the apex) matched, next closer and wildcard covered.
    r = ask(p, "nx." + o, "A")
    assert r.rcode() == dns.rcode.NXDOMAIN
    assert n3_matches(r, o) and n3_covers(r, "nx." + o) and n3_covers(r, "*." + o)
    assert verify_signatures(r, signed) >= 3
    # No data at a name and at an empty non-terminal: the matching NSEC3.
    for name in ("a." + o, "c." + o):
        r = ask(p, name, "TXT")
        assert r.rcode() == dns.rcode.NOERROR and not r.answer
        assert n3_matches(r, name), name
        verify_signatures(r, signed)
    # Wildcard answer: only the NSEC3 covering the next closer name.
    r = ask(p, "x.w." + o, "A")
    assert r.rcode() == dns.rcode.NOERROR and r.answer
    assert n3_covers(r, "x.w." + o) and not n3_matches(r, "w." + o)
    assert verify_signatures(r, signed) >= 2
    # Wildcard no data: encloser matched, next closer covered, the wildcard matched.
    r = ask(p, "x.w." + o, "TXT")
    assert r.rcode() == dns.rcode.NOERROR and not r.answer
    assert n3_matches(r, "w." + o) and n3_covers(r, "x.w." + o) and n3_matches(r, "*.w." + o)
    verify_signatures(r, signed)
    # Referral to a signed child: DS. To an unsigned one: its NSEC3, or in an opt-out span the
    # closest provable encloser's and the opt-out NSEC3 covering the delegation.
    r = ask(p, "www.sec." + o, "A")
    assert ("sec." + o, "DS") in types(r)
    verify_signatures(r, signed)
    r = ask(p, "www.sub." + o, "A")
    assert ("sub." + o, "DS") not in types(r)
    if origin == "optout.test.":
        assert n3_matches(r, o) and n3_covers(r, "sub." + o)
        assert all(rd.flags & 1 for rd in nsec3_of(r).values())
    else:
        assert n3_matches(r, "sub." + o)
    verify_signatures(r, signed)


def test_nonearest_keeps_ds_proof(server, signed):
    """-T nonearest leaves out the next-closer NSEC3 of a no-data answer, except for DS questions."""
    d = server(args=("-T", "nonearest"))
    o = "optout.test."
    r = ask(d.port, "sub." + o, "DS")
    assert r.rcode() == dns.rcode.NOERROR and not r.answer
    assert n3_matches(r, o) and n3_covers(r, "sub." + o)
    verify_signatures(r, signed)


def test_no_dnssec_records_without_do(server):
    d = server()
    for name, qtype in (("nx.nsec.test.", "A"), ("a.nsec3.test.", "A"), ("www.sec.nsec.test.", "A"),
                        ("x.w.optout.test.", "TXT")):
        r = ask(d.port, name, qtype, do=False)
        kinds = {s.rdtype for sec in (r.answer, r.authority, r.additional) for s in sec}
        assert not kinds & {dns.rdatatype.RRSIG, dns.rdatatype.NSEC, dns.rdatatype.NSEC3, dns.rdatatype.DS}, name


def test_dnssec_enable_no(server):
    d = server(options="\tdnssec-enable no;\n")
    r = ask(d.port, "nx.nsec.test.", "A", do=True)
    assert r.rcode() == dns.rcode.NXDOMAIN
    kinds = {s.rdtype for sec in (r.answer, r.authority) for s in sec}
    assert not kinds & {dns.rdatatype.RRSIG, dns.rdatatype.NSEC}
    assert not r.flags & dns.flags.AD


def test_ad_only_on_signed_data(server):
    d = server()
    # A signed zone's own data for a DO client: AD.
    r = ask(d.port, "a.nsec.test.", "A", do=True, ad=True)
    assert r.answer and r.flags & dns.flags.AD
    r = ask(d.port, "nx.nsec3.test.", "A", do=True)
    assert r.rcode() == dns.rcode.NXDOMAIN and r.flags & dns.flags.AD
    # A referral is never secure; nor is an answer to a client that did not ask.
    r = ask(d.port, "www.sec.nsec.test.", "A", do=True, ad=True)
    assert not r.flags & dns.flags.AD
    r = ask(d.port, "a.nsec.test.", "A", do=False)
    assert not r.flags & dns.flags.AD
