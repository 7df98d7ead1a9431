"""Key generators: tarnctl-confgen and updkeygen."""
import base64
import os
import pwd
import re
import resource
import signal
import subprocess

import pytest

from conftest import program

SECRET = r'([A-Za-z0-9+/=]+)'

CONFGEN_TEMPLATE = '''# Start of tarnctl.conf
key "{k}" {{
\talgorithm hmac-md5;
\tsecret "{s}";
}};

options {{
\tdefault-key "{k}";
\tdefault-server {a};
\tdefault-port {p};
}};
# End of tarnctl.conf

# Use with the following in tarnsrv.conf, adjusting the allow list as needed:
# key "{k}" {{
# \talgorithm hmac-md5;
# \tsecret "{s}";
# }};
# 
# controls {{
# \tinet {a} port {p}
# \t\tallow {{ {a}; }} keys {{ "{k}"; }};
# }};
# End of tarnsrv.conf
'''


def secret_of(text):
    found = set(re.findall(r'secret "' + SECRET + '"', text))
    assert len(found) == 1, text
    return found.pop()


@pytest.mark.parametrize("args,key,addr,port", [
    ([], "tarnctl-key", "127.0.0.1", 953),
    (["-k", "name", "-s", "::1", "-p", "1234"], "name", "::1", 1234),
    (["-y", "other"], "other", "127.0.0.1", 953),
])
def test_confgen_template(run, args, key, addr, port):
    r = run("tarnctl-confgen", *args)
    assert (r.status, r.stderr) == (0, "")
    s = secret_of(r.stdout)
    assert len(s) == 24
    assert r.stdout == CONFGEN_TEMPLATE.format(k=key, s=s, a=addr, p=port)
    assert secret_of(run("tarnctl-confgen", *args).stdout) != s


UPD_HEAD = ("# To activate this key, place the following in tarnsrv.conf, and\n"
            "# in a separate keyfile on the system or systems from which zonepatch\n# will be run:\n")
UPD_TAIL = ("\n# After the keyfile has been placed, the following command will\n"
            "# execute zonepatch using this key:\nzonepatch -k <keyfile>\n")


@pytest.mark.parametrize("args,key,middle", [
    ([], "ddns-key",
     '\n# Then, in the "zone" statement for each zone you wish to dynamically\n'
     '# update, place an "update-policy" statement granting update permission\n'
     '# to this key.  For example, the following statement grants this key\n'
     '# permission to update any name within the zone:\n'
     'update-policy {\n\tgrant ddns-key zonesub ANY;\n};\n'),
    (["-s", "host.example"], "ddns-key.host.example",
     '\n# Then, in the "zone" statement for the zone containing the\n'
     '# name "host.example", place an "update-policy" statement\n'
     '# like this one, adjusted as needed for your preferred permissions:\n'
     'update-policy {\n\t  grant ddns-key.host.example name host.example ANY;\n};\n'),
    (["-z", "example.com"], "ddns-key.example.com",
     '\n# Then, in the "zone" definition statement for "example.com",\n'
     '# place an "update-policy" statement like this one, adjusted as \n'
     '# needed for your preferred permissions:\n'
     'update-policy {\n\t  grant ddns-key.example.com zonesub ANY;\n};\n'),
    (["-k", "mykey", "-z", "example.com"], "mykey",
     '\n# Then, in the "zone" definition statement for "example.com",\n'
     '# place an "update-policy" statement like this one, adjusted as \n'
     '# needed for your preferred permissions:\n'
     'update-policy {\n\t  grant mykey zonesub ANY;\n};\n'),
])
def test_updkeygen_template(run, args, key, middle):
    r = run("updkeygen", *args)
    assert (r.status, r.stderr) == (0, "")
    s = secret_of(r.stdout)
    statement = f'key "{key}" {{\n\talgorithm hmac-sha256;\n\tsecret "{s}";\n}};\n'
    assert r.stdout == UPD_HEAD + statement + middle + UPD_TAIL


def test_updkeygen_quiet(run):
    r = run("updkeygen", "-q")
    assert r.status == 0
    assert r.stdout.splitlines()[0] == 'key "ddns-key" {' and len(r.stdout.splitlines()) == 4


@pytest.mark.parametrize("prog,args,length", [
    ("tarnctl-confgen", ["-b", "8"], 1), ("tarnctl-confgen", [], 16), ("tarnctl-confgen", ["-b", "512"], 64),
    ("updkeygen", ["-a", "hmac-md5"], 16), ("updkeygen", ["-a", "hmac-sha1"], 20),
    ("updkeygen", ["-a", "hmac-sha224"], 28), ("updkeygen", ["-a", "hmac-sha256"], 32),
    ("updkeygen", ["-a", "hmac-sha384"], 48), ("updkeygen", ["-a", "hmac-sha512"], 64),
])
def test_secret_lengths(run, prog, args, length):
    r = run(prog, *args)
    assert r.status == 0
    assert len(base64.b64decode(secret_of(r.stdout))) == length


@pytest.mark.parametrize("prog,args,status,stderr", [
    ("tarnctl-confgen", ["-b", "0"], 1, "tarnctl-confgen: keysize 0 out of range (must be 1-512)\n\n"),
    ("tarnctl-confgen", ["-b", "513"], 1, "tarnctl-confgen: keysize 513 out of range (must be 1-512)\n\n"),
    ("tarnctl-confgen", ["-b", "99999999999"], 1,
     "tarnctl-confgen: keysize 99999999999 out of range (must be 1-512)\n\n"),
    ("tarnctl-confgen", ["-b", "-1"], 1, "tarnctl-confgen: -b requires a non-negative number\n"),
    ("tarnctl-confgen", ["-b", "12x"], 1, "tarnctl-confgen: -b requires a non-negative number\n"),
    ("tarnctl-confgen", ["-p", "0"], 1, "tarnctl-confgen: port '0' out of range\n"),
    ("tarnctl-confgen", ["-p", "65536"], 1, "tarnctl-confgen: port '65536' out of range\n"),
    ("tarnctl-confgen", ["-p", "12x"], 1, "tarnctl-confgen: port '12x' out of range\n"),
    ("tarnctl-confgen", ["-s", "host.example"], 1, "tarnctl-confgen: -s should be an IPv4 or IPv6 address\n"),
    ("updkeygen", ["-a", "HMAC-SHA256"], 1, "updkeygen: Unsupported algorithm 'HMAC-SHA256'\n"),
])
def test_option_errors(run, prog, args, status, stderr):
    r = run(prog, *args)
    assert (r.status, r.stdout, r.stderr) == (status, "", stderr)


@pytest.mark.parametrize("prog", ["tarnctl-confgen", "updkeygen"])
def test_usage(run, prog):
    for args, status in ((["-h"], 0), (["-?"], 0), (["-Z"], 1), (["operand"], 1)):
        r = run(prog, *args)
        assert r.status == status and r.stdout == "", args
        assert f"Usage:\n {prog} [-a" in r.stderr
        assert r.stderr.startswith(f"{prog}: invalid argument -Z\nUsage:\n") == (args == ["-Z"])
    assert run("updkeygen", "-s", "a.example", "-z", "example").status == 1


@pytest.mark.parametrize("prog,args", [("tarnctl-confgen", ["-a", "-c", "m.key"]), ("updkeygen", ["-q"])])
def test_memory_use_at_the_end(run, workdir, prog, args):
    r = run(prog, "-m", *args)
    assert r.status == 0, r
    last = r.stderr.splitlines()[-1]
    assert re.fullmatch(r"context '' \(0x[0-9a-f]+\): 0 bytes in use, \d+ peak, \d+ total, 0 blocks, \d+ gets",
                        last), r.stderr


def test_verbose_traces_labels(run, workdir):
    r = run("updkeygen", "-V", "-q")
    assert r.status == 0
    assert r.stderr.splitlines() == ["create memory context", "create entropy context", "start entropy source",
                                     "initialize dst library", "generate key", "dump key to buffer",
                                     "bsse64 encode secret"]
    r = run("tarnctl-confgen", "-a", "-c", workdir / "k.key")
    assert r.stderr == f'wrote key file "{workdir / "k.key"}"\n'
    r = run("tarnctl-confgen", "-a", "-V", "-c", workdir / "v.key")
    assert r.stderr.splitlines()[-3:] == ["bsse64 encode secret", "create keyfile",
                                          f'wrote key file "{workdir / "v.key"}"']


def test_random_sources(run, workdir):
    (workdir / "random").write_bytes(os.urandom(4096))
    assert run("updkeygen", "-q", "-r", workdir / "random").status == 0
    r = run("updkeygen", "-q", "-r", workdir / "nonexistent")
    assert r.status == 1 and r.stderr.startswith("updkeygen: start entropy source: ")


@pytest.mark.parametrize("mask", [0o000, 0o077])
def test_key_file_mode_and_clause(workdir, mask):
    path = workdir / "d" / "k.key"
    path.parent.mkdir()
    p = subprocess.run([program("tarnctl-confgen"), "-a", "-k", "ctl", "-c", str(path)], capture_output=True,
                       text=True, preexec_fn=lambda: os.umask(mask))
    assert (p.returncode, p.stdout) == (0, "")
    assert p.stderr == f'wrote key file "{path}"\n'
    text = path.read_text()
    s = secret_of(text)
    assert text == f'key "ctl" {{\n\talgorithm hmac-md5;\n\tsecret "{s}";\n}};\n'
    assert path.stat().st_mode & 0o7777 == 0o600
    assert os.listdir(path.parent) == ["k.key"]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to change owners")
def test_chroot_copy_and_owner(run, workdir):
    (workdir / "dir").mkdir()
    nobody = pwd.getpwnam("nobody")
    r = run("tarnctl-confgen", "-a", "-c", "rel.key", "-t", "dir", "-u", "nobody")
    assert r.status == 0, r
    assert r.stderr == 'wrote key file "rel.key"\nwrote key file "dir/rel.key"\n'
    assert (workdir / "rel.key").stat().st_uid == 0
    copy = (workdir / "dir" / "rel.key").stat()
    assert copy.st_uid == nobody.pw_uid and copy.st_gid == os.getgid()
    assert (workdir / "rel.key").read_text() == (workdir / "dir" / "rel.key").read_text()

    absolute = workdir / "abs.key"
    os.makedirs(f"{workdir}/dir{workdir}")
    r = run("tarnctl-confgen", "-a", "-c", absolute, "-t", workdir / "dir")
    assert r.status == 0, r
    assert r.stderr.endswith(f'wrote key file "{workdir}/dir{absolute}"\n')


def test_failures_leave_nothing(run, workdir):
    victim = workdir / "victim"
    victim.write_text("keep\n")
    (workdir / "link").symlink_to(victim)
    r = run("tarnctl-confgen", "-a", "-c", workdir / "link")
    assert r.status == 1 and r.stderr.startswith("tarnctl-confgen: create keyfile: ")
    assert victim.read_text() == "keep\n" and (workdir / "link").is_symlink()

    old = workdir / "old.key"
    old.write_text("old\n")
    r = run("tarnctl-confgen", "-a", "-c", old, "-u", "nosuchuser")
    assert (r.status, r.stderr) == (1, "tarnctl-confgen: unable to set file owner\n\n")
    assert old.read_text() == "old\n"
    r = run("tarnctl-confgen", "-a", "-c", workdir / "new.key", "-u", "nosuchuser")
    assert r.status == 1 and not (workdir / "new.key").exists()

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (10, 10))
    p = subprocess.run([program("tarnctl-confgen"), "-a", "-c", str(workdir / "big.key")], capture_output=True,
                       text=True, preexec_fn=small_files)
    assert (p.returncode, p.stderr) == (1, f"tarnctl-confgen: write to {workdir / 'big.key'} failed\n\n")
    assert sorted(os.listdir(workdir)) == ["link", "old.key", "victim"]


@pytest.mark.parametrize("prog", ["tarnctl-confgen", "updkeygen"])
def test_printed_key_that_cannot_be_written_fails(workdir, prog):
    with open("/dev/full", "w") as full:
        p = subprocess.run([program(prog)], stdout=full, stderr=subprocess.PIPE, text=True, cwd=workdir)
    assert (p.returncode, p.stderr) == (1, f"{prog}: write to standard output failed\n\n")
