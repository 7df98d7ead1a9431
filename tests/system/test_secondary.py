"""A tarnsrv secondary of a dnspython primary on 127.0.0.1: the SOA queries at start and on NOTIFY,
the serial comparison, who may notify, expiry when no primary answers, and AXFR in (with TSIG, and from
primaries that break the stream)."""
import os
import signal
import threading
import time

import dns.flags
import dns.message
import dns.opcode
import dns.rdatatype
import dns.query
import dns.rcode
import dns.rrset
import dns.tsigkeyring
import pytest

from conftest import free_port
from daemon import Daemon, daemon  # noqa: F401  (fixture)
from dnsresponder import Responder, answer


def zonetext(serial, expire=604800):
    return f"$TTL 300\n@ SOA ns hostmaster {serial} 3600 900 {expire} 60\n@ NS ns\nns A 192.0.2.1\n"


SECRET = "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0"
KEYRING = dns.tsigkeyring.from_text({"k": ("hmac-sha256", SECRET)})


def soa(serial, ttl=300):
    return f"example. {ttl} IN SOA ns.example. hostmaster.example. {serial} 3600 900 604800 60"


def records(serial):
    return [soa(serial), "example. 300 IN NS ns.example.", "ns.example. 300 IN A 192.0.2.1",
            f"www.example. 300 IN A 192.0.2.{serial % 250 + 2}", soa(serial)]


class Primary:
    """Answers SOA queries for example. with the serial it is set to (None: silence), and AXFR with
    the records of that serial (`broken` may rewrite the list of records, or the messages, first)."""

    def __init__(self, serial, keyring=None):
        self.serial = serial
        self.broken = None
        self.ixfr = None  # (our serial, theirs) -> records, or a handler for the whole answer
        self.port = free_port()
        self.responder = Responder(self.port, self.handle, keyring=keyring)

    def handle(self, query, wire, transport):
        if self.serial is None:
            return None
        qtype = query.question[0].rdtype
        if qtype not in (dns.rdatatype.AXFR, dns.rdatatype.IXFR):
            return answer(query, soa(self.serial))
        if qtype == dns.rdatatype.IXFR and self.ixfr is not None:
            recs = self.ixfr(query.authority[0][0].serial, self.serial)
            if not isinstance(recs, list):
                return recs(query)
        else:
            recs = records(self.serial)
        if self.broken is not None:
            recs = self.broken(recs)
        # Two messages: the first two records, then the rest (signed: one message).
        first = dns.message.make_response(query)
        rest = dns.message.make_response(query)
        rest.question = []
        split = len(recs) if query.had_tsig else 2
        for msg, part in ((first, recs[:split]), (rest, recs[split:])):
            for text in part:
                msg.answer.append(dns.rrset.from_text(*text.split(None, 4)))
        return [first] if query.had_tsig else [first, rest]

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


def secondary(daemon, workdir, primary, serial=1, expire=604800, extra_zone="", age=0):
    """A secondary of primary; its copy's file written `age` seconds ago."""
    (workdir / "example.db").write_text(zonetext(serial, expire))
    if age:
        then = time.time() - age
        os.utime(workdir / "example.db", (then, then))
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


def test_expiry_counts_from_when_the_copy_was_last_confirmed(daemon, workdir, primary, port):
    # A copy written two hours ago with an expire of one hour has expired: a restart serves it not.
    primary.serial = None
    d = secondary(daemon, workdir, primary, expire=3600, age=7200)
    d.wait_count("zone expired", 1, timeout=10)
    r = dns.query.udp(dns.message.make_query("example.", "SOA"), "127.0.0.1", port=port, timeout=5)
    assert r.rcode() == dns.rcode.SERVFAIL


def test_a_confirmed_copy_counts_its_expiry_from_the_confirmation(daemon, workdir, primary, port):
    d = secondary(daemon, workdir, primary, age=7200)
    d.wait_count("refresh: zone is up to date", 1)
    end = time.monotonic() + 5
    while os.stat(workdir / "example.db").st_mtime < time.time() - 600 and time.monotonic() < end:
        time.sleep(0.05)
    assert os.stat(workdir / "example.db").st_mtime > time.time() - 600
    r = dns.query.udp(dns.message.make_query("example.", "SOA"), "127.0.0.1", port=port, timeout=5)
    assert r.rcode() == dns.rcode.NOERROR


def dig_all(port):
    """The secondary's records, by queries (outgoing AXFR may be closed to us)."""
    out = {}
    for name, rdtype in (("example.", "SOA"), ("example.", "NS"), ("ns.example.", "A"), ("www.example.", "A")):
        r = dns.query.udp(dns.message.make_query(name, rdtype), "127.0.0.1", port=port, timeout=5)
        out[(name, rdtype)] = (r.rcode(), sorted(rr.to_text() for rrset in r.answer for rr in rrset))
    return out


def wait_serial(port, serial, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        r = dns.query.udp(dns.message.make_query("example.", "SOA"), "127.0.0.1", port=port, timeout=5)
        if r.rcode() == dns.rcode.NOERROR and r.answer and r.answer[0][0].serial == serial:
            return
        time.sleep(0.1)
    raise AssertionError(f"serial {serial} not served")


def fresh_secondary(daemon, workdir, primary, keyclause="", extra=""):
    d = daemon(options="\tmin-retry-time 1;\n\tmin-refresh-time 1;\n",
               extra=f'key k {{ algorithm hmac-sha256; secret "{SECRET}"; }};\n{extra}'
                     f'zone "example" {{ type slave; file "{workdir}/example.bk"; '
                     f'masters {{ 127.0.0.1 port {primary.port}{keyclause}; }}; }};\n')
    d.start("-g", "-d", "1")
    return d


def test_axfr_follows_the_primary_and_survives_a_restart(daemon, workdir, primary, port):
    d = fresh_secondary(daemon, workdir, primary)
    wait_serial(port, 1)
    d.wait_count("transfer of 'example/IN' from 127.0.0.1#", 1)
    d.wait_count("AXFR started", 1)
    d.wait_count("ended: 2 messages, 5 records", 1)
    got = dig_all(port)
    assert got[("www.example.", "A")] == (dns.rcode.NOERROR, ["192.0.2.3"])
    assert got[("example.", "NS")] == (dns.rcode.NOERROR, ["ns.example."])
    raw = (workdir / "example.bk").read_bytes()
    assert not raw.startswith(b"$") and b"www" not in raw.split(b"\n")[0]  # raw format by default

    # A new serial and a NOTIFY: the change arrives.
    primary.serial = 2
    q = dns.message.make_query("example.", "SOA")
    q.set_opcode(dns.opcode.NOTIFY)
    dns.query.udp(q, "127.0.0.1", port=port, timeout=5)
    wait_serial(port, 2)
    assert dig_all(port)[("www.example.", "A")] == (dns.rcode.NOERROR, ["192.0.2.4"])

    # Restarted with the primary silent, it serves its copy.
    d.stop()
    primary.serial = None
    d.start("-g")
    wait_serial(port, 2)


@pytest.mark.parametrize("serial", [1, 0xffffffff])  # the same serial, and one below ours (RFC 1982)
def test_retransfer_takes_the_primarys_copy_whatever_its_serial(daemon, workdir, primary, serial, run):
    from test_control import Ctl, key_stmt
    c = Ctl(daemon, workdir, run, keys=key_stmt("ctl-key") +
            f'zone "example" {{ type slave; file "{workdir}/example.bk"; '
            f'masters {{ 127.0.0.1 port {primary.port}; }}; }};\n')
    wait_serial(c.d.port, 1)
    c.d.wait_count("AXFR started", 1)
    primary.serial = serial
    assert c.tarnctl("retransfer", "example").status == 0
    c.d.wait_count("AXFR started", 2)
    wait_serial(c.d.port, serial)
    assert dig_all(c.d.port)[("www.example.", "A")][1] == [f"192.0.2.{serial % 250 + 2}"]


@pytest.mark.parametrize("removed", [False, True])
def test_transfer_from_a_silent_primary_ends_with_the_zone(daemon, workdir, port, removed):
    # The primary answers the SOA query and then says nothing on the AXFR connection.
    release = threading.Event()

    def handler(query, wire, transport):
        if query.question[0].rdtype == dns.rdatatype.AXFR:
            release.wait(30)
            return None
        return answer(query, soa(1))

    pport = free_port()
    with Responder(pport, handler):
        try:
            zone = (f'zone "example" {{ type slave; file "{workdir}/example.bk"; '
                    f'masters {{ 127.0.0.1 port {pport}; }}; }};\n')
            d = daemon(extra=zone)
            d.start("-g")
            d.wait_count("from 127.0.0.1#%d: AXFR started" % pport, 1)
            if removed:
                d.write_conf()
                d.reload()
                d.wait_count("failed: operation canceled", 1, timeout=5)
            assert d.stop() == 0  # at once, not when the transfer times out
            assert d.count("failed: operation canceled") == 1
        finally:
            release.set()


@pytest.mark.parametrize("secret, ok", [(SECRET, True), ("d3Jvbmd3cm9uZ3dyb25nd3Jvbmd3cm9uZw==", False)])
def test_axfr_with_tsig(daemon, workdir, port, secret, ok):
    p = Primary(1, keyring=dns.tsigkeyring.from_text({"k": ("hmac-sha256", secret)}))
    with p.responder:
        d = fresh_secondary(daemon, workdir, p, keyclause=" key k")
        if ok:
            wait_serial(port, 1)
            assert p.soa_queries() and all(q.had_tsig for q in p.soa_queries())
            d.wait_count("ended: 1 messages, 5 records", 1)
        else:
            # The primary cannot verify the query, so it stays silent: no transfer, nothing served.
            end = time.monotonic() + 20
            while not p.responder.queries and time.monotonic() < end:
                time.sleep(0.05)
            assert p.responder.queries and not p.soa_queries()
            r = dns.query.udp(dns.message.make_query("example.", "SOA"), "127.0.0.1", port=port, timeout=5)
            assert r.rcode() == dns.rcode.SERVFAIL


def drop_closing_soa(recs):
    return recs[:-1]


def outside_zone(recs):
    return recs[:2] + ["www.other. 300 IN A 192.0.2.9"] + recs[2:]


def wrong_closing_serial(recs):
    return recs[:-1] + [soa(99)]


def no_apex_ns(recs):
    return [r for r in recs if " NS " not in r]


@pytest.mark.parametrize("broken, why", [
    (drop_closing_soa, "failed: unexpected end of input"),
    (outside_zone, "failed: "),
    (wrong_closing_serial, "failed: "),
    (no_apex_ns, "has no NS records"),  # whole, but rejected by the zone checks
])
def test_broken_primary_keeps_the_old_zone(daemon, workdir, primary, port, broken, why):
    d = fresh_secondary(daemon, workdir, primary)
    wait_serial(port, 1)
    d.wait_count("ended: 2 messages", 1)  # logged once the file is written
    before = (workdir / "example.bk").read_bytes()
    primary.broken = broken
    primary.serial = 2
    q = dns.message.make_query("example.", "SOA")
    q.set_opcode(dns.opcode.NOTIFY)
    dns.query.udp(q, "127.0.0.1", port=port, timeout=5)
    d.wait_count(why, 1)
    # The refresh's outcome comes after every try (an IXFR may be followed by
    # an AXFR) has removed its temporary file.
    d.wait_count("refresh: failed with every master", 1)
    r = dns.query.udp(dns.message.make_query("example.", "SOA"), "127.0.0.1", port=port, timeout=5)
    assert r.answer[0][0].serial == 1
    assert (workdir / "example.bk").read_bytes() == before
    assert not list(workdir.glob("tmp-*"))  # nothing half-written is left beside it


def test_axfr_set_split_across_messages_arrives_whole(daemon, workdir, primary, port):
    # The first message ends inside www's A set; the rest of the set opens the second.
    primary.broken = lambda recs: [recs[0], "www.example. 300 IN A 192.0.2.77"] + recs[1:]
    d = fresh_secondary(daemon, workdir, primary)
    wait_serial(port, 1)
    d.wait_count("ended: 2 messages", 1)
    want = dig_all(port)
    assert sorted(want[("www.example.", "A")][1]) == ["192.0.2.3", "192.0.2.77"]
    # Its file, loaded alone, holds the same zone.
    d.stop()
    primary.serial = None
    d.start("-g")
    wait_serial(port, 1)
    assert dig_all(port) == want


def www(serial):
    return f"www.example. 300 IN A 192.0.2.{serial % 250 + 2}"


def clean_ixfr(old, new):
    """One difference sequence per serial step: www's address follows the serial."""
    recs = [soa(new)]
    for s in range(old, new):
        recs += [soa(s), www(s), soa(s + 1), www(s + 1)]
    return recs + [soa(new)]


def notify_secondary(port):
    q = dns.message.make_query("example.", "SOA")
    q.set_opcode(dns.opcode.NOTIFY)
    dns.query.udp(q, "127.0.0.1", port=port, timeout=5)


def secondary_told_of(daemon, workdir, primary, port, ixfr, serial):
    """A secondary at serial 1 from its first transfer, then notified of `serial`, which the primary
    gives by `ixfr`; returned once it serves that serial."""
    d = fresh_secondary(daemon, workdir, primary)
    wait_serial(port, 1)
    d.wait_count("ended: 2 messages", 1)
    primary.ixfr = ixfr
    primary.serial = serial
    notify_secondary(port)
    wait_serial(port, serial)
    return d


def test_ixfr_applies_journals_and_replays_after_kill(daemon, workdir, primary, port):
    d = secondary_told_of(daemon, workdir, primary, port, clean_ixfr, 3)
    d.wait_count("IXFR started", 1)
    assert dig_all(port)[("www.example.", "A")] == (dns.rcode.NOERROR, ["192.0.2.5"])
    assert dig_all(port)[("ns.example.", "A")] == (dns.rcode.NOERROR, ["192.0.2.1"])
    journal = workdir / "example.bk.jnl"
    assert journal.exists()
    # Killed, restarted with the primary silent: the file (serial 1) and the journal give serial 3.
    d.proc.signal(signal.SIGKILL)
    d.wait()
    primary.serial = None
    d.start("-g")
    wait_serial(port, 3)
    assert dig_all(port)[("www.example.", "A")] == (dns.rcode.NOERROR, ["192.0.2.5"])


def notimp(query):
    r = dns.message.make_response(query)
    r.set_rcode(dns.rcode.NOTIMP)
    return r


@pytest.mark.parametrize("ixfr, line", [
    # Deletes a record the secondary does not hold.
    (lambda old, new: [soa(new), soa(old), "www.example. 300 IN A 198.51.100.1", soa(new), www(new), soa(new)],
     "IXFR did not apply: deleting absent record at www.example; falling back to AXFR"),
    # A sequence from a serial that is not ours.
    (lambda old, new: [soa(new), soa(old + 7), soa(new), soa(new)], "IXFR did not apply: sequence from serial 8"),
    (lambda old, new: notimp, "AXFR started"),
    (lambda old, new: records(new), "IXFR started"),  # AXFR-style
])
def test_ixfr_falls_back_to_axfr(daemon, workdir, primary, port, ixfr, line):
    d = secondary_told_of(daemon, workdir, primary, port, ixfr, 2)
    d.wait_count(line, 1)
    d.wait_count("ended: 2 messages, 5 records", 2)  # the answer to the IXFR or the AXFR after it
    assert dig_all(port)[("www.example.", "A")] == (dns.rcode.NOERROR, ["192.0.2.4"])


def one_message(recs):
    def handler(query):
        r = dns.message.make_response(query)
        for text in recs:
            r.answer.append(dns.rrset.from_text(*text.split(None, 4)))
        return r
    return handler


# In one message the repeated SOA records stand side by side: the new SOA right after the old
# one (no deletions; the last case raises the SOA's TTL), or twice at the end (no additions).
@pytest.mark.parametrize("ixfr, name, rdtype, rcode, want", [
    (lambda old, new: one_message([soa(new), soa(old), soa(new), "new.example. 300 IN A 192.0.2.9", soa(new)]),
     "new.example.", "A", dns.rcode.NOERROR, ["new.example. 300 IN A 192.0.2.9"]),
    (lambda old, new: one_message([soa(new), soa(old), www(old), soa(new), soa(new)]),
     "www.example.", "A", dns.rcode.NXDOMAIN, []),
    (lambda old, new: one_message([soa(new, 900), soa(old), soa(new, 900), soa(new, 900)]),
     "example.", "SOA", dns.rcode.NOERROR, [soa(2, 900)]),
])
def test_ixfr_of_additions_or_deletions_only_applies(daemon, workdir, primary, port, ixfr, name, rdtype, rcode,
                                                      want):
    d = secondary_told_of(daemon, workdir, primary, port, ixfr, 2)
    d.wait_count("ended: 1 messages, ", 1)
    assert "IXFR did not apply" not in d.text()
    r = dns.query.udp(dns.message.make_query(name, rdtype), "127.0.0.1", port=port, timeout=5)
    assert (r.rcode(), [rrset.to_text() for rrset in r.answer]) == (rcode, want)


@pytest.mark.parametrize("mode, applied", [("warn", True), ("fail", False)])
def test_ixfr_additions_meet_check_names(daemon, workdir, primary, port, mode, applied):
    d = secondary(daemon, workdir, primary, extra_zone=f"check-names {mode};")
    primary.wait_queries(1)
    primary.ixfr = lambda old, new: one_message(
        [soa(new), soa(old), soa(new), "bad_name.example. 300 IN A 192.0.2.9", soa(new)])
    primary.serial = 2
    notify_secondary(port)
    d.wait_count("bad_name.example/A: 'bad_name.example' is not a valid host name (check-names)", 1)
    if applied:
        wait_serial(port, 2)
    else:
        # Refused as an AXFR of the same data would be: the copy stays at serial 1.
        d.wait_count("from 127.0.0.1#%d: failed: bad owner name (check-names)" % primary.port, 1)
        r = dns.query.udp(dns.message.make_query("bad_name.example.", "A"), "127.0.0.1", port=port, timeout=5)
        assert r.rcode() == dns.rcode.NXDOMAIN
        wait_serial(port, 1)


def acknowledging(seen):
    """A responder that keeps each query it gets in seen and acknowledges it."""

    def listener(query, wire, transport):
        seen.append(query)
        return dns.message.make_response(query)

    return listener


def test_primary_notifies_also_notify_targets(daemon, workdir, port):
    seen = []
    lport = free_port()
    with Responder(lport, acknowledging(seen)):
        (workdir / "example.db").write_text(zonetext(1))
        d = daemon(extra=f'zone "example" {{ type master; file "{workdir}/example.db"; notify explicit; '
                         f'also-notify {{ 127.0.0.1 port {lport}; }}; }};\n')
        d.start("-g", "-d", "1")
        d.wait_count(f"sending notify to 127.0.0.1#{lport}", 1)
        d.wait_count(f"notify response from 127.0.0.1#{lport}: NOERROR", 1)
        n = seen[0]
        assert n.opcode() == dns.opcode.NOTIFY and n.flags & dns.flags.AA
        assert n.question[0].name.to_text() == "example." and n.answer[0][0].serial == 1
        # A reload with a new serial notifies again.
        (workdir / "example.db").write_text(zonetext(2))
        d.reload()
        d.wait_count(f"sending notify to 127.0.0.1#{lport}", 2, timeout=20)
        deadline = time.monotonic() + 10  # the line is logged before the listener has the message
        while seen[-1].answer[0][0].serial != 2:
            assert time.monotonic() < deadline, [q.answer[0][0].serial for q in seen]
            time.sleep(0.05)


@pytest.mark.parametrize("mode, sends", [("yes", True), ("explicit", True), ("master-only", False)])
def test_secondary_notifies_after_a_transfer_unless_master_only(daemon, workdir, primary, port, mode, sends):
    seen = []
    lport = free_port()
    with Responder(lport, acknowledging(seen)):
        d = secondary(daemon, workdir, primary,
                      extra_zone=f"notify {mode}; notify-delay 0; also-notify {{ 127.0.0.1 port {lport}; }};")
        primary.wait_queries(1)
        primary.serial = 2
        dns.query.udp(notify(2), "127.0.0.1", port=port, timeout=5)
        wait_serial(port, 2)
        if sends:
            d.wait_count(f"sending notify to 127.0.0.1#{lport}", 1)
            d.wait_count(f"notify response from 127.0.0.1#{lport}: NOERROR", 1)
            assert seen[-1].opcode() == dns.opcode.NOTIFY and seen[-1].answer[0][0].serial == 2
        else:
            time.sleep(1.5)  # notify-delay 0: a NOTIFY would have left by now
            assert not seen and d.count("sending notify") == 0


def test_stub_zone_keeps_soa_ns_and_in_zone_glue(daemon, workdir, port):
    asked = []

    def handler(query, wire, transport):
        qname, qtype = query.question[0].name.to_text(), query.question[0].rdtype
        if qtype == dns.rdatatype.NS:
            r = answer(query, "example. 300 IN NS ns.example.", "example. 300 IN NS ns.other.",
                       "example. 300 IN NS ns2.example.")
            r.additional.append(dns.rrset.from_text("ns.example.", 300, "IN", "A", "192.0.2.1"))
            r.additional.append(dns.rrset.from_text("ns.other.", 300, "IN", "A", "192.0.2.9"))
            return r
        if qtype in (dns.rdatatype.A, dns.rdatatype.AAAA):
            # Only the in-zone target that came without glue is asked for.
            asked.append((qname, dns.rdatatype.to_text(qtype)))
            if qname == "ns2.example." and qtype == dns.rdatatype.A:
                return answer(query, "ns2.example. 300 IN A 192.0.2.7")
            return dns.message.make_response(query)
        return answer(query, soa(5))

    pport = free_port()
    with Responder(pport, handler):
        d = daemon(extra=f'zone "example" {{ type stub; masterfile-format text; file "{workdir}/example.stub"; '
                         f'masters {{ 127.0.0.1 port {pport}; }}; }};\n')
        d.start("-g", "-d", "1")
        d.wait_count("zone example/IN: serving serial 5", 1)
        end = time.monotonic() + 10
        while not (workdir / "example.stub").exists() and time.monotonic() < end:
            time.sleep(0.05)
        text = (workdir / "example.stub").read_text()
        assert "SOA" in text and "ns.other." in text and "192.0.2.1" in text and "192.0.2.7" in text
        assert "192.0.2.9" not in text  # glue only for names in the zone
        assert sorted(asked) == [("ns2.example.", "A"), ("ns2.example.", "AAAA")]


def test_transfers_in_quota_defers_and_all_finish(daemon, workdir, port):
    def handler(query, wire, transport):
        zone = query.question[0].name.to_text()
        recs = [r.replace("example.", zone) for r in records(1)]
        if query.question[0].rdtype in (dns.rdatatype.AXFR, dns.rdatatype.IXFR):
            time.sleep(0.3)  # slow enough that the others wait for the slot
            msg = dns.message.make_response(query)
            for text in recs:
                msg.answer.append(dns.rrset.from_text(*text.split(None, 4)))
            return [msg]
        return answer(query, recs[0])

    pport = free_port()
    names = ("z1.", "z2.", "z3.")
    with Responder(pport, handler):
        zones = "".join(f'zone "{z}" {{ type slave; file "{workdir}/{z}bk"; masters {{ 127.0.0.1 port {pport}; }}; }};\n'
                        for z in names)
        d = daemon(options="\ttransfers-in 1;\n", extra=zones)
        d.start("-g", "-d", "1")
        for z in names:
            d.wait_count(f"transfer of '{z.rstrip('.')}/IN' from 127.0.0.1#{pport}: ended", 1)
        d.wait_count("transfer deferred: the transfer quota is full", 1)
        for z in names:
            r = dns.query.udp(dns.message.make_query(f"www.{z}", "A"), "127.0.0.1", port=port, timeout=5)
            assert r.rcode() == dns.rcode.NOERROR and r.answer[0][0].address == "192.0.2.3"


def test_ixfr_from_differences_journals_an_axfr(daemon, workdir, primary, port):
    d = fresh_secondary(daemon, workdir, primary)
    d.stop()
    d.write_conf(options="\tmin-retry-time 1;\n\tmin-refresh-time 1;\n",
                 extra=f'zone "example" {{ type slave; file "{workdir}/example.bk"; ixfr-from-differences yes; '
                       f'journal "{workdir}/example.bk.jnl"; '
                       f'masters {{ 127.0.0.1 port {primary.port}; }}; }};\n')
    d.start("-g", "-d", "1")
    wait_serial(port, 1)
    primary.ixfr = lambda old, new: records(new)  # the primary answers AXFR-style
    primary.serial = 2
    notify_secondary(port)
    wait_serial(port, 2)
    d.wait_count("ended: 2 messages, 5 records", 1)  # this run's log: the AXFR-style answer
    # IXFR out of the secondary from serial 1: the difference, not the whole zone.
    q = dns.message.make_query("example.", "IXFR")
    q.authority.append(dns.rrset.from_text(*soa(1).split(None, 4)))
    r = dns.query.tcp(q, "127.0.0.1", port=port, timeout=5)
    texts = [rrset.to_text() for rrset in r.answer]
    assert any("192.0.2.3" in t for t in texts) and any("192.0.2.4" in t for t in texts), texts
    assert not any("ns.example. 300 IN A" in t for t in texts), texts  # unchanged records stay out


def ixfr_from(port, serial):
    """The answer records of an IXFR from serial, as (owner, type, text) in order."""
    q = dns.message.make_query("example.", "IXFR")
    q.authority.append(dns.rrset.from_text(*soa(serial).split(None, 4)))
    r = dns.query.tcp(q, "127.0.0.1", port=port, timeout=10, one_rr_per_rrset=True)
    return [(s.name.to_text(), dns.rdatatype.to_text(s.rdtype), rr.to_text()) for s in r.answer for rr in s]


def test_reloaded_master_journals_its_edit_and_a_tarnsrv_secondary_follows_by_ixfr(daemon, workdir, port):
    """A tarnsrv primary (ixfr-from-differences) and a tarnsrv secondary on one address, other ports:
    neither takes the other for itself; each reload's edit becomes one journal transaction and reaches
    the secondary by IXFR."""
    sport = free_port()
    # Enough names for an AXFR of several messages.
    text = zonetext(1) + "www A 192.0.2.3\n" + "".join(f"h{i} A 10.0.{i >> 8}.{i & 255}\n" for i in range(20000))
    (workdir / "example.db").write_text(text)
    p = daemon(extra=f'zone "example" {{ type master; file "{workdir}/example.db"; ixfr-from-differences yes; '
                     f'notify explicit; also-notify {{ 127.0.0.1 port {sport}; }}; }};\n')
    p.start("-g", "-d", "1")
    sdir = workdir / "sec"
    sdir.mkdir()
    s = Daemon(sdir, sport, options="\tmin-retry-time 1;\n\tmin-refresh-time 1;\n",
               extra=f'zone "example" {{ type slave; file "{sdir}/example.bk"; '
                     f'masters {{ 127.0.0.1 port {port}; }}; }};\n')
    try:
        s.start("-g", "-d", "1")
        wait_serial(sport, 1)
        s.wait_count("records", 1)  # the AXFR's "ended" line
        r = dns.query.udp(dns.message.make_query("h19999.example.", "A"), "127.0.0.1", port=sport, timeout=5)
        assert [rr.address for rrset in r.answer for rr in rrset] == ["10.0.78.31"]
        (workdir / "example.db").write_text(text.replace(" 1 3600", " 2 3600").replace("192.0.2.3", "192.0.2.4"))
        p.reload()
        p.wait_count(f"sending notify to 127.0.0.1#{sport}", 2)
        wait_serial(sport, 2)
        s.wait_count("IXFR started", 1)
        assert dig_all(sport)[("www.example.", "A")] == (dns.rcode.NOERROR, ["192.0.2.4"])
        assert ixfr_from(port, 1) == [
            ("example.", "SOA", soa(2).split(None, 4)[4]), ("example.", "SOA", soa(1).split(None, 4)[4]),
            ("www.example.", "A", "192.0.2.3"), ("example.", "SOA", soa(2).split(None, 4)[4]),
            ("www.example.", "A", "192.0.2.4"), ("example.", "SOA", soa(2).split(None, 4)[4])]
        # A reload that does not advance the serial journals nothing and starts the journal afresh.
        (workdir / "example.db").write_text(text.replace(" 1 3600", " 2 3600").replace("192.0.2.3", "192.0.2.5"))
        p.reload()
        p.wait_count("serial 2 does not advance serial 2", 1)
        assert not (workdir / "example.db.jnl").exists()
        assert "does not continue serial" not in p.text()
    finally:
        s.stop()


def test_this_server_on_its_second_port_is_never_its_own_peer(daemon, workdir, port):
    """A master zone notifying, and a slave zone asking, this server on another port it listens on."""
    other = free_port()
    (workdir / "example.db").write_text(zonetext(1))
    d = daemon(options=f"\tlisten-on port {port} {{ 127.0.0.1; }};\n\tlisten-on port {other} {{ 127.0.0.1; }};\n",
               extra=f'zone "example" {{ type master; file "{workdir}/example.db"; notify explicit; '
                     f'also-notify {{ 127.0.0.1 port {other}; }}; }};\n'
                     f'zone "loop" {{ type slave; file "{workdir}/loop.bk"; masters {{ 127.0.0.1 port {other}; }}; }};\n')
    d.start("-g", "-d", "1")
    d.wait_count(f"refresh: master 127.0.0.1#{other} is this server; skipped", 1)
    d.wait_count(f"notify: 127.0.0.1#{other} is this server; not sent", 1)
    assert f"sending notify to 127.0.0.1#{other}" not in d.text()


def test_notify_reaches_ns_names_outside_the_zone_once_per_address(daemon, workdir, port):
    """NS targets outside the zone get their addresses from the view (here another zone it serves);
    an address two names share, or also-notify repeats, is notified once."""
    seen = []
    lport = free_port()
    with Responder(lport, acknowledging(seen)):
        (workdir / "example.db").write_text(zonetext(1) + "@ NS ns.other.\n@ NS ns2.other.\n@ NS gone.other.\n")
        (workdir / "other.db").write_text("$TTL 300\n@ SOA ns.example. h.example. 1 3600 900 604800 60\n"
                                          "@ NS ns.example.\nns A 127.0.0.1\nns2 A 127.0.0.1\n")
        d = daemon(options=f"\tport {lport};\n",
                   extra=f'zone "example" {{ type master; file "{workdir}/example.db"; notify yes; '
                         f'also-notify {{ 127.0.0.1 port {lport}; }}; }};\n'
                         f'zone "other" {{ type master; file "{workdir}/other.db"; }};\n')
        d.start("-g", "-d", "1")
        d.wait_count(f"sending notify to 127.0.0.1#{lport}", 1)
        d.wait_count(f"notify: 127.0.0.1#{lport} notified already", 2)
        d.wait_count("notify: no address for gone.other", 1)
        d.wait_count(f"notify response from 127.0.0.1#{lport}: NOERROR", 1)
        assert d.count(f"sending notify to 127.0.0.1#{lport}") == 1
        assert [q.question[0].name.to_text() for q in seen if q.opcode() == dns.opcode.NOTIFY] == ["example."]
