"""Signed fixture zones for the system tests: NSEC or NSEC3 (optionally opt-out) chains built here, every
signature made by the project's key library through the test-only dst-tool.

    text, dnskey = sign_zone(workdir, "nsec.test.", records, mode="nsec")
    (workdir / "nsec.test.db").write_text(text)

records: (owner, ttl, type, rdata text) tuples with absolute owner names. Names below a delegation
(NS set away from the apex) are glue: neither signed nor chained. Signatures are valid from an hour
ago for thirty days unless validity gives other (inception, expiration) offsets from now. dnskey is the zone's DNSKEY rrset (dnspython) for validation.
"""
import base64
import collections
import subprocess
import time

import dns.dnssec
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset

from conftest import BIN

ALGORITHM = 13  # ECDSAP256SHA256: small and fast

_B32_STD = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
_B32_HEX = "0123456789ABCDEFGHIJKLMNOPQRSTUV"


def _b32hex(raw):
    text = base64.b32encode(raw).decode().rstrip("=")
    return text.translate(str.maketrans(_B32_STD, _B32_HEX))


def nsec3_hash(name, salt_hex, iterations):
    """The base32hex NSEC3 hash label of a name (RFC 5155), as dnspython computes it."""
    salt = "" if salt_hex in ("", "-") else salt_hex
    return dns.dnssec.nsec3_hash(dns.name.from_text(name), salt, iterations, 1).upper()


def _dst(*args):
    out = subprocess.run([str(BIN / "dst-tool"), *map(str, args)], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def sign_zone(workdir, origin, records, mode="nsec", optout=False, salt="AABB", iterations=2, ttl=300,
              validity=(-3600, 30 * 86400)):
    origin_n = dns.name.from_text(origin)
    keydir = workdir / ("keys-" + origin.rstrip("."))
    keydir.mkdir(exist_ok=True)
    base = _dst("keygen", keydir, origin, ALGORITHM, 256, 257)
    keyfile = keydir / base.split("/")[-1]
    keyline = (keydir / (keyfile.name + ".key")).read_text().strip().splitlines()[-1]
    dnskey_text = keyline.split("DNSKEY", 1)[1].strip()

    sets = collections.OrderedDict()  # (name, type) -> [ttl, [rdata text]]
    def add(owner, t, rd, rttl=ttl):
        key = (dns.name.from_text(owner), dns.rdatatype.from_text(t))
        sets.setdefault(key, [rttl, []])[1].append(rd)
    for owner, rttl, t, rd in records:
        add(owner, t, rd, rttl)
    add(origin, "DNSKEY", dnskey_text)
    if mode == "nsec3":
        add(origin, "NSEC3PARAM", f"1 0 {iterations} {salt or '-'}", 0)  # TTL 0, as signers write it

    names = {n for n, _ in sets}
    cuts = {n for n, t in sets if t == dns.rdatatype.NS and n != origin_n}
    def below_cut(n):
        return any(n != c and n.is_subdomain(c) for c in cuts)
    auth = {n for n in names if not below_cut(n)}
    secure_cut = {c for c in cuts if (c, dns.rdatatype.DS) in sets}

    def types_at(n):
        return sorted({t for m, t in sets if m == n})

    chain = []  # (owner text, type text, rdata text)
    if mode == "nsec":
        ordered = sorted(auth)
        for i, n in enumerate(ordered):
            nxt = ordered[(i + 1) % len(ordered)]
            types = [dns.rdatatype.to_text(t) for t in types_at(n)] + ["NSEC", "RRSIG"]
            if n in cuts and n not in secure_cut:
                types = [dns.rdatatype.to_text(t) for t in types_at(n) if t == dns.rdatatype.NS] + ["NSEC", "RRSIG"]
            chain.append((n.to_text(), "NSEC", f"{nxt.to_text()} {' '.join(sorted(set(types), key=dns.rdatatype.from_text))}"))
    else:
        # Every authoritative name and every empty non-terminal between it and the apex.
        members = set()
        for n in auth:
            if optout and n in cuts and n not in secure_cut:
                continue
            m = n
            while m != origin_n and m.is_subdomain(origin_n):
                members.add(m)
                m = m.parent()
        members.add(origin_n)
        hashed = sorted((nsec3_hash(n.to_text(), salt, iterations), n) for n in members)
        flags = 1 if optout else 0
        for i, (h, n) in enumerate(hashed):
            nh = hashed[(i + 1) % len(hashed)][0]
            types = [dns.rdatatype.to_text(t) for t in types_at(n)]
            if n in cuts and n not in secure_cut:
                types = ["NS"]
            elif types:
                types.append("RRSIG")
            bitmap = " ".join(sorted(set(types), key=dns.rdatatype.from_text))
            chain.append((f"{h}.{origin}", "NSEC3", f"1 {flags} {iterations} {salt or '-'} {nh} {bitmap}".strip()))
    for owner, t, rd in chain:
        add(owner, t, rd)

    now = int(time.time())
    inception, expiration = now + validity[0], now + validity[1]
    lines = [f"$TTL {ttl}"]
    for (n, t), (rttl, rdatas) in sets.items():
        tt = dns.rdatatype.to_text(t)
        for rd in rdatas:
            lines.append(f"{n.to_text()} {rttl} IN {tt} {rd}")
        signed = not below_cut(n) and not (n in cuts and t == dns.rdatatype.NS)
        if signed:
            sig = _dst("sign", keyfile, n.to_text(), rttl, tt, inception, expiration, *rdatas)
            lines.append(f"{n.to_text()} {rttl} IN RRSIG {sig}")
    dnskey = dns.rrset.from_text(origin, ttl, "IN", "DNSKEY", dnskey_text)
    return "\n".join(lines) + "\n", dnskey
