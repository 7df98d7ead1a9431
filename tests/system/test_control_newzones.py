"""Zones added and deleted at run time through tarnctl addzone and delzone, and the views'
new-zone files that bring them back at every load."""
import hashlib
import time

import dns.message
import dns.opcode
import dns.query
import dns.rdatatype
import pytest

from conftest import free_port
from dnsresponder import Responder, answer
from test_control import Ctl, key_stmt
from daemon import daemon  # noqa: F401  (fixture)

HEADER = ("# New zone file for view: {v}\n# This file contains configuration for zones added by\n"
          "# the 'tarnctl addzone' command. DO NOT EDIT BY HAND.\n")
VIEWS = '''
view "chv" ch { match-clients { any; }; allow-new-zones yes; };
view "main" { match-clients { any; }; allow-new-zones yes;
  zone "fixed.test" { type master; file "fixed.db"; }; };
view "closed" { match-clients { none; }; };
'''


def zone_text(addr):
    return f"$TTL 300\n@ SOA ns h 1 3600 900 604800 300\n@ NS ns\nns A {addr}\n"


def nzf(workdir, view):
    return workdir / (hashlib.sha256(view.encode()).hexdigest() + ".nzf")


@pytest.fixture
def nz(daemon, workdir, run):
    for name, addr in (("fixed", "192.0.2.1"), ("a", "192.0.2.10"), ("b", "192.0.2.11")):
        (workdir / f"{name}.db").write_text(zone_text(addr))
    return Ctl(daemon, workdir, run, keys=key_stmt("ctl-key") + VIEWS)


def ask(c, name):
    q = dns.message.make_query(name, "A")
    r = dns.query.udp(q, "127.0.0.1", port=c.d.port, timeout=5)
    return [rd.to_text() for rrset in r.answer for rd in rrset]


def addzone(c, name, block, *where):
    return c.tarnctl("addzone", name, *where, block)


def test_addzone_and_delzone(nz, workdir):
    f = nzf(workdir, "main")
    r = addzone(nz, "A.Test.", '{ type master; file "a.db"; };', "IN", "main")
    assert r.status == 0, r
    assert ask(nz, "ns.a.test") == ["192.0.2.10"]
    first = 'zone "a.test" {\n\ttype master;\n\tfile "a.db";\n};\n'
    assert f.read_text() == HEADER.format(v="main") + first
    assert addzone(nz, "b.test", '{ type master; file "b.db"; };', "IN", "main").status == 0
    second = 'zone "b.test" {\n\ttype master;\n\tfile "b.db";\n};\n'
    assert f.read_text() == HEADER.format(v="main") + first + second
    # a CH view writes the class
    (workdir / "c.db").write_text('$TTL 300\n@ SOA ns.example. h.example. 1 3600 900 604800 300\n@ NS ns.example.\n')
    r = addzone(nz, "c.chaos", '{ type master; file "c.db"; };', "CH", "chv")
    assert r.status == 0, (r, nz.d.text())
    assert nzf(workdir, "chv").read_text().endswith('zone "c.chaos" CH {\n\ttype master;\n\tfile "c.db";\n};\n')

    for args, err in (
            (("a.test", '{ type master; file "a.db"; };', "IN", "main"), "already exists"),
            (("x.test", '{ type master; file "a.db"; };', "IN", "closed"), "permission denied"),
            (("x.test", '{ type master; file "nope.db"; };', "IN", "main"), "file not found"),
            (("x.test", '{ type master; file "a.db"; }; zone "evil.test" { type master; file "b.db"; };',
              "IN", "main"), "failed"),
            (("x.test", '{ type master; database "dlopen mod.so"; };', "IN", "main"), "failed"),
            # kinds that are no zone of the table: refused before they change the view, every time
            (("x.test", '{ type forward; forwarders { 127.0.0.1; }; };', "IN", "main"), "failure"),
            (("x.test", '{ type forward; forwarders { 127.0.0.1; }; };', "IN", "main"), "failure"),
            (("x.test", '{ type delegation-only; };', "IN", "main"), "failure"),
            ((".", '{ type hint; file "a.db"; };', "IN", "main"), "failure"),
    ):
        r = addzone(nz, *args)
        assert r.status == 1 and err in r.stderr, (args, r)
    assert "addzone failed; reverting." in nz.d.text()
    assert "addzone: a zone of type 'forward' cannot be added" in nz.d.text()
    assert f.read_text() == HEADER.format(v="main") + first + second
    # a name below an existing zone is accepted
    assert addzone(nz, "sub.a.test", '{ type master; file "b.db"; };', "IN", "main").status == 0

    # the zones come back after a reload and a restart
    nz.d.reload()
    assert ask(nz, "ns.b.test") == ["192.0.2.11"] and ask(nz, "ns.sub.a.test") == ["192.0.2.11"]
    assert "loading additional zones for view 'main'" in nz.d.text()

    # delzone: the statement goes, the others stay byte for byte, a fresh header
    f.write_text("# an old comment\n" + f.read_text())
    r = nz.tarnctl("delzone", "A.TEST.", "IN", "main")
    assert r.status == 0, r
    assert f.read_text() == (HEADER.format(v="main") + second +
                             'zone "sub.a.test" {\n\ttype master;\n\tfile "b.db";\n};\n')
    r = nz.tarnctl("delzone", "fixed.test", "IN", "main")
    assert r.status == 1 and "permission denied" in r.stderr
    # a statement missing from the file: the zone goes all the same
    f.write_text(HEADER.format(v="main"))
    assert nz.tarnctl("delzone", "b.test", "IN", "main").status == 0
    assert "deleted zone b.test was missing from new zone file" in nz.d.text()
    nz.d.stop()
    nz.d.start("-g")
    assert ask(nz, "ns.a.test") == [] and ask(nz, "ns.b.test") == []
    assert ask(nz, "ns.fixed.test") == ["192.0.2.1"]


def test_added_zones_are_maintained_at_once(nz, workdir):
    """A zone added at run time refreshes, notifies and so on from the start, not from the next load."""
    soa = "far.test. 300 IN SOA ns.far.test. h.far.test. 7 3600 900 604800 300"

    def master(q, wire, transport):
        if q.opcode() == dns.opcode.NOTIFY:
            r = dns.message.make_response(q)
        elif q.question[0].rdtype == dns.rdatatype.SOA:
            r = answer(q, soa)
        else:
            r = answer(q, soa, "far.test. 300 IN NS ns.far.test.", "ns.far.test. 300 IN A 192.0.2.77")
            r.answer.append(r.answer[0].copy())
        r.flags |= 0x400
        return r

    rport = free_port()
    with Responder(rport, master) as peer:
        r = addzone(nz, "far.test", f'{{ type slave; masters {{ 127.0.0.1 port {rport}; }}; file "far.bk"; }};',
                    "IN", "main")
        assert r.status == 0, r
        r = addzone(nz, "a.test", f'{{ type master; file "a.db"; notify explicit; '
                    f'also-notify {{ 127.0.0.1 port {rport}; }}; }};', "IN", "main")
        assert r.status == 0, r
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not (
                ask(nz, "ns.far.test") and any(q.opcode() == dns.opcode.NOTIFY for q, _ in peer.queries)):
            time.sleep(0.1)
    assert ask(nz, "ns.far.test") == ["192.0.2.77"], nz.d.text()
    assert (workdir / "far.bk").exists()
    assert [str(q.question[0].name) for q, _ in peer.queries if q.opcode() == dns.opcode.NOTIFY] == ["a.test."]


def test_hostile_names_and_files(nz, workdir):
    f = nzf(workdir, "main")
    # names holding a brace or a quote still make a file that parses, and delzone cuts the right statement
    for name in ('"x{y.test"', '"q\\"uote.test"'):
        r = addzone(nz, name, '{ type master; file "a.db"; check-names ignore; };', "IN", "main")
        assert r.status == 0, (name, r)
    assert addzone(nz, "plain.test", '{ type master; file "b.db"; };', "IN", "main").status == 0
    assert nz.tarnctl("delzone", "x{y.test", "IN", "main").status == 0, nz.d.text()
    text = f.read_text()
    assert "x{y" not in text and 'q\\"uote.test' in text and 'zone "plain.test"' in text
    nz.d.reload()
    assert ask(nz, "ns.plain.test") == ["192.0.2.11"]

    # a file made unparsable by hand: its zones are not loaded, and it is never written
    f.write_text("zone { broken\n")
    nz.d.reload()
    assert f"zones added to view 'main' not loaded: '{f.name}' does not parse" in nz.d.text()
    r = addzone(nz, "new.test", '{ type master; file "a.db"; };', "IN", "main")
    assert r.status == 1 and "failure" in r.stderr
    assert f.read_text() == "zone { broken\n"

    # a symbolic link at the file's name is not followed
    f.unlink()
    outside = workdir / "outside"
    outside.write_text("keep\n")
    f.symlink_to(outside)
    nz.d.reload()
    r = addzone(nz, "new.test", '{ type master; file "a.db"; };', "IN", "main")
    assert r.status == 1, r
    assert outside.read_text() == "keep\n"


def test_delzone_in_a_hand_written_file(nz, workdir):
    """Braces inside strings and comments do not end a statement early."""
    (workdir / "a{b}.db").write_text(zone_text("192.0.2.20"))
    f = nzf(workdir, "main")
    keep_before = 'zone "n1.test" { type master; # a } in a comment\n  file "a{b}.db"; /* } */ };\n'
    target = 'zone "T.test" {\n type master;\n // }\n file "b.db";\n};\n'
    keep_after = 'zone n2.test { type master; file "a{b}.db"; };\n'
    f.write_text("# old header\n" + keep_before + target + keep_after)
    nz.d.reload()
    assert ask(nz, "ns.t.test") == ["192.0.2.11"] and ask(nz, "ns.n2.test") == ["192.0.2.20"]
    assert nz.tarnctl("delzone", "t.test", "IN", "main").status == 0
    assert f.read_text() == HEADER.format(v="main") + keep_before + keep_after
    nz.d.reload()
    assert ask(nz, "ns.t.test") == [] and ask(nz, "ns.n1.test") == ["192.0.2.20"]
