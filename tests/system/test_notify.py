"""Incoming NOTIFY on 127.0.0.1: the question checks, the exact zone a NOTIFY may name, the zone's
verdict as the answer (AA only on NOERROR) and the log lines, with dnspython as the notifying side."""
import socket
import struct

import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.query
import dns.rcode
import dns.rrset
import dns.tsigkeyring
import pytest

from daemon import daemon  # noqa: F401  (fixture)

KEYRING = dns.tsigkeyring.from_text({"k": ("hmac-sha256", "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0")})
ZONE = "$TTL 300\n@ SOA ns hostmaster 1 3600 900 604800 60\n@ NS ns\nns A 192.0.2.1\n"


@pytest.fixture
def notifyd(daemon, workdir):
    for name in ("example", "sl"):
        (workdir / f"{name}.db").write_text(ZONE)
    extra = ('key k { algorithm hmac-sha256; secret "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0"; };\n'
             f'zone "example" {{ type master; file "{workdir}/example.db"; }};\n'
             f'zone "sl" {{ type slave; masterfile-format text; file "{workdir}/sl.db"; masters {{ 127.0.0.9; }}; }};\n'
             'zone "ss" { type static-stub; server-addresses { 127.0.0.9; }; };\n')
    d = daemon(extra=extra)
    d.start("-g")
    return d


def notify(name, rdtype="SOA", keyring=None):
    q = dns.message.make_query(name, rdtype)
    q.flags = dns.flags.AA  # the opcode lives in the flags word: set it after them
    q.set_opcode(dns.opcode.NOTIFY)
    if keyring:
        q.use_tsig(keyring, keyname="k")
    return q


def send(port, q):
    return dns.query.udp(q, "127.0.0.1", port=port, timeout=5)


def send_raw(port, wire):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        s.sendto(wire, ("127.0.0.1", port))
        return dns.message.from_wire(s.recv(65535))


def question(name, qtype):
    return dns.name.from_text(name).to_wire() + struct.pack(">HH", qtype, 1)


def raw_notify(*questions):
    return struct.pack(">HHHHHH", 0x3131, (4 << 11) | 0x0400, len(questions), 0, 0, 0) + b"".join(questions)


def answer_only_notify():
    """No question; the answer's SOA gives the message its class, so intake lets it through."""
    m = dns.message.Message(id=0x3232)
    m.set_opcode(dns.opcode.NOTIFY)
    m.answer.append(dns.rrset.from_text("example.", 300, "IN", "SOA", "ns.example. h.example. 2 1 1 1 1"))
    return m.to_wire()


def test_master_zone_answers_noerror_with_aa(notifyd, port):
    r = send(port, notify("example."))
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AA and r.opcode() == dns.opcode.NOTIFY
    assert r.question[0].name == dns.name.from_text("example.")
    notifyd.wait_count("received notify for zone 'example'", 1)
    r = send(port, notify("example.", keyring=KEYRING))
    assert r.rcode() == dns.rcode.NOERROR and r.had_tsig
    notifyd.wait_count("received notify for zone 'example': TSIG 'k'", 1)


@pytest.mark.parametrize("name", ["ns.example.", "ss.", "nowhere."])
def test_not_an_exact_served_zone_is_notauth(notifyd, port, name):
    r = send(port, notify(name))
    assert r.rcode() == dns.rcode.NOTAUTH and not r.flags & dns.flags.AA
    notifyd.wait_count(f"received notify for zone '{name.rstrip('.')}': not authoritative", 1)


@pytest.mark.parametrize("wire, line", [
    (answer_only_notify(), "notify question section empty"),
    (raw_notify(question("example.", 6), question("example.", 1)), "notify question section contains multiple RRs"),
    (raw_notify(question("example.", 6), question("sl.", 6)), "notify question section contains multiple RRs"),
    (raw_notify(question("example.", 1)), "notify question section contains no SOA"),
])
def test_malformed_questions_are_formerr(notifyd, port, wire, line):
    r = send_raw(port, wire)
    assert r.rcode() == dns.rcode.FORMERR
    notifyd.wait_count(line, 1)


def test_slave_zone_gets_the_zone_result_without_aa(notifyd, port):
    # 127.0.0.1 is not the zone's master: the zone refuses it.
    r = send(port, notify("sl."))
    assert r.rcode() == dns.rcode.REFUSED and not r.flags & dns.flags.AA
    notifyd.wait_count("received notify for zone 'sl'", 1)
    notifyd.wait_count("refused notify from non-master: 127.0.0.1#", 1)
