"""sealzone: every output is checked by an independent dnspython verifier
(signatures, NSEC and NSEC3 chains) and by zoneaudit; options, set files,
serials, re-signing decisions and the failures of the command line."""
import calendar
import os
import pathlib
import signal
import struct
import subprocess
import time

import dns.dnssec
import dns.name
import dns.rdataclass
import dns.rdatatype
import dns.zone
import pytest

import signcheck
from conftest import program

ZONE = """$TTL 3600
@ IN SOA ns1 hostmaster 1 3600 900 604800 300
@ NS ns1
ns1 A 192.0.2.1
www A 192.0.2.2
www A 192.0.2.2
WWW A 192.0.2.2
*.wild TXT "wild"
a.b.c.deep A 192.0.2.3
sub NS ns.sub
ns.sub A 192.0.2.4
sec NS ns.sec
sec DS 12345 8 2 49FD46E6C4B45C55D4AC69CBD3CD34AC1AFE51DE8F2FC18D5B1B2D7A6C5B5B4A
ns.sec A 192.0.2.5
"""

ALGS = {"RSASHA256": 8, "ECDSAP256SHA256": 13, "ECDSAP384SHA384": 14}


def keygen(run, name, alg="ECDSAP256SHA256", ksk=False, extra=()):
    args = ["-a", alg]
    if alg.startswith("RSA"):
        args += ["-b", "1024"]
    if ksk:
        args += ["-f", "KSK"]
    r = run("keysmith", *args, *extra, name, input="")
    assert r.status == 0, r
    return r.stdout.strip()


def make_zone(run, workdir, name="example", text=ZONE, alg="ECDSAP256SHA256", include=True):
    ksk = keygen(run, name, alg, ksk=True)
    zsk = keygen(run, name, alg)
    body = text
    if include:
        body += "".join(f"$INCLUDE {k}.key\n" for k in (ksk, zsk))
    (workdir / f"{name}.db").write_text(body)
    return ksk, zsk


def sign(run, *args, ok=True):
    r = run("sealzone", *args)
    if ok:
        assert r.status == 0, r
    return r


def audit(run, path, origin="example", *args):
    r = run("zoneaudit", "-o", origin, *args, path)
    return r


def tag(base):
    return int(base[-5:])


@pytest.mark.parametrize("alg", sorted(ALGS))
@pytest.mark.parametrize("chain", [(), ("-3", "AABBCC"), ("-3", "-"), ("-3", "AB", "-H", "3", "-A")],
                         ids=["nsec", "nsec3", "nsec3-nosalt", "nsec3-optout"])
@pytest.mark.parametrize("ncpus", ["1", "8"])
def test_signed_zone_verifies(run, workdir, alg, chain, ncpus):
    make_zone(run, workdir, alg=alg)
    r = sign(run, "-o", "example", "-n", ncpus, *chain, "example.db")
    assert r.stdout == "example.db.signed\n"
    summary = signcheck.check_zone(workdir / "example.db.signed", "example.")
    assert summary["signatures"] > 10
    if chain:
        assert summary["optout"] == ("-A" in chain)
        # With opt-out the insecure delegation has no NSEC3 record.
        assert summary["nsec3"] == (11 if "-A" not in chain else 10)
    else:
        assert summary["nsec"] == 7
    a = audit(run, "example.db.signed")
    assert a.status == 0, a
    assert f"following algorithms: {alg}.\n" in a.stderr and "Zone fully signed:\n" in a.stderr
    zone = signcheck.load(workdir / "example.db.signed", "example.")
    # Duplicates (compared without case) are gone; glue is unsigned.
    www = zone.nodes[dns.name.from_text("www.example.")]
    assert len(www.get_rdataset(dns.rdataclass.IN, dns.rdatatype.A)) == 1
    glue = zone.nodes[dns.name.from_text("ns.sub.example.")]
    assert [rds.rdtype for rds in glue.rdatasets] == [dns.rdatatype.A]


def test_rsa_output_is_the_same_at_any_task_count(run, workdir):
    make_zone(run, workdir, alg="RSASHA256")
    outs = []
    start = time.strftime("%Y%m%d%H%M%S", time.gmtime(time.time() - 86400))
    for n in ("1", "8"):
        sign(run, "-o", "example", "-n", n, "-s", start, "-e", "+2592000", "-f", f"n{n}.db", "example.db")
        zone = signcheck.load(workdir / f"n{n}.db", "example.")
        outs.append(sorted(zone.to_text().splitlines()))
    assert outs[0] == outs[1]


@pytest.mark.parametrize("chain", [(), ("-3", "AB")], ids=["nsec", "nsec3"])
@pytest.mark.parametrize("only", [(), ("-D",)], ids=["full", "dnssec-only"])
def test_text_without_the_check_is_the_text_with_it(run, workdir, chain, only):
    # Without the check the signatures never go into the zone's database:
    # each name's text is written from its sets and the new signatures in
    # hand. It must be the text written from the database, set for set.
    make_zone(run, workdir, alg="RSASHA256", text=ZONE + "".join(f"h{i} A 192.0.2.{i + 1}\nh{i} TXT t\n" for i in range(40)))
    start = time.strftime("%Y%m%d%H%M%S", time.gmtime(time.time() - 86400))
    texts = []
    for check in ((), ("-P",)):
        out = f"out{len(texts)}.db"
        sign(run, "-o", "example", "-n", "1", *chain, *only, *check, "-s", start, "-e", "+2592000", "-f", out,
             "example.db")
        texts.append([l for l in (workdir / out).read_text().splitlines() if not l.startswith(";")])
    assert texts[0] == texts[1]
    assert sum("RRSIG" in l for l in texts[1]) > 90


@pytest.mark.parametrize("chain", [(), ("-3", "AB")], ids=["nsec", "nsec3"])
@pytest.mark.parametrize("hosts,counts", [(2, ("1", "16")), (1500, ("1", "3"))],
                         ids=["more-workers-than-names", "many-batches"])
def test_batches_of_names_give_the_same_zone(run, workdir, hosts, counts, chain):
    # Workers take names in batches: every name is written once, glue and
    # other names that need no signature in walk order with their batch.
    extra = "".join(f"h{i} A 192.0.2.{i % 250 + 1}\n" for i in range(hosts))
    make_zone(run, workdir, alg="RSASHA256", text=ZONE + extra)
    start = time.strftime("%Y%m%d%H%M%S", time.gmtime(time.time() - 86400))
    outs = []
    for n in counts:
        sign(run, "-o", "example", "-n", n, *chain, "-s", start, "-e", "+2592000", "-f", f"n{n}.db", "example.db")
        summary = signcheck.check_zone(workdir / f"n{n}.db", "example.")
        assert summary["nsec3"] == 11 + hosts if chain else summary["nsec"] == 7 + hosts
        outs.append(sorted(signcheck.load(workdir / f"n{n}.db", "example.").to_text().splitlines()))
        if n == "1" and not chain:
            # One worker writes the names in the order of the walk.
            owners, origin = [], None
            for line in (workdir / f"n{n}.db").read_text().splitlines():
                if line.startswith("$ORIGIN"):
                    origin = dns.name.from_text(line.split()[1])
                elif line and not line[0].isspace() and not line.startswith(";"):
                    rel = line.split()[0]
                    owners.append(origin if rel == "@" else dns.name.from_text(rel, origin))
            assert owners == sorted(set(owners)) and len(owners) == 9 + hosts
    assert outs[0] == outs[1]


def test_default_times_and_explicit_ones(run, workdir):
    make_zone(run, workdir)
    before = int(time.time())
    sign(run, "-o", "example", "example.db")
    zone = signcheck.load(workdir / "example.db.signed", "example.")
    sigs = [s for _, node in zone.nodes.items() for rds in node.rdatasets if rds.rdtype == dns.rdatatype.RRSIG
            for s in rds]
    for s in sigs:
        assert before - 3600 - 5 <= s.inception <= before - 3600 + 60
        assert s.expiration - s.inception == 2592000
    start = (before - 86400) // 86400 * 86400
    startstr = time.strftime("%Y%m%d%H%M%S", time.gmtime(start))
    sign(run, "-o", "example", "-s", startstr, "-e", "+172800", "-X", "now+1mo", "-f", "t.db", "example.db")
    zone = signcheck.load(workdir / "t.db", "example.")
    for name, node in zone.nodes.items():
        for rds in node.rdatasets:
            if rds.rdtype == dns.rdatatype.RRSIG:
                for s in rds:
                    assert s.inception == start
                    if s.type_covered == dns.rdatatype.DNSKEY:
                        assert abs(s.expiration - (before + 30 * 86400)) < 120
                    else:
                        assert s.expiration == start + 172800


@pytest.mark.parametrize("args,status,text", [
    ((), 0, "Usage:\n\tsealzone [options] zonefile [keys]\n\nVersion: "),
    (("-h",), 0, "Options: (default value in parenthesis) \n"),
    (("-?",), 0, "sealzone: illegal option -- ?\nUsage:\n"),
    (("-F",), 0, "sealzone: invalid argument -F\nUsage:\n"),
    (("-y", "x"), 0, "sealzone: invalid argument -y\nUsage:\n"),
    (("-o",), 0, "sealzone: invalid argument -o\nUsage:\n"),
    (("-H", "65536", "x"), 1, "sealzone: fatal: iterations too big\n"),
    (("-H", "10x", "x"), 1, "sealzone: fatal: iterations must be numeric\n"),
    (("-i", "-5", "x"), 1, "sealzone: fatal: cycle period must be numeric and positive\n"),
    (("-j", "1z", "x"), 1, "sealzone: fatal: jitter must be numeric and positive\n"),
    (("-n", "two", "x"), 1, "sealzone: fatal: number of cpus must be numeric\n"),
    (("-v", "x1", "x"), 1, "sealzone: fatal: verbose level must be numeric\n"),
    (("-L", "5x", "x"), 1, "source serial number must be numeric"),
    (("-O", "raw=2", "x"), 1, "unknown raw format version\n"),
    (("-O", "raw=", "x"), 1, "unknown raw format version\n"),
    (("-O", "xml", "x"), 1, "sealzone: fatal: unknown file format: xml\n\n"),
    (("-I", "xml", "x"), 1, "sealzone: fatal: unknown file format: xml\n"),
    (("-N", "later", "x"), 1, "sealzone: fatal: unknown soa serial format: later\n\n"),
    (("-D", "-O", "raw", "x"), 1, 'sealzone: fatal: option -D can only be used with "-O text"\n\n'),
    (("-D", "-N", "incr", "x"), 1, 'sealzone: fatal: option -D can only be used with "-N keep"\n\n'),
    (("-d", "", "x"), 1, "sealzone: fatal: DS directory must be non-empty string\n"),
    (("-d", "nowhere", "x"), 1, "sealzone: fatal: cannot open directory nowhere: "),
    (("-e", "20200101000000", "x"), 1, "sealzone: fatal: end time is before start time\n"),
    (("-X", "20200101000000", "x"), 1, "sealzone: fatal: -X: end time is before start time\n"),
    (("-k", "a", "-k", "a", "-k", "a", "-k", "a", "-k", "a", "-k", "a", "-k", "a", "-k", "a", "-k", "a", "x"), 1,
     "sealzone: fatal: too many key-signing keys specified\n"),
])
def test_command_line_errors(run, workdir, args, status, text):
    r = run("sealzone", *args)
    assert r.status == status, r
    assert text in r.stderr, r
    if status == 0:
        assert r.stderr.endswith("\tkeyfile (Kname+alg+tag)\n")
        assert ("invalid argument" in r.stderr) == ("invalid argument" in text)


def test_iterations_limits_and_identical_end_times(run, workdir):
    make_zone(run, workdir)
    r = sign(run, "-o", "example", "-3", "-", "-H", "65535", "example.db", ok=False)
    assert r.status == 1
    assert "NSEC3 iterations too big for weakest DNSKEY strength. Maximum iterations allowed 2500." in r.stderr
    r = sign(run, "-o", "example", "-e", "20300101000000", "-X", "20300101000000", "-P", "example.db")
    assert "WARNING: -e and -X were both set, but have identical values.\n" in r.stderr


def soa_serial(path, origin="example."):
    zone = signcheck.load(path, origin)
    return zone.nodes[zone.origin].get_rdataset(dns.rdataclass.IN, dns.rdatatype.SOA)[0].serial


@pytest.mark.parametrize("old,fmt,check,warns", [
    (41, "keep", lambda s: s == 41, False),
    (41, "increment", lambda s: s == 42, False),
    (4294967295, "incr", lambda s: s == 1, False),
    (1, "unixtime", lambda s: abs(s - time.time()) < 120, False),
    (None, "unixtime", lambda s: abs(s - time.time()) < 120, True),
])
def test_serial_formats(run, workdir, old, fmt, check, warns):
    if old is None:  # a serial already ahead of the clock
        old = int(time.time()) + 100000
    make_zone(run, workdir, text=ZONE.replace("hostmaster 1 ", f"hostmaster {old} "))
    r = sign(run, "-o", "example", "-N", fmt, "example.db")
    assert check(soa_serial(workdir / "example.db.signed"))
    assert ("sealzone: warning: Serial number not advanced, zone may not transfer\n" in r.stderr) == warns
    assert audit(run, "example.db.signed").status == 0


def test_raw_output_headers_and_raw_input(run, workdir):
    make_zone(run, workdir)
    sign(run, "-o", "example", "-O", "raw=0", "-L", "7", "-f", "v0.raw", "example.db")
    sign(run, "-o", "example", "-O", "raw=1", "-L", "5", "-f", "v1.raw", "example.db")
    sign(run, "-o", "example", "-O", "raw", "-f", "plain.raw", "example.db")
    v0 = (workdir / "v0.raw").read_bytes()
    v1 = (workdir / "v1.raw").read_bytes()
    assert struct.unpack(">II", v0[:8]) == (2, 0)
    fmt, version, _, flags, serial = struct.unpack(">IIIII", v1[:20])
    assert (fmt, version, flags, serial) == (2, 1, 2, 5)
    assert struct.unpack(">IIII", (workdir / "plain.raw").read_bytes()[:16])[3] == 0
    for f in ("v0.raw", "v1.raw"):
        a = audit(run, f, "example", "-I", "raw")
        assert a.status == 0, a
    # Raw input, signed again into text; "raw=" input warns.
    r = sign(run, "-o", "example", "-I", "raw=1", "-f", "again.db", "v1.raw")
    assert "WARNING: input format version ignored\n" in r.stderr
    signcheck.check_zone(workdir / "again.db", "example.")


def test_standard_output_full_style_and_statistics(run, workdir):
    make_zone(run, workdir)
    r = sign(run, "-o", "example", "-f", "-", "-t", "-a", "example.db")
    assert r.stdout.startswith("; File written on ")
    assert "; seal_zone version " in r.stdout
    # The full style: every record line carries its absolute owner.
    records = [l for l in r.stdout.splitlines() if l and not l.startswith(";")]
    assert all(l.split()[0].endswith("example.") for l in records), records[:5]
    assert "example.db.signed" not in r.stdout
    stats = r.stderr
    for line in ("Signatures generated:               ", "Signatures retained:                         0\n",
                 "Signatures dropped:                          0\n", "Signatures unsuccessfully verified:          0\n",
                 "Signing time in seconds:           ", "Runtime in seconds:                "):
        assert line in stats, stats
    generated = int(stats.split("Signatures generated:")[1].split()[0])
    verified = int(stats.split("Signatures successfully verified:")[1].split()[0])
    assert generated == verified > 10
    (workdir / "stdout.db").write_text(r.stdout)
    signcheck.check_zone(workdir / "stdout.db", "example.")
    assert not list(workdir.glob("example.db.signed*"))


def test_dnssec_only_output(run, workdir):
    make_zone(run, workdir)
    sign(run, "-o", "example", "-D", "-f", "d.db", "example.db")
    types = {l.split()[3 if l.split()[2] == "IN" else 2] for l in (workdir / "d.db").read_text().splitlines()
             if l and not l.startswith(";") and not l.startswith("$") and l.split()}
    assert types <= {"RRSIG", "NSEC", "NSEC3", "NSEC3PARAM"}, types


def test_set_files(run, workdir):
    ksk, zsk = make_zone(run, workdir)
    os.mkdir(workdir / "sets")
    sign(run, "-o", "example", "-C", "-l", "dlv.test", "-d", "sets/", "example.db")
    ds = (workdir / "sets" / "dsset-example.").read_text()
    zone = signcheck.load(workdir / "example.db.signed", "example.")
    keys = zone.nodes[zone.origin].get_rdataset(dns.rdataclass.IN, dns.rdatatype.DNSKEY)
    kskrd = [k for k in keys if k.flags & 1][0]
    want = [dns.dnssec.make_ds("example.", kskrd, d, validating=True).to_text().upper() for d in ("SHA1", "SHA256")]
    lines = [l for l in ds.splitlines() if l.strip()]
    assert [" ".join(l.split()[3:]).upper() for l in lines] == want
    assert all(l.split()[0] == "example." and l.split()[1:3] == ["IN", "DS"] for l in lines)
    dlv = (workdir / "sets" / "dlvset-example.").read_text()
    dlvlines = [l for l in dlv.splitlines() if l.strip()]
    assert [l.split()[:3] for l in dlvlines] == [["example.dlv.test.", "IN", "DLV"]] * 2
    keyset = signcheck.load(workdir / "sets" / "keyset-example.", "example.")
    kk = keyset.nodes[keyset.origin].get_rdataset(dns.rdataclass.IN, dns.rdatatype.DNSKEY)
    assert list(kk) == [kskrd] and kk.ttl == 300


def test_set_files_of_zsk_only_algorithm_hold_every_key(run, workdir):
    z1 = keygen(run, "example")
    z2 = keygen(run, "example")
    (workdir / "example.db").write_text(ZONE + f"$INCLUDE {z1}.key\n$INCLUDE {z2}.key\n")
    sign(run, "-o", "example", "-P", "example.db")
    tags = sorted(int(l.split()[3]) for l in (workdir / "dsset-example.").read_text().splitlines() if l.strip())
    assert tags == sorted([tag(z1), tag(z1), tag(z2), tag(z2)])


CHILDREN = ZONE + """kids NS ns.kids
ns.kids A 192.0.2.9
orphan NS ns.orphan
ns.orphan A 192.0.2.10
"""


def test_generate_ds_from_child_set_files(run, workdir):
    make_zone(run, workdir, text=CHILDREN)
    # Child "sub": a DS set file with another TTL; child "kids": only a key set file.
    make_zone(run, workdir, name="sub.example", text="$TTL 60\n@ SOA ns hm 1 1 1 1 1\n@ NS ns\nns A 192.0.2.4\n")
    sign(run, "-o", "sub.example", "-C", "-f", "sub.signed", "sub.example.db")
    make_zone(run, workdir, name="kids.example", text="$TTL 60\n@ SOA ns hm 1 1 1 1 1\n@ NS ns\nns A 192.0.2.9\n")
    sign(run, "-o", "kids.example", "-C", "-f", "kids.signed", "kids.example.db")
    os.remove(workdir / "dsset-kids.example.")
    r = sign(run, "-o", "example", "-g", "-v", "2", "example.db")
    assert "found DS records\n" in r.stderr and "found DNSKEY records\n" in r.stderr
    zone = signcheck.load(workdir / "example.db.signed", "example.")
    signcheck.check_zone(workdir / "example.db.signed", "example.")
    sub = zone.nodes[dns.name.from_text("sub.example.")].get_rdataset(dns.rdataclass.IN, dns.rdatatype.DS)
    assert sub.ttl == 3600 and len(sub) == 2
    kids = zone.nodes[dns.name.from_text("kids.example.")].get_rdataset(dns.rdataclass.IN, dns.rdatatype.DS)
    keyset = signcheck.load(workdir / "keyset-kids.example.", "kids.example.")
    kdk = keyset.nodes[keyset.origin].get_rdataset(dns.rdataclass.IN, dns.rdatatype.DNSKEY)
    assert {d.to_text() for d in kids} == {dns.dnssec.make_ds("kids.example.", k, a, validating=True).to_text()
                                           for k in kdk for a in ("SHA1", "SHA256")}
    # "sec" had a DS set but no child files: it loses it (and its signature).
    sec = zone.nodes[dns.name.from_text("sec.example.")]
    assert sec.get_rdataset(dns.rdataclass.IN, dns.rdatatype.DS) is None
    orphan = zone.nodes[dns.name.from_text("orphan.example.")]
    assert orphan.get_rdataset(dns.rdataclass.IN, dns.rdatatype.DS) is None


def test_no_keys(run, workdir):
    (workdir / "example.db").write_text(ZONE)
    r = sign(run, "-o", "example", "example.db", ok=False)
    assert r.status == 1 and "sealzone: fatal: No signing keys specified or found.\n" in r.stderr
    assert not (workdir / "example.db.signed").exists()


def test_all_ksk_key_set(run, workdir):
    k = keygen(run, "example", ksk=True)
    (workdir / "example.db").write_text(ZONE + f"$INCLUDE {k}.key\n")
    r = sign(run, "-o", "example", "example.db", ok=False)
    assert "sealzone: fatal: No non-KSK DNSKEY found; supply a ZSK or use '-z'.\n" in r.stderr
    r = sign(run, "-o", "example", "-z", "example.db")
    assert "Zone fully signed:" in r.stderr
    signcheck.check_zone(workdir / "example.db.signed", "example.")


def test_ksk_only_dnskey_signatures_with_x(run, workdir):
    ksk, zsk = make_zone(run, workdir)
    r = sign(run, "-o", "example", "-x", "example.db")
    assert "ZSKs: 1 active, 0 present, 0 revoked" in r.stderr
    zone = signcheck.load(workdir / "example.db.signed", "example.")
    apex = zone.nodes[zone.origin]
    keysigs = apex.get_rdataset(dns.rdataclass.IN, dns.rdatatype.RRSIG, dns.rdatatype.DNSKEY)
    soasigs = apex.get_rdataset(dns.rdataclass.IN, dns.rdatatype.RRSIG, dns.rdatatype.SOA)
    assert [s.key_tag for s in keysigs] == [tag(ksk)]
    assert [s.key_tag for s in soasigs] == [tag(zsk)]


def test_apex_only_zone(run, workdir):
    make_zone(run, workdir, text="$TTL 300\n@ SOA ns hm 1 1 1 1 60\n@ NS ns.other.\n")
    for chain in ((), ("-3", "AB")):
        sign(run, "-o", "example", "-n", "4", *chain, "-f", "apex.db", "example.db")
        summary = signcheck.check_zone(workdir / "apex.db", "example.")
        assert summary.get("nsec", summary.get("nsec3")) == 1


def resign_traces(run, *args):
    r = sign(run, "-o", "example", "-v", "2", *args)
    return r.stderr


def test_resigning_decisions(run, workdir):
    ksk, zsk = make_zone(run, workdir)
    sign(run, "-o", "example", "-f", "first.db", "example.db")
    # Signing the signed zone again retains every good signature; only the
    # delegations, whose signatures the chain builder clears, are signed again
    # (DS and NSEC of "sec", NSEC of "sub").
    r = sign(run, "-o", "example", "-t", "-f", "second.db", "first.db")
    assert "Signatures generated:                        3\n" in r.stdout, r
    assert "Signatures retained:                        13\n" in r.stdout, r
    # A set whose TTL changed: its signature is dropped and made again.
    text = (workdir / "first.db").read_text().replace("192.0.2.1", "192.0.2.1", 1)
    zone = signcheck.load(workdir / "first.db", "example.")
    ns1 = zone.nodes[dns.name.from_text("ns1.example.")].get_rdataset(dns.rdataclass.IN, dns.rdatatype.A)
    ns1.update_ttl(60)
    ns1.ttl = 60
    zone.to_file(str(workdir / "ttl.db"), relativize=False)
    err = resign_traces(run, "-f", "ttl2.db", "ttl.db")
    assert f"rrsig by example/ECDSAP256SHA256/{tag(zsk)} dropped - ttl change" in err
    assert "resigning with dnskey" in err
    signcheck.check_zone(workdir / "ttl2.db", "example.")
    # A signature that expires within the cycle is replaced.
    sign(run, "-o", "example", "-e", "now+2d", "-f", "short.db", "example.db")
    err = resign_traces(run, "-i", "259200", "-f", "short2.db", "short.db")
    assert "dropped - expired" in err
    # The ZSK's files gone: its key comes from the zone's DNSKEY set as a
    # public key that signs nothing, and its good signatures are kept.
    os.rename(f"{zsk}.private", "zsk.private.away")
    os.rename(f"{zsk}.key", "zsk.key.away")
    err = resign_traces(run, "-P", "-f", "gone.db", "first.db")
    assert f"\trrsig by example/ECDSAP256SHA256/{tag(zsk)} retained\n" in err
    assert "signing with dnskey" not in err.replace(f"signing with dnskey example./ECDSAP256SHA256/{tag(ksk)}", "")


def test_orphan_signatures_of_another_signer(run, workdir):
    """A signature by a signer outside the zone is kept until it expires, or
    dropped at once with -R; a signer name that cannot name a key file is
    never looked up."""
    ksk, zsk = make_zone(run, workdir)
    sign(run, "-o", "example", "-f", "first.db", "example.db")
    text = (workdir / "first.db").read_text()
    zone = signcheck.load(workdir / "first.db", "example.")
    www = dns.name.from_text("www.example.")
    sigs = zone.nodes[www].get_rdataset(dns.rdataclass.IN, dns.rdatatype.RRSIG, dns.rdatatype.A)
    s = sigs[0]
    foreign = s.replace(signer=dns.name.from_text("other.test."), key_tag=4242)
    slashed = s.replace(signer=dns.name.from_text("a\\/b.test."), key_tag=4343)
    sigs.add(foreign)
    sigs.add(slashed)
    zone.to_file(str(workdir / "foreign.db"), relativize=False)
    # A key that would match the "/" signer, placed where a path could lead.
    err = resign_traces(run, "-P", "-f", "kept.db", "foreign.db")
    assert "\trrsig by other.test/ECDSAP256SHA256/4242 retained - dnskey not found\n" in err
    assert "sealzone: warning: signer 'a/b.test' cannot name a key file; not loaded\n" in err
    kept = signcheck.load(workdir / "kept.db", "example.")
    tags = {x.key_tag for x in kept.nodes[www].get_rdataset(dns.rdataclass.IN, dns.rdatatype.RRSIG,
                                                           dns.rdatatype.A)}
    assert {4242, 4343} <= tags
    err = resign_traces(run, "-P", "-R", "-f", "dropped.db", "foreign.db")
    assert "\trrsig by other.test/ECDSAP256SHA256/4242 dropped - dnskey not found\n" in err
    dropped = signcheck.load(workdir / "dropped.db", "example.")
    tags = {x.key_tag for x in dropped.nodes[www].get_rdataset(dns.rdataclass.IN, dns.rdatatype.RRSIG,
                                                              dns.rdatatype.A)}
    assert tags == {tag(zsk)}


def test_chain_conversions(run, workdir):
    make_zone(run, workdir)
    sign(run, "-o", "example", "-f", "nsec.db", "example.db")
    r = sign(run, "-o", "example", "-3", "AB", "-f", "x.db", "nsec.db", ok=False)
    assert "sealzone: fatal: Zone contains NSEC records.  Use -u to update to NSEC3.\n" in r.stderr
    sign(run, "-o", "example", "-3", "AB", "-u", "-f", "nsec3.db", "nsec.db")
    assert "nsec3" in signcheck.check_zone(workdir / "nsec3.db", "example.")
    # An NSEC3 zone signed again keeps its parameters; other ones need -u.
    sign(run, "-o", "example", "-f", "same.db", "nsec3.db")
    zone = signcheck.load(workdir / "same.db", "example.")
    p = zone.nodes[zone.origin].get_rdataset(dns.rdataclass.IN, dns.rdatatype.NSEC3PARAM)[0]
    assert (p.salt, p.iterations) == (b"\xab", 10)
    for args, text in [(("-3", "CD"), "An NSEC3 chain exists with a different salt. Use -u to update it."),
                       (("-H", "3"), "An NSEC3 chain exists with different iterations. Use -u to update it."),
                       (("-A",), "An NSEC3 chain exists without OPTOUT. Use -u -A to set it.")]:
        r = sign(run, "-o", "example", *args, "-f", "x.db", "nsec3.db", ok=False)
        assert text in r.stderr, r
    sign(run, "-o", "example", "-3", "CD", "-u", "-f", "cd.db", "nsec3.db")
    summary = signcheck.check_zone(workdir / "cd.db", "example.")
    zone = signcheck.load(workdir / "cd.db", "example.")
    salts = {rds[0].salt for _, node in zone.nodes.items()
             for rds in [node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.NSEC3)] if rds is not None}
    assert salts == {b"\xcd"}
    # Back to NSEC with -u alone.
    sign(run, "-o", "example", "-u", "-f", "back.db", "cd.db")
    assert "nsec" in signcheck.check_zone(workdir / "back.db", "example.")


def test_unknown_nsec3_algorithm_and_nonsecify(run, workdir):
    make_zone(run, workdir)
    sign(run, "-o", "example", "-3", "AB", "-U", "-f", "u.db", "example.db")
    text = (workdir / "u.db").read_text()
    assert "NSEC3PARAM 245 0 10 AB" in text and "NSEC3\t245 " in text or " 245 0 10 AB " in text
    sign(run, "-o", "example", "-Z", "nonsecify", "-P", "-f", "plain.db", "example.db")
    assert "NSEC" not in (workdir / "plain.db").read_text()


def test_interrupt_leaves_no_output(workdir):
    """SIGINT during signing: "process aborted by user", no output and no
    temporary file."""
    ksk = subprocess.run([program("keysmith"), "-a", "RSASHA256", "-b", "2048", "-f", "KSK", "big"],
                         cwd=workdir, capture_output=True, text=True, input="").stdout.strip()
    zsk = subprocess.run([program("keysmith"), "-a", "RSASHA256", "-b", "2048", "big"],
                         cwd=workdir, capture_output=True, text=True, input="").stdout.strip()
    lines = ["$TTL 300", "@ SOA ns hm 1 1 1 1 60", "@ NS ns", f"$INCLUDE {ksk}.key", f"$INCLUDE {zsk}.key"]
    lines += [f"h{i} A 192.0.2.{i % 250 + 1}" for i in range(30000)]
    (workdir / "big.db").write_text("\n".join(lines) + "\n")
    p = subprocess.Popen([program("sealzone"), "-o", "big", "-n", "1", "big.db"], cwd=workdir,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not list(workdir.glob("tmp-*")):
        time.sleep(0.05)
    time.sleep(0.3)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 1, err
    assert "sealzone: fatal: process aborted by user\n" in err
    assert not list(workdir.glob("big.db.signed*")) and not list(workdir.glob("tmp-*"))


def test_smart_signing_follows_key_timing(run, workdir):
    """-S: keys from the key directory by their timing: a pre-published key
    is in the DNSKEY set and signs nothing, an inactive one likewise, a
    deleted one is gone."""
    ksk = keygen(run, "example", ksk=True)
    zsk = keygen(run, "example")
    prepub = keygen(run, "example", extra=("-P", "now", "-A", "now+30d"))
    inactive = keygen(run, "example", extra=("-P", "now-60d", "-A", "now-60d", "-I", "now-1d"))
    deleted = keygen(run, "example", extra=("-P", "now-90d", "-A", "now-90d", "-I", "now-60d", "-D", "now-30d"))
    (workdir / "example.db").write_text(ZONE)
    r = sign(run, "-o", "example", "-S", "-T", "600", "example.db")
    zone = signcheck.load(workdir / "example.db.signed", "example.")
    signcheck.check_zone(workdir / "example.db.signed", "example.")
    apex = zone.nodes[zone.origin]
    keys = apex.get_rdataset(dns.rdataclass.IN, dns.rdatatype.DNSKEY)
    assert {dns.dnssec.key_id(k) for k in keys} == {tag(ksk), tag(zsk), tag(prepub), tag(inactive)}
    assert keys.ttl == 600
    www = zone.nodes[dns.name.from_text("www.example.")]
    assert {s.key_tag for s in www.get_rdataset(dns.rdataclass.IN, dns.rdatatype.RRSIG, dns.rdatatype.A)} == \
        {tag(zsk)}
    assert "ZSKs: 1 active, 2 stand-by, 0 revoked" in r.stderr
    # -D with -S keeps the DNSKEY set in the DNSSEC-only output.
    sign(run, "-o", "example", "-S", "-D", "-f", "d.db", "example.db")
    assert "DNSKEY" in (workdir / "d.db").read_text()


def test_explicit_key_files_and_ttl_conflict(run, workdir):
    ksk, zsk = make_zone(run, workdir)
    # Key files named on the command line (one twice) and -k for the KSK.
    r = sign(run, "-o", "example", "-T", "60", "-k", ksk, "-f", "e.db", "example.db", zsk, zsk)
    assert "User-specified TTL (60) conflicts with existing DNSKEY RRset TTL.\n" in r.stderr
    assert "Imported keys will use the RRSet TTL (3600) instead.\n" in r.stderr
    signcheck.check_zone(workdir / "e.db", "example.")
    other = keygen(run, "other")
    r = sign(run, "-o", "example", "example.db", other, ok=False)
    assert f"sealzone: fatal: key {other} not at origin\n" in r.stderr
    r = sign(run, "-o", "example", "example.db", "Kexample.+013+00001", ok=False)
    assert "sealzone: fatal: cannot load dnskey Kexample.+013+00001: " in r.stderr


def test_fatal_on_a_worker_removes_the_output(run, workdir):
    """A DS set without NS is found while a worker signs: the run ends with
    status 1 and leaves no output or temporary file."""
    names = "".join(f"h{i} A 192.0.2.{i % 250 + 1}\n" for i in range(200))
    make_zone(run, workdir, text=ZONE + names + "h150 DS 1 13 2 " + "AB" * 32 + "\n")
    r = sign(run, "-o", "example", "-n", "4", "example.db", ok=False)
    assert r.status == 1, r
    assert "sealzone: fatal: 'h150.example': found DS RRset without NS RRset\n\n" in r.stderr
    assert not (workdir / "example.db.signed").exists() and not list(workdir.glob("tmp-*"))


def test_inactive_key_signatures_with_q(run, workdir):
    """A ZSK made inactive after signing: its signatures stay (they verify and
    it is a zone key) unless -Q drops them; a new active ZSK signs instead."""
    ksk, zsk = make_zone(run, workdir)
    sign(run, "-o", "example", "-f", "first.db", "example.db")
    zsk2 = keygen(run, "example")
    r = run("keyclock", "-P", "now-1d", "-A", "now-1d", "-I", "now-1h", zsk)
    assert r.status == 0, r
    zone = signcheck.load(workdir / "first.db", "example.")
    apex = zone.nodes[zone.origin]
    keys = apex.get_rdataset(dns.rdataclass.IN, dns.rdatatype.DNSKEY)
    text = (workdir / f"{zsk2}.key").read_text()
    kz = dns.zone.from_text("$TTL 0\n" + text, origin=".", check_origin=False, relativize=False)
    keys.add(kz.nodes[zone.origin].get_rdataset(dns.rdataclass.IN, dns.rdatatype.DNSKEY)[0])
    zone.to_file(str(workdir / "more.db"), relativize=False)
    www = dns.name.from_text("www.example.")

    def tags(path):
        z = signcheck.load(workdir / path, "example.")
        return {s.key_tag for s in z.nodes[www].get_rdataset(dns.rdataclass.IN, dns.rdatatype.RRSIG, dns.rdatatype.A)}

    r = sign(run, "-o", "example", "-v", "2", "-f", "kept.db", "more.db")
    assert tags("kept.db") == {tag(zsk), tag(zsk2)}
    r = sign(run, "-o", "example", "-v", "2", "-Q", "-f", "dropped.db", "more.db")
    assert f"rrsig by example/ECDSAP256SHA256/{tag(zsk)} dropped - key inactive\n" in r.stderr
    assert tags("dropped.db") == {tag(zsk2)}
    signcheck.check_zone(workdir / "dropped.db", "example.")


def test_optout_given_twice_is_off(run, workdir):
    make_zone(run, workdir)
    sign(run, "-o", "example", "-3", "AB", "-A", "-A", "-f", "twice.db", "example.db")
    summary = signcheck.check_zone(workdir / "twice.db", "example.")
    assert summary["optout"] is False and summary["nsec3"] == 11


def test_random_file_pseudorandom_and_long_set_directory(run, workdir):
    """-r FILE and -p are accepted and the signatures still verify; a -d
    directory that leaves no room for a child's set file name is fatal."""
    make_zone(run, workdir)
    (workdir / "random.bin").write_bytes(os.urandom(4096))
    sign(run, "-o", "example", "-r", "random.bin", "-p", "-f", "r.db", "example.db")
    signcheck.check_zone(workdir / "r.db", "example.")
    for part, text in [(200, "sealzone: fatal: name 'sec.example' is too long\n"),
                       (205, "sealzone: fatal: path '{}' is too long\n")]:
        deep = os.path.join(*(["d" * part] * 5))
        os.makedirs(workdir / deep)
        r = sign(run, "-o", "example", "-g", "-d", deep, "-f", "g.db", "example.db", ok=False)
        assert r.status == 1
        assert text.format(deep) in r.stderr, r
