"""TKEY (RFC 2930) against a client written here with python3-cryptography's Diffie-Hellman:
both sides derive the same key, a query signed with it verifies against the server's dynamic
ring, the key can be deleted with itself, and the refusals are the ones the server promises.
dst-tool tkey-serve plays the server, one request per line of its standard input.
"""
import base64
import os
import subprocess

import dns.message
import dns.name
import dns.rdatatype
import dns.tsig
import pytest
from cryptography.hazmat.primitives.asymmetric import dh

from conftest import program
from daemon import daemon  # noqa: F401  (fixture)
from tkeyclient import key_rdata, private_params, server_public, shared_secret, tkey_query

ADMIN = dns.name.from_text("admin.key.")
SECRET = base64.b64encode(b"0123456789abcdef0123456789abcdef").decode()
DOMAIN = "keys.example."


class Server:
    def __init__(self, workdir, base):
        self.proc = subprocess.Popen([program("dst-tool"), "tkey-serve", base, f"{ADMIN}:hmac-sha256.:{SECRET}",
                                      DOMAIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     cwd=workdir)

    def ask(self, wire):
        self.proc.stdin.write(wire.hex() + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(10) == 0


@pytest.fixture
def server(run, workdir):
    base = run(program("dst-tool"), "keygen", workdir, "server.example.", 2, 1024, 0x0200, "key").stdout.strip()
    s = Server(workdir, base)
    s.params = private_params(base + ".private")
    yield s
    s.close()


def admin_ring():
    return {ADMIN: dns.tsig.Key(ADMIN, SECRET, "hmac-sha256.")}


def answer_of(reply, query, keyring):
    assert reply.startswith("answer "), reply
    return dns.message.from_wire(bytes.fromhex(reply[7:]), keyring=keyring, request_mac=query.mac)


def signed_query(name, secret, alg="hmac-sha256."):
    q = dns.message.make_query("www.example.", "A", use_edns=False)
    q.use_tsig({name: dns.tsig.Key(name, secret, alg)}, name)
    return q.to_wire()


def test_diffie_hellman_key_agreed_used_and_deleted(server):
    mine = server.params.generate_private_key()
    nonce = os.urandom(16)
    data = key_rdata(server.params, mine.public_key().public_numbers().y)
    q = tkey_query("newkey.example.", 2, nonce, client=("client.example.", data), keyring=admin_ring(),
                   keyname=ADMIN)
    resp = answer_of(server.ask(q.to_wire()), q, admin_ring())
    tkey = next(r for r in resp.answer if r.rdtype == dns.rdatatype.TKEY)
    assert tkey.name == dns.name.from_text("newkey.example.")
    t = tkey[0]
    assert t.error == 0 and t.mode == 2 and len(t.key) == 16
    assert 0 < t.expiration - t.inception <= 3600
    # The server's KEY: RFC 2539 data, the prime possibly in its compact form.
    secret = shared_secret(mine, server.params, server_public(resp), nonce, t.key)
    secret = base64.b64encode(secret).decode()
    name = dns.name.from_text("newkey.example.")

    assert server.ask(signed_query(name, secret)) == "verify success status 0 signer newkey.example"
    wrong = base64.b64encode(os.urandom(32)).decode()
    assert server.ask(signed_query(name, wrong)) == "verify tsig verify failure status 16 signer -"

    # Delete: the key itself must sign it; then the key is unknown.
    ring = {name: dns.tsig.Key(name, secret, "hmac-sha256.")}
    q = tkey_query("newkey.example.", 5, keyring=ring, keyname=name)
    resp = answer_of(server.ask(q.to_wire()), q, ring)
    assert next(r for r in resp.answer if r.rdtype == dns.rdatatype.TKEY)[0].error == 0
    assert server.ask(signed_query(name, secret)) == "verify tsig verify failure status 17 signer -"


def test_server_named_key_and_refusals(server):
    mine = server.params.generate_private_key()
    data = key_rdata(server.params, mine.public_key().public_numbers().y)
    # A root owner: the server names the key, 16 hex digits under its domain.
    q = tkey_query(".", 2, os.urandom(16), client=("client.example.", data), keyring=admin_ring(), keyname=ADMIN)
    resp = answer_of(server.ask(q.to_wire()), q, admin_ring())
    owner = next(r for r in resp.answer if r.rdtype == dns.rdatatype.TKEY).name
    assert owner.parent() == dns.name.from_text(DOMAIN)
    assert len(owner.labels[0]) == 16 and all(c in b"0123456789abcdef" for c in owner.labels[0])

    # Unsigned: refused. GSS-API: BADMODE (unsigned, as such requests come).
    q = tkey_query("other.example.", 2, os.urandom(16), client=("client.example.", data))
    assert server.ask(q.to_wire()) == "result REFUSED"
    q = tkey_query("gss.example.", 3, os.urandom(32), algorithm="gss-tsig.")
    resp = answer_of(server.ask(q.to_wire()), q, None)
    assert next(r for r in resp.answer if r.rdtype == dns.rdatatype.TKEY)[0].error == 19
    # A client KEY of another group: BADKEY.
    other = dh.generate_parameters(2, 512)
    far = key_rdata(other, other.generate_private_key().public_key().public_numbers().y)
    q = tkey_query("far.example.", 2, os.urandom(16), client=("client.example.", far), keyring=admin_ring(),
                   keyname=ADMIN)
    resp = answer_of(server.ask(q.to_wire()), q, admin_ring())
    assert next(r for r in resp.answer if r.rdtype == dns.rdatatype.TKEY)[0].error == 17


def test_daemon_answers_tkey(daemon):
    """The daemon's query engine hands TKEY requests to the library: without a configured
    Diffie-Hellman key a signed request gets BADMODE in a signed answer, GSS-API gets BADMODE,
    and an unsigned Diffie-Hellman request REFUSED."""
    import dns.query
    import dns.rcode
    d = daemon(extra=f'key "{ADMIN}" {{ algorithm hmac-sha256; secret "{SECRET}"; }};\n')
    d.start("-g")
    params = dh.generate_parameters(2, 512)
    data = key_rdata(params, params.generate_private_key().public_key().public_numbers().y)

    def tkey_error(r):
        return next(rr for rr in r.answer if rr.rdtype == dns.rdatatype.TKEY)[0].error

    q = tkey_query("newkey.example.", 2, os.urandom(16), client=("client.example.", data), keyring=admin_ring(),
                   keyname=ADMIN)
    r = dns.query.udp(q, "127.0.0.1", port=d.port, timeout=5)
    assert r.had_tsig and r.rcode() == dns.rcode.NOERROR and tkey_error(r) == 19
    q = tkey_query("gss.example.", 3, os.urandom(32), algorithm="gss-tsig.")
    r = dns.query.udp(q, "127.0.0.1", port=d.port, timeout=5)
    assert tkey_error(r) == 19
    q = tkey_query("newkey.example.", 2, os.urandom(16), client=("client.example.", data))
    r = dns.query.udp(q, "127.0.0.1", port=d.port, timeout=5)
    assert r.rcode() == dns.rcode.REFUSED
