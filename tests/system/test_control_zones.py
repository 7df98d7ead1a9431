"""Control commands on zones through tarnctl: the zone arguments, reload of a zone, refresh,
retransfer, notify, freeze and thaw, sync, sign and loadkeys, signing."""
import dns.message
import dns.query
import pytest

from test_control import Ctl, key_stmt
from daemon import daemon  # noqa: F401  (fixture)

SOA = "@ SOA ns h {serial} 3600 900 604800 300\n@ NS ns\n"

ZONES = '''
zone "master.test" {{ type master; file "master.db"; }};
zone "dyn.test" {{ type master; file "dyn.db"; allow-update {{ key ctl-key; }}; }};
zone "auto.test" {{ type master; file "auto.db"; allow-update {{ key ctl-key; }}; auto-dnssec allow; }};
zone "sec.test" {{ type slave; masters {{ 127.0.0.1 port {dead}; }}; file "sec.db"; }};
zone "stub.test" {{ type stub; masters {{ 127.0.0.1 port {dead}; }}; file "stub.db"; }};
zone "inl.test" {{ type slave; masters {{ 127.0.0.1 port {dead}; }}; file "inl.db"; inline-signing yes; }};
zone "priv.test" {{ type master; file "priv.db"; }};
'''


def zone_text(addr, serial=1):
    return "$TTL 300\n" + SOA.format(serial=serial) + f"ns A {addr}\n"


@pytest.fixture
def zc(daemon, workdir, run):
    from conftest import free_port
    for name, addr in (("master", "192.0.2.1"), ("dyn", "192.0.2.2"), ("auto", "192.0.2.3"),
                       ("sec", "192.0.2.4"), ("stub", "192.0.2.5"), ("inl", "192.0.2.6")):
        (workdir / f"{name}.db").write_text(zone_text(addr))
    # two private signing records, in the unknown-record syntax
    (workdir / "priv.db").write_text(zone_text("192.0.2.8") + "@ TYPE65534 \\# 5 0801230001\n"
                                     "@ TYPE65534 \\# 5 0d04560000\n")
    c = Ctl(daemon, workdir, run, keys=key_stmt("ctl-key") + ZONES.format(dead=free_port()))
    c.d.wait_count("all zones loaded", 1)
    return c


def ask(c, name):
    q = dns.message.make_query(name, "A")
    r = dns.query.udp(q, "127.0.0.1", port=c.d.port, timeout=5)
    return [rd.to_text() for rrset in r.answer for rd in rrset]


def test_zone_arguments(zc):
    cases = [
        (("refresh",), "unexpected end of input", ""),
        (("refresh", "bad..name"), "empty label", ""),
        (("refresh", "master.test", "BOGUS"), "unknown class/type", ""),
        (("refresh", "master.test", "IN", "v"), "not found", "no matching view 'v'"),
        (("refresh", "master.test", "CH", "_tarn"), "not found", "no matching zone 'master.test' in view '_tarn'"),
        (("refresh", "www.master.test"), "not found", "no matching zone 'www.master.test' in any view"),
        (("refresh", "x" * 300), None, ""),
        (("refresh", "master.test", "NONE"), "not found", "no matching zone 'master.test' in any view"),
    ]
    for args, err, text in cases:
        r = zc.tarnctl(*args)
        assert r.status == 1, (args, r)
        if err is not None:
            assert f"'refresh' failed: {err}" in r.stderr, (args, r)
        assert r.stdout == (text + "\n" if text else ""), (args, r)


def test_zone_commands(zc, workdir):
    for args, status, out, err in (
            (("refresh", "master.test"), 1, "not a slave or stub zone\n", "failed: failure"),
            (("refresh", "sec.test"), 0, "zone refresh queued\n", ""),
            (("refresh", "stub.test", "IN", "_default"), 0, "zone refresh queued\n", ""),
            (("retransfer", "master.test"), 1, "", "failed: not found"),
            (("retransfer", "sec.test"), 0, "", ""),
            (("notify", "master.test"), 0, "zone notify queued\n", ""),
            (("notify",), 1, "", "failed: unexpected end of input"),
            (("reload", "master.test"), 0, "zone reload up-to-date\n", ""),
            (("reload", "sec.test"), 0, "zone refresh queued\n", ""),
            (("reload", "inl.test"), 0, "zone refresh queued\n", ""),
            (("refresh", "inl.test"), 0, "zone refresh queued\n", ""),
            (("sync", "-clean"), 0, "", ""),
            (("sync", "master.test"), 0, "", ""),
            (("sign", "auto.test"), 0, "", ""),
            (("loadkeys", "auto.test"), 1, "", "failed: permission denied"),
            (("sign", "master.test"), 1, "", "failed: permission denied"),
            (("sign", "sec.test"), 1, "", "failed: not master"),
    ):
        r = zc.tarnctl(*args)
        assert (r.status, r.stdout) == (status, out), (args, r)
        assert err in r.stderr, (args, r)
    assert "dumping all zones, removing journal files: success" in zc.d.text()
    assert "sync: dumping zone 'master.test/IN': success" in zc.d.text()

    (workdir / "master.db").write_text(zone_text("192.0.2.99", serial=2))
    r = zc.tarnctl("reload", "master.test")
    assert r.stdout == "zone reload successful\n"
    assert ask(zc, "ns.master.test") == ["192.0.2.99"]


def test_freeze_and_thaw(zc, workdir):
    for args, status, out, err in (
            (("freeze", "master.test"), 1, "", "failed: not dynamic"),
            (("freeze", "sec.test"), 1, "", "failed: not master"),
            (("thaw", "dyn.test"), 0, "", ""),  # not frozen: nothing to do
            (("freeze", "dyn.test"), 0, "", ""),
            (("freeze", "dyn.test"), 1,
             "WARNING: The zone was already frozen.\nSomeone else may be editing it or it may still be re-loading.\n",
             "failed: frozen"),
    ):
        r = zc.tarnctl(*args)
        assert (r.status, r.stdout) == (status, out), (args, r)
        assert err in r.stderr, (args, r)
    assert "freezing zone 'dyn.test/IN': success" in zc.d.text()
    (workdir / "dyn.db").write_text(zone_text("192.0.2.77", serial=5))
    r = zc.tarnctl("thaw", "dyn.test")
    assert (r.status, r.stdout) == (0, "The zone reload and thaw was successful.\n"), r
    assert ask(zc, "ns.dyn.test") == ["192.0.2.77"]
    # all zones: the first failure is the answer (the inline-signing slave's raw zone reads its text
    # file as raw, the slaves' default format)
    assert zc.tarnctl("freeze").status == 0
    r = zc.tarnctl("unfreeze")
    assert r.status == 1 and "'unfreeze' failed: malformed raw file" in r.stderr
    assert "freezing all zones: success" in zc.d.text() and "thawing all zones: malformed raw file" in zc.d.text()


def test_updates_replayed_from_the_journal_are_written_before_it_goes(zc, workdir):
    """After a restart the updates live only in the journal: sync -clean and freeze write them
    to the file first."""
    import dns.tsig
    import dns.tsigkeyring
    import dns.update
    from test_control import B64
    keyring = dns.tsigkeyring.from_text({"ctl-key": (dns.tsig.HMAC_MD5, B64)})
    for i, command in enumerate((("sync", "-clean", "dyn.test"), ("freeze", "dyn.test"))):
        u = dns.update.UpdateMessage("dyn.test.", keyring=keyring, keyname="ctl-key")
        u.add(f"new{i}", 300, "A", f"192.0.2.5{i}")
        assert dns.query.tcp(u, "127.0.0.1", port=zc.d.port, timeout=5).rcode() == 0
        assert zc.d.stop() == 0
        zc.d.start("-g")
        assert ask(zc, f"new{i}.dyn.test") == [f"192.0.2.5{i}"]
        assert zc.tarnctl(*command).status == 0, command
        assert f"192.0.2.5{i}" in (workdir / "dyn.db").read_text(), command
        assert zc.tarnctl("thaw", "dyn.test").status == 0
        assert ask(zc, f"new{i}.dyn.test") == [f"192.0.2.5{i}"]


def test_written_zone_file_keeps_its_mode_and_owner(zc, workdir):
    """sync and freeze put a new file in the old one's place: it keeps the old one's mode and, for
    the superuser, its owner and group."""
    import dns.tsig
    import dns.tsigkeyring
    import dns.update
    import os
    import stat
    from test_control import B64
    keyring = dns.tsigkeyring.from_text({"ctl-key": (dns.tsig.HMAC_MD5, B64)})
    path = workdir / "dyn.db"
    os.chmod(path, 0o640)
    owner = (65534, 65534) if os.geteuid() == 0 else (os.geteuid(), os.getegid())
    os.chown(path, *owner)
    for i, command in enumerate((("sync", "-clean", "dyn.test"), ("freeze", "dyn.test"))):
        u = dns.update.UpdateMessage("dyn.test.", keyring=keyring, keyname="ctl-key")
        u.add(f"new{i}", 300, "A", f"192.0.2.5{i}")
        assert dns.query.tcp(u, "127.0.0.1", port=zc.d.port, timeout=5).rcode() == 0
        inode = path.stat().st_ino
        assert zc.tarnctl(*command).status == 0, command
        st = path.stat()
        assert st.st_ino != inode and f"192.0.2.5{i}" in path.read_text(), command
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o640, *owner), command
    assert zc.tarnctl("thaw", "dyn.test").status == 0


def test_signing(zc):
    for args, status, out, err in (
            (("signing", "-list", "master.test"), 0, "No signing records found\n", ""),
            (("signing", "-nsec3param", "1", "0", "10", "-", "master.test"), 0, "request queued\n", ""),
            (("signing", "-nsec3param", "none", "master.test"), 0, "request queued\n", ""),
            (("signing", "-clear", "all", "master.test"), 0, "request queued\n", ""),
            (("signing", "-clear", "12/BOGUS", "master.test"), 1, "", "failed: syntax error"),
            (("signing", "-nsec3param", "2", "0", "10", "-", "master.test"), 1, "", "failed: bad algorithm"),
            (("signing", "-nsec3param", "1", "2", "10", "-", "master.test"), 1, "", "failed: syntax error"),
            (("signing", "-nsec3param", "256", "0", "10", "-", "master.test"), 1, "", "failed: out of range"),
            (("signing", "-nsec3param", "1", "0", "ten", "-", "master.test"), 1, "", "failed: not a valid number"),
            (("signing", "-nsec3param", "1", "0", "10"), 1, "", "failed: unexpected end of input"),
            (("signing", "-nsec3param", "1", "0", "10", "zz", "master.test"), 1, "", "failed: bad hex"),
            (("signing", "-clear", "x" * 27, "master.test"), 1, "", "failed: ran out of space"),
            (("signing", "-bogus", "master.test"), 1, "", "failed: syntax error"),
            (("signing", "-list"), 1, "", "failed: unexpected end of input"),
            (("signing",), 1, "", "failed: unexpected end of input"),
    ):
        r = zc.tarnctl(*args)
        assert (r.status, r.stdout) == (status, out), (args, r)
        assert err in r.stderr, (args, r)


def test_state_commands(zc, workdir):
    for args, status, out, err in (
            (("validation", "off"), 0, "", ""),
            (("validation", "yes", "_default"), 0, "", ""),
            (("validation", "maybe"), 1, "", "failed: syntax error"),
            (("validation", "on", "nosuchview"), 1, "", "failed: failure"),
            (("validation",), 1, "", "failed: unexpected end of input"),
            (("flush",), 0, "", ""),
            (("flush", "_DEFAULT"), 0, "", ""),
            (("flush", "_tarn"), 0, "", ""),
            (("flush", "nosuchview"), 1, "", "failed: not found"),
            (("flushname", "www.example.com"), 0, "", ""),
            (("flushtree", "example.com", "nosuchview"), 1, "", "failed: failure"),
            (("flushname",), 1, "", "failed: unexpected end of input"),
            (("flushname", "a..b"), 1, "", "failed: empty label"),
            (("tsig-list",), 0, "".join(f'view "{v}"; type "static"; key "{k}";\n' for v in ("_default", "_tarn")
                                        for k in ("ctl-key", "local-ddns")) + "\n", ""),
            (("tsig-delete", "ctl-key"), 0, "0 tsig keys deleted.\n\n", ""),
            (("tsig-delete",), 1, "", "failed: unexpected end of input"),
    ):
        r = zc.tarnctl(*args)
        assert (r.status, r.stdout) == (status, out), (args, r)
        assert err in r.stderr, (args, r)
    text = zc.d.text()
    assert "flushing cache in view '_DEFAULT' succeeded" in text and "flushing caches in all views succeeded" in text
    assert "flushing cache in view 'nosuchview' failed: view not found" in text
    assert "flushing name 'www.example.com' in all cache views succeeded" in text
    assert "flushing tree 'example.com' in cache view 'nosuchview' failed: view not found" in text


def test_dump_files(zc, workdir):
    r = zc.tarnctl("secroots")
    assert r.status == 0, r
    lines = (workdir / "tarnsrv.secroots").read_text().splitlines()
    # The time, then each view's trust anchors (none configured here).
    assert lines[0][:2].isdigit() and " Start view _default" in lines
    assert "dumpsecroots complete" in zc.d.text()
    assert zc.tarnctl("recursing").status == 0
    assert (workdir / "tarnsrv.recursing").read_text() == ";\n; Recursing Queries\n;\n; Dump complete\n"
    assert oct((workdir / "tarnsrv.recursing").stat().st_mode & 0o777) == "0o600"
    # a symbolic link at the file's name is not followed
    target = workdir / "elsewhere"
    target.write_text("keep")
    (workdir / "tarnsrv.secroots").unlink()
    (workdir / "tarnsrv.secroots").symlink_to(target)
    r = zc.tarnctl("secroots")
    assert r.status == 1 and target.read_text() == "keep"
    assert "could not open secroots dump file 'tarnsrv.secroots': " in zc.d.text()
    assert "dumpsecroots failed: " in zc.d.text()


def test_dumpdb(zc, workdir):
    dump = workdir / "tarnsrv_dump.db"
    assert zc.tarnctl("dumpdb", "-zones").status == 0
    zc.d.wait_count("dumpdb complete", 1)
    text = dump.read_text()
    assert text.startswith(";\n; Start view _default\n;\n;\n; Zone dump of '")
    assert ";\n; Zone dump of 'master.test/IN'\n;\nmaster.test.\t" in text and "192.0.2.1" in text
    assert ";\n; Start view _tarn\n;\n" in text and ";\n; Zone dump of 'version.tarn/CH'\n;\n; " in text
    assert text.endswith("; Dump complete\n")
    assert "dumpdb started: -zones" in zc.d.text()
    assert zc.tarnctl("dumpdb", "-zones", "nosuchview").status == 0
    zc.d.wait_count("dumpdb complete", 2)
    assert dump.read_text() == "; Dump complete\n"
    assert zc.tarnctl("dumpdb", "-all", "_default", "_default").status == 0
    zc.d.wait_count("dumpdb complete", 3)
    assert dump.read_text().count("; Start view _default") == 1
    # a symbolic link at the file's name is not followed; the client still sees success
    target = workdir / "elsewhere"
    target.write_text("keep")
    dump.unlink()
    dump.symlink_to(target)
    assert zc.tarnctl("dumpdb").status == 0
    zc.d.wait_count("could not open dump file 'tarnsrv_dump.db'", 1)
    assert target.read_text() == "keep"


def test_any_command_text_gets_an_answer(zc):
    """Command texts come from the network: every handler answers any arguments with a result."""
    import ccmsg
    from test_control import SECRET
    words = ["reload", "refresh", "retransfer", "querylog", "dumpdb", "secroots", "trace", "notrace",
             "flush", "flushname", "flushtree", "status", "tsig-list", "tsig-delete", "freeze", "unfreeze",
             "thaw", "sync", "recursing", "timerpoke", "null", "notify", "validation", "sign", "loadkeys",
             "addzone", "delzone", "signing"]
    tails = ["", " " + "x" * 300, " master.test NONE", " master.test IN " + "v" * 300, " -1 -2 -3",
             " -nsec3param 1 2", " -clear", " { }", ' "{" ; }', " " + " ".join(["a"] * 40), " \t \t",
             " master.test \xff\xfe", " -clean master.test CH _tarn"]
    for word in words:
        for tail in tails:
            ch = zc.channel()
            r = ch.command(SECRET, word + tail)
            assert r is not None, (word, tail)
            ch.close()
    assert zc.tarnctl("status").status == 0


def test_second_dumpdb_while_one_runs(daemon, workdir, run):
    import ccmsg
    from test_control import SECRET
    lines = [f"h{i} A 192.0.2.{i % 250 + 1}\n" for i in range(60000)]
    (workdir / "big.db").write_text("$TTL 300\n" + SOA.format(serial=1) + "ns A 192.0.2.1\n" + "".join(lines))
    c = Ctl(daemon, workdir, run, keys=key_stmt("ctl-key") + 'zone "big.test" { type master; file "big.db"; };\n')
    c.d.wait_count("all zones loaded", 1)
    first, second = c.channel(), c.channel()
    assert first.command(SECRET, "dumpdb -zones") is not None
    r = second.command(SECRET, "dumpdb -zones")
    assert r is not None and "err" not in r["_data"]
    c.d.wait_count("dumpdb complete", 1)
    assert c.d.count("dumpdb failed: already running") == 1
    text = (workdir / "tarnsrv_dump.db").read_text()
    assert text.count("; Dump complete\n") == 1 and "h59999.big.test." in text


def test_signing_list(zc):
    r = zc.tarnctl("signing", "-list", "priv.test")
    assert (r.status, r.stdout) == (0, "Done signing with key 291/RSASHA256\nSigning with key 1110/ECDSAP256SHA256\n")
