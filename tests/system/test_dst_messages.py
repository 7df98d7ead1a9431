"""TSIG and SIG(0) on whole messages, through the message layer, against dnspython and
python3-cryptography: our signed queries and answers verify there, theirs verify here, the
error answers are the ones RFC 8945 asks for, and TSIG streams chain.
"""
import base64
import os
import struct
import time

import dns.message
import dns.name
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.tsig
import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

from dsttool import tool

ALGS = ["hmac-md5.sig-alg.reg.int.", "hmac-sha1.", "hmac-sha224.", "hmac-sha256.", "hmac-sha384.", "hmac-sha512."]
KEYNAME = dns.name.from_text("tsig.key.")


def make_key(alg, secret=None):
    secret = secret or base64.b64encode(os.urandom(32)).decode()
    return f"{KEYNAME}:{alg}:{secret}", {KEYNAME: dns.tsig.Key(KEYNAME, secret, alg)}


def their_query(keyring, alg):
    q = dns.message.make_query("www.example.", "A", use_edns=False)
    q.use_tsig(keyring, KEYNAME, algorithm=alg)
    return q


def serve(run, spec, wire, skew=0):
    out = tool(run, "tsig-serve", spec, skew, wire.hex()).stdout.split("\n")
    return out[0], bytes.fromhex(out[1])


@pytest.mark.parametrize("alg", ALGS)
def test_tsig_messages_both_ways(run, alg):
    spec, keyring = make_key(alg)
    # Our signed query verifies in dnspython.
    ours = bytes.fromhex(tool(run, "tsig-query", spec, "www.example.").stdout.strip())
    q = dns.message.from_wire(ours, keyring=keyring)
    assert q.had_tsig and q.keyname == KEYNAME and q.keyalgorithm == dns.name.from_text(alg)
    # A dnspython-signed answer to it verifies in ours, and one signed over another query's MAC does not.
    answer = dns.message.make_response(q).to_wire()
    assert tool(run, "tsig-check", spec, ours.hex(), answer.hex()).stdout.strip() == "success"
    other = their_query(keyring, alg)
    other.to_wire()
    stray = dns.message.make_response(dns.message.from_wire(other.to_wire(), keyring=keyring)).to_wire()
    r = tool(run, "tsig-check", spec, ours.hex(), stray.hex(), ok=False)
    assert r.status == 1 and r.stdout.strip() == "tsig verify failure"

    # dnspython's signed query is accepted by our server side, whose answer is signed over its MAC.
    query = their_query(keyring, alg)
    wire = query.to_wire()
    status, reply = serve(run, spec, wire)
    assert status == "result success status 0"
    resp = dns.message.from_wire(reply, keyring=keyring, request_mac=query.mac)
    assert resp.had_tsig and resp.rcode() == dns.rcode.NOERROR and resp.id == query.id


def tsig_record(wire):
    """The RCODE and the TSIG record of a message, read without checking the MAC."""
    _, rdata, rdlen = last_record(wire)
    return wire[3] & 0x0F, dns.rdata.from_wire(dns.rdataclass.ANY, dns.rdatatype.TSIG, wire, rdata, rdlen)


def test_tsig_error_answers(run):
    alg = "hmac-sha256."
    spec, keyring = make_key(alg)
    query = their_query(keyring, alg)
    wire = query.to_wire()

    # Unknown key and wrong secret: NOTAUTH with an unsigned TSIG carrying the error.
    for server_spec, status, error in (
            (f"other.key.:{alg}:{base64.b64encode(b'x' * 32).decode()}", 17, dns.tsig.PeerBadKey),
            (make_key(alg)[0], 16, dns.tsig.PeerBadSignature)):
        text, reply = serve(run, server_spec, wire)
        assert text == f"result tsig verify failure status {status}"
        with pytest.raises(error):
            dns.message.from_wire(reply, keyring=keyring, request_mac=query.mac)
        rcode, tsig = tsig_record(reply)
        assert rcode == dns.rcode.NOTAUTH and tsig.error == status and tsig.mac == b""

    # Time: inside the fudge passes; past it BADTIME, answered signed with the server's time.
    text, _ = serve(run, spec, wire, skew=-298)
    assert text == "result success status 0"
    text, reply = serve(run, spec, wire, skew=305)
    assert text == "result clocks are unsynchronized status 18"
    with pytest.raises(dns.tsig.PeerBadTime):
        dns.message.from_wire(reply, keyring=keyring, request_mac=query.mac)
    rcode, tsig = tsig_record(reply)
    assert rcode == dns.rcode.NOTAUTH and tsig.mac != b"" and len(tsig.other) == 6
    server_time = int.from_bytes(tsig.other, "big")
    assert abs(server_time - (int(time.time()) + 305)) <= 5


def test_tsig_stream_chains(run):
    alg = "hmac-sha1."
    spec, keyring = make_key(alg)
    ours = bytes.fromhex(tool(run, "tsig-query", spec, "example.").stdout.strip())
    q = dns.message.from_wire(ours, keyring=keyring)
    stream, ctx = [], None
    for _ in range(3):
        m = dns.message.make_response(q)
        stream.append(m.to_wire(multi=True, tsig_ctx=ctx))
        ctx = m.tsig_ctx
    r = tool(run, "tsig-check", spec, ours.hex(), *[w.hex() for w in stream])
    assert r.stdout.split() == ["success"] * 3
    # A message left out breaks the chain at the next one.
    r = tool(run, "tsig-check", spec, ours.hex(), stream[0].hex(), stream[2].hex(), ok=False)
    assert r.stdout.split("\n")[:2] == ["success", "tsig verify failure"]


# --- SIG(0) ---

def key_data(base):
    """Flags, algorithm and key field of the KEY record in a .key file."""
    with open(base + ".key") as f:
        line = next(l for l in f if l.strip() and not l.startswith(";"))
    fields = line.split()
    i = fields.index("KEY")
    return int(fields[i + 1]), int(fields[i + 3]), base64.b64decode("".join(fields[i + 4:]))


def public_key(alg, data):
    if alg == 8:
        if data[0] == 0:
            elen, data = int.from_bytes(data[1:3], "big"), data[3:]
        else:
            elen, data = data[0], data[1:]
        e, n = int.from_bytes(data[:elen], "big"), int.from_bytes(data[elen:], "big")
        return rsa.RSAPublicNumbers(e, n).public_key()
    x, y = int.from_bytes(data[:32], "big"), int.from_bytes(data[32:], "big")
    return ec.EllipticCurvePublicNumbers(x, y, ec.SECP256R1()).public_key()


def skip_name(wire, off):
    while True:
        n = wire[off]
        if n == 0:
            return off + 1
        if n & 0xC0 == 0xC0:
            return off + 2
        off += n + 1


def last_record(wire):
    """Offset of the last record (the SIG(0)), its rdata offset and length."""
    counts = struct.unpack(">HHHH", wire[4:12])
    off = 12
    for _ in range(counts[0]):
        off = skip_name(wire, off) + 4
    start = None
    for _ in range(sum(counts[1:])):
        start = off
        off = skip_name(wire, off)
        rdlen = struct.unpack(">H", wire[off + 8:off + 10])[0]
        rdata = off + 10
        off = rdata + rdlen
    return start, rdata, rdlen


def sig0_data(wire):
    """What RFC 2931 signs: the SIG rdata without the signature, then the message without
    the SIG record (ARCOUNT one lower). Also the fields and the signature."""
    start, rdata, rdlen = last_record(wire)
    rd = wire[rdata:rdata + rdlen]
    covered, alg, labels, ttl, expire, incept, tag = struct.unpack(">HBBIIIH", rd[:18])
    signer_end = skip_name(rd, 18)
    body = bytearray(wire[:start])
    ar = struct.unpack(">H", body[10:12])[0]
    body[10:12] = struct.pack(">H", ar - 1)
    fields = dict(covered=covered, alg=alg, labels=labels, ttl=ttl, expire=expire, incept=incept, tag=tag,
                  signer=dns.name.from_wire(rd, 18)[0])
    return rd[:signer_end] + bytes(body), rd[signer_end:], fields


@pytest.mark.parametrize("alg,bits", [(8, 1024), (13, 0)])
def test_sig0_both_ways(run, workdir, alg, bits):
    base = os.path.join(workdir, tool(run, "keygen", workdir, "client.example.", alg, bits, 0x0200, "key")
                        .stdout.strip().split("/")[-1])
    flags, kalg, data = key_data(base)
    assert (flags, kalg) == (0x0200, alg)
    pub = public_key(alg, data)

    # Ours, checked by python3-cryptography over the data it builds itself.
    wire = bytes.fromhex(tool(run, "sig0-query", base, "www.example.").stdout.strip())
    signed, sig, f = sig0_data(wire)
    now = int(time.time())
    assert f["covered"] == 0 and f["labels"] == 0 and f["ttl"] == 0 and f["alg"] == alg
    assert f["signer"] == dns.name.from_text("client.example.")
    assert abs(f["incept"] - (now - 300)) <= 5 and abs(f["expire"] - (now + 300)) <= 5
    if alg == 8:
        pub.verify(sig, signed, padding.PKCS1v15(), hashes.SHA256())
    else:
        pub.verify(encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big")),
                   signed, ec.ECDSA(hashes.SHA256()))
    assert tool(run, "sig0-verify", base, wire.hex()).stdout.strip() == "success"

    # Theirs: a SIG(0) built here with the private key from the .private file.
    priv = private_key(base, alg)
    q = bytearray(dns.message.make_query("www.example.", "A", use_edns=False).to_wire())
    q[10:12] = struct.pack(">H", 1)
    signer = dns.name.from_text("client.example.").to_wire()
    head = struct.pack(">HBBIIIH", 0, alg, 0, 0, now + 300, now - 300, f["tag"]) + signer
    tbs = head + bytes(q[:10]) + b"\x00\x00" + bytes(q[12:])
    if alg == 8:
        signature = priv.sign(tbs, padding.PKCS1v15(), hashes.SHA256())
    else:
        r_, s_ = decode_dss_signature(priv.sign(tbs, ec.ECDSA(hashes.SHA256())))
        signature = r_.to_bytes(32, "big") + s_.to_bytes(32, "big")
    rdata = head + signature
    msg = bytes(q) + b"\x00" + struct.pack(">HHIH", 24, 255, 0, len(rdata)) + rdata
    assert tool(run, "sig0-verify", base, msg.hex()).stdout.strip() == "success"
    tampered = bytearray(msg)
    tampered[3] ^= 0x10  # a header flag
    r = tool(run, "sig0-verify", base, bytes(tampered).hex(), ok=False)
    assert r.status == 1 and r.stdout.strip() != "success"


def private_key(base, alg):
    fields = {}
    with open(base + ".private") as f:
        for line in f:
            if ": " in line:
                k, v = line.rstrip("\n").split(": ", 1)
                fields[k] = v
    b = lambda k: int.from_bytes(base64.b64decode(fields[k]), "big")
    if alg == 8:
        pubnums = rsa.RSAPublicNumbers(b("PublicExponent"), b("Modulus"))
        return rsa.RSAPrivateNumbers(b("Prime1"), b("Prime2"), b("PrivateExponent"), b("Exponent1"),
                                     b("Exponent2"), b("Coefficient"), pubnums).private_key()
    return ec.derive_private_key(b("PrivateKey"), ec.SECP256R1())
