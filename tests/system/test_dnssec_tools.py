"""The DNSSEC key tools: keys they write are read back with dnspython (tags,
flags, algorithms, DS digests), their timing metadata and their messages."""
import calendar
import os
import stat
import subprocess
import time

import dns.dnssec
import dns.name
import dns.rdata
import dns.zone
import pytest

from conftest import program
from golden import usage_of, versionless

FATAL = "keysmith: fatal: "


def keyfile_record(path):
    """The one DNSKEY/KEY record of a .key file, read by dnspython."""
    with open(path) as f:
        text = f.read()
    text = text.replace(" CH ", " IN ").replace(" IN KEY ", " IN DNSKEY ")
    zone = dns.zone.from_text("$TTL 0\n" + text, origin=".", check_origin=False, relativize=False)
    for name, node in zone.nodes.items():
        for rds in node.rdatasets:
            return name, rds
    raise AssertionError("no record in " + path)


def private_fields(path):
    fields = {}
    with open(path) as f:
        for line in f:
            if ": " in line:
                k, v = line.rstrip("\n").split(": ", 1)
                fields[k] = v
    return fields


def stamp(text):
    return calendar.timegm(time.strptime(text, "%Y%m%d%H%M%S"))


def times_of(base):
    f = private_fields(base + ".private")
    return {k: stamp(f[k]) for k in ("Created", "Publish", "Activate", "Revoke", "Inactive", "Delete") if k in f}


def assert_fatal(run, tool, cases):
    """Each (arguments, message) case ends the tool with status 1, nothing on standard output and
    exactly that fatal message."""
    for args, msg in cases:
        r = run(tool, *args)
        assert (r.status, r.stdout, r.stderr) == (1, "", f"{tool}: fatal: {msg}\n"), (args, r)


def keysmith(run, *args, ok=True):
    # Standard input is never a terminal here: no progress output.
    r = run("keysmith", *args, input="")
    if ok:
        assert r.status == 0, r
        assert r.stdout.count("\n") == 1, r
    return r


def check_key(workdir, base, name, alg, flags):
    """The .key as dnspython reads it agrees with the file's name."""
    owner, rds = keyfile_record(os.path.join(workdir, base + ".key"))
    rd = rds[0]
    assert owner == dns.name.from_text(name)
    assert (rd.algorithm, rd.flags, rd.protocol) == (alg, flags, 3)
    assert base == "K%s+%03d+%05d" % (owner.to_text(), alg, dns.dnssec.key_id(rd))
    return rd


def keytext(base, alg="ECDSAP256SHA256"):
    """The key library's name/algorithm/tag text of a key file base name."""
    name = base[1:].split("+")[0]
    return "%s/%s/%d" % (name, alg, int(base[-5:]))


def test_keysmith_usage_and_option_diagnostics(run, workdir):
    for args, first in [((), None), (("-h",), None), (("-z", "x"), "keysmith: invalid argument -z\n"),
                        (("-F", "x"), "keysmith: invalid argument -F\n"), (("-a",), "keysmith: invalid argument -a\n")]:
        r = run("keysmith", *args)
        assert r.status == 255, r
        usage = r.stderr
        if first:
            assert usage.startswith(first)
            usage = usage[len(first):]
        assert versionless(usage) == usage_of("keysmith")
        assert r.stdout == ""


@pytest.mark.parametrize("args,name,alg,flags,bits", [
    (["example."], "example.", 5, 256, 1024),
    (["-f", "KSK", "example."], "example.", 5, 257, 2048),
    (["-f", "ksk", "-f", "R", "example"], "example.", 5, 385, 2048),
    (["-3", "example."], "example.", 7, 256, 1024),
    (["-a", "RSASHA256", "-b", "1024", "-n", "other", "example."], "example.", 8, 0, 1024),
    (["-a", "ECDSAP256SHA256", "-f", "Kx", "sub.example."], "sub.example.", 13, 257, 256),
    (["-a", "ECDSAP384SHA384", "-c", "CH", "example."], "example.", 14, 256, 384),
    (["-a", "HMAC-SHA256", "-b", "256", "-n", "host", "h.example."], "h.example.", 163, 512, 256),
    (["-a", "hmac-md5", "-b", "128", "-d", "96", "-n", "user", "u.example."], "u.example.", 157, 0, 128),
    (["-T", "KEY", "-n", "user", "-t", "NOAUTHCONF", "n.example."], "n.example.", 5, 0xC000, 0),
    (["-T", "key", "-n", "entity", "-s", "5", "-t", "NOCONF", "-a", "RSASHA256", "-b", "1024", "-p", "4",
      "e.example."], "e.example.", 8, 0x4205, 1024),
])
def test_keysmith_keys(run, workdir, args, name, alg, flags, bits):
    start = int(time.time())
    r = keysmith(run, *args)
    base = r.stdout.strip()
    if flags & 0xC000 == 0xC000:
        # A null key has no key data, which dnspython does not read.
        with open(base + ".key") as f:
            assert f.read().endswith("%s IN KEY 49152 3 %d\n" % (name, alg))
        assert base.startswith("K%s+%03d+" % (name, alg))
    elif "-p" in args:
        owner, rds = keyfile_record(os.path.join(workdir, base + ".key"))
        assert (rds[0].algorithm, rds[0].flags, rds[0].protocol) == (alg, flags, 4)
        assert base == "K%s+%03d+%05d" % (name, alg, dns.dnssec.key_id(rds[0]))
    else:
        check_key(workdir, base, name, alg, flags)
    assert "Generating key pair" not in r.stderr
    hmac = alg >= 157
    assert stat.S_IMODE(os.stat(base + ".private").st_mode) == 0o600
    assert stat.S_IMODE(os.stat(base + ".key").st_mode) == (0o600 if hmac else 0o644)
    with open(base + ".key") as f:
        text = f.read()
    assert (" IN KEY " in text) == (hmac or "-T" in args)
    if "-c" in args:
        assert " CH DNSKEY " in text
    t = times_of(base)
    assert set(t) == {"Created", "Publish", "Activate"}
    assert start <= t["Created"] == t["Publish"] == t["Activate"] <= start + 5
    assert private_fields(base + ".private")["Private-key-format"] == "v1.3"


def test_keysmith_timing(run, workdir):
    now = int(time.time())
    day = 86400

    def made(*args):
        return times_of(keysmith(run, "-a", "ECDSAP256SHA256", *args, "example.").stdout.strip())

    t = made("-i", "1w")
    assert abs(t["Publish"] - now) <= 60 and t["Activate"] - t["Publish"] == 7 * day
    t = made("-G")
    assert set(t) == {"Created"}
    t = made("-P", "none")
    assert set(t) == {"Created", "Activate"}
    t = made("-P", "20300101", "-A", "20300101120000+1d", "-I", "now+1y", "-D", "+2y")
    assert t["Publish"] == stamp("20300101000000") and t["Activate"] == stamp("20300102120000")
    assert abs(t["Inactive"] - (now + 365 * day)) <= 60 and abs(t["Delete"] - (now + 730 * day)) <= 60
    # Only activation given: publication is the interval before it.
    t = made("-A", "+10d", "-i", "2d")
    assert t["Activate"] - t["Publish"] == 2 * day
    r = keysmith(run, "-a", "ECDSAP256SHA256", "-R", "+1d", "example.")
    assert r.stderr == ("keysmith: warning: Key is not flagged as a KSK, but -R was used. "
                        "Revoking a ZSK is legal, but undefined.\n")
    assert "Revoke" in times_of(r.stdout.strip())
    r = keysmith(run, "-a", "ECDSAP256SHA256", "-I", "+1d", "-D", "now", "example.")
    assert r.stderr == ("keysmith: warning: Key is scheduled to be deleted before it is scheduled "
                        "to be made inactive.\n")
    t = times_of(r.stdout.strip())
    assert "Inactive" in t and "Delete" in t
    # Old style: format 1.2, no times at all; and a TTL kept with the key.
    base = keysmith(run, "-C", "-a", "ECDSAP256SHA256", "-L", "1h", "example.").stdout.strip()
    assert private_fields(base + ".private")["Private-key-format"] == "v1.2"
    assert times_of(base) == {}
    owner, rds = keyfile_record(base + ".key")
    assert rds.ttl == 3600
    base = keysmith(run, "-a", "ECDSAP256SHA256", "-L", "none", "example.").stdout.strip()
    with open(base + ".key") as f:
        assert "example. IN DNSKEY 256 3 13 " in f.read()


def test_keysmith_successor(run, workdir):
    day = 86400
    old = keysmith(run, "-a", "ECDSAP256SHA256", "-f", "KSK", "-I", "+60d", "example.").stdout.strip()
    r = keysmith(run, "-S", old, "ignored-operand")
    keystr = keytext(old)
    assert r.stderr == ("keysmith: WARNING: Key %s has no removal date;\n\t it will remain in the zone "
                        "indefinitely after rollover.\n\t You can use keyclock -D to change this.\n" % keystr)
    new = r.stdout.strip()
    check_key(workdir, new, "example.", 13, 257)
    t_old, t_new = times_of(old), times_of(new)
    assert t_new["Activate"] == t_old["Inactive"]
    assert t_new["Publish"] == t_old["Inactive"] - 30 * day
    # Inactive too soon for the default 30 days, but not for one day.
    soon = keysmith(run, "-a", "ECDSAP256SHA256", "-I", "+10d", "-D", "+20d", "example.").stdout.strip()
    r = keysmith(run, "-S", soon, ok=False)
    assert r.status == 1
    assert r.stderr == (FATAL + "Key %s becomes inactive\n\tsooner than the prepublication "
                        "period for the new key ends.\n\tEither change the inactivation date with keyclock -I,\n\t"
                        "or use the -i option to set a shorter prepublication interval.\n" % keytext(soon))
    r = keysmith(run, "-S", soon, "-i", "1d")
    assert r.stderr == ""
    assert times_of(r.stdout.strip())["Publish"] == times_of(soon)["Inactive"] - day
    noact = keysmith(run, "-a", "ECDSAP256SHA256", "-A", "none", "example.").stdout.strip()
    for args, msg in [
        (["-S", noact], "Key %s has no activation date.\n\tYou must use keyclock -A to "
                        "set one before generating a successor." % keytext(noact)),
        (["-S", soon[:-5] + "00000"], None),
        (["-S", old, "-a", "RSASHA1"], "-S and -a cannot be used together"),
        (["-S", old, "-b", "0"], "-S and -b cannot be used together"),
        (["-S", old, "-P", "none"], "-S and -P cannot be used together"),
        (["-S", old, "-G"], "-S and -G cannot be used together"),
    ]:
        r = keysmith(run, *args, ok=False)
        assert r.status == 1, r
        if msg:
            assert r.stderr == FATAL + msg + "\n"
        else:
            assert r.stderr.startswith(FATAL + "Invalid keyfile ")
    assert r.stdout == ""


@pytest.mark.parametrize("args,message", [
    (["-3", "-a", "RSASHA1", "x"], "RSASHA1 is incompatible with NSEC3; do not use the -3 option"),
    (["-a", "HMAC-SHA256", "x"], "key size not specified (-b option)"),
    (["-a", "HMAC-MD5", "-b", "128", "-d", "100", "-n", "host", "x"], "HMAC-MD5 digest bits 100 not divisible by 8"),
    (["-a", "HMAC-SHA1", "-b", "128", "-d", "64", "-n", "host", "x"], "HMAC-SHA1 digest bits 64 out of range"),
    (["-a", "HMAC-SHA384", "-b", "500", "-n", "host", "x"], "HMAC-384 key size 500 out of range"),
    (["-a", "HMAC-SHA256", "-b", "0", "-n", "host", "x"], "HMAC-SHA256 key size 0 out of range"),
    (["-a", "HMAC-MD5", "-b", "128", "x"], "no nametype specified"),
    (["-a", "HMAC-MD5", "-b", "128", "-n", "zone", "x"], "a key with algorithm 'HMAC-MD5' cannot be a zone key"),
    (["-a", "RSASHA512", "-b", "512", "x"], "RSA key size 512 out of range"),
    (["-a", "DSA", "-b", "600", "x"], "invalid DSS key size: 600"),
    (["-a", "DSA", "-b", "1088", "x"], "invalid DSS key size: 1088"),
    (["-a", "RSASHA1", "-b", "1024", "-g", "2", "x"], "specified DH generator for a non-DH key"),
    (["-T", "KEY", "-n", "user", "-t", "NOAUTHCONF", "-b", "512", "x"], "specified null key with non-zero size"),
    (["-T", "KEY", "-n", "user", "-t", "NOAUTHCONF", "-s", "1", "x"], "specified null key with signing authority"),
    (["-T", "KEY", "-n", "bogus", "x"], "invalid KEY nametype bogus"),
    (["-n", "host", "x"], "invalid DNSKEY nametype host"),
    (["-T", "KEY", "-n", "user", "-t", "weird", "x"], "invalid type weird"),
    (["-p", "4", "x"], "invalid DNSKEY protocol: 4"),
    (["-p", "256", "x"], "-p must be followed by a number [0..255]"),
    (["-s", "16", "x"], "-s must be followed by a number [0..15]"),
    (["-b", "-1", "x"], "-b requires a non-negative number"),
    (["-b", "1k", "x"], "-b requires a non-negative number"),
    (["-g", "0", "x"], "-g requires a positive number"),
    (["-v", "2x", "x"], "-v must be followed by a number"),
    (["-f", "zsk", "x"], "unknown flag 'zsk'"),
    (["-T", "SIG", "x"], "unknown type 'SIG'"),
    (["-a", "FOO", "x"], "unknown algorithm FOO"),
    (["-K", "missing", "x"], "cannot open directory missing: file not found"),
    (["-k", "x"], "The -k option has been deprecated.\nTo generate a key-signing key, use -f KSK.\n"
                  "To generate a key with TYPE=KEY, use -T KEY.\n"),
    (["-P", "+1d", "-A", "+2d", "-i", "3d", "x"],
     "Activation and publication dates are closer together than the\n\tprepublication interval."),
    (["-A", "+1h", "-i", "1d", "x"], "Time until activation is shorter than the\n\tprepublication interval."),
    (["-G", "-P", "now", "-a", "ECDSAP256SHA256", "x"], "cannot use -G together with -P or -A options"),
    (["-C", "-D", "+1y", "-a", "ECDSAP256SHA256", "x"],
     "cannot use -C together with -P, -A, -R, -I, -D, or -G options"),
    (["-P", "now", "-P", "now", "x"], "-P specified more than once"),
    (["-D", "none", "-D", "now", "x"], "-D specified more than once"),
    (["-P", "tomorrow", "x"], "time value tomorrow is invalid"),
    (["-a", "ECDSAP256SHA256"], "the key name was not specified"),
    (["-a", "ECDSAP256SHA256", "x", "y"], "extraneous arguments"),
    (["-a", "ECDSAP256SHA256", "bad..name"], "invalid key name bad..name: empty label"),
])
def test_keysmith_refusals(run, workdir, args, message):
    r = keysmith(run, *args, ok=False)
    assert (r.status, r.stdout) == (1, ""), r
    assert r.stderr == FATAL + message + "\n"
    assert not [f for f in os.listdir(workdir) if f.startswith("K")]


def test_keysmith_rsa_and_notes(run, workdir):
    r = keysmith(run, "-a", "rsa", "x", ok=False)
    assert r.status == 1
    assert r.stderr == ('The use of RSA (RSAMD5) is not recommended.\n'
                        'If you still wish to use RSA (RSAMD5) please specify "-a RSAMD5"\n')
    r = keysmith(run, "-e", "-v", "1", "x")
    assert r.stderr == ("phased-out option -e (was 'use (RSA) large exponent)\n"
                        "no algorithm specified; defaulting to RSASHA1\n"
                        "key size not specified; defaulting to 1024\n")


def test_keysmith_null_key_collision_and_directory(run, workdir):
    os.mkdir("keys")
    args = ["-K", "keys", "-T", "KEY", "-n", "user", "-t", "NOAUTHCONF", "n.example."]
    base = keysmith(run, *args).stdout.strip()
    assert os.path.exists(os.path.join("keys", base + ".private"))
    # A null key has no key data: the same one again has the same tag.
    r = keysmith(run, *args, ok=False)
    assert r.status == 1
    assert r.stderr == FATAL + "cannot generate a null key due to possible key ID collision\n"
    # The REVOKE tag of an existing key counts as a collision too: a key
    # with REVOKE set is the same null key's revoked form.
    r = keysmith(run, "-K", "keys", "-v", "2", "-a", "ECDSAP256SHA256", "n.example.")
    assert r.status == 0


def test_keysmith_symlink_not_followed(run, workdir):
    os.mkdir("keys")
    victim = os.path.join(workdir, "victim")
    with open(victim, "w") as f:
        f.write("keep\n")
    base = keysmith(run, "-K", "keys", "-T", "KEY", "-n", "user", "-t", "NOAUTHCONF", "s.example.").stdout.strip()
    for suffix in (".key", ".private"):
        os.remove(os.path.join("keys", base + suffix))
        os.symlink(victim, os.path.join("keys", base + suffix))
    # The linked pair does not load as a key, so there is no collision; the
    # key library refuses to write where a link stands.
    r = keysmith(run, "-K", "keys", "-T", "KEY", "-n", "user", "-t", "NOAUTHCONF", "s.example.", ok=False)
    assert r.status == 1
    assert r.stderr.startswith(FATAL + "failed to write key ")
    with open(victim) as f:
        assert f.read() == "keep\n"


def ecdsa_key(run, *args, name="example."):
    return keysmith(run, "-a", "ECDSAP256SHA256", *args, name).stdout.strip()


def test_keyclock_print_and_set(run, workdir):
    day = 86400
    base = ecdsa_key(run, "-P", "now", "-A", "none")
    created = times_of(base)["Created"]
    r = run("keyclock", "-p", "all", base)
    assert r.status == 0 and r.stderr == ""
    lines = r.stdout.splitlines()
    assert [l.split(":")[0] for l in lines] == ["Created", "Publish", "Activate", "Revoke", "Inactive", "Delete"]
    assert [l for l in lines if l.endswith(": UNSET")] == ["Activate: UNSET", "Revoke: UNSET", "Inactive: UNSET",
                                                           "Delete: UNSET"]
    assert lines[0] == "Created: " + time.ctime(created)
    for letters in ("C D", "DC"):  # printed in one order, whatever the order asked
        r = run("keyclock", "-p", letters, "-u", base)
        assert r.stdout == "Created: %d\nDelete: UNSET\n" % created
    before = open(base + ".private").read()
    for bad in ("c", ""):
        r = run("keyclock", "-p", bad, base)
        assert (r.status, versionless(r.stderr)) == (255, usage_of("keyclock"))
    assert open(base + ".private").read() == before

    # Set and unset: the files are rewritten and both names printed.
    r = run("keyclock", "-A", "+1d", "-I", "+10d", "-D", "+20d", "-P", "none", "-L", "300", base)
    assert r.status == 0, r
    assert r.stdout == "./%s.key\n./%s.private\n" % (base, base)
    t = times_of(base)
    assert "Publish" not in t and t["Activate"] - t["Created"] >= day - 5
    assert t["Delete"] - t["Inactive"] == 10 * day
    assert keyfile_record(base + ".key")[1].ttl == 300
    r = run("keyclock", "-p", "A", "-u", base)
    assert r.stdout == "Activate: %d\n" % t["Activate"]
    # Deletion before the stored inactivation; a ZSK revoked; none removes.
    r = run("keyclock", "-D", "+5d", "-R", "+1d", base)
    assert r.stderr == ("keyclock: warning: Key is scheduled to be deleted before it is\n\tscheduled to be inactive.\n"
                        "keyclock: warning: Key %s is not flagged as a KSK, but -R was used.  Revoking a ZSK is "
                        "legal, but undefined.\n" % keytext(base))
    r = run("keyclock", "-R", "none", "-I", "none", base)
    # Neither given as a date: the stored times still warn.
    assert r.status == 0
    assert r.stderr == "keyclock: warning: Key is scheduled to be deleted before it is\n\tscheduled to be inactive.\n"
    assert set(times_of(base)) == {"Created", "Activate", "Delete"}
    # -i derives the missing date; -S rules and repeated options.
    r = run("keyclock", "-i", "1d", "-A", "+2d", base)
    t = times_of(base)
    assert t["Activate"] - t["Publish"] == day
    assert_fatal(run, "keyclock", [
        (["-P", "now", "-P", "now", base], "-P specified more than once"),
        (["-i", "1d", "-A", "+1h", base], "Time until activation is shorter than the\n\tprepublication interval."),
        (["-v", "x", base], "-v must be followed by a number"),
        (["-v", "0"], "The key file name was not specified"),
        ([base, base], "Extraneous arguments"),
    ])
    r = run("keyclock", "Kmissing.+013+00001")
    assert r.status == 1 and r.stderr.startswith("keyclock: fatal: Invalid keyfile Kmissing.+013+00001: ")
    assert run("keyclock").status == 255


def test_keyclock_successor_and_old_format(run, workdir):
    day = 86400
    now = int(time.time())
    os.mkdir("keys")
    old = keysmith(run, "-K", "keys", "-a", "ECDSAP256SHA256", "-I", "+40d", "example.").stdout.strip()
    new = keysmith(run, "-K", "keys", "-a", "ECDSAP256SHA256", "-G", "example.").stdout.strip()
    r = run("keyclock", "-K", "keys", "-S", old, new)
    assert r.status == 0, r
    assert r.stderr == ("keyclock: warning: Predecessor has no removal date;\n\tit will remain in the zone "
                        "indefinitely after rollover.\n")
    assert r.stdout == "keys/%s.key\nkeys/%s.private\n" % (new, new)
    t = times_of(os.path.join("keys", new))
    inactive = times_of(os.path.join("keys", old))["Inactive"]
    assert t["Activate"] == inactive and t["Publish"] == inactive - 30 * day
    soon = keysmith(run, "-K", "keys", "-a", "ECDSAP256SHA256", "-I", "+20d", "-D", "+10d", "example.").stdout.strip()
    r = run("keyclock", "-K", "keys", "-S", soon, new)
    assert r.status == 1
    assert r.stderr == ("keyclock: fatal: Predecessor will become inactive before the\n\tprepublication period "
                        "ends.  Either change its inactivation date,\n\tor use the -i option to set a shorter "
                        "prepublication interval.\n")
    r = run("keyclock", "-K", "keys", "-S", soon, "-i", "0", new)
    assert r.status == 0
    assert r.stderr == "keyclock: warning: Predecessor is scheduled to be deleted\n\tbefore it is scheduled to be inactive.\n"
    t = times_of(os.path.join("keys", new))
    assert t["Publish"] == t["Activate"] == times_of(os.path.join("keys", soon))["Inactive"]
    ksk = keysmith(run, "-K", "keys", "-a", "ECDSAP256SHA256", "-f", "KSK", "example.").stdout.strip()
    for args, msg in [(["-S", old, ksk], "Key flags mismatch"), (["-S", old, "-P", "now", new], "-S and -P cannot be used together")]:
        r = run("keyclock", "-K", "keys", *args)
        assert r.status == 1 and r.stderr.endswith("keyclock: fatal: " + msg + "\n")
    other = keysmith(run, "-K", "keys", "-a", "ECDSAP256SHA256", "other.").stdout.strip()
    r = run("keyclock", "-K", "keys", "-S", old, other)
    assert r.stderr.endswith("keyclock: fatal: Key name mismatch\n")

    # A 1.2 key: refused without -f; with -f upgraded, Publish/Activate now.
    legacy = os.path.join("keys", keysmith(run, "-K", "keys", "-C", "-a", "ECDSAP256SHA256", "example.").stdout.strip())
    r = run("keyclock", "-p", "all", legacy)
    assert r.status == 1
    assert r.stderr == ("keyclock: fatal: Key %s has incompatible format version 1.2, use -f to force upgrade to "
                        "new version.\n" % keytext(os.path.basename(legacy)))
    r = run("keyclock", "-f", "-p", "PA", "-u", legacy)
    assert r.status == 0, r
    lines = r.stdout.splitlines()
    assert lines[2:] == [legacy + ".key", legacy + ".private"]
    t = times_of(legacy)
    assert lines[:2] == ["Publish: %d" % t["Publish"], "Activate: %d" % t["Activate"]]
    assert abs(t["Created"] - now) <= 60 and t["Publish"] == t["Activate"] >= now - 60
    assert private_fields(legacy + ".private")["Private-key-format"] == "v1.3"


def test_keyvoid(run, workdir):
    os.mkdir("keys")
    base = keysmith(run, "-K", "keys", "-a", "RSASHA256", "-b", "1024", "-f", "KSK", "example.").stdout.strip()
    path = os.path.join("keys", base)
    rd = check_key("keys", base, "example.", 8, 257)
    revoked_rd = dns.rdata.from_text("IN", "DNSKEY", rd.to_text().replace("257 ", "385 ", 1))
    revoked_tag = dns.dnssec.key_id(revoked_rd)
    r = run("keyvoid", "-R", path)
    assert (r.status, r.stdout, r.stderr) == (0, "%d\n" % revoked_tag, ""), (rd.to_text(), revoked_rd.to_text())
    assert sorted(os.listdir("keys")) == [base + ".key", base + ".private"]
    now = int(time.time())
    r = run("keyvoid", path)
    assert r.status == 0 and r.stderr == ""
    new = "K%s+008+%05d" % ("example.", revoked_tag)
    assert r.stdout == "keys/%s\n" % new
    newrd = check_key("keys", new, "example.", 8, 385)
    assert newrd.key == rd.key
    assert abs(times_of(os.path.join("keys", new))["Revoke"] - now) <= 60
    # Twice: the revoked file is there; -f overwrites it.
    r = run("keyvoid", path)
    assert (r.status, r.stderr) == (1, "keyvoid: fatal: Key file keys/%s.key already exists; use -f to force "
                                       "overwrite\n" % new)
    r = run("keyvoid", "-f", "-r", "-K", "keys", base)
    assert r.status == 0 and r.stdout == "keys/%s\n" % new
    assert sorted(os.listdir("keys")) == [new + ".key", new + ".private"]
    # A revoked key's revoked tag is its own.
    r = run("keyvoid", "-R", os.path.join("keys", new))
    assert r.stdout == "%d\n" % revoked_tag
    r = run("keyvoid", os.path.join("keys", new))
    assert (r.status, r.stderr) == (1, "keyvoid: fatal: Key %s is already revoked\n" % keytext(new, "RSASHA256"))

    # A ZSK in the working directory: warning, and the name has no directory.
    zsk = keysmith(run, "-a", "ECDSAP256SHA256", "example.").stdout.strip()
    r = run("keyvoid", "-r", "./" + zsk)
    assert r.status == 0
    assert r.stderr == "keyvoid: warning: Key is not flagged as a KSK. Revoking a ZSK is legal, but undefined.\n"
    assert not os.path.exists(zsk + ".key") and os.path.exists(r.stdout.strip() + ".key")
    legacy = keysmith(run, "-C", "-a", "ECDSAP256SHA256", "-f", "KSK", "example.").stdout.strip()
    r = run("keyvoid", legacy)
    assert r.status == 1 and "has incompatible format version 1.2, use -f to force upgrade" in r.stderr
    r = run("keyvoid", "-f", legacy)
    assert r.status == 0
    assert private_fields(r.stdout.strip() + ".private")["Private-key-format"] == "v1.3"
    assert_fatal(run, "keyvoid", [(["-v", "1"], "The key file name was not specified"),
                                  (["a", "b"], "Extraneous arguments")])
    r = run("keyvoid", "Knone.+013+00001")
    assert r.status == 1 and r.stderr.startswith("keyvoid: fatal: Invalid keyfile name Knone.+013+00001: ")
    r = run("keyvoid", "-x", "k")
    assert (r.status, versionless(r.stderr)) == (255, "keyvoid: invalid argument -x\n" + usage_of("keyvoid"))


def ds_lines(text):
    """DS/DLV lines as (owner, ttl or None, class, type, rdata text)."""
    out = []
    for line in text.splitlines():
        f = line.split()
        if len(f) == 8:
            out.append((f[0], int(f[1]), f[2], f[3], " ".join(f[4:])))
        else:
            out.append((f[0], None, f[1], f[2], " ".join(f[3:])))
    return out


def expected_ds(keybase, digest, name="example."):
    owner, rds = keyfile_record(keybase + ".key")
    return dns.dnssec.make_ds(dns.name.from_text(name), rds[0], digest,
                              policy=dns.dnssec.allow_all_policy).to_text().upper()


def write_zone(path, *keys, origin="example."):
    with open(path, "w") as f:
        f.write("$TTL 300\n%s IN SOA ns.%s h.%s 1 2 3 4 5\n%s IN NS ns.%s\n" % ((origin,) * 5))
        for k in keys:
            with open(k + ".key") as kf:
                f.write("".join(l for l in kf if not l.startswith(";")))


def test_dsmint(run, workdir):
    ksk = ecdsa_key(run, "-f", "KSK")
    zsk = keysmith(run, "-a", "RSASHA256", "-b", "1024", "example.").stdout.strip()
    # A key file: both digests, whatever the flags.
    for key in (ksk, zsk):
        r = run("dsmint", key + ".key")
        assert r.status == 0 and r.stderr == "", r
        assert ds_lines(r.stdout) == [("example.", None, "IN", "DS", expected_ds(key, "SHA1")),
                                      ("example.", None, "IN", "DS", expected_ds(key, "SHA256"))]
    r = run("dsmint", "-a", "sha-384", "-T", "3600", "-c", "CH", ksk)
    assert ds_lines(r.stdout) == [("example.", 3600, "IN", "DS", expected_ds(ksk, "SHA384"))]
    r = run("dsmint", "-2", "-l", "dlv.example", zsk)
    assert ds_lines(r.stdout) == [("example.dlv.example.", None, "IN", "DLV", expected_ds(zsk, "SHA256"))]
    r = run("dsmint", "-1", "-T", "0", "-l", "dlv.", zsk)
    assert ds_lines(r.stdout) == [("example.dlv.", None, "IN", "DLV", expected_ds(zsk, "SHA1"))]

    # A zone file: KSKs only unless -A; standard input; the file name as zone.
    write_zone("example.", ksk, zsk)
    r = run("dsmint", "-2", "-f", "example.")
    assert ds_lines(r.stdout) == [("example.", None, "IN", "DS", expected_ds(ksk, "SHA256"))]
    r = run("dsmint", "-A", "-1", "-f", "example.", "example")
    assert sorted(ds_lines(r.stdout)) == sorted([("example.", None, "IN", "DS", expected_ds(k, "SHA1"))
                                                 for k in (ksk, zsk)])
    with open("example.") as f:
        r = run("dsmint", "-f", "-", "example.", input=f.read())
    assert r.status == 0
    assert [l[4] for l in ds_lines(r.stdout)] == [expected_ds(ksk, "SHA1"), expected_ds(ksk, "SHA256")]
    # A keyset file: every key.
    os.mkdir("sets")
    write_zone(os.path.join("sets", "keyset-example."), ksk, zsk)
    r = run("dsmint", "-s", "-2", "-K", "sets", "example.")
    assert sorted(l[4] for l in ds_lines(r.stdout)) == sorted(expected_ds(k, "SHA256") for k in (ksk, zsk))
    r = run("dsmint", "-s", "-2", "-d", "sets/", "example.")
    assert r.stderr == "dsmint: the -d option is deprecated; use -K\n" and len(ds_lines(r.stdout)) == 2

    assert_fatal(run, "dsmint", [
        (["-a", "MD5", ksk], "unknown algorithm MD5"),
        (["-s", "-f", "example.", "example."], "cannot use both -s and -f"),
        (["-v", "0"], "the key file name was not specified"),
        ([ksk, zsk], "extraneous arguments"),
        (["-K", "", ksk], "directory must be non-empty string"),
        (["-l", "", ksk], "lookaside must be a non-empty string"),
        (["-s", "-K", "x" * 1025, "example."], "could not load DNSKEY set: ran out of space\n"),
        (["Kmissing.+013+00001"], "invalid keyfile name Kmissing.+013+00001: file not found"),
    ])
    r = run("dsmint", "-s", "-K", "sets", "other.")
    assert r.status == 1 and r.stderr.endswith("dsmint: fatal: can't load sets/keyset-other.: file not found\n")
    with open("/dev/full", "w") as full:
        p = subprocess.run([program("dsmint"), ksk], stdout=full, stderr=subprocess.PIPE, text=True, cwd=workdir)
    assert (p.returncode, p.stderr) == (1, "write error\n")
    r = run("dsmint")
    assert (r.status, versionless(r.stderr)) == (255, usage_of("dsmint"))
    r = run("dsmint", "-F", ksk)
    assert (r.status, versionless(r.stderr)) == (255, "dsmint: invalid argument -F\n" + usage_of("dsmint"))


def test_keyadopt(run, workdir):
    now = int(time.time())
    os.mkdir("src")
    ksk = keysmith(run, "-K", "src", "-a", "ECDSAP256SHA256", "-f", "KSK", "example.").stdout.strip()
    zsk = keysmith(run, "-K", "src", "-a", "RSASHA256", "-b", "1024", "example.").stdout.strip()
    zsk2 = keysmith(run, "-K", "src", "-a", "ECDSAP384SHA384", "example.").stdout.strip()
    write_zone("zone.db", *[os.path.join("src", k) for k in (ksk, zsk, zsk2)])
    os.mkdir("out")
    r = run("keyadopt", "-K", "out", "-f", "zone.db", "-P", "now", "-D", "+1w", "-L", "none", "example.")
    assert r.status == 0, r
    lines = r.stdout.splitlines()
    assert len(lines) == 6
    assert sorted(lines) == sorted("out/%s%s" % (k, s) for k in (ksk, zsk, zsk2) for s in (".key", ".private"))
    for k in (ksk, zsk, zsk2):
        fields = private_fields(os.path.join("out", k + ".private"))
        assert "PrivateKey" not in fields and "Modulus" not in fields
        t = times_of(os.path.join("out", k))
        assert abs(t["Publish"] - now) <= 60 and t["Delete"] == t["Publish"] + 7 * 86400
        src_rd = keyfile_record(os.path.join("src", k + ".key"))[1][0]
        owner, rds = keyfile_record(os.path.join("out", k + ".key"))
        assert rds[0] == src_rd and rds.ttl == 0
    # Again: the external keys are replaced; into the source directory: refused.
    r = run("keyadopt", "-K", "out", os.path.join("src", ksk + ".key"))
    assert r.status == 0 and r.stdout == "out/%s.key\nout/%s.private\n" % (ksk, ksk)
    assert "Publish" not in times_of(os.path.join("out", ksk))
    r = run("keyadopt", "-K", "src", os.path.join("src", zsk))
    assert (r.status, r.stderr) == (1, "keyadopt: fatal: Private key already exists in src/%s.private\n" % zsk)
    # The signer and the key tools read the external key back.
    r = run("keyclock", "-p", "P", "-u", os.path.join("out", zsk2))
    assert r.status == 0 and r.stdout == "Publish: %d\n" % times_of(os.path.join("out", zsk2))["Publish"]
    assert_fatal(run, "keyadopt", [(["-P", "now", "-P", "now", "x"], "-P specified more than once"),
                                   (["-D", "none", "x"], "time value none is invalid"),
                                   (["-K", "", "x"], "directory must be non-empty string"),
                                   (["-v", "1"], "the key file name was not specified"),
                                   (["a", "b"], "extraneous arguments")])
    r = run("keyadopt", "-x")
    assert (r.status, versionless(r.stderr)) == (255, "keyadopt: invalid argument -x\n" + usage_of("keyadopt"))


def pem_key(path, curve=None):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    priv = ec.generate_private_key(curve or ec.SECP256R1())
    with open(path, "wb") as f:
        f.write(priv.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                   serialization.NoEncryption()))
    return priv


def test_hsmkey(run, workdir):
    now = int(time.time())
    pem = os.path.join(workdir, "p256.pem")
    priv = pem_key(pem)
    r = run("hsmkey", "-a", "ECDSAP256SHA256", "-f", "KSK", "-L", "600", "-l", pem, "example.")
    assert r.status == 0 and r.stderr == "", r
    base = r.stdout.strip()
    rd = check_key(workdir, base, "example.", 13, 257)
    assert rd.key == dns.dnssec.make_dnskey(priv.public_key(), 13, flags=257).key
    fields = private_fields(base + ".private")
    assert "PrivateKey" not in fields and pem in open(base + ".private").read()
    t = times_of(base)
    assert set(t) == {"Created", "Publish", "Activate"} and abs(t["Created"] - now) <= 60
    assert keyfile_record(base + ".key")[1].ttl == 600
    # The key files reload the key through its label: dsmint and keyclock read it.
    r = run("dsmint", "-2", base)
    assert ds_lines(r.stdout) == [("example.", None, "IN", "DS", expected_ds(base, "SHA256"))]
    r = run("keyclock", "-I", "+1d", base)
    assert r.status == 0, r

    # The same key again: an equal tag is refused.
    r = run("hsmkey", "-a", "ECDSAP256SHA256", "-f", "KSK", "-l", "file:" + pem, "example.")
    assert (r.status, r.stdout) == (1, "")
    assert r.stderr == "hsmkey: fatal: hsmkey: ./%s already exists\n\n" % base
    # Revoked, the key's new tag is the revoked tag of the unrevoked key.
    r = run("keyvoid", "-r", base)
    assert r.status == 0
    r = run("hsmkey", "-a", "ECDSAP256SHA256", "-f", "KSK", "-l", pem, "example.")
    assert r.status == 1
    assert r.stderr == ("hsmkey: fatal: hsmkey: ./%s could collide with another key upon revokation\n\n" % base)
    r = run("hsmkey", "-y", "-a", "ECDSAP256SHA256", "-f", "KSK", "-G", "-l", pem, "example.")
    assert r.status == 0 and r.stdout.strip() == base
    assert r.stderr == ("hsmkey: WARNING: Key ./%s could collide with another key upon revokation.  If you plan to "
                        "revoke keys, destroy this key and generate a different one.\n" % base)
    assert set(times_of(base)) == {"Created"}

    assert_fatal(run, "hsmkey", [
        (["example."], "the key label was not specified"),
        (["-l", pem], "the key name was not specified"),
        (["-l", pem, "a.", "b."], "extraneous arguments"),
        (["-a", "RSASHA256", "-l", pem, "example."], "failed to get key example/RSASHA256: bad key type\n"),
        (["-a", "ECDSAP384SHA384", "-l", pem, "example."], "failed to get key example/ECDSAP384SHA384: bad key type\n"),
        (["-a", "ECDSAP256SHA256", "-l", os.path.join(workdir, "missing.pem"), "example."],
         "failed to get key example/ECDSAP256SHA256: invalid private key\n"),
        (["-a", "DH", "-n", "zone", "-l", pem, "example."], "a key with algorithm 'DH' cannot be a zone key"),
        (["-k", "-l", pem, "example."], "no nametype specified"),
        (["-3", "-a", "RSASHA1", "-l", pem, "example."],
         "RSASHA1 is incompatible with NSEC3; do not use the -3 option"),
        (["-a", "HMAC-MD5", "-l", pem, "example."], "unknown algorithm HMAC-MD5"),
        (["-a", "ECDSAP256SHA256", "-l", pem, "bad..name"], "invalid key name bad..name: empty label"),
        (["-G", "-A", "now", "-a", "ECDSAP256SHA256", "-l", pem, "other."],
         "cannot use -G together with -P or -A options"),
    ])
    r = run("hsmkey", "-E", "no-such-engine", "-l", pem, "example.")
    assert (r.status, r.stdout) == (1, "") and r.stderr.startswith("hsmkey: fatal: could not initialize dst: ")
    r = run("hsmkey", "-a", "rsa", "-l", pem, "example.")
    assert r.status == 1 and r.stderr.startswith("The use of RSA (RSAMD5) is not recommended.\n")
    for args, first in [((), ""), (("-F",), "hsmkey: invalid argument -F\n"), (("-h",), "")]:
        r = run("hsmkey", *args)
        assert r.status == 255
        assert versionless(r.stderr) == first + usage_of("hsmkey")


def test_keysmith_randomness_and_memory_options(run, workdir):
    # A -r file only adds to the generator's pool; keys still come out.
    with open("random.data", "wb") as f:
        f.write(os.urandom(512))
    base = ecdsa_key(run, "-r", "random.data", "-r", "keyboard")
    check_key(workdir, base, "example.", 13, 256)
    r = keysmith(run, "-r", "missing.data", "example.", ok=False)
    assert (r.status, r.stderr) == (1, FATAL + "could not initialize entropy source: file not found\n")
    # -m words are read before the memory context exists; -v 11 prints its statistics.
    r = run("keysmith", "-m", "usage", "-m", "RECORD", "-m", "bogus", "-v", "11", "-a", "ECDSAP256SHA256",
            "example.", input="")
    assert r.status == 0, r
    lines = r.stdout.splitlines()
    assert lines[0].startswith("Kexample.+013+") and "bytes in use" in r.stdout
