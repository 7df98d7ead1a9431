"""Zone DNSSEC upkeep in the daemon: a master with auto-dnssec maintain is signed from its key
directory and kept signed; keys added and deleted by update gain and lose their signatures;
NSEC3 chains are built and removed on command; key timing retires a key; a key set's TTL change
signs only the key set again; a daemon killed while signing finishes after a restart; the private
records tell the truth. The whole zone is read back by AXFR and checked with dnspython."""
import datetime
import re
import signal
import time

import dns.dnssec
import dns.message
import dns.name
import dns.query
import dns.rdataclass
import dns.rdatatype
import dns.update
import dns.zone
import pytest

import signcheck
from test_control import Ctl, key_stmt
from daemon import daemon  # noqa: F401  (fixture)

ORIGIN = dns.name.from_text("example.")
ZONE = """$TTL 300
@ SOA ns hostmaster 1 3600 900 604800 300
@ NS ns
ns A 127.0.0.1
www A 192.0.2.80
www AAAA 2001:db8::80
a.b.c TXT "deep"
sub NS ns.sub
ns.sub A 192.0.2.53
"""


def keygen(run, *args):
    r = run("keysmith", "-K", "keys", "-a", "ECDSAP256SHA256", *args, "example", input="")
    assert r.status == 0, r
    base = r.stdout.strip()
    return base, int(base[-5:])


def wait_for(cond, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = cond()
            if value:
                return value
        except (AssertionError, dns.dnssec.ValidationFailure, KeyError):
            if time.monotonic() > deadline:
                raise
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.2)


class Signed(Ctl):
    def axfr(self):
        return dns.zone.from_xfr(dns.query.xfr("127.0.0.1", "example.", port=self.d.port, timeout=10, relativize=False),
                                 relativize=False)

    def check(self, chain="nsec"):
        """The served zone is completely signed with the chain asked for."""
        z = self.axfr()
        apex = z.nodes[ORIGIN]
        assert signcheck.check_signatures(z) > 0
        if chain == "nsec":
            assert apex.get_rdataset(dns.rdataclass.IN, dns.rdatatype.NSEC3PARAM) is None
            assert signcheck.check_nsec(z) > 0
            assert not any(n.get_rdataset(dns.rdataclass.IN, dns.rdatatype.NSEC3) for n in z.nodes.values())
        else:
            assert apex.get_rdataset(dns.rdataclass.IN, dns.rdatatype.NSEC3PARAM) is not None
            assert signcheck.check_nsec3(z, chain == "optout") > 0
            assert not any(n.get_rdataset(dns.rdataclass.IN, dns.rdatatype.NSEC) for n in z.nodes.values())
        return z

    def signers(self, z=None):
        """The key tags of the signatures at each name and type."""
        z = z or self.axfr()
        out = {}
        for name, node in z.nodes.items():
            for rds in node.rdatasets:
                if rds.rdtype == dns.rdatatype.RRSIG:
                    for sig in rds:
                        out.setdefault((name, sig.type_covered), set()).add(sig.key_tag)
        return out

    def listing(self):
        r = self.tarnctl("signing", "-list", "example")
        assert r.status == 0, r
        return r.stdout

    def update(self, *ops):
        u = dns.update.UpdateMessage("example.")
        for op, *args in ops:
            getattr(u, op)(*args)
        r = dns.query.tcp(u, "127.0.0.1", port=self.d.port, timeout=10)
        assert r.rcode() == 0, r


@pytest.fixture
def signed(daemon, workdir, run):
    (workdir / "keys").mkdir()
    ksk = keygen(run, "-f", "KSK")
    zsk = keygen(run)
    (workdir / "example.db").write_text(ZONE)

    def start(zone_opts=""):
        zones = ('zone "example" { type master; file "example.db"; key-directory "keys";\n'
                 f'    auto-dnssec maintain; allow-update {{ any; }}; {zone_opts} }};\n')
        c = Signed(daemon, workdir, run, keys=key_stmt("ctl-key") + zones)
        c.ksk, c.zsk = ksk, zsk
        return c
    return start


def test_maintain_signs_the_zone_and_records_the_work(signed):
    s = signed()
    z = wait_for(s.check)
    ksk, zsk = s.ksk[1], s.zsk[1]
    sigs = s.signers(z)
    # The KSK signs the key set; the ZSK everything.
    assert sigs[(ORIGIN, dns.rdatatype.DNSKEY)] == {ksk, zsk}
    assert all(tags == {zsk} for (n, t), tags in sigs.items() if t != dns.rdatatype.DNSKEY)
    assert (dns.name.from_text("ns.sub.example."), dns.rdatatype.A) not in sigs
    wait_for(lambda: s.listing() == "".join(sorted(f"Done signing with key {t}/ECDSAP256SHA256\n"
                                                   for t in (ksk, zsk))) or
             set(s.listing().splitlines()) == {f"Done signing with key {t}/ECDSAP256SHA256" for t in (ksk, zsk)})
    assert "reconfiguring zone keys" in s.d.text()
    r = s.tarnctl("signing", "-clear", f"{zsk}/ECDSAP256SHA256", "example")
    assert (r.status, r.stdout) == (0, "request queued\n")
    wait_for(lambda: s.listing() == f"Done signing with key {ksk}/ECDSAP256SHA256\n")
    assert s.tarnctl("signing", "-clear", "all", "example").status == 0
    wait_for(lambda: s.listing() == "No signing records found\n")
    # An update is signed at once and keeps the chain whole.
    s.update(("add", "new", 300, "A", "192.0.2.9"))
    s.check()


def test_keys_added_and_deleted_by_update(signed, workdir):
    s = signed()
    wait_for(s.check)
    base, tag = keygen(s._run)
    key = [l for l in (workdir / "keys" / (base.split("/")[-1] + ".key")).read_text().splitlines()
           if not l.startswith(";")][0].split("DNSKEY", 1)[1].strip()
    s.update(("add", "example.", 300, "DNSKEY", key))

    def newkey_signs():
        sigs = s.signers(s.check())
        return all(tag in tags for (n, t), tags in sigs.items() if t != dns.rdatatype.DNSKEY)
    wait_for(newkey_signs)
    wait_for(lambda: f"Done signing with key {tag}/ECDSAP256SHA256" in s.listing())

    s.update(("delete", "example.", "DNSKEY", key))

    def gone():
        sigs = s.signers(s.check())
        return not any(tag in tags for tags in sigs.values())
    wait_for(gone)
    wait_for(lambda: f"Done removing signatures for key {tag}/ECDSAP256SHA256" in s.listing())


@pytest.mark.parametrize("flags,chain", [("0", "nsec3"), ("1", "optout")])
def test_nsec3_chain_by_command(signed, flags, chain):
    s = signed()
    wait_for(s.check)
    r = s.tarnctl("signing", "-nsec3param", "1", flags, "10", "abcd", "example")
    assert (r.status, r.stdout) == (0, "request queued\n")
    z = wait_for(lambda: s.check(chain))
    param = z.nodes[ORIGIN].get_rdataset(dns.rdataclass.IN, dns.rdatatype.NSEC3PARAM)
    assert [p.to_text() for p in param] == ["1 0 10 abcd"]
    wait_for(lambda: "NSEC3" not in s.listing())
    r = s.tarnctl("signing", "-nsec3param", "none", "example")
    assert (r.status, r.stdout) == (0, "request queued\n")
    wait_for(lambda: s.check("nsec"))


def test_nsec3param_by_update_and_replace(signed):
    s = signed()
    wait_for(s.check)
    s.update(("add", "example.", 0, "NSEC3PARAM", "1 0 5 aa"))
    wait_for(lambda: s.check("nsec3"))
    # A second chain replaces the first: at every step one complete chain.
    assert s.tarnctl("signing", "-nsec3param", "1", "0", "3", "-", "example").status == 0
    z = wait_for(lambda: (lambda z: [p.to_text() for p in z.nodes[ORIGIN].get_rdataset(
        dns.rdataclass.IN, dns.rdatatype.NSEC3PARAM)] == ["1 0 3 -"] and z)(s.check("nsec3")))
    assert z


def test_key_timing_retires_a_key(signed, run):
    s = signed('dnssec-loadkeys-interval 1;')
    wait_for(s.check)
    old = s.zsk
    r = run("keyclock", "-K", "keys", "-I", "now+6", "-D", "now+12", old[0].split("/")[-1])
    assert r.status == 0, r
    successor, newtag = keygen(run)
    assert s.tarnctl("loadkeys", "example").status == 0

    def successor_only():
        sigs = s.signers(s.check())
        return all(tags == {newtag} for (n, t), tags in sigs.items() if t != dns.rdatatype.DNSKEY)
    wait_for(successor_only, timeout=40)

    def dnskey_gone():
        z = s.axfr()
        keys = z.nodes[ORIGIN].get_rdataset(dns.rdataclass.IN, dns.rdatatype.DNSKEY)
        return old[1] not in {dns.dnssec.key_id(k) for k in keys}
    wait_for(dnskey_gone, timeout=40)
    s.check()
    assert "next key event:" in s.d.text()


def test_next_key_event_is_logged_in_local_time(signed, run, monkeypatch):
    # Every log line prints local time; the key event's time must too.
    monkeypatch.setenv("TZ", "<+05>-5")
    s = signed()
    wait_for(s.check)
    r = run("keyclock", "-K", "keys", "-D", "now+7200", s.zsk[0].split("/")[-1])
    assert r.status == 0, r
    due = time.time() + 7200
    assert s.tarnctl("loadkeys", "example").status == 0
    line = wait_for(lambda: re.search(r"next key event: (\S+ \S+)", s.d.text()))
    logged = datetime.datetime.strptime(line.group(1), "%d-%b-%Y %H:%M:%S.%f")
    local = datetime.datetime.fromtimestamp(due, datetime.timezone(datetime.timedelta(hours=5)))
    assert abs((logged - local.replace(tzinfo=None)).total_seconds()) < 120, line.group(0)


def test_a_prepublished_key_takes_over_when_it_activates(signed, run):
    # Activation and retirement change no record of the DNSKEY set; the
    # timing alone must hand the signing over, long before the old key goes.
    s = signed('dnssec-loadkeys-interval 1;')
    wait_for(s.check)
    old = s.zsk
    successor, newtag = keygen(run, "-P", "now", "-A", "now+4")
    r = run("keyclock", "-K", "keys", "-I", "now+4", "-D", "now+300", old[0].split("/")[-1])
    assert r.status == 0, r
    assert s.tarnctl("loadkeys", "example").status == 0

    def successor_only():
        z = s.check()
        sigs = s.signers(z)
        assert {dns.dnssec.key_id(k) for k in z.nodes[ORIGIN].get_rdataset(
            dns.rdataclass.IN, dns.rdatatype.DNSKEY)} == {s.ksk[1], old[1], newtag}
        return all(tags == {newtag} for (n, t), tags in sigs.items() if t != dns.rdatatype.DNSKEY)
    wait_for(successor_only, timeout=30)
    wait_for(lambda: f"Done signing with key {newtag}/ECDSAP256SHA256" in s.listing())


def test_a_revoked_key_signs_the_key_set_alone(signed, run):
    # A validator takes a revocation only from the revoked key's own
    # signature over the key set (RFC 5011).
    s = signed('dnssec-loadkeys-interval 1;')
    wait_for(s.check)
    successor, newtag = keygen(run, "-f", "KSK")
    r = run("keyclock", "-K", "keys", "-R", "now+3", s.ksk[0].split("/")[-1])
    assert r.status == 0, r
    assert s.tarnctl("loadkeys", "example").status == 0

    def revoked():
        z = s.check()
        keys = {dns.dnssec.key_id(k): k.flags for k in
                z.nodes[ORIGIN].get_rdataset(dns.rdataclass.IN, dns.rdatatype.DNSKEY)}
        rtag = [t for t, f in keys.items() if f & 0x80]
        return (z, keys, rtag[0]) if rtag else None
    z, keys, rtag = wait_for(revoked, timeout=40)
    assert s.ksk[1] not in keys and keys[rtag] == 257 | 0x80

    def revoked_signs():
        sigs = s.signers()
        return sigs if rtag in sigs[(ORIGIN, dns.rdatatype.DNSKEY)] else None
    sigs = wait_for(revoked_signs)
    assert sigs[(ORIGIN, dns.rdatatype.DNSKEY)] == {rtag, newtag, s.zsk[1]}
    assert all(tags == {s.zsk[1]} for (n, t), tags in sigs.items() if t != dns.rdatatype.DNSKEY)
    assert s.d.stop() == 0
    s.d.start("-g")
    assert rtag in s.signers(s.check())[(ORIGIN, dns.rdatatype.DNSKEY)]


@pytest.mark.parametrize("opts", ["", "sig-validity-interval 1 0;"])
def test_expiring_signatures_are_renewed(signed, run, workdir, opts):
    # Signed ahead of time with signatures that run out within the hour. A re-signing interval of 0
    # would renew nothing before it expired.
    r = run("sealzone", "-K", "keys", "-S", "-e", "now+3000", "-o", "example", "-f", "old.db", "example.db")
    assert r.status == 0, r
    (workdir / "example.db").write_text((workdir / "old.db").read_text())
    s = signed(opts)
    soon = time.time() + 3600

    def renewed():
        z = s.check()
        return min(sig.expiration for node in z.nodes.values() for rds in node.rdatasets
                   if rds.rdtype == dns.rdatatype.RRSIG for sig in rds) > soon
    wait_for(renewed)


def test_a_renewal_interval_beyond_the_validity_does_not_renew_without_end(signed):
    # Renewal 30 hours before expiry, signatures valid for a day: each fresh signature would be due at
    # once, and the zone was signed again pass after pass, its serial and journal growing for ever.
    s = signed("sig-validity-interval 1 30;")
    z = wait_for(s.check)
    assert max(sig.expiration for node in z.nodes.values() for rds in node.rdatasets
               if rds.rdtype == dns.rdatatype.RRSIG for sig in rds) <= time.time() + 86400 + 60

    def serial():
        return s.axfr().nodes[ORIGIN].get_rdataset(dns.rdataclass.IN, dns.rdatatype.SOA)[0].serial
    first = serial()
    time.sleep(2)
    assert serial() == first


def test_restart_keeps_the_signatures(signed):
    data = (dns.rdatatype.A, dns.rdatatype.AAAA, dns.rdatatype.TXT, dns.rdatatype.DNSKEY)

    def sigs(z):
        return {(n, rds.covers): sorted(sig.to_text() for sig in rds) for n, node in z.nodes.items()
                for rds in node.rdatasets if rds.rdtype == dns.rdatatype.RRSIG and rds.covers in data}
    s = signed()
    wait_for(s.check)
    wait_for(lambda: "Signing" not in s.listing())
    before = sigs(s.axfr())
    assert s.d.stop() == 0
    s.d.start("-g")
    # The update runs on the zone's task after the first signing pass of the
    # restart, which would have renewed signatures if it meant to.
    s.update(("add", "zzz", 300, "A", "192.0.2.99"))
    after = sigs(s.check())
    del after[(dns.name.from_text("zzz.example."), dns.rdatatype.A)]
    assert after == before


def test_a_second_algorithm_signs_and_survives_a_restart(signed, run):
    # The pass that signs with the new keys signs its own SOA and private
    # records again: the signatures it replaced must stay gone when the
    # journal is replayed at the restart.
    s = signed()
    wait_for(s.check)
    tags = set()
    for flags in (("-f", "KSK"), ()):
        r = run("keysmith", "-K", "keys", "-a", "ECDSAP384SHA384", *flags, "example", input="")
        assert r.status == 0, r
        tags.add(int(r.stdout.strip()[-5:]))
    assert s.tarnctl("loadkeys", "example").status == 0

    def both():
        return all(tags & t for t in s.signers(s.check()).values())
    wait_for(both)
    wait_for(lambda: "Signing" not in s.listing())
    assert s.d.stop() == 0
    s.d.start("-g")
    assert both()


def test_missing_private_key_waits_for_loadkeys(signed, workdir):
    s = signed()
    wait_for(s.check)
    base, tag = keygen(s._run)
    name = base.split("/")[-1]
    key = [l for l in (workdir / "keys" / (name + ".key")).read_text().splitlines()
           if not l.startswith(";")][0].split("DNSKEY", 1)[1].strip()
    private = workdir / "keys" / (name + ".private")
    private.rename(workdir / "away.private")
    s.update(("add", "example.", 300, "DNSKEY", key))
    s.d.wait_count(f"signing Signing with key {tag}/ECDSAP256SHA256 failed: file not found", 1)
    assert f"Signing with key {tag}/ECDSAP256SHA256" in s.listing().splitlines()
    (workdir / "away.private").rename(private)
    assert s.tarnctl("loadkeys", "example").status == 0
    wait_for(lambda: f"Done signing with key {tag}/ECDSAP256SHA256" in s.listing())
    sigs = s.signers(s.check())
    assert all(tag in tags for (n, t), tags in sigs.items() if t != dns.rdatatype.DNSKEY)


def test_dnskey_ttl_change_only_renews_the_key_set_signatures(signed, workdir):
    s = signed()
    wait_for(s.check)
    wait_for(lambda: "Signing" not in s.listing())
    z = s.check()
    listing = s.listing()
    keys = z.nodes[ORIGIN].get_rdataset(dns.rdataclass.IN, dns.rdatatype.DNSKEY)
    before = s.signers(z)
    # The same keys with another TTL: the key set is signed again with it; no key starts or stops
    # signing the zone.
    s.update(*[("add", "example.", 600, "DNSKEY", k.to_text()) for k in keys])

    def renewed():
        z = s.check()
        rrsig = z.nodes[ORIGIN].get_rdataset(dns.rdataclass.IN, dns.rdatatype.RRSIG, dns.rdatatype.DNSKEY)
        return z if z.nodes[ORIGIN].get_rdataset(dns.rdataclass.IN, dns.rdatatype.DNSKEY).ttl == 600 and \
            all(sig.original_ttl == 600 for sig in rrsig) else None
    z = wait_for(renewed)
    assert s.signers(z) == before
    assert s.listing() == listing


def test_killed_while_signing_resumes_after_restart(workdir, signed):
    # Enough names, in small passes, that signing is still under way when the daemon is killed.
    (workdir / "example.db").write_text(ZONE + "".join(f"n{i} A 192.0.2.1\n" for i in range(3000)))
    s = signed("sig-signing-nodes 10; sig-signing-signatures 5;")

    def serial():
        r = dns.query.udp(dns.message.make_query("example.", "SOA"), "127.0.0.1", port=s.d.port, timeout=5)
        return r.answer[0][0].serial if r.answer else 0
    wait_for(lambda: serial() >= 10)
    before = serial()
    assert "Signing with key" in s.listing()
    s.d.proc.signal(signal.SIGKILL)
    s.d.wait()
    s.d.start("-g")
    # The journal brings back every pass that was served; the private records the rest of the work.
    assert serial() >= before
    wait_for(lambda: "Signing" not in s.listing() and "Done signing" in s.listing(), timeout=120)
    s.check()
