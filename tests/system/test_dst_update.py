"""The signature upkeep of a dynamic update (dns_update_signatures) and the removal of NSEC3
chains (dns_nsec3param_deletechains), run by dst-tool on zone files and checked with dnspython:
every RRSIG validates, nothing unserved is signed, and the NSEC or NSEC3 chain is exactly the one
the zone's names call for, after a whole-zone signing and after an add and a delete.
"""
import os

import dns.dnssec
import dns.name
import dns.rdataclass
import dns.rdatatype
import dns.zone
import pytest

from dsttool import tool

ORIGIN = dns.name.from_text("example.")
ZONE = """$ORIGIN example.
$TTL 300
@ SOA ns hostmaster 1 3600 900 604800 300
@ NS ns
ns A 192.0.2.1
www A 192.0.2.2
www AAAA 2001:db8::2
a.b.c A 192.0.2.3
sub NS ns.sub
ns.sub A 192.0.2.9
secure NS ns.sub
secure DS 12345 13 2 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
"""
SOA = "ns hostmaster {} 3600 900 604800 300"


def load(path):
    return dns.zone.from_file(path, origin=ORIGIN, relativize=False, check_origin=False)


def served(zone):
    """name -> types of every name with served data (glue and what lies below a cut left out),
    and the delegation points."""
    cuts = [n for n, node in zone.nodes.items()
            if n != ORIGIN and node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.NS)]
    out = {}
    for name, node in zone.nodes.items():
        if any(name.is_subdomain(c) and name != c for c in cuts):
            continue
        types = {r.rdtype for r in node.rdatasets if r.rdtype not in (dns.rdatatype.RRSIG, dns.rdatatype.NSEC3)}
        if types:
            out[name] = types
    return out, set(cuts)


def check_signatures(zone):
    keys = {ORIGIN: zone.find_rdataset(ORIGIN, dns.rdatatype.DNSKEY)}
    names, cuts = served(zone)
    for name, node in zone.nodes.items():
        for rds in node.rdatasets:
            if rds.rdtype == dns.rdatatype.RRSIG:
                continue
            sigs = node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.RRSIG, rds.rdtype)
            signed = (name in names and (name not in cuts or rds.rdtype in (dns.rdatatype.DS, dns.rdatatype.NSEC))) \
                or rds.rdtype == dns.rdatatype.NSEC3
            if not signed:
                assert sigs is None, f"{name} {dns.rdatatype.to_text(rds.rdtype)} should not be signed"
                continue
            assert sigs is not None, f"{name} {dns.rdatatype.to_text(rds.rdtype)} is not signed"
            dns.dnssec.validate((name, rds), (name, sigs), keys)
            # Key-signing keys sign only the key set; the zone-signing key everything.
            tags = {s.key_tag for s in sigs}
            ksk = {dns.dnssec.key_id(k) for k in keys[ORIGIN] if k.flags & 1}
            zsk = {dns.dnssec.key_id(k) for k in keys[ORIGIN] if not k.flags & 1}
            assert tags == (ksk | zsk if rds.rdtype == dns.rdatatype.DNSKEY else zsk)


def check_nsec(zone):
    names, cuts = served(zone)
    chain = sorted(names)
    for i, name in enumerate(chain):
        nsec = zone.find_rdataset(name, dns.rdatatype.NSEC)[0]
        assert nsec.next == chain[(i + 1) % len(chain)], name
        want = names[name] | {dns.rdatatype.NSEC, dns.rdatatype.RRSIG}
        got = {t for window, bitmap in nsec.windows for t in _types(window, bitmap)}
        assert got == want, name
    # Nothing else has one.
    for name, node in zone.nodes.items():
        if name not in names:
            assert node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.NSEC) is None


def _types(window, bitmap):
    for i, byte in enumerate(bitmap):
        for bit in range(8):
            if byte & (0x80 >> bit):
                yield window * 256 + i * 8 + bit


def check_nsec3(zone, salt, iterations):
    names, cuts = served(zone)
    covered = {}
    for name, types in names.items():
        covered[name] = types
        parent = name
        while parent != ORIGIN:
            parent = parent.parent()
            covered.setdefault(parent, set())
    owners = {}
    for name, types in covered.items():
        h = dns.dnssec.nsec3_hash(name, salt, iterations, 1)
        owners[dns.name.from_text(h, ORIGIN)] = (name, types)
    present = {n for n, node in zone.nodes.items() if node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.NSEC3)}
    assert present == set(owners)
    order = sorted(h for h in owners)
    for i, owner in enumerate(order):
        rec = zone.find_rdataset(owner, dns.rdatatype.NSEC3)[0]
        name, types = owners[owner]
        nxt = order[(i + 1) % len(order)].labels[0].decode().upper()
        import base64
        assert base64.b32hexencode(rec.next).decode() == nxt, name
        want = set(types)
        if types and (name not in cuts or dns.rdatatype.DS in types):
            want.add(dns.rdatatype.RRSIG)
        got = {t for window, bitmap in rec.windows for t in _types(window, bitmap)}
        assert got == want, name


@pytest.mark.parametrize("chain", ["nsec", "nsec3"])
def test_update_keeps_signatures_and_chain(run, workdir, chain):
    zsk = tool(run, "keygen", workdir, "example.", 13, 0, 256).stdout.strip()
    ksk = tool(run, "keygen", workdir, "example.", 13, 0, 257).stdout.strip()
    keys = "".join(l for base in (zsk, ksk) for l in open(base + ".key") if not l.startswith(";"))
    marker = "@ NSEC @ SOA\n" if chain == "nsec" else "@ NSEC3PARAM 1 0 5 aabb\n"
    unsigned = os.path.join(workdir, "unsigned.db")
    with open(unsigned, "w") as f:
        f.write(ZONE + marker + keys)
    signed = os.path.join(workdir, "signed.db")
    r = tool(run, "update-sign", workdir, "example.", unsigned, signed, "all")
    assert r.stdout.split("\n")[0] == "success"
    check = (lambda z: check_nsec(z)) if chain == "nsec" else (lambda z: check_nsec3(z, "aabb", 5))
    zone = load(signed)
    check_signatures(zone)
    check(zone)

    # An add below a new empty non-terminal, a delete of a whole name, a type
    # added at a name that had others, and the serial.
    updated = os.path.join(workdir, "updated.db")
    r = tool(run, "update-sign", workdir, "example.", signed, updated,
             "+x.y 300 A 192.0.2.7", "-www 300 A 192.0.2.2", "-www 300 AAAA 2001:db8::2",
             "+ns 300 TXT \"hello\"", f"-@ 300 SOA {SOA.format(1)}", f"+@ 300 SOA {SOA.format(2)}")
    assert r.stdout.split("\n")[0] == "success"
    zone = load(updated)
    assert zone.get_node(dns.name.from_text("www.example.")) is None or \
        not zone.get_node(dns.name.from_text("www.example.")).rdatasets
    assert zone.find_rdataset(ORIGIN, dns.rdatatype.SOA)[0].serial == 2
    check_signatures(zone)
    check(zone)


def test_update_without_keys_fails(run, workdir):
    unsigned = os.path.join(workdir, "unsigned.db")
    with open(unsigned, "w") as f:
        f.write(ZONE + "@ NSEC @ SOA\n")
    r = tool(run, "update-sign", workdir, "example.", unsigned, os.path.join(workdir, "out.db"), "all", ok=False)
    assert r.status == 1 and r.stdout.split("\n")[0] == "not found"
    assert "could not get zone keys for secure dynamic update" in r.stderr


def test_delete_chains(run, workdir):
    zone = os.path.join(workdir, "z.db")
    with open(zone, "w") as f:
        f.write(ZONE + "@ NSEC3PARAM 1 0 5 aabb\n@ NSEC3PARAM 1 0 10 -\n")
    out = os.path.join(workdir, "out.db")
    assert tool(run, "delete-chains", "example.", zone, out, 65534, "nonsec").stdout.strip() == "success"
    z = load(out)
    assert z.get_rdataset(ORIGIN, dns.rdatatype.NSEC3PARAM) is None
    private = sorted(r.data.hex() for r in z.find_rdataset(ORIGIN, 65534))
    # 0, then the NSEC3PARAM with the removal and no-NSEC request bits (0x40 | 0x10) as its flags.
    assert private == ["000150000502aabb", "000150000a00"]
