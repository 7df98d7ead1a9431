"""Managed keys (RFC 5011) in a recursive tarnsrv: its root, served by dnspython on 127.0.0.2 and
signed there (python3-cryptography), rolls its keys while the resolver holds the root's first key
as an initial `managed-keys` key.

The resolver refreshes the root's DNSKEY set at start-up and keeps what it learns in
managed-keys.tarn: a new key waits out its 30-day add hold-down (the unit tests cover its end on a
virtual clock), a key that revokes itself stops being trusted at once, and the state, not the
configured initial key, decides after a restart.
"""
import base64
import re
import time

import dns.dnssec
import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import pytest
from cryptography.hazmat.primitives.asymmetric import ec

from conftest import free_port
from daemon import daemon  # noqa: F401  (fixture)
from dnsresponder import Responder

ROOT = dns.name.root
REVOKE = 0x0080
DAY = 86400
KEY = "ctl-key"
SECRET = base64.b64encode(b"managed-keys-test").decode()


class Key:
    """An ECDSA P-256 root key-signing key; `revoked` gives its DNSKEY with the REVOKE flag."""

    def __init__(self):
        self.private = ec.generate_private_key(ec.SECP256R1())

    def dnskey(self, revoked=False):
        return dns.dnssec.make_dnskey(self.private.public_key(), 13, flags=257 | (REVOKE if revoked else 0))

    def tag(self, revoked=False):
        return dns.dnssec.key_id(self.dnskey(revoked))


class Root:
    """The root zone: its DNSKEY set (published keys, signed by signers), and the data below it
    (a.root.test., www.example.) signed by one key."""

    def __init__(self, port):
        self.sets = {}
        self.responder = Responder(port, self.handler, address="127.0.0.2")

    def publish(self, keys, signers, data):
        now = int(time.time())

        def signed(name, rdtype, texts, by):
            rrset = dns.rrset.from_text_list(name, 3600, "IN", rdtype, texts)
            sigs = [dns.dnssec.sign(rrset, k.private, ROOT, k.dnskey(revoked), inception=now - 3600,
                                    expiration=now + 30 * DAY) for k, revoked in by]
            return rrset, dns.rrset.from_rdata_list(name, 3600, sigs)

        dnskeys = dns.rrset.from_rdata_list(ROOT, 3600, [k.dnskey(revoked) for k, revoked in keys])
        sigs = [dns.dnssec.sign(dnskeys, k.private, ROOT, k.dnskey(revoked), inception=now - 3600,
                                expiration=now + 30 * DAY) for k, revoked in signers]
        self.sets = {
            (ROOT, dns.rdatatype.DNSKEY): (dnskeys, dns.rrset.from_rdata_list(ROOT, 3600, sigs)),
            (ROOT, dns.rdatatype.NS): signed(ROOT, "NS", ["a.root.test."], [(data, False)]),
            (dns.name.from_text("a.root.test."), dns.rdatatype.A):
                signed("a.root.test.", "A", ["127.0.0.2"], [(data, False)]),
            (dns.name.from_text("www.example."), dns.rdatatype.A):
                signed("www.example.", "A", ["192.0.2.1"], [(data, False)]),
        }

    def handler(self, query, wire, transport):
        q = query.question[0]
        reply = dns.message.make_response(query)
        reply.flags |= dns.flags.AA
        found = self.sets.get((q.name, q.rdtype))
        if found is None:
            reply.set_rcode(dns.rcode.NXDOMAIN)
            return reply
        reply.answer.append(found[0])
        if query.ednsflags & dns.flags.DO:
            reply.answer.append(found[1])
        return reply


@pytest.fixture
def root(port):
    r = Root(port)
    with r.responder:
        yield r


def resolver(daemon, workdir, port, initial):
    """A validating resolver trusting `initial` as the root's initial managed key, with a control
    channel for tarnctl."""
    hints = workdir / "root.hints"
    hints.write_text(". 3600000 NS a.root.test.\na.root.test. 3600000 A 127.0.0.2\n")
    cport = free_port()
    (workdir / "tarnctl.conf").write_text(
        f'key "{KEY}" {{ algorithm hmac-md5; secret "{SECRET}"; }};\n'
        f"options {{ default-server 127.0.0.1; default-key {KEY}; default-port {cport}; }};\n")
    k = initial.dnskey()
    extra = (f'zone "." {{ type hint; file "{hints}"; }};\n'
             f'managed-keys {{ . initial-key 257 3 13 "{base64.b64encode(k.key).decode()}"; }};\n'
             f'key "{KEY}" {{ algorithm hmac-md5; secret "{SECRET}"; }};\n'
             f"controls {{ inet 127.0.0.1 port {cport} allow {{ 127.0.0.1; }} keys {{ {KEY}; }}; }};\n")
    options = f"\tport {port};\n\trecursion yes;\n\tdnssec-validation yes;\n"
    d = daemon(options, extra)
    # local_conf's own empty controls statement would come first: drop it.
    d.conf.write_text(d.conf.read_text().replace("controls { };\n", "", 1))
    return d


def records(path):
    """The KEYDATA records of a managed-keys file: (refresh, add hold-down, remove hold-down, flags)."""
    out = []
    for line in path.read_text().splitlines():
        m = re.search(r"KEYDATA\s+(\d{14})\s+(\d{14})\s+(\d{14})\s+(\d+)\s+3\s+13\s", line)
        if m:
            out.append((m[1], m[2], m[3], int(m[4])))
    return sorted(out, key=lambda r: r[3])


def wait_records(path, want, timeout=30.0):
    """The records once want(records) holds (the start-up refresh has been written)."""
    deadline = time.monotonic() + timeout
    got = []
    while time.monotonic() < deadline:
        if path.exists():
            got = records(path)
            if want(got):
                return got
        time.sleep(0.05)
    raise AssertionError(f"managed-keys state never became what was wanted: {got}")


def secroots(run, workdir):
    r = run("tarnctl", "-c", workdir / "tarnctl.conf", "secroots")
    assert r.status == 0, r
    return (workdir / "tarnsrv.secroots").read_text()


def ask(port, name):
    q = dns.message.make_query(name, "A", want_dnssec=True)
    return dns.query.udp(q, "127.0.0.1", port=port, timeout=10)


UNSET = "19700101000000"


def test_a_new_key_is_pending_and_its_state_survives_a_restart(root, daemon, workdir, port, run):
    k1, k2 = Key(), Key()
    root.publish([(k1, False), (k2, False)], signers=[(k1, False)], data=k1)
    d = resolver(daemon, workdir, port, k1)
    d.start("-g")
    assert d.count("set up managed keys zone for view _default, file 'managed-keys.tarn'") == 1
    path = workdir / "managed-keys.tarn"
    state = wait_records(path, lambda rs: len(rs) == 2)
    (t1, hold1, rem1, f1), (t2, hold2, rem2, f2) = state
    assert (f1, f2) == (257, 257) and t1 == t2 and rem1 == rem2 == UNSET
    # One trusted, one waiting out the hold-down, about 30 days ahead.
    assert sorted([hold1, hold2])[0] == UNSET, state
    pending = time.strptime(max(hold1, hold2), "%Y%m%d%H%M%S")
    assert 29 * DAY < time.mktime(pending) - time.mktime(time.gmtime()) <= 31 * DAY
    assert f"managed-keys: .: new key {k2.tag()}/ECDSAP256SHA256 pending until {max(hold1, hold2)}" in d.text()
    assert oct(path.stat().st_mode & 0o777) == "0o644"
    # The file loads as a zone by itself (its apex NS names no address: it serves nothing).
    assert run("tarnsrv-checkzone", "-q", "-i", "none", ".", path).status == 0

    r = ask(port, "www.example.")
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AD, r
    text = secroots(run, workdir)
    assert f"./ECDSAP256SHA256/{k1.tag()} ; managed\n" in text, text
    assert f"./ECDSAP256SHA256/{k2.tag()} ; managed" not in text, text
    assert f"./ECDSAP256SHA256/{k2.tag()} ; pending until {max(hold1, hold2)}; next refresh " in text, text

    before = path.read_text()
    d.stop()
    d.start("-g")
    # The next refresh is an hour or more away: the restart takes the state as it was.
    assert path.read_text() == before
    r = ask(port, "www.example.")
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AD, r
    assert f"./ECDSAP256SHA256/{k2.tag()} ; pending until " in secroots(run, workdir)
    # A reload hands the same zone, and its state, to the new view.
    d.reload()
    assert "reloading configuration succeeded" in d.text()
    assert d.count("set up managed keys zone for view _default") == 1
    assert path.read_text() == before
    assert f"./ECDSAP256SHA256/{k2.tag()} ; pending until " in secroots(run, workdir)
    r = ask(port, "www.example.")
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AD, r


def test_a_self_revoked_key_is_untrusted_at_once_and_stays_so(root, daemon, workdir, port, run):
    k1, k2 = Key(), Key()
    root.publish([(k1, True), (k2, False)], signers=[(k1, True), (k2, False)], data=k2)
    d = resolver(daemon, workdir, port, k1)
    d.start("-g")
    path = workdir / "managed-keys.tarn"
    state = wait_records(path, lambda rs: len(rs) == 2 and rs[1][3] == 257 | REVOKE)
    (_, hold2, _, f2), (_, hold1, rem1, f1) = state
    assert f2 == 257 and hold2 != UNSET  # K2 waits out its hold-down
    assert hold1 == UNSET and rem1 != UNSET  # K1 revoked, to be removed after 30 days
    text = d.text()
    assert f"managed-keys: .: key {k1.tag(revoked=True)}/ECDSAP256SHA256 revoked" in text
    assert "managed-keys: .: no valid key; validation below it fails" in text
    # No trusted key is left: below the root everything is bogus, never insecure.
    assert ask(port, "www.example.").rcode() == dns.rcode.SERVFAIL
    assert ". ; managed, no valid key\n" in secroots(run, workdir)

    d.stop()
    d.start("-g")
    # The configured initial key does not come back: the stored state wins.
    assert records(path) == state
    assert ask(port, "www.example.").rcode() == dns.rcode.SERVFAIL
    assert ". ; managed, no valid key\n" in secroots(run, workdir)

    # State that does not parse stops the start rather than being lost.
    d.stop()
    path.write_text(path.read_text().replace("KEYDATA", "KEYDATA garbage", 1))
    d.start("-g", wait=None)
    assert d.wait() != 0
    assert "managed-keys.tarn" in d.text() and "failed" in d.text(), d.text()
