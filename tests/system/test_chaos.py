"""The built-in CHAOS zones of the "_tarn" view: version.tarn, hostname.tarn, authors.tarn and id.server
answer from the daemon's own settings, with time to live 0, and a reload changes the answers."""
import socket
import subprocess

import dns.message
import dns.query
import dns.rcode
import dns.rdataclass
import dns.rdatatype

from daemon import daemon, daemon_program  # noqa: F401  (fixture)

PROGRAMS = ["tarnsrv", "zavade", "askr", "host", "askname", "zonepatch", "sealzone", "keysmith", "keyclock",
            "hsmkey", "dsmint", "keyadopt", "zoneaudit", "keyvoid", "tarnctl", "tarnctl-confgen", "updkeygen",
            "tarnsrv-checkconf", "tarnsrv-checkzone"]


def ask(port, name, rdtype="TXT"):
    q = dns.message.make_query(name, rdtype, rdclass=dns.rdataclass.CH)
    return dns.query.udp(q, "127.0.0.1", port=port, timeout=5)


def txt(port, name):
    """The rcode, the TXT strings in answer order and their time to live (None without an answer)."""
    r = ask(port, name)
    strings, ttl = [], None
    for rrset in r.answer:
        assert rrset.rdtype == dns.rdatatype.TXT and rrset.rdclass == dns.rdataclass.CH
        ttl = rrset.ttl
        for rd in rrset:
            assert len(rd.strings) == 1
            strings.append(rd.strings[0].decode())
    return r.rcode(), strings, ttl


def build_version():
    out = subprocess.run([daemon_program(), "-v"], capture_output=True, text=True, check=True).stdout
    return out.split()[1]


def test_defaults(daemon):
    d = daemon().start("-g")
    assert txt(d.port, "version.tarn.") == (dns.rcode.NOERROR, [build_version()], 0)
    assert txt(d.port, "hostname.tarn.") == (dns.rcode.NOERROR, [socket.gethostname()], 0)
    rcode, authors, ttl = txt(d.port, "authors.tarn.")
    assert (rcode, ttl) == (dns.rcode.NOERROR, 0)
    assert sorted(authors) == sorted(PROGRAMS) and len(authors) == 19
    assert txt(d.port, "id.server.") == (dns.rcode.NOERROR, [], None)  # server-id none by default
    # Only the apex exists; it holds the zone's own SOA and NS.
    assert ask(d.port, "x.version.tarn.").rcode() == dns.rcode.NXDOMAIN
    soa = ask(d.port, "version.tarn.", "SOA").answer[0]
    assert soa[0].mname.to_text() == "version.tarn." and soa[0].rname.to_text() == "hostmaster.version.tarn."
    assert soa[0].serial == 0
    ns = ask(d.port, "version.tarn.", "NS").answer[0]
    assert [r.target.to_text() for r in ns] == ["version.tarn."] and ns.ttl == 0


def test_configured_texts_and_reload(daemon):
    d = daemon(options='\tversion "private build";\n\thostname none;\n\tserver-id hostname;\n').start("-g")
    assert txt(d.port, "version.tarn.") == (dns.rcode.NOERROR, ["private build"], 0)
    assert txt(d.port, "authors.tarn.") == (dns.rcode.NOERROR, [], None)  # hidden by a configured version
    assert txt(d.port, "hostname.tarn.") == (dns.rcode.NOERROR, [], None)
    assert txt(d.port, "id.server.") == (dns.rcode.NOERROR, [socket.gethostname()], 0)

    long = "v" * 300
    d.write_conf(options=f'\tversion "{long}";\n\thostname "ns1.example";\n\tserver-id "unit-7";\n')
    d.reload()
    assert txt(d.port, "version.tarn.") == (dns.rcode.NOERROR, ["v" * 255], 0)
    assert txt(d.port, "hostname.tarn.") == (dns.rcode.NOERROR, ["ns1.example"], 0)
    assert txt(d.port, "id.server.") == (dns.rcode.NOERROR, ["unit-7"], 0)

    d.write_conf(options='\tversion none;\n')
    d.reload()
    assert txt(d.port, "version.tarn.") == (dns.rcode.NOERROR, [], None)
    assert txt(d.port, "authors.tarn.") == (dns.rcode.NOERROR, [], None)
    assert txt(d.port, "hostname.tarn.") == (dns.rcode.NOERROR, [socket.gethostname()], 0)
    # The built-in zones keep serial 0 across reloads without a warning.
    assert "does not advance" not in d.text()
