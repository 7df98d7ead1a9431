"""askr against a scripted dnspython peer on 127.0.0.1: queries as sent, replies as printed,
transport fallbacks and exit statuses."""
import pathlib
import re
import socket
import struct

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdatatype
import dns.rrset
import pytest

from dnsresponder import Responder, answer

ASKR = "askr"


@pytest.fixture
def askr(run, port, workdir):
    def _askr(*args, timeout=60):
        return run(ASKR, "@127.0.0.1", "-p", port, *args, timeout=timeout,
                   env={"HOME": str(workdir), "LC_ALL": "C.UTF-8"})
    return _askr


def section(out, title):
    """The record lines of one section of askr's full output."""
    m = re.search(rf";; {title} SECTION:\n(.*?)(?:\n\n|\Z)", out, re.S)
    return m.group(1).splitlines() if m else []


# ---- answers as dnspython sees them ----

RECORDS = [
    ("A", ["www.example. 300 IN A 192.0.2.1", "www.example. 300 IN A 192.0.2.2"]),
    ("AAAA", ["www.example. 60 IN AAAA 2001:db8::1"]),
    ("MX", ["www.example. 3600 IN MX 10 mail.example."]),
    ("TXT", ['www.example. 300 IN TXT "hello world" "two"']),
    ("SOA", ["www.example. 300 IN SOA ns.example. admin.example. 2024010101 3600 900 604800 300"]),
    ("NS", ["www.example. 300 IN NS ns1.example.", "www.example. 300 IN NS ns2.example."]),
]


def test_answer_larger_than_the_first_text_buffer(askr, port):
    # About 80 KiB of text: the printer starts again on larger buffers.
    records = ['www.example. 300 IN TXT "%03d%s"' % (i, "x" * 180) for i in range(300)]
    with Responder(port, lambda query, wire, transport: answer(query, *records)):
        r = askr("+tcp", "www.example", "TXT")
    assert r.status == 0, r
    printed = sorted(line.split(None, 4)[4] for line in section(r.stdout, "ANSWER"))
    assert printed == sorted(text.split(None, 4)[4] for text in records)
    assert r.stdout.count(";; ANSWER SECTION:\n") == 1 and ";; MSG SIZE  rcvd: " in r.stdout


@pytest.mark.parametrize("rdtype,records", RECORDS, ids=[r[0] for r in RECORDS])
def test_answer_matches_dnspython(askr, port, rdtype, records):
    sent = {}

    def handler(query, wire, transport):
        reply = answer(query, *records)
        sent["reply"] = reply
        return reply

    with Responder(port, handler):
        r = askr("www.example", rdtype)
    assert r.status == 0, r
    reply = sent["reply"]
    assert f";; ->>HEADER<<- opcode: QUERY, status: NOERROR, id: {reply.id}\n" in r.stdout
    assert (f"; QUERY: 1, ANSWER: {len(records)}, AUTHORITY: 0, ADDITIONAL: 1\n") in r.stdout
    got = dns.rrset.from_text_list("www.example.", 0, "IN", rdtype, [])
    printed = [dns.rrset.from_text(*line.split(None, 4)) for line in section(r.stdout, "ANSWER")]
    assert printed, r.stdout
    for rr in printed:
        assert rr.ttl == reply.answer[0].ttl
        got.union_update(rr)
    assert set(got) == set(reply.answer[0])
    assert [line.split() for line in section(r.stdout, "QUESTION")] == [[";www.example.", "IN", rdtype]]


def test_nxdomain_and_statistics(askr, port):
    def handler(query, wire, transport):
        reply = dns.message.make_response(query)
        reply.set_rcode(dns.rcode.NXDOMAIN)
        reply.flags |= dns.flags.RA
        sent["len"] = len(reply.to_wire())
        return reply

    sent = {}
    with Responder(port, handler):
        r = askr("nope.example")
    assert r.status == 0, r
    assert "status: NXDOMAIN" in r.stdout
    assert ";; flags: qr rd ra; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 1\n" in r.stdout
    assert "WARNING: recursion requested" not in r.stdout
    assert re.search(r"\n;; Query time: \d+ msec\n", r.stdout)
    assert f"\n;; SERVER: 127.0.0.1#{port}(127.0.0.1)\n" in r.stdout
    assert re.search(r"\n;; WHEN: \w{3} \w{3} \d\d \d\d:\d\d:\d\d \S+ \d{4}\n", r.stdout)
    assert r.stdout.endswith(f";; MSG SIZE  rcvd: {sent['len']}\n\n")


def test_greeting_and_short_form(askr, port):
    with Responder(port):
        full = askr("www.example")
        short = askr("+short", "www.example", "mx")
        nocmd = askr("+nocmd", "www.example")
    assert full.stdout.startswith(
        f"\n; <<>> AskR 1.0 <<>> @127.0.0.1 -p {port} www.example\n"
        "; (1 server found)\n;; global options: +cmd\n;; Got answer:\n")
    assert short.stdout == "192.0.2.1\n"
    assert "<<>>" not in nocmd.stdout and ";; Got answer:" in nocmd.stdout


def test_no_secret_in_greeting(askr, port):
    with Responder(port):
        r = askr("-y", "hmac-sha256:tkey:c2VjcmV0c2VjcmV0", "www.example")
    assert "c2VjcmV0c2VjcmV0" not in r.stdout + r.stderr
    assert "-y hmac-sha256:tkey:????????????????" in r.stdout


# ---- the query as sent ----

def opt_of(query):
    return (query.edns, query.payload, bool(query.ednsflags & dns.flags.DO),
            [o.otype for o in query.options])


QUERY_CASES = [
    ((), dns.flags.RD | dns.flags.AD, (0, 4096, False, [])),
    (("+norec",), dns.flags.AD, (0, 4096, False, [])),
    (("+noadflag",), dns.flags.RD, (0, 4096, False, [])),
    (("+aaonly", "+cdflag"), dns.flags.RD | dns.flags.AD | dns.flags.AA | dns.flags.CD,
     (0, 4096, False, [])),
    (("+dnssec",), dns.flags.RD | dns.flags.AD, (0, 4096, True, [])),
    (("+bufsize=1232",), dns.flags.RD | dns.flags.AD, (0, 1232, False, [])),
    (("+edns=1",), dns.flags.RD | dns.flags.AD, (1, 4096, False, [])),
    (("+nsid",), dns.flags.RD | dns.flags.AD, (0, 4096, False, [dns.edns.NSID])),
    (("+noedns",), dns.flags.RD | dns.flags.AD, (-1, None, False, [])),
    (("+noedns", "+dnssec"), dns.flags.RD | dns.flags.AD, (0, 4096, True, [])),
    # Abbreviations: the selecting letters in lower case, the rest in any case.
    (("+aaF", "+NOrecURS", "+bu=1232"), dns.flags.AD | dns.flags.AA, (0, 1232, False, [])),
    (("+nsid", "+nodnssec", "+nonsid"), dns.flags.RD | dns.flags.AD, (0, 4096, False, [])),
]


@pytest.mark.parametrize("opts,flags,opt", QUERY_CASES, ids=[" ".join(c[0]) or "default" for c in QUERY_CASES])
def test_query_as_sent(askr, port, opts, flags, opt):
    with Responder(port) as peer:
        r = askr(*opts, "www.example")
    assert r.status == 0, r
    (query, transport), = peer.queries
    assert transport == "udp"
    assert query.flags == flags
    got = opt_of(query)
    if opt[0] == -1:
        assert query.edns == -1
    else:
        assert got == opt
    assert str(query.question[0].name) == "www.example."


def test_type_class_and_reverse_names(askr, port):
    with Responder(port) as peer:
        assert askr("-x", "192.0.2.1").status == 0
        assert askr("-x", "2001:db8::1").status == 0
        assert askr("www.example", "CH", "TXT").status == 0
        assert askr("-t", "mx", "-c", "hs", "-q", "x.example").status == 0
        assert askr().status == 0
    got = [(str(q.question[0].name), dns.rdatatype.to_text(q.question[0].rdtype), q.question[0].rdclass)
           for q, _ in peer.queries]
    assert got == [
        ("1.2.0.192.in-addr.arpa.", "PTR", 1),
        ("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.", "PTR", 1),
        ("www.example.", "TXT", 3),
        ("x.example.", "MX", 4),
        (".", "NS", 1),
    ]


def test_type_and_class_words_refused(askr, port):
    with Responder(port) as peer:
        results = [askr(*args) for args in (["-t", "bogus", "www.example"], ["-c", "bogus", "www.example"],
                                            ["-c", "ch", "-c", "hs", "www.example"], ["-t", "ixfr", "www.example"])]
    assert [r.stderr for r in results] == [
        ";; Warning, ignoring invalid type bogus\n", ";; Warning, ignoring invalid class bogus\n",
        ";; Warning, extra class option\n", ";; Warning, ignoring invalid type ixfr\n"]
    assert [(dns.rdatatype.to_text(q.question[0].rdtype), q.question[0].rdclass) for q, _ in peer.queries] == [
        ("A", 1), ("A", 1), ("A", 4), ("A", 1)]


def test_ixfr_query_carries_serial(askr, port):
    with Responder(port) as peer:
        r = askr("example", "ixfr=2024", "+notcp")
    # ixfr= turns TCP on; +notcp after it sends the query over UDP with the SOA.
    assert r.status == 0, r
    (query, transport), = peer.queries
    assert transport == "udp"
    assert query.question[0].rdtype == dns.rdatatype.IXFR
    assert query.authority[0][0].serial == 2024
    assert not query.flags & dns.flags.RD


# ---- transport ----

def test_truncated_reply_retried_over_tcp(askr, port):
    def handler(query, wire, transport):
        reply = answer(query, "big.example. 300 IN A 192.0.2.9")
        if transport == "udp":
            reply.answer = []
            reply.flags |= dns.flags.TC
        return reply

    with Responder(port, handler) as peer:
        r = askr("big.example")
        ignored = askr("+ignore", "big.example")
    assert r.status == 0, r
    assert r.stdout.index(";; Truncated, retrying in TCP mode.\n") < r.stdout.index("192.0.2.9")
    assert f";; SERVER: 127.0.0.1#{port}(127.0.0.1)\n" in r.stdout, r.stdout
    assert [t for _, t in peer.queries] == ["udp", "tcp", "udp"]
    assert ";; flags: qr tc rd" in ignored.stdout and "Truncated" not in ignored.stdout


def test_tcp_mode_and_two_byte_length(askr, port):
    with Responder(port) as peer:
        r = askr("+tcp", "www.example")
        v = askr("+vc", "+short", "www.example")
    assert r.status == 0 and "192.0.2.1" in r.stdout, r
    assert f";; SERVER: 127.0.0.1#{port}(127.0.0.1)\n" in r.stdout, r.stdout
    assert v.stdout == "192.0.2.1\n"
    assert [t for _, t in peer.queries] == ["tcp", "tcp"]


def test_silent_server_times_out(askr, port):
    with Responder(port, lambda q, w, t: None) as peer:
        r = askr("+time=1", "+tries=2", "www.example", timeout=30)
    assert r.status == 9, r
    assert r.stdout.endswith(";; connection timed out; no servers could be reached\n")
    assert r.stdout.startswith("\n; <<>> AskR")
    assert len(peer.queries) == 2


def test_silent_tcp_server_times_out(askr, port):
    # A listener that never accepts: the connect completes, nothing is ever read.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", port))
        listener.listen(4)
        r = askr("+tcp", "+time=1", "+tries=2", "www.example", timeout=30)
    assert r.status == 9, r
    assert r.stdout.endswith(";; connection timed out; no servers could be reached\n")
    assert r.stdout.count("connection timed out") == 1


def test_refused_tcp_connection(askr, port):
    # Nothing listens on the port: the connect fails and no server is left.
    r = askr("+tcp", "+time=1", "+tries=1", "www.example", timeout=30)
    assert r.status == 9, r
    assert re.search(rf";; Connection to 127\.0\.0\.1#{port}\(127\.0\.0\.1\) for www\.example failed: ", r.stdout)


def test_wrong_id_then_right_id(askr, port):
    def handler(query, wire, transport):
        good = answer(query, "www.example. 300 IN A 192.0.2.7")
        bad = answer(query, "www.example. 300 IN A 192.0.2.66")
        bad.id = (query.id + 1) & 0xFFFF
        return [bad, good]

    with Responder(port, handler):
        r = askr("www.example")
    assert r.status == 0, r
    assert (f";; Warning: ID mismatch: expected ID " in r.stdout)
    assert "192.0.2.7" in r.stdout and "192.0.2.66" not in r.stdout


def test_reply_checks(askr, port):
    def handler(query, wire, transport):
        name = str(query.question[0].name)
        reply = answer(query, f"{name} 300 IN A 192.0.2.1")
        if name.startswith("short."):
            return [b"\x00\x01\x02", reply.to_wire()]
        if name.startswith("noqr."):
            reply.flags &= ~dns.flags.QR
        if name.startswith("extra1."):
            return reply.to_wire() + b"\x00"
        if name.startswith("extra2."):
            return reply.to_wire() + b"\x00\x00"
        if name.startswith("garbage."):
            return reply.to_wire()[:12] + b"\xff" * 20
        if name.startswith("other."):
            wrong = answer(dns.message.make_query("else.example", "A", id=query.id),
                           "else.example. 1 IN A 192.0.2.3")
            wrong.id = query.id
            return [wrong, reply]
        return reply

    with Responder(port, handler):
        short = askr("short.example")
        noqr = askr("noqr.example")
        extra1 = askr("extra1.example")
        extra2 = askr("extra2.example")
        garbage = askr("garbage.example")
        other = askr("other.example")
    assert ";; Warning: short (< header size) message received\n" in short.stdout
    assert "192.0.2.1" in short.stdout
    assert ";; Warning: query response not set\n" in noqr.stdout
    assert ";; WARNING: Message has 1 extra byte at end\n" in extra1.stdout
    assert ";; WARNING: Message has 2 extra bytes at end\n" in extra2.stdout
    assert ";; Got bad packet: " in garbage.stdout
    assert "\n32 bytes\n" in garbage.stdout
    assert ";; Question section mismatch: got else.example/A/IN\n" in other.stdout
    assert "192.0.2.1" in other.stdout and "192.0.2.3" not in other.stdout
    for r in (short, noqr, extra1, extra2, garbage, other):
        assert r.status == 0, r


def test_zero_length_tcp_message(askr, port):
    # A length prefix of zero is a failed read: the query is dropped, nothing more is sent.
    with Responder(port, lambda q, w, t: [b""]) as peer:
        r = askr("+tcp", "+time=1", "+tries=1", "www.example", timeout=30)
    assert r.stdout == (f";; communications error to 127.0.0.1#{port}: "
                        "unexpected end of input\n"), r
    assert r.status == 0 and len(peer.queries) == 1


def test_axfr_over_several_messages(askr, port):
    def handler(query, wire, transport):
        soa = "example. 300 IN SOA ns.example. admin.example. 7 3600 900 604800 300"
        first = answer(query, soa, "a.example. 300 IN A 192.0.2.1")
        second = answer(query, "b.example. 300 IN A 192.0.2.2", soa)
        second.question = []
        sent.extend(len(m.to_wire()) for m in (first, second))
        return [first, second]

    sent = []
    with Responder(port, handler) as peer:
        r = askr("example", "axfr")
    assert r.status == 0, r
    assert [t for _, t in peer.queries] == ["tcp"]
    assert "a.example." in r.stdout and "b.example." in r.stdout
    assert r.stdout.count("\tSOA\t") == 2
    assert f";; XFR size: 4 records (messages 2, bytes {sum(sent)})\n" in r.stdout
    assert f";; SERVER: 127.0.0.1#{port}(127.0.0.1)\n" in r.stdout, r.stdout


# ---- command-line errors ----

@pytest.mark.parametrize("args,status,text", [
    (("-h",), 0, "Usage:  askr [@global-server]"),
    (("-v",), 0, "AskR 1.0"),
    (("+AAONLY", "x"), 1, "Invalid option: +AAONLY"),
    (("+a", "x"), 1, "Invalid option: +a"),
    (("+bufsize", "x"), 1, "Invalid option: +bufsize"),
    (("+nobufsize=512", "x"), 1, "Invalid option: +nobufsize=512"),
    (("+re", "x"), 1, "Invalid option: +re"),
    (("+Recurse", "x"), 1, "Invalid option: +Recurse"),
    (("+nosplit=8", "x"), 1, "Invalid option: +nosplit=8"),
    (("+edns=256", "x"), 10, "Couldn't parse edns"),
    (("-z", "x"), 1, "Invalid option: -z"),
    (("-x", "1." * 600), 1, "Invalid IP address"),
    (("-y", "onlyone", "x"), 1, "Usage:"),
    (("-p", "70000", "x"), 10, "Couldn't parse port number"),
    (("+tries=abc", "x"), 10, "Couldn't parse tries"),
    (("-f", "missing.batch"), 10, "couldn't open specified batch file"),
    (("-f", "."), 10, "couldn't read specified batch file"),
])
def test_exit_statuses(run, workdir, args, status, text):
    r = run(ASKR, *args, env={"HOME": str(workdir)})
    assert r.status == status, r
    assert text in r.stdout + r.stderr


def test_bad_name(run, workdir):
    r = run(ASKR, "@127.0.0.1", "-p", "9", "a..b", env={"HOME": str(workdir)})
    assert r.status == 10 and "'a..b' is not a legal name" in r.stderr, r


def test_batch_file_lines_run_one_after_another(run, port, workdir):
    (workdir / "batch").write_text("# comment\none.example\n\n; skip\ntwo.example mx +short\n")
    with Responder(port) as peer:
        r = run(ASKR, "@127.0.0.1", "-p", port, "-f", "batch", env={"HOME": str(workdir)})
    assert r.status == 0, r
    got = [(str(q.question[0].name), dns.rdatatype.to_text(q.question[0].rdtype)) for q, _ in peer.queries]
    assert got == [("one.example.", "A"), ("two.example.", "MX")]


def test_type_mnemonics_of_the_whole_table(run, port, workdir):
    with Responder(port) as peer:
        for t in ("LOC", "HTTPS", "svcb", "ZONEMD", "NSAP-PTR", "TYPE65533"):
            r = run(ASKR, "@127.0.0.1", "-p", port, "x.example", t, "+short", env={"HOME": str(workdir)})
            assert r.status == 0, r
    got = [(str(q.question[0].name), dns.rdatatype.to_text(q.question[0].rdtype)) for q, _ in peer.queries]
    assert got == [("x.example.", t) for t in ("LOC", "HTTPS", "SVCB", "ZONEMD", "NSAP-PTR", "TYPE65533")]


# ---- TSIG and the start-up file ----

SECRET = "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0"


def keyring(alg="hmac-sha256."):
    import dns.name
    import dns.tsig
    return {dns.name.from_text("tkey."): dns.tsig.Key("tkey.", SECRET, alg)}


@pytest.mark.parametrize("ytext,alg,maclen", [
    (f"hmac-sha256:tkey:{SECRET}", "hmac-sha256.", 32),
    (f"tkey:{SECRET}", "hmac-md5.sig-alg.reg.int.", 16),
    (f"HMAC-SHA1:tkey:{SECRET}", "hmac-sha1.", 20),
])
def test_tsig_signed_query_and_verified_reply(askr, port, ytext, alg, maclen):
    import dns.name
    with Responder(port, keyring=keyring(alg)) as peer:
        r = askr("-y", ytext, "www.example")
    assert r.status == 0, r
    (query, _), = peer.queries
    assert isinstance(query, dns.message.Message), query
    assert query.keyname == dns.name.from_text("tkey.")
    assert str(query.keyalgorithm) == alg
    assert len(query.mac) == maclen
    assert "Couldn't verify" not in r.stdout
    assert ";; TSIG PSEUDOSECTION:" in r.stdout
    assert "WARNING -- Some TSIG" not in r.stdout


def test_tsig_failures_are_shown_but_not_fatal(askr, port):
    import dns.tsig

    def unsigned(query, wire, transport):
        reply = answer(query, "www.example. 300 IN A 192.0.2.1")
        reply.tsig = None
        reply.keyring = None
        return reply

    def badmac(query, wire, transport):
        reply = answer(query, "www.example. 300 IN A 192.0.2.1")
        wire = bytearray(reply.to_wire())
        wire[-10] ^= 0xFF  # inside the MAC near the end of the TSIG record
        return bytes(wire)

    for handler in (unsigned, badmac):
        with Responder(port, handler, keyring=keyring()):
            r = askr("-y", f"hmac-sha256:tkey:{SECRET}", "www.example")
        assert r.status == 0, r
        assert ";; Couldn't verify signature: " in r.stdout, r
        assert ";; WARNING -- Some TSIG could not be validated\n" in r.stdout
        assert "192.0.2.1" in r.stdout


@pytest.mark.parametrize("ytext,status,text,signed", [
    ("tkey:not*base64", 0, ";; Couldn't create key tkey: ", False),
    (f"hmac-foo:tkey:{SECRET}", 0, ";; Warning, ignoring invalid TSIG algorithm hmac-foo", False),
    (f"hmac-sha256-100:tkey:{SECRET}", 0, "", True),
    (f"hmac-sha256-300:tkey:{SECRET}", 10, "couldn't parse digest bits", False),
    (f"{'x' * 20}:tkey:{SECRET}", 10, "unknown key type 'xxxxxxxxxxxxxxxxxxxx'", False),
])
def test_tsig_key_text_errors(askr, port, ytext, status, text, signed):
    with Responder(port, keyring=keyring()) as peer:
        r = askr("-y", ytext, "+tries=1", "+time=1", "www.example")
    assert r.status == status or (signed and r.status == 9), r
    assert text in r.stdout + r.stderr
    if status == 0:
        (query, _), = peer.queries
        if signed:
            # 100 bits round up to 104: a 13-byte MAC (which the peer does not accept).
            alg = b"\x0bhmac-sha256\x00"
            wire = query.wire if not isinstance(query, dns.message.Message) else b""
            at = wire.index(alg) + len(alg) + 8
            assert struct.unpack("!H", wire[at:at + 2])[0] == 13
        else:
            assert query.keyname is None
            assert ";; WARNING -- TSIG key was not used.\n" in r.stdout
    if "300" in ytext:
        assert "invalid digest-bits [0..256] '300': " in r.stdout


def test_startup_file(run, port, workdir):
    # The start-up file is read before the command line: its lookup needs its own server.
    (workdir / ".askrrc").write_text("+short +tries=1\nignored.example -q nope.example\n@127.0.0.1 -x 192.0.2.5\n")
    with Responder(port) as peer:
        r = run(ASKR, "@127.0.0.1", "-p", port, "www.example", env={"HOME": str(workdir)})
    assert r.status == 0, r
    assert r.stdout == "192.0.2.1\n192.0.2.1\n"
    got = [str(q.question[0].name) for q, _ in peer.queries]
    assert got == ["5.2.0.192.in-addr.arpa.", "www.example."]


# ---- traces and name-server surveys: referrals between 127.0.0.1, .2 and .3 ----

def referral(query, zone, *targets):
    reply = dns.message.make_response(query)
    reply.flags &= ~dns.flags.RA
    reply.authority.append(dns.rrset.from_text(zone, 300, "IN", "NS", *targets))
    return reply


def test_trace_follows_referrals_through_a_tcp_retried_step(askr, port):
    """Root -> example. (asked again over TCP after TC) -> the answer; the retried
    step still knows which zone referred it, so its referral is no BAD REFERRAL."""
    seen = []

    def root(query, wire, transport):
        seen.append(("root", query.question[0].name.to_text(), transport))
        return answer(query, ". 300 IN NS 127.0.0.2.")

    def tld(query, wire, transport):
        seen.append(("tld", query.question[0].name.to_text(), transport))
        if transport == "udp":
            reply = dns.message.make_response(query)
            reply.flags |= dns.flags.TC
            return reply
        return referral(query, "example.", "127.0.0.3.")

    def leaf(query, wire, transport):
        seen.append(("leaf", query.question[0].name.to_text(), transport))
        return answer(query, "www.example. 300 IN A 192.0.2.7")

    with Responder(port, root), Responder(port, tld, address="127.0.0.2"), \
            Responder(port, leaf, address="127.0.0.3"):
        r = askr("+trace", "www.example")
    assert r.status == 0, r
    assert "BAD" not in r.stdout, r.stdout
    assert "192.0.2.7" in r.stdout, r.stdout
    assert seen[0] == ("root", ".", "udp")
    assert ("tld", "www.example.", "tcp") in seen and seen[-1][0] == "leaf", seen


def test_trace_reports_a_bad_referral(askr, port):
    def root(query, wire, transport):
        return answer(query, ". 300 IN NS 127.0.0.2.")

    def tld(query, wire, transport):
        return referral(query, "example.", "127.0.0.3.")

    def sideways(query, wire, transport):
        return referral(query, "elsewhere.", "127.0.0.2.")  # not below example.

    with Responder(port, root), Responder(port, tld, address="127.0.0.2"), \
            Responder(port, sideways, address="127.0.0.3"):
        r = askr("+trace", "www.example")
    assert r.status == 0, r
    assert r.stdout.count(";; BAD REFERRAL\n") == 1, r.stdout


@pytest.mark.parametrize("transport", [[], ["+tcp"]], ids=["udp", "tcp"])
def test_nssearch_asks_every_name_server(askr, port, transport):
    asked = []

    def first(query, wire, transport):
        return answer(query, "example. 300 IN NS 127.0.0.2.", "example. 300 IN NS 127.0.0.3.")

    def authority(addr):
        def handler(query, wire, transport):
            asked.append((addr, dns.rdatatype.to_text(query.question[0].rdtype), bool(query.flags & dns.flags.RD)))
            reply = answer(query, "example. 300 IN SOA ns.example. admin.example. 7 3600 900 604800 300")
            reply.flags |= dns.flags.AA
            return reply
        return handler

    with Responder(port, first), Responder(port, authority(".2"), address="127.0.0.2"), \
            Responder(port, authority(".3"), address="127.0.0.3"):
        r = askr("+nssearch", *transport, "example", timeout=40)
    assert r.status == 0, r
    assert sorted(asked) == [(".2", "SOA", False), (".3", "SOA", False)], asked
    assert "127.0.0.2" in r.stdout and "127.0.0.3" in r.stdout, r.stdout
    assert r.stdout.count("7 3600 900 604800 300") == 2, r.stdout


def test_trace_limit_on_referral_loops(askr, port):
    # Every step refers back to the zone it asked: a loop the requeue limit ends.
    def handler(query, wire, transport):
        qname = query.question[0].name
        if query.question[0].rdtype == dns.rdatatype.NS and qname == dns.name.root:
            return answer(query, ". 300 IN NS 127.0.0.1.")
        return referral(query, qname.to_text(), "127.0.0.1.")

    with Responder(port, handler):
        r = askr("+trace", "www.example")
    assert r.status == 10, r
    assert "too many lookups" in r.stderr, r
    assert ";; BAD (HORIZONTAL) REFERRAL\n" in r.stdout, r.stdout


def hmac_key_files(workdir):
    """The same HMAC-SHA256 key as a DNSSEC key pair and as a key clause file."""
    import base64
    raw = base64.b64decode(SECRET)
    rdata = struct.pack("!HBB", 512, 3, 163) + raw
    tag = sum(b if i & 1 else b << 8 for i, b in enumerate(rdata))
    tag = (tag + (tag >> 16)) & 0xFFFF
    base = workdir / f"Ktkey.+163+{tag:05d}"
    pathlib.Path(str(base) + ".key").write_text(f"tkey. IN KEY 512 3 163 {SECRET}\n")
    pathlib.Path(str(base) + ".private").write_text(
        f"Private-key-format: v1.3\nAlgorithm: 163 (HMAC_SHA256)\nKey: {SECRET}\nBits: 0\n")
    clause = workdir / "session.key"
    clause.write_text(f'key "tkey" {{\n\talgorithm hmac-sha256;\n\tsecret "{SECRET}";\n}};\n')
    return str(base) + ".private", str(clause)


def test_key_files(askr, port, workdir):
    import dns.name
    private, clause = hmac_key_files(workdir)
    garbage = workdir / "garbage.key"
    garbage.write_text("this is no key\n")
    with Responder(port, keyring=keyring()) as peer:
        signed = [askr("-k", path, "www.example") for path in (private, clause)]
        unsigned = [askr("-k", path, "+tries=1", "+time=1", "www.example")
                    for path in (str(workdir / "missing.key"), str(garbage))]
    for r in signed:
        assert r.status == 0 and "Couldn't" not in r.stdout + r.stderr, r
    for r in unsigned:
        assert r.status == 0, r
        assert "Couldn't read key from " in r.stderr, r
    names = [getattr(q, "keyname", None) for q, _ in peer.queries]
    assert names == [dns.name.from_text("tkey.")] * 2 + [None, None]


def test_key_clause_without_secret_is_fatal(askr, workdir):
    clause = workdir / "half.key"
    clause.write_text('key "tkey" { algorithm hmac-sha256; };\n')
    r = askr("-k", str(clause), "www.example")
    assert r.status == 10 and "key must have algorithm and secret" in r.stderr, r


def test_key_options_on_later_batch_lines_warn(run, port, workdir):
    batch = workdir / "batch"
    batch.write_text(f"www.example\n-y hmac-sha256:tkey:{SECRET} second.example\n")
    with Responder(port, keyring=keyring()) as peer:
        r = run(ASKR, "@127.0.0.1", "-p", port, "-f", str(batch),
                env={"HOME": str(workdir), "LC_ALL": "C.UTF-8"})
    assert r.status == 0, r
    assert r.stderr.count(";; Warning, key options on later batch lines are ignored\n") == 1, r
    assert [getattr(q, "keyname", "x") for q, _ in peer.queries] == [None, None]


def test_no_secret_in_debug_traces(run, port, workdir):
    batch = workdir / "batch"
    batch.write_text(f"-y hmac-sha256:tkey:{SECRET} www.example\n")
    (workdir / ".askrrc").write_text(f"-d\n-yhmac-sha256:tkey:{SECRET}\n")
    with Responder(port, keyring=keyring()):
        r = run(ASKR, "-d", "@127.0.0.1", "-p", port, f"-yhmac-sha256:tkey:{SECRET}", "www.example",
                "-f", str(batch), env={"HOME": str(workdir), "LC_ALL": "C.UTF-8"})
    assert r.status == 0, r
    assert "main parsing" in r.stderr and "batch argv" in r.stderr and ".askrrc argv" in r.stderr
    assert SECRET not in r.stdout + r.stderr
    assert "tkey:" + "?" * len(SECRET) in r.stderr


def test_idn_name_sent_as_ace_and_printed_decoded(askr, port):
    with Responder(port, lambda q, w, t: answer(q, "xn--bcher-kva.example. 300 IN A 192.0.2.9")) as peer:
        r = askr("b\u00fccher.example")
    assert r.status == 0, r
    assert peer.queries[0][0].question[0].name.to_text() == "xn--bcher-kva.example."
    assert "b\u00fccher.example.\t\t300\tIN\tA\t192.0.2.9" in r.stdout or "b\u00fccher.example." in r.stdout, r.stdout
    assert "xn--bcher-kva" not in r.stdout
