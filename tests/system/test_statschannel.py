"""The statistics channel: the XML document, its stylesheet and the listeners across loads."""
import email.utils
import http.client
import shutil
import subprocess
import time
import xml.etree.ElementTree as ET

import dns.message
import dns.query
import pytest

from conftest import ROOT, free_port
from test_control import inet, key_stmt
from daemon import daemon  # noqa: F401  (fixture)

XSL = ROOT / "bin" / "tarnsrv" / "tarn9.xsl"

ZONE = """$TTL 300
@ IN SOA ns1 hostmaster 2026122701 3600 600 86400 300
@ IN NS ns1
ns1 IN A 192.0.2.1
www IN A 192.0.2.2
"""

ZONES = """zone "full.example" { type master; file "full.db"; zone-statistics full; };
zone "terse.example" { type master; file "terse.db"; zone-statistics terse; };
zone "none.example" { type master; file "none.db"; zone-statistics none; };
zone "missing.example" { type master; file "missing.db"; zone-statistics terse; };
"""


def channel(addr, port, allow=None):
    clause = f" allow {{ {allow} }}" if allow is not None else ""
    return f"statistics-channels {{ inet {addr} port {port}{clause}; }};\n"


def get(port, path, headers=None, addr="127.0.0.1", source=None):
    conn = http.client.HTTPConnection(addr, port, timeout=10, source_address=(source, 0) if source else None)
    try:
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.reason, r.getheader("Content-Type"), r.read()
    finally:
        conn.close()


def refused(port, source="127.0.0.1"):
    try:
        get(port, "/xml", source=source)
    except (http.client.RemoteDisconnected, ConnectionError):
        return True
    return False


@pytest.fixture
def served(daemon, workdir):
    for name in ("full", "terse", "none"):
        (workdir / f"{name}.db").write_text(ZONE)
    http_port = free_port()
    d = daemon(extra=channel("127.0.0.1", http_port) + ZONES)
    d.start("-g")
    return d, http_port


def tree(body):
    return ET.fromstring(body).find("tarn/statistics")


def test_document(served, workdir):
    d, http_port = served
    for _ in range(3):
        r = dns.query.udp(dns.message.make_query("www.full.example", "A"), "127.0.0.1", port=d.port, timeout=5)
        assert r.answer
    status, reason, ctype, body = get(http_port, "/xml")
    assert (status, reason, ctype) == (200, "OK", "text/xml")
    (workdir / "doc.xml").write_bytes(body)
    if shutil.which("xmllint"):
        subprocess.run(["xmllint", "--noout", str(workdir / "doc.xml")], check=True)
    assert body.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n'
                           b'<?xml-stylesheet type="text/xsl" href="/tarn9.xsl"?>')
    root = ET.fromstring(body)
    assert root.tag == "qel" and root.get("version") == "1.0"
    st = tree(body)
    assert st.get("version") == "2.2"
    assert [c.tag for c in st] == ["views", "socketmgr", "taskmgr", "server", "memory"]
    server = st.find("server")
    names = [e.findtext("name") for e in server.findall("nsstat")]
    assert len(names) == 39 and names[0] == "Requestv4" and names[-1] == "RateSlipped"
    assert len(server.findall("zonestat")) == 13
    sock = [e.findtext("name") for e in server.findall("sockstat")]
    assert len(sock) == 52 and sock[22:28] == ["UDP4ConnFail", "UDP6ConnFail", "TCP4ConnFail", "TCP6ConnFail",
                                               "UnixConnFail", "FDwatchConnFail"]
    assert server.findall("resstat") == []
    counters = {e.findtext("name"): int(e.findtext("counter")) for e in server.findall("nsstat")}
    assert counters["Requestv4"] >= 3
    zones = {z.findtext("name"): z for z in st.findall("views/view/zones/zone")}
    assert "none.example/IN" not in zones
    full = zones["full.example/IN"]
    assert full.findtext("serial") == "2026122701"
    assert len(list(full.find("counters"))) == 39 and full.findtext("counters/QrySuccess") == "3"
    assert zones["terse.example/IN"].find("counters") is None
    assert zones["missing.example/IN"].findtext("serial") == "-"
    # The same tree at "/" and "/xml/v2", times and socket states aside.
    shape = [e.tag for e in st.iter()]
    for path in ("/", "/xml/v2"):
        status, _, _, other = get(http_port, path)
        assert status == 200 and abs(len([e.tag for e in tree(other).iter()]) - len(shape)) < 40


def test_stylesheet(served, workdir):
    d, http_port = served
    status, reason, ctype, body = get(http_port, "/tarn9.xsl")
    assert (status, reason, ctype) == (200, "OK", "text/xslt+xml")
    assert body == XSL.read_bytes()
    ET.fromstring(body)
    if shutil.which("xsltproc"):
        (workdir / "doc.xml").write_bytes(get(http_port, "/xml")[3])
        page = subprocess.run(["xsltproc", str(XSL), str(workdir / "doc.xml")], check=True,
                              capture_output=True, text=True).stdout
        for text in ("TARN 9 Statistics", "Tarn 9 Configuration and Statistics", "Times", "Incoming Requests",
                     "Incoming Queries", "Outgoing Queries from View", "Server Statistics",
                     "Zone Maintenance Statistics", "Resolver Statistics (Common)", "Resolver Statistics for View",
                     "Cache DB RRsets for View", "Socket I/O Statistics", "Zones for View", "Network Status",
                     "Task Manager Configuration", "Tasks", "Memory Usage Summary", "Memory Contexts",
                     "<td>full.example/IN</td><td>IN</td><td>2026122701</td>", "<td>statchannel</td>",
                     "<td>main</td>"):
            assert text in page, text
    later = email.utils.formatdate(time.time() + 3600, usegmt=True)
    earlier = email.utils.formatdate(time.time() - 3600, usegmt=True)
    cases = [({"If-Modified-Since": later}, 304), ({"if-modified-since": later}, 304),
             ({"If-Modified-Since": earlier}, 200), ({"If-Modified-Since": "yesterday"}, 200),
             ({"X-Note": f"If-Modified-Since: {later}"}, 200), ({}, 200)]
    for headers, want in cases:
        status, reason, _, body = get(http_port, "/tarn9.xsl", headers)
        assert status == want, headers
        assert (reason, body) == ("Not modified", b"") if want == 304 else body == XSL.read_bytes()


def test_listeners_across_loads(daemon, workdir):
    http_port = free_port()
    d = daemon(extra=channel("127.0.0.1", http_port, "127.0.0.2;"))
    d.start("-g")
    assert refused(http_port)
    d.wait_count("rejected statistics connection from 127.0.0.1#", 1)

    d.write_conf(extra=channel("127.0.0.1", http_port, "127.0.0.1;"))
    d.reload()
    for _ in range(3):
        assert get(http_port, "/xml")[0] == 200
    assert d.count(f"statistics channel listening on 127.0.0.1#{http_port}") == 1

    # A connection kept open across a load that no longer allows its peer gets no more answers.
    kept = http.client.HTTPConnection("127.0.0.1", http_port, timeout=10)
    kept.request("GET", "/tarn9.xsl")
    assert kept.getresponse().read().endswith(b"</xsl:stylesheet>\n")
    d.write_conf(extra=channel("127.0.0.1", http_port, "127.0.0.2;"))
    d.reload()
    kept.request("GET", "/tarn9.xsl")
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        kept.getresponse()
    kept.close()
    d.wait_count("rejected statistics connection from 127.0.0.1#", 2)
    d.write_conf(extra=channel("127.0.0.1", http_port, "127.0.0.1;"))
    d.reload()

    # A second listener on a port already taken: that one is refused, the load goes on.
    with __import__("socket").socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy = taken.getsockname()[1]
        d.write_conf(extra=channel("127.0.0.1", http_port, "127.0.0.1;") +
                     f"statistics-channels {{ inet 127.0.0.1 port {busy}; }};\n")
        d.reload()
        d.wait_count(f"couldn't allocate statistics channel 127.0.0.1#{busy}", 1)
        assert get(http_port, "/xml")[0] == 200

    d.write_conf()
    d.reload()
    d.wait_count(f"stopping statistics channel on 127.0.0.1#{http_port}", 1)
    with pytest.raises(ConnectionRefusedError):
        get(http_port, "/xml")


def test_stats_command_appends_dumps(daemon, workdir, run):
    cport = free_port()
    (workdir / "tarnctl.conf").write_text(
        key_stmt("ctl-key") + f"options {{ default-server 127.0.0.1; default-key ctl-key; default-port {cport}; }};\n")
    keys = key_stmt("ctl-key") + f"controls {{ {inet(cport)} }};\n"

    def stats(statsfile):
        d.write_conf(options=f'statistics-file "{statsfile}";\n', extra=keys)
        d.reload()
        return run("tarnctl", "-c", workdir / "tarnctl.conf", "stats")

    d = daemon(extra=keys)
    d.start("-g")
    for _ in range(2):
        assert stats("tarnsrv.stats").status == 0
    text = (workdir / "tarnsrv.stats").read_text()
    starts = [l for l in text.splitlines() if l.startswith("+++ Statistics Dump +++")]
    ends = [l for l in text.splitlines() if l.startswith("--- Statistics Dump ---")]
    assert len(starts) == len(ends) == 2
    assert [s.split("(")[1] for s in starts] == [e.split("(")[1] for e in ends]
    for heading in ("++ Incoming Requests ++", "++ Name Server Statistics ++", "++ Socket I/O Statistics ++",
                    "++ Per Zone Query Statistics ++", "[Common]"):
        assert text.count(heading) == 2, heading
    d.wait_count("dumpstats complete", 2)

    r = stats(str(workdir / "missing" / "tarnsrv.stats"))
    assert r.status == 1
    d.wait_count("could not open statistics dump file", 1)
    d.wait_count("dumpstats failed: file not found", 1)
    (workdir / "victim").write_text("keep")
    (workdir / "link.stats").symlink_to(workdir / "victim")
    assert stats("link.stats").status == 1
    assert (workdir / "victim").read_text() == "keep"
    d.wait_count("could not open statistics dump file", 2)
    d.wait_count("dumpstats failed: invalid file", 1)
