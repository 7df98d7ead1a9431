"""An independent check of a signed zone with dnspython: every RRSIG over
every authoritative set verifies against the apex DNSKEYs, and the NSEC or
NSEC3 chain is complete, in order, closed and carries the right bitmaps."""
import base64

import dns.dnssec
import dns.name
import dns.rdataclass
import dns.rdatatype
import dns.zone

RRSIG, NSEC, NSEC3, NSEC3PARAM = (dns.rdatatype.RRSIG, dns.rdatatype.NSEC, dns.rdatatype.NSEC3,
                                  dns.rdatatype.NSEC3PARAM)
NS, DS, DNSKEY, SOA = dns.rdatatype.NS, dns.rdatatype.DS, dns.rdatatype.DNSKEY, dns.rdatatype.SOA


def load(path, origin):
    return dns.zone.from_file(str(path), origin=origin, relativize=False, check_origin=False)


def zone_cuts(zone):
    origin = zone.origin
    return {n for n, node in zone.nodes.items() if n != origin and node.get_rdataset(dns.rdataclass.IN, NS)}


def below_cut(name, cuts):
    return any(name != c and name.is_subdomain(c) for c in cuts)


def types_at(node, skip=(NSEC, NSEC3, RRSIG)):
    return {rds.rdtype for rds in node.rdatasets if rds.rdtype not in skip}


def check_signatures(zone, now=None):
    """Every RRSIG of every authoritative set verifies; every such set has one.
    Returns the number of signatures checked."""
    origin = zone.origin
    keys = zone.nodes[origin].get_rdataset(dns.rdataclass.IN, DNSKEY)
    assert keys is not None, "no apex DNSKEY"
    keyring = {origin: keys}
    cuts = zone_cuts(zone)
    checked = 0
    for name, node in zone.nodes.items():
        if name.is_subdomain(origin) is False or below_cut(name, cuts):
            assert not any(r.rdtype == RRSIG for r in node.rdatasets), f"signature below a cut at {name}"
            continue
        for rds in node.rdatasets:
            if rds.rdtype == RRSIG:
                continue
            sigs = node.get_rdataset(dns.rdataclass.IN, RRSIG, rds.rdtype)
            if name in cuts and rds.rdtype not in (DS, NSEC):
                assert sigs is None, f"signed {dns.rdatatype.to_text(rds.rdtype)} at delegation {name}"
                continue
            assert sigs is not None, f"no RRSIG for {name}/{dns.rdatatype.to_text(rds.rdtype)}"
            for sig in sigs:
                one = dns.rdataset.from_rdata_list(sigs.ttl, [sig])
                dns.dnssec.validate((name, rds), (name, one), keyring, now=now)
                assert sig.original_ttl == rds.ttl
                checked += 1
    return checked


def authoritative(zone):
    origin, cuts = zone.origin, zone_cuts(zone)
    out = []
    for name, node in zone.nodes.items():
        if not name.is_subdomain(origin) or below_cut(name, cuts):
            continue
        if not types_at(node):
            continue
        out.append(name)
    return sorted(out), cuts


def check_nsec(zone):
    names, cuts = authoritative(zone)
    for i, name in enumerate(names):
        node = zone.nodes[name]
        nsec = node.get_rdataset(dns.rdataclass.IN, NSEC)
        assert nsec is not None and len(nsec) == 1, f"NSEC at {name}"
        rd = nsec[0]
        expect_next = names[(i + 1) % len(names)]
        assert rd.next == expect_next, f"{name}: next {rd.next}, expected {expect_next}"
        types = types_at(node) | {NSEC, RRSIG}
        assert bitmap_types(rd) == types, (name, bitmap_types(rd), types)
    for name, node in zone.nodes.items():
        if name not in names:
            assert node.get_rdataset(dns.rdataclass.IN, NSEC) is None, f"stray NSEC at {name}"
    return len(names)


def bitmap_types(rd):
    out = set()
    for window, bitmap in rd.windows:
        for i, byte in enumerate(bitmap):
            for bit in range(8):
                if byte & (0x80 >> bit):
                    out.add(window * 256 + i * 8 + bit)
    return out


def nsec3_owner(name, origin, salt, iterations):
    h = dns.dnssec.nsec3_hash(name, salt, iterations, 1)
    return dns.name.from_text(h, origin)


def check_nsec3(zone, optout=False):
    """The chain of the apex NSEC3PARAM: one record per covered name and empty
    non-terminal, a closed ring in hash order, bitmaps of the node's types."""
    origin = zone.origin
    param = zone.nodes[origin].get_rdataset(dns.rdataclass.IN, NSEC3PARAM)
    assert param is not None and len(param) == 1
    p = param[0]
    assert param.ttl == 0 and p.flags == 0
    salt = p.salt.hex() if p.salt else None
    names, cuts = authoritative(zone)
    covered = {}
    for name in names:
        node = zone.nodes[name]
        if name in cuts and optout and node.get_rdataset(dns.rdataclass.IN, DS) is None:
            continue
        types = types_at(node)
        if name not in cuts or DS in types:
            types |= {RRSIG}
        covered[name] = types
    # Empty non-terminals: the ancestors of covered names that are not covered themselves.
    for name in list(covered):
        parent = name.parent()
        while parent != origin and parent.is_subdomain(origin):
            covered.setdefault(parent, set())
            parent = parent.parent()
    hashes = {}
    for name, types in covered.items():
        hashes[nsec3_owner(name, origin, salt, p.iterations)] = (name, types)
    present = {n: node.get_rdataset(dns.rdataclass.IN, NSEC3) for n, node in zone.nodes.items()
               if node.get_rdataset(dns.rdataclass.IN, NSEC3) is not None}
    assert set(present) == set(hashes), (sorted(set(present) ^ set(hashes)))
    ring = sorted(hashes, key=lambda n: base64.b32hexdecode(n.labels[0].decode().upper()))
    for i, owner in enumerate(ring):
        rds = present[owner]
        assert len(rds) == 1 and rds.ttl == soa_minimum(zone)
        rd = rds[0]
        assert (rd.iterations, rd.salt, bool(rd.flags & 1)) == (p.iterations, p.salt, optout)
        nxt = ring[(i + 1) % len(ring)]
        assert base64.b32hexencode(rd.next).decode() == nxt.labels[0].decode().upper(), owner
        assert bitmap_types(rd) == hashes[owner][1], (hashes[owner][0], bitmap_types(rd))
    return len(ring)


def soa_minimum(zone):
    return zone.nodes[zone.origin].get_rdataset(dns.rdataclass.IN, SOA)[0].minimum


def check_zone(path, origin, now=None):
    """Signatures and whichever chain the apex announces; returns a summary."""
    zone = load(path, origin)
    apex = zone.nodes[zone.origin]
    summary = {"signatures": check_signatures(zone, now)}
    if apex.get_rdataset(dns.rdataclass.IN, NSEC3PARAM) is not None:
        optout = any(rds[0].flags & 1 for n, node in zone.nodes.items()
                     for rds in [node.get_rdataset(dns.rdataclass.IN, NSEC3)] if rds is not None)
        summary["nsec3"] = check_nsec3(zone, optout)
        summary["optout"] = optout
    else:
        summary["nsec"] = check_nsec(zone)
    return summary
