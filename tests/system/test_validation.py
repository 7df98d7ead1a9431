"""DNSSEC validation by a recursive tarnsrv over a signed hierarchy served by dnspython on loopback.

The zones are signed at test time (signzone.py, NSEC): the root on 127.0.0.2, test. on 127.0.0.3 and
the zones below it on 127.0.0.4; strip.test. on 127.0.0.5 is the same kind of zone served by a
server that leaves out denial proofs. The resolver trusts the test root's key only (`trusted-keys`).
Expected outcomes follow RFC 4035: AD for secure data when the client asks with DO or AD, SERVFAIL
for bogus data unless the client sets CD, no AD for a delegation proven insecure.
"""
import base64

import dns.dnssec
import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import dns.zone
import pytest

from daemon import daemon  # noqa: F401  (fixture)
from dnsresponder import Responder
from hierarchy import Hierarchy
from signzone import nsec3_hash, sign_zone

IN = dns.rdataclass.IN
DAY = 86400


def leaf(origin, *extra):
    return [(origin, 300, "SOA", f"ns.{origin} h.{origin} 1 3600 600 86400 60"),
            (origin, 300, "NS", f"ns.{origin}"), (f"ns.{origin}", 300, "A", "127.0.0.4"),
            (f"www.{origin}", 300, "A", "192.0.2.1"), *extra]


class Zone:
    """A signed zone as dnspython holds it, with the DS set its parent publishes."""

    def __init__(self, workdir, origin, records, ds_of=None, **kw):
        text, dnskey = sign_zone(workdir, origin, records, **kw)
        self.text, self.origin = text, dns.name.from_text(origin)
        self.dnskey = dnskey
        self.ds = [dns.dnssec.make_ds(self.origin, rd, "SHA256") for rd in (ds_of or dnskey)]

    def load(self):
        return dns.zone.from_text(self.text, origin=self.origin, relativize=False)


def covering_nsec(zone, target):
    """The owner of the NSEC record whose span holds target (canonical order, wrapping); None in an
    unsigned zone."""
    owners = sorted(n for n, node in zone.nodes.items() if node.get_rdataset(IN, dns.rdatatype.NSEC))
    below = [n for n in owners if n < target]
    return below[-1] if below else owners[-1] if owners else None


def signed_authoritative(zones, proofs=True):
    """A DNSSEC-aware authoritative server over signed zones: data and its signatures for DO
    queries, referrals with DS or the NSEC proving its absence, NSEC denials (left out when proofs
    is false), wildcard expansion with its no-qname proof; NSEC3 zones (those with NSEC3PARAM) get
    closest-encloser proofs, and opt-out spans for unsigned delegations."""
    zones = [z.load() for z in zones]

    def handler(query, wire, transport):
        q = query.question[0]
        do = bool(query.ednsflags & dns.flags.DO)
        reply = dns.message.make_response(query)
        reply.flags &= ~dns.flags.RA
        owning = [z for z in zones if q.name.is_subdomain(z.origin)
                  and not (q.rdtype == dns.rdatatype.DS and q.name == z.origin and len(zones) > 1
                           and any(o is not z and q.name.is_subdomain(o.origin) for o in zones))]
        if not owning:
            reply.set_rcode(dns.rcode.REFUSED)
            return reply
        zone = max(owning, key=lambda z: len(z.origin))

        shown = set()

        def add(section, name, rdtype, owner=None):
            node = zone.get_node(name)
            rds = node.get_rdataset(IN, rdtype) if node else None
            if rds is None:
                return False
            if (id(section), owner or name, rdtype) in shown:
                return True
            shown.add((id(section), owner or name, rdtype))
            section.append(dns.rrset.from_rdata_list(owner or name, rds.ttl, rds))
            sig = node.get_rdataset(IN, dns.rdatatype.RRSIG, rdtype) if do else None
            if sig is not None:
                section.append(dns.rrset.from_rdata_list(owner or name, sig.ttl, sig))
            return True

        param = zone.get_rdataset(zone.origin, dns.rdatatype.NSEC3PARAM)
        if param is not None:
            salt, iterations = param[0].salt.hex() or "-", param[0].iterations
            hashes = sorted(n[0].decode().upper() for n, node in zone.nodes.items()
                            if node.get_rdataset(IN, dns.rdatatype.NSEC3))

        def prove(name, match):
            """NSEC: the record at name (match) or the one covering it; NSEC3: the same for its hash."""
            if not (do and proofs):
                return
            if param is None:
                owner = name if match else covering_nsec(zone, name)
                if owner is not None:
                    add(reply.authority, owner, dns.rdatatype.NSEC)
                return
            h = nsec3_hash(name.to_text(), salt, iterations)
            owner = h if match else ([x for x in hashes if x < h] or hashes)[-1]
            add(reply.authority, dns.name.from_text(owner, zone.origin), dns.rdatatype.NSEC3)

        def next_closer(name, encloser):
            return name.split(len(encloser) + 1)[1]

        def encloser_of(name):
            """The closest encloser: the deepest existing ancestor (NSEC3: one in the chain)."""
            ce = name.parent()
            while ce != zone.origin and not any(n.is_subdomain(ce) for n in zone.nodes if not
                                                zone.get_node(n).get_rdataset(IN, dns.rdatatype.NSEC3)):
                ce = ce.parent()
            return ce

        def prove_at(name):
            """The record at name; an unsigned delegation left out of an opt-out NSEC3 chain is proven by
            its closest encloser and the opt-out span over it."""
            if param is None or nsec3_hash(name.to_text(), salt, iterations) in hashes:
                prove(name, True)
            else:
                ce = encloser_of(name)
                prove(ce, True)
                prove(next_closer(name, ce), False)

        labels = len(q.name) - len(zone.origin)
        for depth in range(1, labels + 1):
            cut = q.name.split(len(zone.origin) + depth)[1]
            node = zone.get_node(cut)
            ns = node.get_rdataset(IN, dns.rdatatype.NS) if node else None
            if ns is not None and not (cut == q.name and q.rdtype == dns.rdatatype.DS):
                reply.authority.append(dns.rrset.from_rdata_list(cut, ns.ttl, ns))
                if do and not add(reply.authority, cut, dns.rdatatype.DS):
                    prove_at(cut)
                for rd in ns:
                    glue = zone.get_node(rd.target)
                    a = glue.get_rdataset(IN, dns.rdatatype.A) if glue else None
                    if a is not None:
                        reply.additional.append(dns.rrset.from_rdata_list(rd.target, a.ttl, a))
                return reply
        reply.flags |= dns.flags.AA
        node = zone.get_node(q.name)
        if node is not None:
            if add(reply.answer, q.name, q.rdtype):
                # The addresses of mail exchangers in the zone, signed, as additional data.
                for rd in node.get_rdataset(IN, q.rdtype) if q.rdtype == dns.rdatatype.MX else ():
                    if rd.exchange.is_subdomain(zone.origin) and not add(reply.additional, rd.exchange,
                                                                         dns.rdatatype.A):
                        add(reply.additional, dns.name.from_text("*", rd.exchange.parent()), dns.rdatatype.A,
                            owner=rd.exchange)
                return reply
            add(reply.authority, zone.origin, dns.rdatatype.SOA)
            prove_at(q.name)
            return reply
        if any(n.is_subdomain(q.name) for n in zone.nodes):  # an empty non-terminal
            add(reply.authority, zone.origin, dns.rdatatype.SOA)
            prove(q.name, param is not None)
            return reply
        encloser = encloser_of(q.name)
        wildcard = dns.name.from_text("*", encloser)
        has_wildcard = zone.get_node(wildcard) is not None

        def no_name():  # NSEC: covering the name; NSEC3: covering the next closer name
            prove(q.name if param is None else next_closer(q.name, encloser), False)

        # The wildcard's data under the question name; its signature keeps the wildcard's labels.
        if has_wildcard and add(reply.answer, wildcard, q.rdtype, owner=q.name):
            no_name()
            return reply
        if not has_wildcard:
            reply.set_rcode(dns.rcode.NXDOMAIN)
        add(reply.authority, zone.origin, dns.rdatatype.SOA)
        if param is not None:
            prove(encloser, True)
        no_name()
        prove(wildcard, has_wildcard)  # the wildcard without the type, or no wildcard at all
        return reply

    return handler


def flip_signature(text, owner):
    """The zone text with one byte of owner's A signature changed."""
    out = []
    for line in text.splitlines():
        parts = line.split()
        if parts[:5] == [owner, "300", "IN", "RRSIG", "A"]:
            raw = bytearray(base64.b64decode("".join(parts[12:])))
            raw[-1] ^= 0x01
            parts = parts[:12] + [base64.b64encode(bytes(raw)).decode()]
            line = " ".join(parts)
        out.append(line)
    return "\n".join(out) + "\n"


class SignedHierarchy(Hierarchy):
    """The servers of the signed zones; starting, stopping and the query logs as in Hierarchy."""

    def __init__(self, workdir, port):
        self.workdir, self.port = workdir, port
        # Zones below test., all on 127.0.0.4 unless said otherwise.
        secure = Zone(workdir, "secure.test.", leaf("secure.test.", ("a.b.secure.test.", 300, "A", "192.0.2.2"),
                                                    ("secure.test.", 300, "MX", "10 mail.secure.test."),
                                                    ("mail.secure.test.", 300, "A", "192.0.2.25")))
        expired = Zone(workdir, "expired.test.", leaf("expired.test."), validity=(-10 * DAY, -DAY))
        other = Zone(workdir, "other.test.", leaf("other.test."))
        wrongkey = Zone(workdir, "wrongkey.test.", leaf("wrongkey.test."), ds_of=other.dnskey)
        badsig = Zone(workdir, "badsig.test.", leaf("badsig.test."))
        badsig.text = flip_signature(badsig.text, "www.badsig.test.")
        wild = Zone(workdir, "wild.test.", leaf("wild.test.", ("*.w.wild.test.", 300, "A", "192.0.2.9"),
                                                ("wild.test.", 300, "MX", "10 mx.w.wild.test.")))
        strip = Zone(workdir, "strip.test.", [(n, t, ty, rd.replace("127.0.0.4", "127.0.0.5"))
                                              for n, t, ty, rd in leaf(
                                                  "strip.test.", ("*.w.strip.test.", 300, "A", "192.0.2.9"))])
        insecure = leaf("insecure.test.")
        # island.test. is signed but delegated without DS; the look-aside zone dlv.test. vouches for it.
        island = Zone(workdir, "island.test.", leaf("island.test."))
        dlv = Zone(workdir, "dlv.test.", leaf("dlv.test.", *[("island.test.dlv.test.", 300, "DLV", ds.to_text())
                                                             for ds in island.ds]))
        # NSEC3 with opt-out and an unsigned child; an NSEC3 zone with a wildcard.
        nsec3 = Zone(workdir, "nsec3.test.", leaf("nsec3.test.", ("a.b.nsec3.test.", 300, "A", "192.0.2.2"),
                                                  ("unsigned.nsec3.test.", 300, "NS", "ns.unsigned.nsec3.test."),
                                                  ("ns.unsigned.nsec3.test.", 300, "A", "127.0.0.4")),
                     mode="nsec3", optout=True)
        wild3 = Zone(workdir, "wild3.test.", leaf("wild3.test.", ("*.w.wild3.test.", 300, "A", "192.0.2.9")),
                     mode="nsec3")
        leaves = [secure, expired, wrongkey, badsig, wild, dlv, nsec3, wild3]
        test = [("test.", 300, "SOA", "ns.test. h.test. 1 3600 600 86400 60"), ("test.", 300, "NS", "ns.test."),
                ("ns.test.", 300, "A", "127.0.0.3")]
        for z in leaves + [strip]:
            o = z.origin.to_text()
            test.append((o, 300, "NS", f"ns.{o}"))
            test.append((f"ns.{o}", 300, "A", "127.0.0.5" if z is strip else "127.0.0.4"))
            test += [(o, 300, "DS", ds.to_text()) for ds in z.ds]
        for o in ("insecure.test.", "island.test."):
            test += [(o, 300, "NS", f"ns.{o}"), (f"ns.{o}", 300, "A", "127.0.0.4")]
        testz = Zone(workdir, "test.", test)
        root = Zone(workdir, ".", [(".", 300, "SOA", "a.root.test. h.test. 1 3600 600 86400 60"),
                                   (".", 300, "NS", "a.root.test."), ("a.root.test.", 300, "A", "127.0.0.2"),
                                   ("test.", 300, "NS", "ns.test."), ("ns.test.", 300, "A", "127.0.0.3"),
                                   *[("test.", 300, "DS", ds.to_text()) for ds in testz.ds]])
        self.root_key = root.dnskey[0]

        class Plain:  # the unsigned zone, served as text
            def __init__(self, origin, records):
                self.origin = dns.name.from_text(origin)
                self.text = "\n".join(f"{n} {t} IN {ty} {rd}" for n, t, ty, rd in records) + "\n"

            def load(self):
                return dns.zone.from_text(self.text, origin=self.origin, relativize=False)

        self.hints = workdir / "root.hints"
        self.hints.write_text(". 3600000 NS a.root.test.\na.root.test. 3600000 A 127.0.0.2\n")
        self.servers = {
            "2": Responder(port, signed_authoritative([root]), address="127.0.0.2"),
            "3": Responder(port, signed_authoritative([testz]), address="127.0.0.3"),
            "4": Responder(port, signed_authoritative(leaves + [island, Plain("insecure.test.", insecure),
                                                                Plain("unsigned.nsec3.test.",
                                                                      leaf("unsigned.nsec3.test."))]),
                           address="127.0.0.4"),
            "5": Responder(port, signed_authoritative([strip], proofs=False), address="127.0.0.5"),
        }

    def anchors(self):
        k = self.root_key
        return (f'trusted-keys {{ . {k.flags} {k.protocol} {k.algorithm} '
                f'"{base64.b64encode(k.key).decode()}"; }};\n')

    def resolver(self, daemon, options=""):
        hint = f'zone "." {{ type hint; file "{self.hints}"; }};\n'
        d = daemon(f"\tport {self.port};\n\trecursion yes;\n\tdnssec-validation yes;\n{options}",
                   hint + self.anchors())
        d.start("-g")
        return d


@pytest.fixture
def signed(workdir, port):
    with SignedHierarchy(workdir, port) as h:
        yield h


def ask(port, name, rdtype="A", do=True, ad=False, cd=False, tcp=False):
    q = dns.message.make_query(name, rdtype, want_dnssec=do)
    if ad:
        q.flags |= dns.flags.AD
    if cd:
        q.flags |= dns.flags.CD
    if tcp:
        return dns.query.tcp(q, "127.0.0.1", port=port, timeout=10)
    return dns.query.udp(q, "127.0.0.1", port=port, timeout=10)


def rtypes(section):
    return sorted({(str(r.name), dns.rdatatype.to_text(r.rdtype)) for r in section})


SECURE = [
    # (name, type, rcode)
    ("www.secure.test.", "A", dns.rcode.NOERROR),
    ("nx.secure.test.", "A", dns.rcode.NXDOMAIN),
    ("www.secure.test.", "TXT", dns.rcode.NOERROR),  # no data
    ("b.secure.test.", "A", dns.rcode.NOERROR),  # an empty non-terminal
    ("host.w.wild.test.", "A", dns.rcode.NOERROR),  # wildcard expansion
    ("host.w.wild.test.", "TXT", dns.rcode.NOERROR),  # wildcard, no data
    # The same over NSEC3 (with opt-out in nsec3.test.).
    ("www.nsec3.test.", "A", dns.rcode.NOERROR),
    ("www.nsec3.test.", "TXT", dns.rcode.NOERROR),
    ("b.nsec3.test.", "A", dns.rcode.NOERROR),
    ("host.w.wild3.test.", "A", dns.rcode.NOERROR),
    ("host.w.wild3.test.", "TXT", dns.rcode.NOERROR),
]

BOGUS = [
    "www.expired.test.",  # signatures expired a day ago
    "www.wrongkey.test.",  # the DS names another key
    "www.badsig.test.",  # one signature byte flipped
    "host.w.strip.test.",  # a wildcard expansion without its no-qname proof
    "nx.strip.test.",  # a name error without its denial
]


def test_secure_bogus_and_insecure_answers(signed, daemon, port):
    signed.resolver(daemon)
    for name, rdtype, rcode in SECURE:
        for tcp in (False, True):
            r = ask(port, name, rdtype, tcp=tcp)
            assert r.rcode() == rcode, (name, rdtype, r)
            assert r.flags & dns.flags.AD, (name, rdtype, r)
        # An AD-only client learns the same; a plain client gets no AD.
        assert ask(port, name, rdtype, do=False, ad=True).flags & dns.flags.AD
        assert not ask(port, name, rdtype, do=False).flags & dns.flags.AD
    r = ask(port, "www.secure.test.")
    assert ("www.secure.test.", "RRSIG") in rtypes(r.answer)
    r = ask(port, "nx.secure.test.")
    assert any(rt == "NSEC" for _, rt in rtypes(r.authority)), r
    # The cached wildcard answer still carries its no-qname proof.
    r = ask(port, "host.w.wild.test.")
    assert r.flags & dns.flags.AD and any(rt == "NSEC" for _, rt in rtypes(r.authority)), r

    for name in BOGUS:
        for do in (True, False):
            r = ask(port, name, do=do)
            assert r.rcode() == dns.rcode.SERVFAIL, (name, r)
        # CD: the data, unvalidated, without AD.
        r = ask(port, name, cd=True)
        assert r.rcode() in (dns.rcode.NOERROR, dns.rcode.NXDOMAIN) and not r.flags & dns.flags.AD, (name, r)

    # Insecure delegations: proven by an NSEC without DS, and by an opt-out NSEC3 span.
    for name in ("www.insecure.test.", "www.unsigned.nsec3.test."):
        r = ask(port, name)
        assert r.rcode() == dns.rcode.NOERROR and r.answer and not r.flags & dns.flags.AD, (name, r)
    # Name errors that are not proven carry no AD either, fresh or from the negative cache: an
    # insecure zone's, and one whose next closer name an opt-out NSEC3 span covers.
    for name in ("nx.insecure.test.", "nx.nsec3.test.", "nx.insecure.test.", "nx.nsec3.test."):
        r = ask(port, name)
        assert r.rcode() == dns.rcode.NXDOMAIN and not r.flags & dns.flags.AD, (name, r)


def test_negative_answers_carry_their_proofs_only_with_do(signed, daemon, port):
    # A cached negative answer holds the SOA and the proofs in one entry: a client without DO gets
    # the SOA alone, fresh and from the cache, before and after a DO client asked. Over NSEC3 the
    # whole entry would not even fit in 512 bytes, and the SOA was lost with the proofs.
    signed.resolver(daemon)
    for name, rdtype, rcode in [("nx1.secure.test.", "A", dns.rcode.NXDOMAIN),
                                ("www.secure.test.", "TXT", dns.rcode.NOERROR),
                                ("nx1.wild3.test.", "A", dns.rcode.NXDOMAIN),
                                ("www.wild3.test.", "TXT", dns.rcode.NOERROR)]:
        for do in (False, False, True, False):
            r = ask(port, name, rdtype, do=do, ad=not do)
            assert r.rcode() == rcode and r.flags & dns.flags.AD, (name, r)
            types = {rt for _, rt in rtypes(r.authority)}
            assert types == ({"SOA", "RRSIG", "NSEC3" if "3" in name else "NSEC"} if do else {"SOA"}), (name, r)


def test_accept_expired_and_must_be_secure(signed, daemon, port):
    d = signed.resolver(daemon, "\tdnssec-accept-expired yes;\n\tdnssec-must-be-secure insecure.test. yes;\n")
    r = ask(port, "www.expired.test.")
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AD, r
    r = ask(port, "www.insecure.test.")
    assert r.rcode() == dns.rcode.SERVFAIL, r
    d.wait_count("must be secure", 1)


def test_disabled_algorithms(signed, daemon, port):
    # Every zone here is signed with one algorithm, the parent's DS signature too: a zone where it is
    # disabled is insecure (bogus only where it must be secure), its siblings stay secure.
    signed.resolver(daemon, '\tdisable-algorithms "secure.test." { ECDSAP256SHA256; };\n'
                            '\tdisable-algorithms "wild.test." { 13; };\n\tdnssec-must-be-secure wild.test. yes;\n')
    for name, rcode in (("www.secure.test.", dns.rcode.NOERROR), ("nx.secure.test.", dns.rcode.NXDOMAIN)):
        r = ask(port, name)
        assert r.rcode() == rcode and not r.flags & dns.flags.AD, (name, r)
    assert ask(port, "host.w.wild.test.").rcode() == dns.rcode.SERVFAIL
    r = ask(port, "www.nsec3.test.")
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AD, r
    assert ask(port, "www.badsig.test.").rcode() == dns.rcode.SERVFAIL


def test_without_anchor_nothing_validates(signed, daemon, port):
    hint = f'zone "." {{ type hint; file "{signed.hints}"; }};\n'
    d = daemon(f"\tport {port};\n\trecursion yes;\n\tdnssec-validation yes;\n", hint)
    d.start("-g")
    r = ask(port, "www.secure.test.")
    assert r.rcode() == dns.rcode.NOERROR and not r.flags & dns.flags.AD
    r = ask(port, "www.badsig.test.")
    assert r.rcode() == dns.rcode.NOERROR and not r.flags & dns.flags.AD


def test_auto_uses_the_builtin_root_key_or_the_key_file(signed, daemon, port):
    # The built-in keys are not the test root's: below it nothing validates.
    hint = f'zone "." {{ type hint; file "{signed.hints}"; }};\n'
    missing = signed.hints.parent / "no-such.keys"
    d = daemon(f'\tport {port};\n\trecursion yes;\n\tdnssec-validation auto;\n\ttarnkeys-file "{missing}";\n', hint)
    d.start("-g")
    assert d.count("using built-in root key for view _default") == 1
    for name in ("www.secure.test.", "www.insecure.test."):
        assert ask(port, name).rcode() == dns.rcode.SERVFAIL, name
    d.stop()
    # The managed-keys state of the built-in keys would outlive the restart: start afresh.
    (signed.hints.parent / "managed-keys.tarn").unlink()
    # A key file naming the test root's key as an initial managed key.
    k = signed.root_key
    keys = signed.hints.parent / "tarn.keys"
    keys.write_text(f'managed-keys {{ . initial-key {k.flags} {k.protocol} {k.algorithm} '
                    f'"{base64.b64encode(k.key).decode()}"; }};\n')
    d = daemon(f'\tport {port};\n\trecursion yes;\n\tdnssec-validation auto;\n\ttarnkeys-file "{keys}";\n', hint)
    d.start("-g")
    r = ask(port, "www.secure.test.")
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AD, r
    assert not ask(port, "www.insecure.test.").flags & dns.flags.AD


def test_pending_additional_data_is_validated_in_place(signed, daemon, port):
    signed.resolver(daemon)

    def asked(name):
        return [q for q in signed.seen("4") if q[0] == name]

    # The mail exchanger's address came as signed additional data: it is validated on the spot,
    # given out, and cached as secure, so a DO query for it gets AD from the cache.
    for _ in range(2):
        r = ask(port, "secure.test.", "MX")
        assert r.flags & dns.flags.AD, r
        assert ("mail.secure.test.", "A") in rtypes(r.additional), r
        assert ("mail.secure.test.", "RRSIG") in rtypes(r.additional), r
    r = ask(port, "mail.secure.test.")
    assert r.flags & dns.flags.AD and r.answer, r
    assert asked("mail.secure.test.") == []

    # An address signed only as a wildcard expansion proves nothing by itself: left out, and
    # fetched when asked for.
    r = ask(port, "wild.test.", "MX")
    assert r.flags & dns.flags.AD, r
    assert ("mx.w.wild.test.", "A") not in rtypes(r.additional), r
    r = ask(port, "mx.w.wild.test.")
    assert r.flags & dns.flags.AD, r
    assert asked("mx.w.wild.test.") != []


def test_lookaside_and_the_bad_cache(signed, daemon, port):
    d = signed.resolver(daemon, "\tdnssec-lookaside . trust-anchor dlv.test.;\n")
    r = ask(port, "www.island.test.")
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AD, r
    # A bogus answer asked again within a minute fails at once, without a query upstream.
    assert ask(port, "www.badsig.test.").rcode() == dns.rcode.SERVFAIL
    before = len(signed.seen("4"))
    assert ask(port, "www.badsig.test.").rcode() == dns.rcode.SERVFAIL
    assert len(signed.seen("4")) == before
    d.stop()
    # Without the look-aside zone the island is merely insecure.
    signed.resolver(daemon)
    r = ask(port, "www.island.test.")
    assert r.rcode() == dns.rcode.NOERROR and not r.flags & dns.flags.AD, r
