"""zoneaudit over a good zone signed by sealzone and over broken copies of
it: each fault is made with dnspython, the sets it touches are signed again
with the zone's own keys, so that only the fault is left to find."""
import base64
import time

import dns.dnssec
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdataset
import dns.rdatatype
import dns.rrset
import dns.set
import pytest
from cryptography.hazmat.primitives.asymmetric import ec

import signcheck
from golden import usage_of, versionless
from test_sealzone import ZONE, keygen, make_zone, sign, tag

IN = dns.rdataclass.IN
T = dns.rdatatype
ORIGIN = dns.name.from_text("example.")


class Signed:
    """A signed zone and the keys that signed it, for re-signing edits."""

    def __init__(self, workdir, path, keys):
        self.workdir = workdir
        self.zone = signcheck.load(path, "example.")
        apex = self.zone.nodes[ORIGIN]
        self.dnskeys = apex.get_rdataset(IN, T.DNSKEY)
        self.keys = []
        for base in keys:
            fields = dict(l.split(": ", 1) for l in (workdir / f"{base}.private").read_text().splitlines()
                          if ": " in l)
            secret = int.from_bytes(base64.b64decode(fields["PrivateKey"]), "big")
            priv = ec.derive_private_key(secret, ec.SECP256R1())
            rd = [k for k in self.dnskeys if dns.dnssec.key_id(k) == tag(base)][0]
            self.keys.append((priv, rd))

    def node(self, name):
        return self.zone.find_node(dns.name.from_text(name, ORIGIN), create=True)

    def resign(self, name, rdtype, keys=None):
        """Replace the signatures of one set with fresh ones by the given keys (default: the ZSK)."""
        owner = dns.name.from_text(name, ORIGIN)
        node = self.zone.nodes[owner]
        rds = node.get_rdataset(IN, rdtype)
        node.delete_rdataset(IN, T.RRSIG, rdtype)
        sigs = node.find_rdataset(IN, T.RRSIG, rdtype, create=True)
        now = int(time.time())
        for priv, dnskey in (keys if keys is not None else [self.keys[1]]):
            rrset = dns.rrset.RRset(owner, IN, rdtype)
            rrset.update_ttl(rds.ttl)
            for rd in rds:
                dns.set.Set.add(rrset, rd)
            sig = dns.dnssec.sign(rrset, priv, ORIGIN, dnskey, inception=now - 3600, expiration=now + 86400)
            sigs.add(sig, rds.ttl)

    def write(self, name="broken.db"):
        self.zone.to_file(str(self.workdir / name), relativize=False)
        return name


@pytest.fixture
def signed(run, workdir):
    def _make(*args):
        ksk, zsk = make_zone(run, workdir)
        sign(run, "-o", "example", *args, "-f", "good.db", "example.db")
        return Signed(workdir, workdir / "good.db", [ksk, zsk])
    return _make


def audit(run, name, *args):
    return run("zoneaudit", "-o", "example", *args, name)


def nsec3_owner_of(zone, name):
    p = zone.nodes[ORIGIN].get_rdataset(IN, T.NSEC3PARAM)[0]
    return signcheck.nsec3_owner(dns.name.from_text(name, ORIGIN), ORIGIN, p.salt.hex() if p.salt else None,
                                 p.iterations)


def missing_rrsig(s):
    s.node("www").delete_rdataset(IN, T.RRSIG, T.A)


def bad_signature(s):
    """One signature's bytes changed: the workers that check ahead must find it as the walk would."""
    sigs = s.node("www").get_rdataset(IN, T.RRSIG, T.A)
    rd = sigs[0]
    sigs.clear()
    sigs.add(rd.replace(signature=bytes([rd.signature[0] ^ 1]) + rd.signature[1:]))


def ttl_mismatch(s):
    rds = s.node("www").get_rdataset(IN, T.A)
    rds.ttl = 60


def bad_next(s):
    nsec = s.node("ns1").get_rdataset(IN, T.NSEC)
    rd = nsec[0]
    nsec.clear()
    nsec.add(rd.replace(next=dns.name.from_text("zzz.example.")))
    s.resign("ns1", T.NSEC)


def two_nsecs(s):
    nsec = s.node("www").get_rdataset(IN, T.NSEC)
    # A second record that the true one is a prefix of, so that it comes
    # second; dnspython holds one NSEC per set, so its set type is bypassed.
    dns.set.Set.add(nsec, dns.rdata.from_text(IN, T.NSEC, f"{nsec[0].next} A RRSIG NSEC CAA"))
    s.resign("www", T.NSEC)


def bad_bitmap(s):
    nsec = s.node("www").get_rdataset(IN, T.NSEC)
    rd = nsec[0]
    nsec.clear()
    nsec.add(dns.rdata.from_text(IN, T.NSEC, f"{rd.next} A TXT RRSIG NSEC"))
    s.resign("www", T.NSEC)


def nsec_at_glue(s):
    node = s.node("ns.sub")
    node.replace_rdataset(dns.rdataset.from_text(IN, T.NSEC, 300, "sec.example. A NSEC"))


def nsec3_missing(s):
    owner = nsec3_owner_of(s.zone, "www")
    del s.zone.nodes[owner]


def nsec3_extra(s):
    owner = dns.name.from_text("0" * 32, ORIGIN)
    some = next(node for node in s.zone.nodes.values() if node.get_rdataset(IN, T.NSEC3) is not None)
    rd = some.get_rdataset(IN, T.NSEC3)[0]
    s.zone.nodes[owner] = s.zone.node_factory()
    s.zone.nodes[owner].replace_rdataset(dns.rdataset.from_rdata(300, rd.replace(windows=[])))
    s.resign(owner.to_text(), T.NSEC3)


def revoked_ksk(s):
    keys = s.node("@").get_rdataset(IN, T.DNSKEY)
    ksk = s.keys[0][1]
    keys.add(ksk.replace(flags=257 | 0x80, key=ksk.key[:-1] + bytes([ksk.key[-1] ^ 1])))
    s.resign("@", T.DNSKEY, keys=s.keys)


def unknown_algorithm_key(s):
    keys = s.node("@").get_rdataset(IN, T.DNSKEY)
    keys.add(dns.rdata.from_text(IN, T.DNSKEY, "256 3 253 " + base64.b64encode(b"\x08private.key" * 3).decode()))
    s.resign("@", T.DNSKEY, keys=s.keys)


CASES = [
    # name, sealzone options, edit, zoneaudit options, status, texts
    ("good", (), None, (), 0, ["Verifying the zone using the following algorithms: ECDSAP256SHA256.\n",
                               "Zone fully signed:\nAlgorithm: ECDSAP256SHA256: KSKs: 1 active, 0 stand-by, 0 revoked\n"
                               "                            ZSKs: 1 active, 0 stand-by, 0 revoked\n"]),
    ("x", (), None, ("-x",), 0, ["ZSKs: 1 active, 0 present, 0 revoked\n"]),
    ("missing-rrsig", (), missing_rrsig, (), 1,
     ["No signatures for www.example/A\n",
      "The zone is not fully signed for the following algorithms: ECDSAP256SHA256.\n",
      "zoneaudit: fatal: DNSSEC completeness test failed.\n"]),
    ("bad-signature", (), bad_signature, (), 1,
     ["No correct ECDSAP256SHA256 signature for www.example A\n",
      "The zone is not fully signed for the following algorithms: ECDSAP256SHA256.\n",
      "zoneaudit: fatal: DNSSEC completeness test failed.\n"]),
    ("ttl-mismatch", (), ttl_mismatch, (), 1,
     ["TTL mismatch for www.example A keytag ", "No correct ECDSAP256SHA256 signature for www.example A\n",
      "zoneaudit: fatal: DNSSEC completeness test failed.\n"]),
    ("bad-next", (), bad_next, (), 1,
     ["Bad NSEC record for ns1.example, next name mismatch (expected:sec.example, found:zzz.example)\n",
      "zoneaudit: fatal: DNSSEC completeness test failed (failure).\n"]),
    ("two-nsecs", (), two_nsecs, (), 1,
     ["Multipe NSEC records for www.example\n", "zoneaudit: fatal: DNSSEC completeness test failed (failure).\n"]),
    ("bad-bitmap", (), bad_bitmap, (), 1,
     ["Bad NSEC record for www.example, bit map mismatch\n",
      "zoneaudit: fatal: DNSSEC completeness test failed (failure).\n"]),
    ("nsec-at-glue", (), nsec_at_glue, (), 1, ["zoneaudit: fatal: unexpected NSEC RRset at ns.sub.example\n\n"]),
    ("nsec3-missing", ("-3", "AB"), nsec3_missing, (), 1,
     ["Missing NSEC3 record for www.example (", "Break in NSEC3 chain at: ",
      "zoneaudit: fatal: DNSSEC completeness test failed (not found).\n"]),
    ("nsec3-extra", ("-3", "AB"), nsec3_extra, (), 1,
     ["Expected and found NSEC3 chains not equal\n", "zoneaudit: fatal: DNSSEC completeness test failed (failure).\n"]),
    ("revoked-ksk", (), revoked_ksk, (), 1, ["zoneaudit: fatal: revoked KSK is not self signed:\nexample DNSKEY 385 3 13 "]),
    ("unknown-alg", (), unknown_algorithm_key, (), 0,
     ["Zone fully signed:\n", "Algorithm: PRIVATEDNS: KSKs: 0 active, 0 stand-by, 0 revoked\n"
                              + " " * 23 + "ZSKs: 0 active, 1 stand-by, 0 revoked\n"]),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_zone_faults(run, workdir, signed, case):
    _, signargs, edit, auditargs, status, texts = case
    s = signed(*signargs)
    name = "good.db"
    if edit is not None:
        edit(s)
        name = s.write()
    r = audit(run, name, *auditargs)
    assert r.status == status, r
    assert r.stderr.startswith(f"Loading zone 'example' from file '{name}'\n")
    for t in texts:
        assert t in r.stderr, r.stderr
    if "nsec3-extra" == case[0]:
        assert r.stderr.count("Expected and found NSEC3 chains not equal") == 1


def test_key_roles(run, workdir):
    """A zone signed by its KSK alone, and one whose DNSKEY set only a ZSK signs."""
    k = keygen(run, "example", ksk=True)
    (workdir / "example.db").write_text(ZONE + f"$INCLUDE {k}.key\n")
    sign(run, "-o", "example", "-z", "-P", "-f", "kskonly.db", "example.db")
    r = audit(run, "kskonly.db")
    assert r.status == 1
    assert "Missing ZSK for algorithm ECDSAP256SHA256\n" in r.stderr
    assert "DNSSEC completeness test failed.\n" in r.stderr
    for args in (("-z",), ("-x",)):
        assert audit(run, "kskonly.db", *args).status == 0
    z = keygen(run, "example")
    (workdir / "example.db").write_text(ZONE + f"$INCLUDE {z}.key\n")
    sign(run, "-o", "example", "-P", "-f", "zskonly.db", "example.db")
    r = audit(run, "zskonly.db")
    assert r.status == 1
    assert ("zoneaudit: fatal: No self-signed KSK DNSKEY found.  Supply an active\n"
            "key with the KSK flag set, or use '-P'.\n") in r.stderr
    r = audit(run, "zskonly.db", "-z")
    assert r.status == 0 and "KSKs: 0 active, 0 stand-by, 0 revoked\n" in r.stderr


def test_command_line(run, workdir, signed):
    r = run("zoneaudit")
    assert (r.status, versionless(r.stderr)) == (0, usage_of("zoneaudit"))
    r = run("zoneaudit", "-h", "x")
    assert (r.status, versionless(r.stderr)) == (0, "zoneaudit: illegal option -- h\n"
                                                  "zoneaudit: invalid argument -h\n" + usage_of("zoneaudit"))
    for args, text in [(("-I", "raw=1", "x"), "zoneaudit: fatal: unknown file format: raw=1\n\n"),
                       (("-v", "2x", "x"), "zoneaudit: fatal: verbose level must be numeric\n"),
                       (("-o", "example", "absent.db"), "zoneaudit: fatal: failed loading zone from 'absent.db': ")]:
        r = run("zoneaudit", *args)
        assert r.status == 1 and text in r.stderr, r
    s = signed()
    # The origin defaults to the file name; key operands are ignored.
    (workdir / "example").write_text((workdir / "good.db").read_text())
    r = run("zoneaudit", "-I", "TEXT", "example", "Kignored.key")
    assert r.status == 0, r
    assert r.stderr.startswith("Loading zone 'example' from file 'example'\n")
