"""Loadable database modules through the "dlopen" driver, with the test module of tests/modules:
the refusals of a module and their texts, queries answered from a module zone, results no driver
may give, the per-instance lock, writeable zones and an instance outliving a reload."""
import threading

import dns.exception
import dns.name
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.tsig
import dns.update
import pytest

from conftest import BUILD
from daemon import daemon  # noqa: F401  (fixture)

MODULES = BUILD / "modules"

DATA = """example.test SOA 300 ns.example.test. hostmaster.example.test. 7 3600 600 86400 300
example.test NS 300 ns.example.test.
example.test MX 300 10 mail
ns.example.test A 300 127.0.0.1
www.example.test A 300 192.0.2.1
www.example.test TXT 300 "from the module"
mail.example.test A 300 192.0.2.25
a.b.example.test A 300 192.0.2.2
deep.file.test A 300 192.0.2.99
slow1.example.test A 300 192.0.2.101
slow2.example.test A 300 192.0.2.102
"""

FILEZONE = """$TTL 300
@ IN SOA ns hostmaster 1 3600 600 86400 300
@ IN NS ns
ns IN A 127.0.0.1
www IN A 192.0.2.50
"""


def module(variant="dlz_testmodule"):
    path = MODULES / f"{variant}.so"
    if not path.is_file():
        pytest.skip(f"{variant} is not built")
    return path


def dlz(words, name="d"):
    return f'dlz "{name}" {{ database "{words}"; }};\n'


def ask(d, name, rdtype="A", timeout=5.0):
    return dns.query.udp(dns.message.make_query(name, rdtype), "127.0.0.1", port=d.port, timeout=timeout)


def first_load_fails(d):
    d.start("-g", wait=None)
    assert d.wait() == 1
    log = d.text()
    assert "exiting (due to fatal error)" in log
    return log


@pytest.fixture
def data(workdir):
    (workdir / "dlz.data").write_text(DATA)
    (workdir / "file.db").write_text(FILEZONE)
    return "data=dlz.data"


REFUSED = [
    ("dlopen", None, ["dlz_dlopen driver for 'd' needs a path to the shared library"]),
    ("dlopen {missing}/nosuch.so", None,
     ["dlz_dlopen failed to open library '{missing}/nosuch.so' - ", "dlz_dlopen of 'd' failed"]),
    ("dlopen {so}", "dlz_testmodule_noversion",
     ["dlz_dlopen: library '{so}' is missing required symbol 'dlz_version'", "dlz_dlopen of 'd' failed"]),
    ("dlopen {so}", "dlz_testmodule_v1",
     ["dlz_dlopen: incorrect version 1 should be 2 in '{so}'", "dlz_dlopen of 'd' failed"]),
    ("dlopen {so}", "dlz_testmodule_noclose",
     ["dlz_dlopen: library '{so}' is missing required symbol 'dlz_closeversion'", "dlz_dlopen of 'd' failed"]),
    ("dlopen {so} example.test writeable=example.test writeable=example.test",
     "dlz_testmodule", ["dlz: zone 'example.test' already exists", "loading configuration: failure"]),
]


@pytest.mark.parametrize("words,variant,texts", REFUSED, ids=["nopath", "missing", "noversion", "version1",
                                                             "noclose", "twice"])
def test_refused_module_fails_the_load(daemon, workdir, words, variant, texts):
    so = module(variant) if variant else None
    fill = {"so": so, "missing": workdir}
    d = daemon(extra=dlz(words.format(**fill)))
    log = first_load_fails(d)
    for text in texts:
        assert text.format(**fill) in log, log


def test_zone_database_words_never_open_a_module(daemon, workdir):
    """A zone's database words name database implementations, never the module driver."""
    so = module()
    d = daemon(extra=f'zone "z.test" {{ type master; database "dlopen {so} z.test"; }};\n')
    d.start("-g")
    log = d.text()
    assert "dlz test:" not in log
    assert "z.test" in log
    assert ask(d, "z.test", "SOA").rcode() == dns.rcode.SERVFAIL
    assert d.stop() == 0


def test_module_zone_answers(daemon, workdir, data):
    so = module()
    d = daemon(extra=dlz(f"dlopen {so} example.test deep.file.test {data}") +
               'zone "file.test" { type master; file "file.db"; };\n')
    d.start("-g")
    log = d.text()
    # The module sees its path as its first word.
    assert f"dlz test: create 'd' argc=4 argv={so} example.test deep.file.test {data}" in log
    cases = [
        ("www.example.test", "A", dns.rcode.NOERROR, ["192.0.2.1"]),
        ("www.example.test", "TXT", dns.rcode.NOERROR, ['"from the module"']),
        ("www.example.test", "AAAA", dns.rcode.NOERROR, []),
        ("b.example.test", "A", dns.rcode.NOERROR, []),     # empty non-terminal
        ("nope.example.test", "A", dns.rcode.NXDOMAIN, []),
        ("example.test", "SOA", dns.rcode.NOERROR,
         ["ns.example.test. hostmaster.example.test. 7 3600 600 86400 300"]),
        ("example.test", "NS", dns.rcode.NOERROR, ["ns.example.test."]),
        ("example.test", "MX", dns.rcode.NOERROR, ["10 mail.example.test."]),   # relative rdata
        ("deep.file.test", "A", dns.rcode.NOERROR, ["192.0.2.99"]),  # closer than the file zone
    ]
    for name, rdtype, rcode, answers in cases:
        r = ask(d, name, rdtype)
        assert r.rcode() == rcode, (name, rdtype, r)
        assert r.flags & dns.flags.AA, (name, r)
        got = sorted(rd.to_text() for rrset in r.answer for rd in rrset)
        assert got == sorted(answers), (name, rdtype, r)
        if rcode == dns.rcode.NXDOMAIN or not answers:
            assert any(rrset.rdtype == dns.rdatatype.SOA for rrset in r.authority), (name, r)
    assert "dlz test: lookup www in example.test client 127.0.0.1" in d.text()
    assert d.stop() == 0


@pytest.mark.parametrize("option", ["junk", "glue", "badtext"])
def test_results_no_driver_may_give_are_servfail(daemon, workdir, data, option):
    so = module()
    d = daemon(extra=dlz(f"dlopen {so} example.test {data} {option}=bad.example.test"))
    d.start("-g", "-d", "1")
    assert ask(d, "bad.example.test").rcode() == dns.rcode.SERVFAIL
    r = ask(d, "www.example.test")
    assert r.rcode() == dns.rcode.NOERROR and r.answer
    if option != "badtext":
        number = 12345 if option == "junk" else (1 << 16) + 30
        assert f"dlz_dlopen: 'd' returned {number} from dlz_lookup" in d.text()
    assert d.stop() == 0


def most_in_flight(d):
    """Eight threads asking a slow name at once; the module's highest count of calls in flight."""
    errors = []

    def worker():
        try:
            r = ask(d, "slow1.example.test", timeout=10.0)
            if r.rcode() != dns.rcode.NOERROR or not r.answer:
                errors.append(r)
        except Exception as e:  # noqa: BLE001
            errors.append(e)
    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not errors, errors
    r = ask(d, "_stats.example.test", "TXT")
    return int(r.answer[0][0].strings[0].decode().split("=")[1])


@pytest.mark.parametrize("variant,locked", [("dlz_testmodule", True), ("dlz_testmodule_threadsafe", False)])
def test_instance_lock(daemon, workdir, data, variant, locked):
    so = module(variant)
    d = daemon(extra=dlz(f"dlopen {so} example.test {data} slow=slow1.example.test"))
    d.start("-g", "-n", "4")
    most = most_in_flight(d)
    assert most == 1 if locked else most > 1
    assert d.stop() == 0


def test_writeable_zone_is_served(daemon, workdir, data):
    so = module()
    d = daemon(extra=dlz(f"dlopen {so} {data} writeable=example.test"))
    d.start("-g")
    log = d.text()
    assert "dlz test: configure" in log
    r = ask(d, "www.example.test")
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AA
    assert [rd.to_text() for rd in r.answer[0]] == ["192.0.2.1"]
    assert ask(d, "example.test", "SOA").answer
    # A reload makes a new instance with its own zone; the old one goes once unused.
    d.reload()
    assert d.count("dlz test: configure") == 2
    assert ask(d, "www.example.test").answer
    d.wait_count("dlz test: destroy", 1)
    assert d.stop() == 0


def test_instance_answered_from_goes_at_the_reload(daemon, workdir, data):
    # The listeners keep the view of their last request; a reload takes it back from them, so the
    # old instance goes at the reload, not when each listener next hears a query.
    so = module()
    d = daemon(extra=dlz(f"dlopen {so} example.test {data}"))
    d.start("-g")
    for _ in range(16):  # from fresh source ports: every listener answers some
        assert ask(d, "www.example.test").answer
    d.reload()
    d.wait_count("dlz test: destroy", 1)
    assert ask(d, "www.example.test").answer
    assert d.stop() == 0
    assert d.count("dlz test: destroy") == 2


def test_reload_with_a_lookup_in_flight(daemon, workdir, data):
    so = module()
    d = daemon(extra=dlz(f"dlopen {so} example.test {data} slow=slow1.example.test"))
    d.start("-g")
    results = []

    def slow():
        try:
            results.append(ask(d, "slow1.example.test", timeout=5.0))
        except dns.exception.Timeout as e:
            results.append(e)
    threads = [threading.Thread(target=slow) for _ in range(4)]
    for t in threads:
        t.start()
    d.reload()
    for t in threads:
        t.join(30)
    assert len(results) == 4
    for r in results:
        assert isinstance(r, dns.exception.Timeout) or r.rcode() == dns.rcode.NOERROR
    assert ask(d, "www.example.test").answer
    d.wait_count("dlz test: destroy", 1)
    assert d.stop() == 0
    assert d.count("dlz test: destroy") == 2
    assert "ERROR: AddressSanitizer" not in d.text()


@pytest.mark.parametrize("allowed", [True, False])
def test_transfer_of_a_module_zone(daemon, workdir, data, allowed):
    so = module()
    d = daemon(extra=dlz(f"dlopen {so} example.test {data} xfr={'127.0.0.1' if allowed else '127.0.0.2'}"))
    d.start("-g")
    q = dns.message.make_query("example.test", "AXFR")
    if not allowed:
        r = dns.query.tcp(q, "127.0.0.1", port=d.port, timeout=10)
        assert r.rcode() == dns.rcode.REFUSED
    else:
        records = []
        for m in dns.query.xfr("127.0.0.1", "example.test", port=d.port, timeout=10, relativize=False):
            records += [(rrset.name.to_text(), dns.rdatatype.to_text(rrset.rdtype), rd.to_text())
                        for rrset in m.answer for rd in rrset]
        assert records[0][1] == "SOA" and records[-1][1] == "SOA"
        want = {(f"{line.split()[0]}.", line.split()[1]) for line in DATA.splitlines()
                if line.split()[0].endswith("example.test")}
        assert {(n, t) for n, t, _ in records} == want
        assert "dlz test: allnodes example.test" in d.text()
    assert "dlz test: allowzonexfr example.test client 127.0.0.1" in d.text()
    assert d.stop() == 0


UPDATER = "upd.key."
OTHER = "other.key."
SECRET = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="


def keyring(name):
    return {dns.name.from_text(name): dns.tsig.Key(dns.name.from_text(name), SECRET, "hmac-sha256.")}


def update(d, build, key=UPDATER, tcp=True):
    u = dns.update.UpdateMessage("example.test")
    build(u)
    if key is not None:
        u.use_tsig(keyring(key), dns.name.from_text(key))
    send = dns.query.tcp if tcp else dns.query.udp
    return send(u, "127.0.0.1", port=d.port, timeout=10).rcode()


def serial(d):
    return ask(d, "example.test", "SOA").answer[0][0].serial


def test_updates_through_the_module(daemon, workdir, data):
    so = module()
    keys = "".join(f'key "{k}" {{ algorithm hmac-sha256; secret "{SECRET}"; }};\n' for k in (UPDATER, OTHER))
    d = daemon(extra=keys + dlz(f"dlopen {so} {data} writeable=example.test updater={UPDATER.rstrip('.')}"))
    d.start("-g")
    before = serial(d)

    assert update(d, lambda u: u.add("new", 300, "A", "192.0.2.7")) == dns.rcode.NOERROR
    log = d.text()
    assert "dlz test: newversion example.test" in log
    assert "dlz test: add new.example.test.\t300\tIN\tA\t192.0.2.7" in log
    assert "dlz test: closeversion example.test commit" in log
    assert "dlz test: ssumatch signer=upd.key name=new.example.test tcpaddr=127.0.0.1 type=A key=upd.key keylen=0" \
        in log
    assert [rd.to_text() for rd in ask(d, "new.example.test").answer[0]] == ["192.0.2.7"]
    assert serial(d) == before + 1
    # The zone transfers as the module lists it, the update included.
    names = [rrset.name.to_text() for m in dns.query.xfr("127.0.0.1", "example.test", port=d.port, timeout=10,
                                                           relativize=False) for rrset in m.answer]
    assert names[0] == names[-1] == "example.test." and "new.example.test." in names

    # A whole set and a single record go.
    assert update(d, lambda u: u.delete("www", "TXT")) == dns.rcode.NOERROR
    assert ask(d, "www.example.test", "TXT").answer == []
    assert update(d, lambda u: u.delete("new", "A", "192.0.2.7")) == dns.rcode.NOERROR
    assert ask(d, "new.example.test").rcode() == dns.rcode.NXDOMAIN

    # A failed prerequisite rolls back and changes nothing.
    def failing(u):
        u.present("nothere")
        u.add("www", 300, "A", "192.0.2.8")
    assert update(d, failing) == dns.rcode.NXDOMAIN
    assert "dlz test: closeversion example.test rollback" in d.text()
    assert [rd.to_text() for rd in ask(d, "www.example.test").answer[0]] == ["192.0.2.1"]

    # Another signer, and an unsigned UDP request: refused.
    assert update(d, lambda u: u.add("x", 300, "A", "192.0.2.9"), key=OTHER) == dns.rcode.REFUSED
    assert update(d, lambda u: u.add("x", 300, "A", "192.0.2.9"), key=None, tcp=False) == dns.rcode.REFUSED
    assert ask(d, "x.example.test").rcode() == dns.rcode.NXDOMAIN
    assert d.stop() == 0


def test_module_without_a_policy_match_refuses_updates(daemon, workdir, data):
    so = module("dlz_testmodule_nossu")
    keys = f'key "{UPDATER}" {{ algorithm hmac-sha256; secret "{SECRET}"; }};\n'
    d = daemon(extra=keys + dlz(f"dlopen {so} {data} writeable=example.test updater={UPDATER.rstrip('.')}"))
    d.start("-g")
    assert update(d, lambda u: u.add("new", 300, "A", "192.0.2.7")) == dns.rcode.REFUSED
    assert "dlz test: add" not in d.text()
    assert d.stop() == 0
