"""The small utilities: randfill, revname, nsec3calc, qel-hmac-fixup and tarnsrv-journalprint."""
import subprocess

import dns.query
import dns.update
import pytest

from conftest import program
from daemon import daemon  # noqa: F401  (fixture)


def test_randfill_sizes_and_repeatability(run, workdir):
    assert run("randfill", 0, "empty").status == 0
    assert (workdir / "empty").stat().st_size == 0

    assert run("randfill", "-n", 3, 1, "out").status == 0
    files = [(workdir / f"out{i}").read_bytes() for i in (1, 2, 3)]
    assert [len(f) for f in files] == [1024] * 3
    assert len(set(files)) == 3, "files of one run continue one sequence"

    assert run("randfill", "-n", 3, 1, "again").status == 0
    assert (workdir / "again1").read_bytes() == files[0]


@pytest.mark.parametrize("args", [["-n", "1", "1", "f"], ["-n", "10", "1", "f"], ["-n", "2x", "1", "f"],
                                  ["1x", "f"], ["1"], ["1", "f", "g"], ["-h"], ["-z", "1", "f"]])
def test_randfill_usage(run, args):
    r = run("randfill", *args)
    assert r.status == 1
    assert r.stderr.endswith("usage: randfill [-n 2..9] k file\n")
    assert ("invalid argument -z" in r.stderr) == (args[0] == "-z")


def test_randfill_unwritable(run, workdir):
    r = run("randfill", 1, workdir / "missing" / "file")
    assert r.status == 1
    assert r.stdout == f"failed to open {workdir / 'missing' / 'file'}\n"


def test_revname(run):
    r = run("revname", "192.0.2.1", "2001:db8::1")
    assert r.status == 0
    v4, v6 = r.stdout.splitlines()
    assert v4 == "1.2.0.192.IN-ADDR.ARPA"
    assert v6 == "1.0." + "0.0." * 11 + "8.B.D.0.1.0.0.2.IP6.ARPA"

    r = run("revname", "127.0.0.1", "x", "10.0.0.1")
    assert (r.status, r.stdout, r.stderr) == (1, "1.0.0.127.IN-ADDR.ARPA\n", "")

    assert (run("revname").status, run("revname").stdout) == (0, "")


def test_nsec3calc(run):
    # RFC 5155 appendix A: salt aabbccdd, 12 iterations.
    r = run("nsec3calc", "AABBCCDD", 1, 12, "EXAMPLE")
    assert (r.status, r.stdout) == (0, "0P9MHAVEQVM6T7VBL5LOP2U3T2RP3TOM (salt=AABBCCDD, hash=1, iterations=12)\n")
    r = run("nsec3calc", "-", 1, 0, "example")
    assert r.status == 0 and r.stdout.endswith(" (salt=-, hash=1, iterations=0)\n")


@pytest.mark.parametrize("args,message", [
    (["-", "-1", "0", "example"], "nsec3calc: hash algorithm too large\n"),
    (["-", "1", "65536", "example"], "nsec3calc: iterations to large\n"),
    (["AB" * 256, "1", "0", "example"], "nsec3calc: qel_hex_decodestring(salt): "),
    (["ABC", "1", "0", "example"], "nsec3calc: qel_hex_decodestring(salt): "),
    (["-", "1", "0", "a..b"], "nsec3calc: dns_name_fromtext() failed: "),
])
def test_nsec3calc_errors(run, args, message):
    r = run("nsec3calc", *args)
    assert (r.status, r.stdout) == (1, "")
    assert r.stderr.startswith(message)


def test_nsec3calc_usage(run):
    r = run("nsec3calc", "-", 1, 0)
    assert (r.status, r.stdout) == (1, "Usage: nsec3calc salt algorithm iterations domain\n")


@pytest.mark.parametrize("alg,length,digest", [
    ("hmac-md5", 64, None), ("HMAC-MD5", 65, "md5"), ("Sha256", 32, None), ("sha256", 33, "sha256"),
    ("sha1", 21, "sha1"), ("hmac-sha224", 29, "sha224"), ("SHA384", 49, "sha384"), ("sha512", 65, "sha512"),
])
def test_hmac_fixup(run, alg, length, digest):
    import base64
    import hashlib
    secret = bytes(range(length))
    r = run("qel-hmac-fixup", alg, base64.b64encode(secret).decode())
    expect = hashlib.new(digest, secret).digest() if digest else secret
    assert (r.status, r.stdout) == (0, base64.b64encode(expect).decode() + "\n")


def test_hmac_fixup_errors(run):
    r = run("qel-hmac-fixup", "md4", "AAAA")
    assert (r.status, r.stderr) == (1, "unknown hmac/digest algorithm: md4\n")
    r = run("qel-hmac-fixup", "md5", "!!!!")
    assert r.status == 1 and r.stderr.startswith("error: ")
    r = run("qel-hmac-fixup", "md5", "A" * 1400)  # more than 1024 decoded bytes
    assert r.status == 1 and r.stderr.startswith("error: ")
    for args in (["md5"], ["md5", "AAAA", "x"]):
        r = run("qel-hmac-fixup", *args)
        assert r.status == 1
        assert r.stderr.endswith("algorithm secret\n\talgorithm: (MD5 | SHA1 | SHA224 | SHA256 | SHA384 | SHA512)\n")


def test_hmac_fixup_md5_output_authenticates_like_the_original(run):
    import base64
    import hmac
    secret = bytes(range(65))
    r = run("qel-hmac-fixup", "md5", base64.b64encode(secret).decode())
    fixed = base64.b64decode(r.stdout)
    assert hmac.new(secret, b"message", "md5").digest() == hmac.new(fixed, b"message", "md5").digest()


def test_journalprint_errors(run, workdir):
    r = run("tarnsrv-journalprint")
    assert r.status == 1 and r.stdout.startswith("usage: ") and r.stdout.endswith(" journal\n")
    (workdir / "bad.jnl").write_bytes(b"not a journal at all\n" * 4)
    r = run("tarnsrv-journalprint", "bad.jnl")
    assert (r.status, r.stdout) == (1, "")
    assert r.stderr.endswith("bad journal\n")
    r = run("tarnsrv-journalprint", "missing.jnl")
    assert (r.status, r.stdout, r.stderr) == (1, "", "journal open failure: missing.jnl: not found\n")


def test_journalprint_of_a_daemon_journal(daemon, workdir, run):
    (workdir / "example.db").write_text("$TTL 300\n@ SOA ns hostmaster 1 3600 900 604800 300\n@ NS ns\n"
                                        "ns A 127.0.0.1\nold A 192.0.2.1\n")
    d = daemon(extra='zone "example" { type master; file "example.db"; allow-update { 127.0.0.1; }; };\n')
    d.start("-g")
    update = dns.update.UpdateMessage("example.")
    update.add("new", 60, "A", "192.0.2.7")
    update.delete("old", "A")
    assert dns.query.udp(update, "127.0.0.1", port=d.port, timeout=10).rcode() == 0
    r = run("tarnsrv-journalprint", "example.db.jnl")
    assert (r.status, r.stderr) == (0, "")
    assert r.stdout == ("transaction: serial 1 -> 2\n"
                        "del example. 300 IN SOA ns.example. hostmaster.example. 1 3600 900 604800 300\n"
                        "del old.example. 300 IN A 192.0.2.1\n"
                        "add example. 300 IN SOA ns.example. hostmaster.example. 2 3600 900 604800 300\n"
                        "add new.example. 60 IN A 192.0.2.7\n")
    assert to_full_disk(workdir, "tarnsrv-journalprint", "example.db.jnl") == (1, "write error\n")
    # A journal cut short from outside keeps what is whole and says what is gone.
    jnl = workdir / "example.db.jnl"
    jnl.write_bytes(jnl.read_bytes()[:64])
    r = run("tarnsrv-journalprint", "example.db.jnl")
    assert (r.status, r.stdout) == (0, "")
    assert r.stderr == "journal file example.db.jnl is cut short: the transactions after serial 1 are lost\n"


@pytest.mark.parametrize("args,message", [
    (["nsec3calc", "-", "1", "0", "example"], "nsec3calc: write error\n"),
    (["qel-hmac-fixup", "md5", "AAAA"], "write error\n"),
])
def test_output_that_cannot_be_written_fails(workdir, args, message):
    assert to_full_disk(workdir, *args) == (1, message)


def to_full_disk(workdir, prog, *args):
    """(status, standard error) of a run whose standard output is a full device."""
    with open("/dev/full", "w") as full:
        p = subprocess.run([program(prog), *args], stdout=full, stderr=subprocess.PIPE, text=True, cwd=workdir)
    return p.returncode, p.stderr
