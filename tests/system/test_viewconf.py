"""View configuration through the daemon: refusals with their file and line, the statements of
later waves, the zone-load lines of every load and reload, zones kept across reloads, the key rings
and the place of the built-in view. Requests are IQUERY (NOTIMP from the chosen view), so that view
choice and signatures show without the query engine."""
import base64
import os
import re

import dns.message
import dns.opcode
import dns.query
import dns.rcode
import dns.rdataclass
import dns.tsig
import dns.tsigkeyring
import pytest

from daemon import daemon  # noqa: F401  (fixture)

ZONE = """$TTL 300
@ IN SOA ns hostmaster 1 3600 600 86400 300
@ IN NS ns
ns IN A 127.0.0.1
www IN A 192.0.2.1
"""


def line_of(d, marker):
    """The line of the configuration file that holds marker."""
    for number, line in enumerate(d.conf.read_text().splitlines(), 1):
        if marker in line:
            return number
    raise AssertionError(f"{marker!r} not in the configuration")


# (statement written after the options, the word of its offending line, the text logged there)
BROKEN = [
    ('zone "." { type hint; file "missing.db"; };', 'zone "."',
     "could not configure root hints from 'missing.db': file not found"),
    ('zone "." { type redirect; file "z.db"; };\nzone "r2" { type redirect; file "z.db"; };', 'zone "r2"',
     "redirect zone already exists"),
    ('view "v" { response-policy { zone "rpz.example"; }; zone "rpz.example" { type stub; masters { 127.0.0.1; }; }; };',
     "response-policy", "'rpz.example' is not a master or slave zone"),
    ('view "v" { deny-answer-aliases { "a.example"; "A.example"; }; };', "deny-answer-aliases",
     "failed to add A.example for deny-answer-aliases: already exists"),
    ('view "a" { zone "x" { type master; file "z.db"; }; };\n'
     'view "b" { zone "x" { type master; file "z.db"; allow-update { any; }; }; };', 'view "b"',
     "zone 'x' in view 'b': file 'z.db' is already used by zone 'x' in view 'a' ("),
]


@pytest.mark.parametrize("statement,marker,text", BROKEN, ids=[b[1] for b in BROKEN])
def test_refused_configuration_ends_the_first_load(daemon, workdir, statement, marker, text):
    (workdir / "z.db").write_text(ZONE)
    d = daemon(extra=statement + "\n")
    d.start("-g", wait=None)
    assert d.wait() == 1
    log = d.text()
    assert f"tarnsrv.conf:{line_of(d, marker)}: {text}" in log, log
    assert "exiting (due to fatal error)" in log
    assert "running" not in log


def test_refused_reload_keeps_the_running_views(daemon, workdir):
    (workdir / "z.db").write_text(ZONE)
    d = daemon(extra='zone "example" { type master; file "z.db"; };\n')
    d.start("-g")
    d.write_conf('\tdeny-answer-aliases { "a.example"; "A.example"; };\n',
                 extra='zone "example" { type master; file "z.db"; };\n')
    d.reload()
    log = d.text()
    assert (f"tarnsrv.conf:{line_of(d, 'deny-answer-aliases')}: failed to add A.example for deny-answer-aliases: "
            "already exists") in log, log
    assert "reloading configuration failed: already exists" in log
    # The daemon goes on with the previous configuration and reloads it.
    d.write_conf(extra='zone "example" { type master; file "z.db"; };\n')
    d.reload()
    assert d.count("reloading configuration succeeded") == 1
    assert d.stop() == 0


def zone_load_lines(text):
    return re.findall(r"\b(all zones loaded|running|reloading zones (?:succeeded|failed))$", text, re.M)


def test_each_load_logs_all_zones_loaded_then_running_once(daemon, workdir):
    (workdir / "z.db").write_text(ZONE)
    zones = "".join(f'view "v{i}" {{ zone "example" {{ type master; file "z.db"; }}; }};\n' for i in range(3))
    d = daemon(extra=zones)
    d.start("-g")
    for _ in range(3):
        d.reload()
    d.wait_count("running", 4)
    lines = [l for l in zone_load_lines(d.text()) if not l.startswith("reloading")]
    assert lines == ["all zones loaded", "running"] * 4, d.text()
    assert d.count("reloading zones succeeded") == 3
    assert d.stop() == 0


def test_views_with_same_name_in_two_classes(daemon, workdir):
    (workdir / "z.db").write_text(ZONE)
    d = daemon(extra='view "v" in { zone "example" { type master; file "z.db"; }; };\n'
                     'view "v" chaos { zone "example" chaos { type hint; file "x"; }; };\n')
    d.start("-g")
    assert "ignoring non-root hint zone 'example'" in d.text()
    assert d.stop() == 0


def test_reload_reads_only_changed_zones(daemon, workdir):
    for name in ("a", "b", "c"):
        (workdir / f"{name}.db").write_text(ZONE)
    zones = lambda ctype, masters="": (f'zone "a.example" {{ type master; file "a.db"; }};\n'
                           f'zone "b.example" {{ type master; file "b.db"; }};\n'
                           f'zone "c.example" {{ type {ctype}; file "c.db"; {masters} }};\n')
    d = daemon(extra=zones("master"))
    d.start("-g")
    for name in ("a", "b", "c"):
        assert d.count(f"zone {name}.example/IN: serving serial 1") == 1
    # Unchanged: the kept zones are up to date and not read again.
    d.reload()
    d.wait_count("running", 2)
    for name in ("a", "b", "c"):
        assert d.count(f"zone {name}.example/IN: serving serial") == 1, d.text()
    # A changed file is read; a changed type makes a new zone, which loads.
    b = workdir / "b.db"
    b.write_text(ZONE.replace(" 1 3600", " 2 3600"))
    st = b.stat()
    os.utime(b, (st.st_atime + 10, st.st_mtime + 10))
    d.write_conf(extra=zones("slave", "masters { 127.0.0.1; }; masterfile-format text;"))
    d.reload()
    d.wait_count("running", 3)
    d.wait_count("zone c.example/IN: serving serial 1", 2)
    assert d.count("zone a.example/IN: serving serial") == 1
    assert d.count("zone b.example/IN: serving serial 2") == 1
    assert "zone c.example/IN: (master) removed" in d.text()
    assert d.stop() == 0


def test_each_view_ring_has_its_keys_and_the_session_key(daemon, port):
    """The top-level keys and the session key in every view's ring, a view's own key in that view only;
    a key name written in mixed case is found in any case."""

    top, own, other = (base64.b64encode(s.encode() * 4).decode() for s in ("top-key!", "own-key!", "others!!"))
    extra = (f'key "Top.Key" {{ algorithm hmac-sha256; secret "{top}"; }};\n'
             f'view "first" {{ match-clients {{ 127.0.0.2; }}; key "elsewhere" {{ algorithm hmac-sha256; '
             f'secret "{other}"; }}; }};\n'
             f'view "second" {{ key "own" {{ algorithm hmac-sha256; secret "{own}"; }}; }};\n')
    d = daemon(extra=extra).start("-g", "-d", "5")
    session = re.search(r'key "([^"]+)" \{\s*algorithm (\S+);\s*secret "([^"]+)";', d.keyfile.read_text())
    keys = [(session.group(1), session.group(2), session.group(3)), ("top.KEY", "hmac-sha256", top),
            ("own", "hmac-sha256", own)]
    for name, alg, secret in keys:
        q = dns.message.make_query("example.", "A")
        q.flags = dns.opcode.to_flags(dns.opcode.IQUERY)
        q.use_tsig(dns.tsigkeyring.from_text({name: (alg, secret)}), keyname=name, algorithm=alg)
        r = dns.query.udp(q, "127.0.0.1", port=port, timeout=3)  # the answer's TSIG is verified here
        assert r.had_tsig and r.rcode() == dns.rcode.NOTIMP, name
    d.wait_count(": view second: request has valid signature: ", 3, timeout=5)
    # The first view's key is not the second view's.
    q = dns.message.make_query("example.", "A")
    q.flags = dns.opcode.to_flags(dns.opcode.IQUERY)
    q.use_tsig(dns.tsigkeyring.from_text({"elsewhere": ("hmac-sha256", other)}), keyname="elsewhere",
               algorithm="hmac-sha256")
    with pytest.raises(dns.tsig.PeerBadKey):
        dns.query.udp(q, "127.0.0.1", port=port, timeout=3)
    assert d.stop() == 0


@pytest.mark.parametrize("views,chosen", [("", "_tarn"), ('view "mine" chaos { };\nview "in" { };\n', "mine")],
                         ids=["builtin", "configured-first"])
def test_builtin_view_comes_after_the_configured_ones(daemon, port, views, chosen):
    d = daemon(extra=views).start("-g", "-d", "5")
    q = dns.message.make_query("version.tarn.", "TXT", rdclass=dns.rdataclass.CH)
    q.flags = dns.opcode.to_flags(dns.opcode.IQUERY)
    dns.query.udp(q, "127.0.0.1", port=port, timeout=3)
    d.wait_count("using view '", 1, timeout=5)
    assert f"using view '{chosen}'" in d.text()
    assert d.stop() == 0


MULTI = ZONE + "m IN A 192.0.2.1\nm IN A 192.0.2.2\nm IN A 192.0.2.3\nm IN A 192.0.2.4\n"


def answers(port, n, name="m.example."):
    out = []
    for _ in range(n):
        r = dns.query.udp(dns.message.make_query(name, "A"), "127.0.0.1", port=port, timeout=3)
        out.append((r.rcode(), [x.address for rr in r.answer for x in rr]))
    return out


def test_view_options_reach_the_answers(daemon, workdir, port):
    """A global allow-query refuses; the view's own list wins over it; rrset-order per name, and random
    order for the rest by default."""
    (workdir / "z.db").write_text(MULTI)
    (workdir / "o.db").write_text(MULTI)
    d = daemon(options="\tallow-query { 192.0.2.0/24; };\n",
               extra='view "closed" { match-clients { 127.0.0.2; }; zone "example" { type master; file "z.db"; '
                     '}; };\n'
                     'view "v" { allow-query { 127.0.0.1; }; rrset-order { name "m.example" order cyclic; '
                     'name "m.other" order fixed; };\n'
                     ' zone "example" { type master; file "z.db"; };\n'
                     ' zone "other" { type master; file "o.db"; }; };\n')
    d.start("-g")
    cyclic = answers(port, 4)
    assert all(rcode == dns.rcode.NOERROR for rcode, _ in cyclic)
    firsts = [addrs[0] for _, addrs in cyclic]
    assert len(set(firsts)) == 4 and all(sorted(a) == sorted(cyclic[0][1]) for _, a in cyclic)
    assert {tuple(a) for _, a in answers(port, 3, "m.other.")} == {("192.0.2.1", "192.0.2.2", "192.0.2.3",
                                                                      "192.0.2.4")}
    try:
        r = dns.query.udp(dns.message.make_query("m.example.", "A"), "127.0.0.1", port=port, timeout=3,
                          source="127.0.0.2")
    except OSError:
        pytest.skip("127.0.0.2 is not usable as a source here")
    assert r.rcode() == dns.rcode.REFUSED
    d.wait_count("view closed: query 'm.example/A/IN' denied", 1, timeout=5)
    assert d.stop() == 0


def test_default_order_is_random(daemon, workdir, port):
    (workdir / "z.db").write_text(MULTI)
    d = daemon(extra='zone "example" { type master; file "z.db"; };\n').start("-g")
    orders = {tuple(a) for _, a in answers(port, 20)}
    assert len(orders) > 1  # 24 orders: twenty alike would be a one in 10^26 chance
    assert d.stop() == 0
