"""Diffie-Hellman TKEY against the daemon's configured key pair (tkey-dhkey, tkey-domain):
python3-cryptography computes the client's half and the shared secret; the negotiated key signs
queries, survives a reload, deletes itself; a missing key pair fails the load."""
import base64
import os
import re

import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdatatype
import dns.tsig
import pytest

from conftest import BIN
from daemon import daemon  # noqa: F401  (fixture)
from tkeyclient import key_rdata, private_params, server_public, shared_secret, tkey_query

ADMIN = dns.name.from_text("admin.key.")
SECRET = base64.b64encode(b"0123456789abcdef0123456789abcdef").decode()
ZONE = """$TTL 300
@ IN SOA ns hostmaster 1 3600 600 86400 300
@ IN NS ns
ns IN A 127.0.0.1
www IN A 192.0.2.1
"""


def admin_ring():
    return {ADMIN: dns.tsig.Key(ADMIN, SECRET, "hmac-sha256.")}


@pytest.fixture
def dhkey(run, workdir):
    """A 1024-bit Diffie-Hellman key pair of the server in its directory: (name, id, group)."""
    if not (BIN / "keysmith").is_file():
        pytest.skip("keysmith is not built")
    r = run("keysmith", "-a", "DH", "-b", "1024", "-n", "HOST", "-T", "KEY", "tkey.example.")
    assert r.status == 0, r
    base = r.stdout.strip().splitlines()[-1]
    keyid = int(re.search(r"\+002\+(\d+)$", base).group(1))
    return keyid, private_params(workdir / f"{base}.private")


def conf(keyid):
    options = f'\ttkey-dhkey "tkey.example." {keyid};\n\ttkey-domain "keys.example.";\n'
    extra = (f'key "{ADMIN}" {{ algorithm hmac-sha256; secret "{SECRET}"; }};\n'
             'zone "example" { type master; file "example.db"; };\n')
    return options, extra


def negotiate(d, params, owner):
    """Mode 2 for owner, signed with the admin key: (answer, TKEY record, shared secret)."""
    mine = params.generate_private_key()
    nonce = os.urandom(16)
    q = tkey_query(owner, 2, nonce, client=("client.example.", key_rdata(params, mine.public_key().public_numbers().y)),
                   keyring=admin_ring(), keyname=ADMIN)
    r = dns.query.udp(q, "127.0.0.1", port=d.port, timeout=5)
    assert r.had_tsig and r.rcode() == dns.rcode.NOERROR, r
    tkey = next(rr for rr in r.answer if rr.rdtype == dns.rdatatype.TKEY)
    assert tkey[0].error == 0, tkey
    return r, tkey, shared_secret(mine, params, server_public(r), nonce, tkey[0].key)


def signed_ask(d, name, secret):
    ring = {name: dns.tsig.Key(name, base64.b64encode(secret).decode(), "hmac-sha256.")}
    q = dns.message.make_query("www.example.", "A")
    q.use_tsig(ring, name)
    return dns.query.udp(q, "127.0.0.1", port=d.port, timeout=5)


def test_negotiated_key_signs_survives_reload_and_deletes_itself(daemon, workdir, dhkey):
    keyid, params = dhkey
    (workdir / "example.db").write_text(ZONE)
    d = daemon(*conf(keyid))
    d.start("-g")
    name = dns.name.from_text("newkey.example.")
    _, tkey, secret = negotiate(d, params, name)
    assert tkey.name == name
    # dnspython verifies the answer's signature with the derived key.
    r = signed_ask(d, name, secret)
    assert r.had_tsig and [rd.to_text() for rd in r.answer[0]] == ["192.0.2.1"]
    d.reload()
    assert signed_ask(d, name, secret).answer
    # Delete, signed with the key itself: then it is unknown.
    ring = {name: dns.tsig.Key(name, base64.b64encode(secret).decode(), "hmac-sha256.")}
    q = tkey_query(name, 5, keyring=ring, keyname=name)
    r = dns.query.udp(q, "127.0.0.1", port=d.port, timeout=5)
    assert next(rr for rr in r.answer if rr.rdtype == dns.rdatatype.TKEY)[0].error == 0
    with pytest.raises(dns.tsig.PeerBadKey):
        signed_ask(d, name, secret)
    assert d.stop() == 0


def test_server_names_the_key_under_its_domain(daemon, workdir, dhkey):
    keyid, params = dhkey
    (workdir / "example.db").write_text(ZONE)
    d = daemon(*conf(keyid))
    d.start("-g")
    _, tkey, secret = negotiate(d, params, dns.name.root)
    assert tkey.name.parent() == dns.name.from_text("keys.example.")
    label = tkey.name.labels[0]
    assert len(label) == 16 and all(c in b"0123456789abcdef" for c in label)
    assert signed_ask(d, tkey.name, secret).answer
    assert d.stop() == 0


def test_missing_key_pair(daemon, workdir, dhkey):
    keyid, params = dhkey
    (workdir / "example.db").write_text(ZONE)
    options, extra = conf(keyid + 1 if keyid < 65535 else keyid - 1)
    d = daemon(options, extra)
    d.start("-g", wait=None)
    assert d.wait() == 1
    assert "configuring TKEY: " in d.text()
    assert "exiting (due to fatal error)" in d.text()

    # Started well, then reloaded with a missing pair: the load fails, the old key goes on.
    d = daemon(*conf(keyid))
    d.start("-g")
    d.write_conf(options, extra)
    d.reload()
    assert "reloading configuration failed" in d.text()
    negotiate(d, params, dns.name.from_text("after.example."))
    assert d.stop() == 0
