"""Key library and DNSSEC operations against dnspython and python3-cryptography.

Keys and their files, RRSIGs both ways, DS digests, NSEC3 hashes and TSIG MACs.
"""
import base64
import os
import stat
import time

import dns.dnssec
import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import dns.tsig
import dns.tsigkeyring
import dns.zone
import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

from dsttool import tool

SIGNING = [(1, 1024), (5, 1024), (7, 1024), (8, 1024), (10, 1024), (3, 1024), (6, 1024), (13, 0), (14, 0)]
# dnspython validates these (it has no RSAMD5); DSA only with the permissive policy.
VALIDATED = {5, 7, 8, 10, 3, 6, 13, 14}
ANY = dns.dnssec.allow_all_policy
ORIGIN = dns.name.from_text("example.")


def read_key_record(base):
    """The one record of a .key file as dnspython reads it (KEY data read in the
    DNSKEY form, which is the same: dnspython has no KEY type)."""
    with open(base + ".key") as f:
        text = f.read()
    records = [line for line in text.splitlines() if line.strip() and not line.startswith(";")]
    assert len(records) == 1
    text = text.replace(" IN KEY ", " IN DNSKEY ")
    zone = dns.zone.from_text("$ORIGIN .\n$TTL 3600\n" + text, origin=".", check_origin=False, relativize=False)
    for name, node in zone.nodes.items():
        for rds in node.rdatasets:
            return name, rds
    raise AssertionError("no record")


@pytest.mark.parametrize("alg,bits", SIGNING + [(2, 768), (157, 128), (161, 160), (163, 256), (165, 512)])
def test_keys_read_by_dnspython(run, workdir, alg, bits):
    hmac = alg >= 157
    flags = 512 if hmac or alg == 2 else 257
    base = tool(run, "keygen", workdir, "example.", alg, bits, flags, *(["key"] if hmac or alg == 2 else [])).stdout.strip()
    name, rds = read_key_record(base)
    assert name == ORIGIN
    rd = rds[0]
    assert rd.algorithm == alg and rd.flags == flags
    tag, _alg, _flags, size, priv = tool(run, "keyinfo", base).stdout.split()
    assert base.endswith("+%03d+%05d" % (alg, int(tag)))
    assert priv == "private"
    assert dns.dnssec.key_id(rd) == int(tag)
    # Modes: the private file, and the .key of an HMAC key (its data is the secret).
    assert stat.S_IMODE(os.stat(base + ".private").st_mode) == 0o600
    assert stat.S_IMODE(os.stat(base + ".key").st_mode) == (0o600 if hmac else 0o644)
    with open(base + ".private") as f:
        first = f.readline()
    assert first == "Private-key-format: v1.3\n"
    # Public only.
    assert tool(run, "keyinfo", base + ".key", "public").stdout.split()[4] == ("private" if hmac else "public")


@pytest.mark.parametrize("alg,bits", SIGNING)
def test_our_rrsigs_validate_in_dnspython(run, workdir, alg, bits):
    base = tool(run, "keygen", workdir, "example.", alg, bits, 256).stdout.strip()
    _, keys = read_key_record(base)
    now = int(time.time())
    sig = tool(run, "sign", base, "www.example.", 300, "A", now - 60, now + 3600, "192.0.2.2", "192.0.2.1").stdout.strip()
    rrset = dns.rrset.from_text("www.example.", 300, "IN", "A", "192.0.2.1", "192.0.2.2")
    sigset = dns.rrset.from_text("www.example.", 300, "IN", "RRSIG", sig)
    keyset = dns.rrset.from_text("example.", 3600, "IN", "DNSKEY", keys[0].to_text())
    if alg in VALIDATED:
        dns.dnssec.validate(rrset, sigset, {ORIGIN: keyset}, policy=ANY)
        # Made at the wildcard, it validates for a name the wildcard covers.
        wsig = tool(run, "sign", base, "*.example.", 300, "A", now - 60, now + 3600, "192.0.2.1", "192.0.2.2").stdout
        assert wsig.split()[2] == "1"
        dns.dnssec.validate(dns.rrset.from_text("host.example.", 300, "IN", "A", "192.0.2.1", "192.0.2.2"),
                            dns.rrset.from_text("host.example.", 300, "IN", "RRSIG", wsig.strip()),
                            {ORIGIN: keyset}, policy=ANY)
    # And in ours, from the DNSKEY text.
    assert tool(run, "verify", "example.", keys[0].to_text(), "www.example.", 300, "A", sig, "192.0.2.1",
                "192.0.2.2").stdout.strip() == "success"


def _their_key(alg):
    if alg == 8:
        priv = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    elif alg == 13:
        priv = ec.generate_private_key(ec.SECP256R1())
    else:
        priv = ec.generate_private_key(ec.SECP384R1())
    return priv


@pytest.mark.parametrize("alg", [8, 13, 14])
def test_dnspython_rrsigs_validate_in_ours(run, alg):
    priv = _their_key(alg)
    dnskey = dns.dnssec.make_dnskey(priv.public_key(), alg, flags=256)
    rrset = dns.rrset.from_text("Www.example.", 300, "IN", "TXT", '"one"', '"two"')
    now = int(time.time())
    sig = dns.dnssec.sign(rrset, priv, ORIGIN, dnskey, inception=now - 60, expiration=now + 3600)
    args = ["verify", "example.", dnskey.to_text(), "www.example.", 300, "TXT", sig.to_text(), '"two"', '"one"']
    assert tool(run, *args).stdout.strip() == "success"
    # A changed record does not verify.
    args[-1] = '"three"'
    assert tool(run, *args, ok=False).status == 1


def test_label_key_from_a_pem_file(run, workdir):
    priv = ec.generate_private_key(ec.SECP256R1())
    pem = os.path.join(workdir, "k.pem")
    with open(pem, "wb") as f:
        f.write(priv.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                   serialization.NoEncryption()))
    base = tool(run, "fromlabel", workdir, "example.", 13, 257, pem).stdout.strip()
    _, keys = read_key_record(base)
    assert keys[0].key == dns.dnssec.make_dnskey(priv.public_key(), 13, flags=257).key
    with open(base + ".private") as f:
        text = f.read()
    assert "Label: " + pem in text and "PrivateKey" not in text
    now = int(time.time())
    sig = tool(run, "sign", base, "example.", 60, "A", now - 60, now + 60, "192.0.2.9").stdout.strip()
    dns.dnssec.validate(dns.rrset.from_text("example.", 60, "IN", "A", "192.0.2.9"),
                        dns.rrset.from_text("example.", 60, "IN", "RRSIG", sig),
                        {ORIGIN: dns.rrset.from_text("example.", 60, "IN", "DNSKEY", keys[0].to_text())})


@pytest.mark.parametrize("digest", [1, 2, 4])
def test_ds_equals_dnspython(run, workdir, digest):
    base = tool(run, "keygen", workdir, "Sub.Example.", 13, 0, 257).stdout.strip()
    _, keys = read_key_record(base)
    ours = tool(run, "ds", "Sub.Example.", keys[0].to_text(), digest).stdout.strip()
    theirs = dns.dnssec.make_ds("sub.example.", keys[0], {1: "SHA1", 2: "SHA256", 4: "SHA384"}[digest],
                                policy=dns.dnssec.allow_all_policy)
    assert dns.rdata.from_text("IN", "DS", ours) == theirs
    assert tool(run, "ds", "x.", keys[0].to_text(), 5, ok=False).status == 1


@pytest.mark.parametrize("name,salt,iterations", [
    ("example.", "aabbccdd", 12), ("a.b.Example.", "-", 0), ("*.w.example.", "00", 5),
])
def test_nsec3_hash_equals_dnspython(run, name, salt, iterations):
    ours = tool(run, "nsec3hash", name, "example.", salt, iterations).stdout.strip()
    theirs = dns.dnssec.nsec3_hash(name, "" if salt == "-" else salt, iterations, 1)
    assert ours == theirs + ".example."


ALGS = ["hmac-md5.sig-alg.reg.int.", "hmac-sha1.", "hmac-sha224.", "hmac-sha256.", "hmac-sha384.", "hmac-sha512."]


@pytest.mark.parametrize("alg", ALGS)
def test_our_tsig_verifies_in_dnspython(run, alg):
    # (Truncated MACs are checked in the unit tests: dnspython names them differently.)
    secret = base64.b64encode(os.urandom(20)).decode()
    query = dns.message.make_query("example.", "SOA", use_edns=False)
    now = int(time.time())
    signed = tool(run, "tsigsign", "Key.Name.", alg, secret, 0, now, query.to_wire().hex()).stdout.strip()
    keyring = {dns.name.from_text("key.name."): dns.tsig.Key("key.name.", secret, alg)}
    msg = dns.message.from_wire(bytes.fromhex(signed), keyring=keyring)
    assert msg.had_tsig
    # A response signed over the request's MAC.
    resp = dns.message.make_response(dns.message.from_wire(query.to_wire()))
    signed = tool(run, "tsigsign", "key.name.", alg, secret, 0, now, resp.to_wire().hex(), msg.mac.hex()).stdout.strip()
    dns.message.from_wire(bytes.fromhex(signed), keyring=keyring, request_mac=msg.mac)
    # With the wrong secret dnspython refuses it.
    bad = {dns.name.from_text("key.name."): dns.tsig.Key("key.name.", base64.b64encode(b"other").decode(), alg)}
    with pytest.raises(dns.tsig.BadSignature):
        dns.message.from_wire(bytes.fromhex(signed), keyring=bad, request_mac=msg.mac)
