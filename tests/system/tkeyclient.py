"""The client half of Diffie-Hellman TKEY (RFC 2930, RFC 2539) with python3-cryptography."""
import base64
import hashlib
import struct
import time

import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rdtypes.ANY.TKEY
import dns.rrset
from cryptography.hazmat.primitives.asymmetric import dh


def key_rdata(params, public):
    """RFC 2539 KEY data in the full form: prime, generator and public value with their lengths."""
    nums = params.parameter_numbers()

    def field(n):
        b = n.to_bytes((n.bit_length() + 7) // 8, "big")
        return struct.pack(">H", len(b)) + b
    return struct.pack(">HBB", 0x0200, 3, 2) + field(nums.p) + field(nums.g) + field(public)


def tkey_query(owner, mode, nonce=b"", algorithm="hmac-sha256.", client=None, keyring=None, keyname=None):
    q = dns.message.make_query(owner, dns.rdatatype.TKEY, use_edns=False)
    now = int(time.time())
    tkey = dns.rdtypes.ANY.TKEY.TKEY(dns.rdataclass.ANY, dns.rdatatype.TKEY, dns.name.from_text(algorithm),
                                     now, now + 3600, mode, 0, nonce, b"")
    q.additional.append(dns.rrset.from_rdata(owner, 0, tkey))
    if client is not None:
        name, data = client
        key = dns.rdata.GenericRdata(dns.rdataclass.IN, dns.rdatatype.KEY, data)
        q.additional.append(dns.rrset.from_rdata(name, 0, key))
    if keyring is not None:
        q.use_tsig(keyring, keyname)
    return q


def private_params(path):
    """The Diffie-Hellman group of a key pair's .private file."""
    fields = {}
    with open(path) as f:
        for line in f:
            if ": " in line:
                k, v = line.rstrip("\n").split(": ", 1)
                if "(" in k:  # the key's values; the rest is metadata
                    fields[k] = int.from_bytes(base64.b64decode(v), "big")
    return dh.DHParameterNumbers(fields["Prime(p)"], fields["Generator(g)"]).parameters()


def server_public(resp):
    """The public value of the server's KEY record in a TKEY answer."""
    kd = next(r for r in resp.answer if r.rdtype == dns.rdatatype.KEY)[0].to_digestable()[4:]
    plen = struct.unpack(">H", kd[:2])[0]
    off = 2 + plen
    glen = struct.unpack(">H", kd[off:off + 2])[0]
    off += 2 + glen
    ylen = struct.unpack(">H", kd[off:off + 2])[0]
    return int.from_bytes(kd[off + 2:off + 2 + ylen], "big")


def shared_secret(mine, params, y, nonce, server_nonce):
    """RFC 2930 4.1, computed from the DH value as a number (no leading zero bytes)."""
    theirs = dh.DHPublicNumbers(y, params.parameter_numbers()).public_key()
    value = mine.exchange(theirs).lstrip(b"\0")
    digests = hashlib.md5(nonce + value).digest() + hashlib.md5(server_nonce + value).digest()
    size = max(len(value), len(digests))
    return bytes(a ^ b for a, b in zip(value.ljust(size, b"\0"), digests.ljust(size, b"\0")))
