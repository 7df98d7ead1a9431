"""Inline signing: a master or slave zone with `inline-signing yes` serves a signed copy of its raw
data from its key directory's keys. Raw changes (a reload of the edited file, an update, IXFR from
a dnspython primary) reach the copy signed, with the copy's own serial, journal (IXFR out) and
NOTIFY, which a second secondary follows; a restart keeps the copy and its FILE.signed without
signing again, yet finds an edit of the raw file that kept the serial; raw DNSKEY and NSEC3PARAM
changes (by update too) reach the copy; an inline slave's copy expires with its raw zone. The copies are read back by AXFR and IXFR and checked with dnspython."""
import base64
import copy
import os

import dns.message
import dns.name
import dns.opcode
import dns.query
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import dns.xfr
import dns.zone
import pytest

import signcheck
from conftest import free_port
from daemon import Daemon, daemon  # noqa: F401  (fixture)
from dnsresponder import Responder, answer
from test_autosign import ORIGIN, Signed, keygen, wait_for
from test_control import key_stmt
from test_secondary import Primary, clean_ixfr, notify_secondary, wait_serial

RAW = """$TTL 300
@ SOA ns hostmaster {serial} 3600 900 604800 300
@ NS ns
ns A 127.0.0.1
www A 192.0.2.{www}
a.b.c TXT "deep"
sub NS ns.sub
ns.sub A 192.0.2.53
; a chain record of the raw data: the copy makes its own
www NSEC zzz.example. A
"""

DATA = (dns.rdatatype.A, dns.rdatatype.AAAA, dns.rdatatype.TXT, dns.rdatatype.NS)


def serial(z):
    return z.nodes[ORIGIN].get_rdataset(dns.rdataclass.IN, dns.rdatatype.SOA)[0].serial


def rdata(z, name, rdtype):
    node = z.nodes.get(dns.name.from_text(name))
    rds = node and node.get_rdataset(dns.rdataclass.IN, rdtype)
    return sorted(r.to_text() for r in rds) if rds else []


def sigs(z):
    """The signatures over the data sets, by owner and type."""
    return {(n, rds.covers): sorted(sig.to_text() for sig in rds) for n, node in z.nodes.items()
            for rds in node.rdatasets if rds.rdtype == dns.rdatatype.RRSIG and rds.covers in DATA}


def signed_copy(s, cond=lambda z: True):
    """The served copy once it is built, completely signed, and cond holds for it."""
    def ready():
        r = dns.query.udp(dns.message.make_query("example.", "SOA"), "127.0.0.1", port=s.d.port, timeout=5)
        if r.rcode() != dns.rcode.NOERROR:
            return None
        z = s.check()
        return z if cond(z) else None
    return wait_for(ready)


def ixfr_onto(s, z):
    """z brought forward by an IXFR from its own serial."""
    z = copy.deepcopy(z)
    query, _ = dns.xfr.make_query(z)
    dns.query.inbound_xfr("127.0.0.1", z, query=query, port=s.d.port, timeout=10)
    return z


def records(z):
    return {(n, rds.rdtype, rds.covers): sorted(r.to_text() for r in rds)
            for n, node in z.nodes.items() for rds in node.rdatasets}


@pytest.fixture
def keys(workdir, run):
    (workdir / "keys").mkdir()
    return keygen(run, "-f", "KSK"), keygen(run)


def test_inline_master_follows_its_file_and_updates(daemon, workdir, run, keys):
    (workdir / "example.db").write_text(RAW.format(serial=1, www=80))
    notified = []
    nport = free_port()

    def handle(query, wire, transport):
        if query.opcode() == dns.opcode.NOTIFY:
            notified.append(query.answer[0][0].serial if query.answer else None)
        return dns.message.make_response(query)
    with Responder(nport, handle):
        zones = ('zone "example" { type master; file "example.db"; key-directory "keys"; inline-signing yes;\n'
                 f'    allow-update {{ any; }}; notify explicit; also-notify {{ 127.0.0.1 port {nport}; }};\n'
                 '    notify-delay 0; };\n')
        s = Signed(daemon, workdir, run, keys=key_stmt("ctl-key") + zones)
        signed_copy(s)
        wait_for(lambda: "Signing" not in s.listing())
        z0 = s.check()
        assert rdata(z0, "www.example.", dns.rdatatype.A) == ["192.0.2.80"]
        ksk, zsk = keys[0][1], keys[1][1]
        assert {t for tags in s.signers(z0).values() for t in tags} == {ksk, zsk}
        # The signed zone announces its serials.
        wait_for(lambda: serial(z0) in notified)

        # The edited file, reloaded: the new data is served signed, with a raised serial.
        (workdir / "example.db").write_text(RAW.format(serial=2, www=81) + "new A 192.0.2.7\n")
        r = s.tarnctl("reload", "example")
        assert (r.status, r.stdout) == (0, "zone reload successful\n"), r
        z1 = signed_copy(s, lambda z: rdata(z, "new.example.", dns.rdatatype.A))
        assert rdata(z1, "www.example.", dns.rdatatype.A) == ["192.0.2.81"]
        assert serial(z1) > serial(z0)
        wait_for(lambda: serial(z1) in notified)
        # IXFR out of the signed journal takes the old copy to the new one.
        assert records(ixfr_onto(s, z0)) == records(z1)

        # An update changes the raw zone, and the copy follows it.
        s.update(("add", "upd", 300, "A", "192.0.2.8"))
        z2 = signed_copy(s, lambda z: rdata(z, "upd.example.", dns.rdatatype.A))
        assert serial(z2) > serial(z1)
        assert (workdir / "example.db.jnl").exists() and (workdir / "example.db.signed.jnl").exists()
        signcheck.check_signatures(ixfr_onto(s, z1))
        assert records(ixfr_onto(s, z1)) == records(z2)

        # A restart serves the same copy: nothing is signed again, and the next change raises
        # the serial by one.
        signed_file = (workdir / "example.db.signed").read_bytes()
        assert not signed_file.startswith(b"$") and b"www" not in signed_file.split(b"\n")[0]
        wait_for(lambda: "Signing" not in s.listing())
        before = s.check()
        assert s.d.stop() == 0
        s.d.start("-g")
        s.update(("add", "zzz", 300, "A", "192.0.2.99"))
        after = signed_copy(s, lambda z: rdata(z, "zzz.example.", dns.rdatatype.A))
        assert serial(after) == serial(before) + 1
        kept = sigs(after)
        del kept[(dns.name.from_text("zzz.example."), dns.rdatatype.A)]
        assert kept == sigs(before)

        # The copy's chain is the copy's to choose; raw changes follow it.
        r = s.tarnctl("signing", "-nsec3param", "1", "0", "5", "-", "example")
        assert (r.status, r.stdout) == (0, "request queued\n")
        wait_for(lambda: s.check("nsec3"))
        s.update(("delete", "upd", "A"))
        wait_for(lambda: (lambda z: not rdata(z, "upd.example.", dns.rdatatype.A))(s.check("nsec3")))


def test_inline_copy_signs_again_below_a_cut_that_comes_or_goes(daemon, workdir, run, keys):
    # The raw file loses the delegation of sub (its glue becomes signed data) and gains one at www
    # (whose A set becomes data at a delegation).
    (workdir / "example.db").write_text(RAW.format(serial=1, www=80))
    zones = 'zone "example" { type master; file "example.db"; key-directory "keys"; inline-signing yes; };\n'
    s = Signed(daemon, workdir, run, keys=key_stmt("ctl-key") + zones)
    signed_copy(s)
    edited = RAW.format(serial=2, www=80).replace("sub NS ns.sub\n", "")
    (workdir / "example.db").write_text(edited.replace("www A", "www NS ns.elsewhere.\nwww A"))
    assert s.tarnctl("reload", "example").status == 0
    z = signed_copy(s, lambda z: rdata(z, "www.example.", dns.rdatatype.NS))
    assert (dns.name.from_text("ns.sub.example."), dns.rdatatype.A) in sigs(z)
    assert (dns.name.from_text("www.example."), dns.rdatatype.A) not in sigs(z)


def dnskeys(z):
    return rdata(z, "example.", dns.rdatatype.DNSKEY)


def test_inline_raw_keys_and_nsec3param_reach_the_copy(daemon, workdir, run, keys):
    (workdir / "example.db").write_text(RAW.format(serial=1, www=80))
    zones = ('zone "example" { type master; file "example.db"; key-directory "keys"; inline-signing yes;\n'
             '    allow-update { any; }; };\n')
    s = Signed(daemon, workdir, run, keys=key_stmt("ctl-key") + zones)
    wait_for(lambda: "Signing" not in s.listing() and signed_copy(s))
    own = dnskeys(s.check())
    assert len(own) == 2
    # Raw DNSKEYs join the copy's: a key held elsewhere, and one of the key directory's.
    foreign = "256 3 13 " + base64.b64encode(bytes(range(1, 65))).decode()
    zsk = next(k for k in own if k.startswith("256 "))
    s.update(("add", "@", 300, "DNSKEY", foreign), ("add", "@", 300, "DNSKEY", zsk))
    withforeign = dnskeys(signed_copy(s, lambda z: len(dnskeys(z)) == 3))
    # The key directory's key stays, whatever the raw data says.
    s.update(("delete", "@", "DNSKEY", zsk), ("add", "marker", 300, "A", "192.0.2.9"))
    z = signed_copy(s, lambda z: rdata(z, "marker.example.", dns.rdatatype.A))
    assert dnskeys(z) == withforeign
    # The other goes with the raw data, and its removal is recorded done.
    s.update(("add", "@", 300, "DNSKEY", zsk))
    s.update(("delete", "@", "DNSKEY", foreign))
    signed_copy(s, lambda z: dnskeys(z) == own)
    wait_for(lambda: "Done removing signatures for key" in s.listing())

    # An NSEC3PARAM by update builds the copy's chain; deleting it brings NSEC back.
    s.update(("add", "@", 0, "NSEC3PARAM", "1 0 5 -"))
    wait_for(lambda: s.check("nsec3"))
    s.update(("delete", "@", "NSEC3PARAM"))
    wait_for(lambda: s.check("nsec"))
    # The raw zone keeps none of the requests (private records) its updates made: the copy has its own.
    def requests_left():
        r = run("tarnsrv-journalprint", "example.db.jnl")
        assert r.status == 0, r
        lines = [line.split(None, 1)[0] for line in r.stdout.splitlines() if " IN TYPE" in line]
        return lines.count("add") - lines.count("del")
    wait_for(lambda: requests_left() == 0)


def test_inline_request_left_in_the_raw_zone_is_settled_at_start(daemon, workdir, run, keys):
    # A build request an update made just before the daemon stopped (the raw zone's private type).
    (workdir / "example.db").write_text(RAW.format(serial=1, www=80) + "@ 0 TYPE65535 \\# 6 000180000500\n")
    zones = 'zone "example" { type master; file "example.db"; key-directory "keys"; inline-signing yes; };\n'
    s = Signed(daemon, workdir, run, keys=key_stmt("ctl-key") + zones)
    z = wait_for(lambda: s.check("nsec3"))
    assert rdata(z, "example.", dns.rdatatype.NSEC3PARAM) == ["1 0 5 -"]


def test_inline_restart_finds_an_edit_that_kept_the_serial(daemon, workdir, run, keys):
    (workdir / "example.db").write_text(RAW.format(serial=1, www=80))
    zones = 'zone "example" { type master; file "example.db"; key-directory "keys"; inline-signing yes; };\n'
    s = Signed(daemon, workdir, run, keys=key_stmt("ctl-key") + zones)
    wait_for(lambda: "Signing" not in s.listing() and signed_copy(s))
    before = s.check()
    assert s.d.stop() == 0
    # The raw file edited while the daemon is down, its serial and size kept.
    raw = workdir / "example.db"
    raw.write_text(RAW.format(serial=1, www=90))
    signed_time = (workdir / "example.db.signed").stat().st_mtime
    os.utime(raw, (signed_time + 2, signed_time + 2))
    s.d.start("-g")
    after = signed_copy(s, lambda z: rdata(z, "www.example.", dns.rdatatype.A) == ["192.0.2.90"])
    assert serial(after) == serial(before) + 1


def test_inline_slave_signs_what_it_transfers(daemon, workdir, run, keys):
    p = Primary(1)
    sport = free_port()
    with p.responder:
        zones = (f'zone "example" {{ type slave; file "example.bk"; masters {{ 127.0.0.1 port {p.port}; }};\n'
                 '    key-directory "keys"; inline-signing yes;\n'
                 f'    notify explicit; also-notify {{ 127.0.0.1 port {sport}; }}; notify-delay 0; }};\n')
        s = Signed(daemon, workdir, run, keys=key_stmt("ctl-key") + zones)
        z1 = signed_copy(s)
        assert rdata(z1, "www.example.", dns.rdatatype.A) == ["192.0.2.3"]
        wait_for(lambda: "Signing" not in s.listing())
        z1 = s.check()
        # A new serial announced: IXFR in, and the change is served signed.
        p.ixfr = clean_ixfr
        p.serial = 3
        notify_secondary(s.d.port)
        z3 = signed_copy(s, lambda z: rdata(z, "www.example.", dns.rdatatype.A) == ["192.0.2.5"])
        assert "IXFR started" in s.d.text()
        assert serial(z3) > serial(z1)
        assert records(ixfr_onto(s, z1)) == records(z3)
        assert (workdir / "example.bk").exists() and (workdir / "example.bk.signed").exists()

        # A secondary of the signed zone follows it.
        sdir = workdir / "sec"
        sdir.mkdir()
        second = Daemon(sdir, sport, extra=f'zone "example" {{ type slave; file "{sdir}/example.bk"; '
                                           f'masters {{ 127.0.0.1 port {s.d.port}; }}; }};\n')
        try:
            second.start("-g")
            wait_serial(sport, serial(s.check()))
            p.serial = 4
            notify_secondary(s.d.port)
            z4 = signed_copy(s, lambda z: rdata(z, "www.example.", dns.rdatatype.A) == ["192.0.2.6"])
            wait_serial(sport, serial(z4))
            second.wait_count("IXFR started", 1)
            r = dns.query.tcp(dns.message.make_query("www.example.", "A", want_dnssec=True), "127.0.0.1",
                              port=sport, timeout=5)
            assert {rrset.rdtype for rrset in r.answer} == {dns.rdatatype.A, dns.rdatatype.RRSIG}
        finally:
            second.stop()


def test_inline_slave_copy_expires_with_its_raw_zone(daemon, workdir, run, keys):
    soa = "example. 300 IN SOA ns.example. hostmaster.example. 1 3600 900 3 60"
    recs = [soa, "example. 300 IN NS ns.example.", "ns.example. 300 IN A 192.0.2.1", soa]
    silent = []

    def handle(query, wire, transport):
        if silent:
            return None
        if query.question[0].rdtype != dns.rdatatype.AXFR:
            return answer(query, soa)
        r = dns.message.make_response(query)
        for text in recs:
            r.answer.append(dns.rrset.from_text(*text.split(None, 4)))
        return r
    pport = free_port()
    with Responder(pport, handle):
        zones = (f'zone "example" {{ type slave; file "example.bk"; masters {{ 127.0.0.1 port {pport}; }};\n'
                 '    key-directory "keys"; inline-signing yes; };\n')
        s = Signed(daemon, workdir, run, keys=key_stmt("ctl-key") + zones)
        signed_copy(s)
        silent.append(True)
        s.d.wait_count("zone expired", 1)

        def servfail():
            r = dns.query.udp(dns.message.make_query("example.", "SOA"), "127.0.0.1", port=s.d.port, timeout=5)
            return r.rcode() == dns.rcode.SERVFAIL
        wait_for(servfail)
