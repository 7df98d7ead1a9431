"""Zone configuration through the daemon: zone statements it refuses, with their file and line, and
database words that fail only their own zone."""
import pytest

from daemon import daemon  # noqa: F401  (fixture)

ZONE = """$TTL 300
@ IN SOA ns hostmaster 1 3600 600 86400 300
@ IN NS ns
ns IN A 127.0.0.1
"""

# (zone statement written after the options, the text logged at its line)
BROKEN = [
    ('zone "ss.example" { type static-stub; };', "No NS record is configured for a static-stub zone 'ss.example'"),
    ('zone "p.example" { type static-stub; server-addresses { 192.0.2.1 port 53; }; };',
     "port is not configurable for static stub server-addresses"),
    ('zone "n.example" { type static-stub; server-names { ns.n.example.; }; };',
     "server-name 'ns.n.example.' must not be a subdomain of zone name 'n.example'"),
    ('zone "j.example" { type master; file "z.db"; max-journal-size 2147483648; };',
     "'max-journal-size 2147483648' is too large"),
    ('zone "b.example" { type master; database " \t "; };', "zone 'b.example': 'database' names no driver"),
]


@pytest.mark.parametrize("statement,text", BROKEN, ids=[b[0].split('"')[1] for b in BROKEN])
def test_refused_zone_ends_the_first_load(daemon, workdir, statement, text):
    (workdir / "z.db").write_text(ZONE)
    d = daemon(extra=statement + "\n")
    line = d.conf.read_text().splitlines().index(statement) + 1
    d.start("-g", wait=None)
    assert d.wait() == 1
    log = d.text()
    assert f"tarnsrv.conf:{line}: {text}" in log, log
    assert "running" not in log


def test_unknown_database_driver_fails_only_its_zone(daemon, workdir):
    (workdir / "z.db").write_text(ZONE)
    d = daemon(extra='zone "good.example" { type master; file "z.db"; };\n'
                     'zone "bad.example" { type master; database "nosuchdriver arg"; };\n'
                     'zone "dl.example" { type master; database "dlopen ./module.so"; };\n'
                     'zone "alone.example" { type master; database "_builtin"; };\n')
    d.start("-g")
    log = d.text()
    assert "zone bad.example/IN: loading 'nosuchdriver' failed: not found" in log, log
    assert "zone dl.example/IN: loading 'dlopen' failed: not found" in log, log
    assert "zone alone.example/IN: loading '_builtin' failed: syntax error" in log, log
    assert "zone good.example/IN: serving serial 1" in log
    assert log.index("all zones loaded") < log.index("running")
    assert d.stop() == 0
