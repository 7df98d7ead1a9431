"""A tarnsrv secondary of a dnspython primary on 127.0.0.1: the SOA queries at start and on NOTIFY,
the serial comparison, who may notify, and expiry when no primary answers."""
import time

import dns.flags
import dns.message
import dns.opcode
import dns.query
import dns.rcode
import pytest

from conftest import free_port
from daemon import daemon  # noqa: F401  (fixture)
from dnsresponder import Responder, answer


def zonetext(serial, expire=604800):
    return f"$TTL 300\n@ SOA ns hostmaster {serial} 3600 900 {expire} 60\n@ NS ns\nns A 192.0.2.1\n"


class Primary:
    """Answers SOA queries for example. with the serial it is set to (None: silence)."""

    def __init__(self, serial):
        self.serial = serial
        self.port = free_port()
        self.responder = Responder(self.port, self.handle)

    def handle(self, query, wire, transport):
        if self.serial is None:
            return None
        return answer(query, f"example. 300 IN SOA ns.example. hostmaster.example. {self.serial} 3600 900 604800 60")

    def soa_queries(self):
        return [q for q, _ in self.responder.queries
                if isinstance(q, dns.message.Message) and q.question and q.question[0].rdtype == 6]

    def wait_queries(self, n, timeout=20.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if len(self.soa_queries()) >= n:
                return
            time.sleep(0.05)
        raise AssertionError(f"{len(self.soa_queries())} SOA queries, wanted {n}")


@pytest.fixture
def primary():
    p = Primary(1)
    with p.responder:
        yield p


def secondary(daemon, workdir, primary, serial=1, expire=604800, extra_zone=""):
    (workdir / "example.db").write_text(zonetext(serial, expire))
    d = daemon(options="\tmin-retry-time 1;\n\tmin-refresh-time 1;\n",
               extra=f'zone "example" {{ type slave; masterfile-format text; file "{workdir}/example.db"; '
                     f'masters {{ 127.0.0.1 port {primary.port}; }}; {extra_zone} }};\n')
    d.start("-g", "-d", "1")
    return d


def notify(serial=None):
    q = dns.message.make_query("example.", "SOA")
    q.flags = dns.flags.AA
    q.set_opcode(dns.opcode.NOTIFY)
    if serial is not None:
        q.answer.append(answer(q, f"example. 300 IN SOA ns.example. h.example. {serial} 1 1 1 1").answer[0])
    return q


def test_start_asks_the_primary_and_compares_serials(daemon, workdir, primary, port):
    d = secondary(daemon, workdir, primary)
    primary.wait_queries(1)
    q = primary.soa_queries()[0]
    assert q.question[0].name.to_text() == "example." and not q.flags & dns.flags.RD
    d.wait_count("refresh: zone is up to date", 1)
    r = dns.query.udp(dns.message.make_query("example.", "SOA"), "127.0.0.1", port=port, timeout=5)
    assert r.rcode() == dns.rcode.NOERROR and r.answer[0][0].serial == 1

    # NOTIFY from the primary's address: accepted (AA), and the zone asks again.
    primary.serial = 0xffffffff  # RFC 1982: below 1
    r = dns.query.udp(notify(), "127.0.0.1", port=port, timeout=5)
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AA
    primary.wait_queries(2)
    d.wait_count("serial 4294967295 received from master 127.0.0.1#", 1)

    # A NOTIFY with a serial not above ours costs no query.
    r = dns.query.udp(notify(serial=1), "127.0.0.1", port=port, timeout=5)
    assert r.rcode() == dns.rcode.NOERROR
    d.wait_count("notify from 127.0.0.1#", 1)
    time.sleep(0.5)
    assert len(primary.soa_queries()) == 2


def test_notify_from_elsewhere_needs_allow_notify(daemon, workdir, primary, port):
    d = secondary(daemon, workdir, primary, extra_zone="allow-notify { 127.0.0.3; };")
    primary.wait_queries(1)
    for source, rcode in (("127.0.0.2", dns.rcode.REFUSED), ("127.0.0.3", dns.rcode.NOERROR)):
        r = dns.query.udp(notify(), "127.0.0.1", port=port, timeout=5, source=source)
        assert r.rcode() == rcode, source
    d.wait_count("refused notify from non-master: 127.0.0.2#", 1)
    primary.wait_queries(2)


def test_silent_primary_lets_the_zone_expire(daemon, workdir, primary, port):
    primary.serial = None
    d = secondary(daemon, workdir, primary, expire=3)
    d.wait_count("zone expired", 1, timeout=20)
    r = dns.query.udp(dns.message.make_query("example.", "SOA"), "127.0.0.1", port=port, timeout=5)
    assert r.rcode() == dns.rcode.SERVFAIL
    assert (workdir / "example.db").exists()  # the copy stays for a restart
