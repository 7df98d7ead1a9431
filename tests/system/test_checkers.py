"""Offline checkers: tarnsrv-checkzone, tarnsrv-compilezone and tarnsrv-checkconf.

Out-of-zone target lookups would ask the host's resolver, so the zones here keep
their targets inside the zone or switch those lookups off (-i local, -z).
"""
import os
import shutil
import subprocess

import pytest

from conftest import BIN, program

ZONE = """$TTL 300
@       IN SOA ns1.example. hostmaster.example. ( 2026122101 3600 600 86400 300 )
        IN NS  ns1
        IN MX  10 mail
ns1     IN A   192.0.2.1
mail    IN A   192.0.2.2
www     IN A   192.0.2.3
        IN AAAA 2001:db8::3
"""


@pytest.fixture
def zonefile(workdir):
    path = workdir / "example.db"
    path.write_text(ZONE)
    return path


def test_checkzone_good_zone(run, zonefile):
    r = run("tarnsrv-checkzone", "-i", "local", "example", zonefile)
    assert (r.status, r.stdout) == (0, "zone example/IN: serving serial 2026122101\nOK\n")
    r = run("tarnsrv-checkzone", "-q", "-i", "local", "example", zonefile)
    assert (r.status, r.stdout, r.stderr) == (0, "", "")


def test_checkzone_dump_goes_to_stdout_and_ok_to_stderr(run, zonefile):
    r = run("tarnsrv-checkzone", "-i", "local", "-D", "example", zonefile)
    assert r.status == 0
    assert "www.example." in r.stdout and "192.0.2.3" in r.stdout
    assert r.stderr.splitlines()[-1] == "OK"


def test_checkzone_bad_zone_names_file_and_line(run, workdir):
    bad = workdir / "bad.db"
    bad.write_text(ZONE + "broken IN A not-an-address\n")
    r = run("tarnsrv-checkzone", "-i", "local", "example", bad)
    assert r.status == 1
    assert "OK" not in r.stdout
    assert f"zone example/IN: {bad}:9: A: " in r.stdout, r.stdout


CNAME_HEAD = """$ORIGIN example.com.
$TTL 3600
@ IN SOA ns1 hm 1 7200 3600 1209600 300
@ IN NS ns1
ns1 IN A 192.0.2.1
"""


@pytest.mark.parametrize("tail,owner", [
    ("www IN A 192.0.2.2\nx IN A 192.0.2.3\nwww IN CNAME ns1\n", "www.example.com"),
    ("x IN A 192.0.2.3\n@ IN CNAME ns1\n", "example.com"),
    ("www IN CNAME ns1\nx IN A 192.0.2.3\nwww IN NS ns1\n", "www.example.com"),
    ("www IN TXT t\nx IN A 192.0.2.3\nwww IN CNAME ns1\n", "www.example.com"),
])
def test_checkzone_cname_and_other_data_in_any_order(run, workdir, tail, owner):
    bad = workdir / "cname.db"
    bad.write_text(CNAME_HEAD + tail)
    line = len((CNAME_HEAD + tail).splitlines())
    r = run("tarnsrv-checkzone", "-i", "local", "example.com", bad)
    assert r.status == 1
    assert f"zone example.com/IN: {bad}:{line}: {owner}: CNAME and other data\n" in r.stdout, r.stdout


def test_compilezone_raw_round_trip(run, workdir, zonefile):
    compile_name = BIN / "tarnsrv-compilezone"
    if not compile_name.exists():
        pytest.skip("tarnsrv-compilezone link not built")
    r = run("tarnsrv-compilezone", "-i", "local", "-F", "raw", "-o", "example.raw", "example", zonefile)
    assert (r.status, r.stdout) == (0, "zone example/IN: serving serial 2026122101\n"
                                       "dump zone to example.raw...done\nOK\n")
    for version in ("raw=0", "raw=1"):
        r = run("tarnsrv-compilezone", "-q", "-i", "local", "-F", version, "-o", f"{version}.raw", "example", zonefile)
        assert (r.status, r.stdout, r.stderr) == (0, "", "")
    text = run("tarnsrv-checkzone", "-i", "local", "-f", "raw", "-D", "example", "example.raw")
    assert text.status == 0 and "192.0.2.3" in text.stdout
    r = run("tarnsrv-checkzone", "-i", "local", "-f", "raw=7", "example", "raw=0.raw")
    assert r.status == 0 and "WARNING: input format raw, version ignored\n" in r.stderr


@pytest.mark.parametrize("args,message", [
    (["-F", "raw=2"], "unknown raw format version\n"),
    (["-F", "raw=x"], "unknown raw format version\n"),
    (["-F", "json"], "unknown file format: json\n"),
    (["-f", "json"], "unknown file format: json\n"),
    (["-k", "maybe"], "invalid argument to -k: maybe\n"),
    (["-i", "some"], "invalid argument to -i: some\n"),
    (["-M", "x"], "invalid argument to -M: x\n"),
    (["-T", "fail"], "invalid argument to -T: fail\n"),
    (["-s", "pretty"], "unknown or unsupported style: pretty\n"),
    (["-L", "12x"], "source serial number must be numeric"),
])
def test_checkzone_option_errors(run, zonefile, args, message):
    r = run("tarnsrv-checkzone", *args, "example", zonefile)
    assert (r.status, r.stderr) == (1, message)


@pytest.mark.parametrize("args,lines", [
    (["example", "missing.db"], ["loading 'missing.db' failed: file not found"]),
    (["example", "adir"], ["adir: not a file", "loading 'adir' failed: not a file"]),
    (["-f", "raw", "example", "adir"], ["adir: not a file", "loading 'adir' failed: not a file"]),
    (["example", "include.db"], ["include.db:1: $INCLUDE adir: not a file", "loading 'include.db' failed: not a file"]),
])
def test_checkzone_input_that_is_no_file(run, workdir, args, lines):
    (workdir / "adir").mkdir()
    (workdir / "include.db").write_text("$INCLUDE adir\n")
    r = run("tarnsrv-checkzone", *args)
    assert (r.status, r.stdout) == (1, "".join(f"zone example/IN: {l}\n" for l in lines))


def test_compilezone_needs_output(run, zonefile):
    if not (BIN / "tarnsrv-compilezone").exists():
        pytest.skip("tarnsrv-compilezone link not built")
    r = run("tarnsrv-compilezone", "example", zonefile)
    assert r.status == 1
    assert r.stderr.startswith("output file required, but not specified\nusage: tarnsrv-compilezone ")
    assert " -o filename zonename filename\n" in r.stderr


def test_mode_from_program_name(workdir, zonefile):
    for name, mode in (("lt-tarnsrv-checkzone", "check"), ("TARNSRV-COMPILEZONE.EXE", "compile")):
        link = workdir / name
        os.symlink(program("tarnsrv-checkzone"), link)
        p = subprocess.run([str(link), "-i", "local", "example", str(zonefile)], capture_output=True, text=True)
        if mode == "check":
            assert p.returncode == 0 and p.stdout.endswith("OK\n")
        else:
            assert p.returncode == 1 and "output file required" in p.stderr


CONF = """options {{ directory "{dir}"; }};
zone "example" {{ type master; file "example.db"; }};
zone "slave.example" {{ type slave; masters {{ 127.0.0.1; }}; file "slave.db"; }};
"""


def test_checkconf_good_and_zones(run, workdir, zonefile):
    conf = workdir / "tarnsrv.conf"
    conf.write_text(CONF.format(dir=workdir))
    r = run("tarnsrv-checkconf", conf)
    assert (r.status, r.stdout, r.stderr) == (0, "", "")
    r = run("tarnsrv-checkconf", "-z", conf)
    assert r.status == 0, r
    r = run("tarnsrv-checkconf", "-p", conf)
    assert r.status == 0 and 'zone "example"' in r.stdout
    with open("/dev/full", "w") as full:  # the printed configuration lost fails the run
        p = subprocess.run([program("tarnsrv-checkconf"), "-p", str(conf)], stdout=full, stderr=subprocess.PIPE,
                           text=True)
    assert (p.returncode, p.stderr) == (1, "tarnsrv-checkconf: write error\n")


def test_checkconf_zone_failure_names_view_zone_class(run, workdir):
    (workdir / "example.db").write_text(ZONE + "broken IN A not-an-address\n")
    conf = workdir / "tarnsrv.conf"
    conf.write_text(CONF.format(dir=workdir))
    r = run("tarnsrv-checkconf", "-z", conf)
    assert r.status == 1
    assert r.stderr.startswith("_default/example/IN: ")


def test_checkconf_errors(run, workdir):
    conf = workdir / "tarnsrv.conf"
    conf.write_text(CONF.format(dir=workdir))
    r = run("tarnsrv-checkconf", "-x", conf)
    assert (r.status, r.stderr) == (1, "tarnsrv-checkconf: -x cannot be used without -p\n")
    r = run("tarnsrv-checkconf", conf, conf)
    assert r.status == 1 and r.stderr.startswith("usage: tarnsrv-checkconf ")
    (workdir / "broken.conf").write_text("options { directory ; };\n")
    assert run("tarnsrv-checkconf", workdir / "broken.conf").status == 1
    r = run("tarnsrv-checkconf", workdir / "missing.conf")
    assert (r.status, r.stdout) == (1, f"open '{workdir / 'missing.conf'}': file not found\n")
    (workdir / "nodir.conf").write_text('options { directory "/nonexistent/dir"; };\n')
    r = run("tarnsrv-checkconf", workdir / "nodir.conf")
    assert (r.status, r.stdout) == (1, f"{workdir / 'nodir.conf'}:1: change directory to '/nonexistent/dir' "
                                       "failed: file not found\n\n")


def test_checkconf_accepts_generated_key_statements(run, workdir):
    ctl = run("tarnctl-confgen", "-k", "ctl")
    tarnsrv_part = "\n".join(line[2:] for line in ctl.stdout.split("# End of tarnctl.conf")[1].splitlines()
                             if line.startswith("# ") and "tarnsrv.conf" not in line)
    upd = run("updkeygen", "-q", "-k", "upd")
    conf = workdir / "keys.conf"
    conf.write_text(tarnsrv_part + "\n" + upd.stdout)
    r = run("tarnsrv-checkconf", conf)
    assert (r.status, r.stdout) == (0, ""), (conf.read_text(), r)


def test_check_names_by_mode(run, workdir):
    if not (BIN / "tarnsrv-compilezone").exists():
        pytest.skip("tarnsrv-compilezone link not built")
    bad = workdir / "names.db"
    bad.write_text(ZONE + "bad_name IN A 192.0.2.9\n")
    warn = run("tarnsrv-checkzone", "-i", "local", "example", bad)
    assert warn.status == 0 and "(check-names)" in warn.stdout
    fail = run("tarnsrv-compilezone", "-i", "local", "-o", "out.db", "example", bad)
    assert fail.status == 1 and "OK" not in fail.stdout
    ignore = run("tarnsrv-compilezone", "-i", "local", "-k", "ignore", "-o", "out.db", "example", bad)
    assert ignore.status == 0 and "(check-names)" not in ignore.stdout
    assert "bad_name.example." in (workdir / "out.db").read_text()


def test_checkconf_check_names_falls_through_views(run, workdir):
    (workdir / "names.db").write_text(ZONE + "bad_name IN A 192.0.2.9\n")
    conf = workdir / "views.conf"
    base = ('options {{ directory "{d}"; check-names master {g}; }};\n'
            'view "v" {{ check-names slave ignore;\n'
            '  zone "example" {{ type master; file "names.db"; }}; }};\n')
    conf.write_text(base.format(d=workdir, g="warn"))
    assert run("tarnsrv-checkconf", "-z", conf).status == 0
    conf.write_text(base.format(d=workdir, g="fail"))
    r = run("tarnsrv-checkconf", "-z", conf)
    assert r.status == 1 and r.stderr.startswith("v/example/IN: ")


NEW_TYPES = ("NSAP", "NSAP-PTR", "GPOS", "LOC", "NXT", "EID", "NIMLOC", "ATMA", "A6", "SINK", "SMIMEA", "NINFO",
             "RKEY", "TALINK", "CSYNC", "ZONEMD", "SVCB", "HTTPS", "UINFO", "UID", "GID", "UNSPEC", "NID", "L32",
             "L64", "LP", "AVC", "DOA", "AMTRELAY", "RESINFO", "TA", "KEYDATA")


def test_zone_of_every_type_checks_compiles_to_raw_and_back(run, workdir):
    from test_dnsdata import CORPUS
    rows = [(t, text) for t, text in CORPUS if t in NEW_TYPES]
    assert {t for t, _ in rows} == set(NEW_TYPES)
    lines = ["$ORIGIN example.", "$TTL 300", "@ SOA ns1 hostmaster 1 3600 600 86400 300", "@ NS ns1",
             "ns1 A 192.0.2.1"]
    lines += [f"r{i} {t} {text}" for i, (t, text) in enumerate(rows)]
    (workdir / "every.db").write_text("\n".join(lines) + "\n")
    text = run("tarnsrv-checkzone", "-i", "none", "-D", "-s", "full", "example", "every.db")
    assert text.status == 0, text
    for t in NEW_TYPES:
        assert f"\tIN\t{t}\t" in text.stdout or f"\tIN\t{t} " in text.stdout, (t, text.stdout)
    if not (BIN / "tarnsrv-compilezone").exists():
        pytest.skip("tarnsrv-compilezone link not built")
    r = run("tarnsrv-compilezone", "-q", "-i", "none", "-F", "raw", "-o", "every.raw", "example", "every.db")
    assert r.status == 0, r
    back = run("tarnsrv-checkzone", "-i", "none", "-f", "raw", "-D", "-s", "full", "example", "every.raw")
    assert (back.status, back.stdout) == (0, text.stdout)
    # The dump is itself a zone that loads to the same dump.
    (workdir / "dumped.db").write_text(text.stdout)
    again = run("tarnsrv-checkzone", "-i", "none", "-D", "-s", "full", "example", "dumped.db")
    assert (again.status, again.stdout) == (0, text.stdout)
