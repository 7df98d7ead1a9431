"""Outgoing zone transfers on 127.0.0.1 with dnspython as the receiving side: AXFR and IXFR over TCP,
one-answer and many-answers, TSIG-signed and chained, IXFR over UDP, refusals, the transfers-out
quota, a record too large for any message, per-peer settings from `server` statements, and journals
written by dnsdb-tool."""
import socket
import struct
import time

import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdatatype
import dns.rrset
import dns.tsigkeyring
import dns.zone
import pytest

from daemon import daemon  # noqa: F401  (fixture)

KEY = ("k", "hmac-sha256", "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0")
KEYRING = dns.tsigkeyring.from_text({KEY[0]: (KEY[1], KEY[2])})
KEY_STMT = f'key {KEY[0]} {{ algorithm {KEY[1]}; secret "{KEY[2]}"; }};\n'

# About 2,000 records: a delegation with glue, a wildcard, a CNAME chain and a TXT set of 60 KB.
EXAMPLE = "\n".join(
    ["$TTL 300", "@ SOA ns1 hostmaster 7 3600 900 604800 60", "@ NS ns1", "@ MX 10 mail",
     "ns1 A 192.0.2.1", "mail A 192.0.2.2", "sub NS ns.sub", "ns.sub A 192.0.2.20", "*.wild A 192.0.2.10",
     "c1 CNAME c2", "c2 CNAME c3", "c3 A 192.0.2.3"]
    + [f"h{i} A 10.{i // 250}.{i % 250}.1" for i in range(1700)]
    + [f'big TXT "{i:03d}-{"t" * 245}"' for i in range(240)]) + "\n"

# One record that fits no message: 255 strings of 255 bytes and one of 254 (a 65,535-byte datum),
# after one whose text is too long for the debug line.
BIG = ("$TTL 300\n@ SOA ns hostmaster 1 3600 900 604800 60\n@ NS ns\nns A 192.0.2.1\n"
       + "".join(f"a{i} TXT \"{'a' * 200}\"\n" for i in range(400))
       + "m TXT " + " ".join(['"' + "m" * 250 + '"'] * 10) + "\n"  # over 2,000 bytes as text
       + "t TXT " + " ".join(['"' + "x" * 255 + '"'] * 255 + ['"' + "y" * 254 + '"']) + "\n")


def ixfr_version(n):
    """The records of ixfr. at serial n (1, 2, 3), as dnsdb-tool lines with absolute names."""
    recs = [f"ixfr. 300 IN SOA ns.ixfr. hostmaster.ixfr. {n} 3600 900 604800 60", "ixfr. 300 IN NS ns.ixfr.",
            "ns.ixfr. 300 IN A 192.0.2.1", "keep.ixfr. 300 IN A 192.0.2.5"]
    recs += [f"v{n}.ixfr. 300 IN TXT \"version {n}\"", f"gone{n}.ixfr. 300 IN A 192.0.2.{n}"]
    if n >= 2:
        recs.append("since2.ixfr. 300 IN A 192.0.2.22")
    return recs


def conf(workdir, zones="", server=""):
    example = f'zone "example" {{ type master; file "{workdir}/example.db"; }};\n'
    return KEY_STMT + server + example + zones


def write_zones(workdir, run):
    (workdir / "example.db").write_text(EXAMPLE)
    (workdir / "big.db").write_text(BIG)
    (workdir / "ixfr.db").write_text("\n".join(ixfr_version(1)) + "\n")
    (workdir / "plain.db").write_text("\n".join(ixfr_version(1)).replace("ixfr.", "plain.") + "\n")
    for n in (1, 2):
        (workdir / f"v{n + 1}.txt").write_text("\n".join(ixfr_version(n + 1)) + "\n")
        r = run("dnsdb-tool", "ixfr.", "journal", str(workdir / f"v{n + 1}.txt"), str(workdir / "ixfr.jnl"),
                input="\n".join(ixfr_version(n)) + "\n")
        assert r.status == 0, r


IXFR_ZONES = ('zone "ixfr" {{ type master; file "{w}/ixfr.db"; journal "{w}/ixfr.jnl"; }};\n'
              'zone "plain" {{ type master; file "{w}/plain.db"; }};\n')


@pytest.fixture
def xfrd(daemon, workdir, run):
    """A daemon serving example., ixfr. (serial 3 after its journal) and plain. (no journal)."""
    write_zones(workdir, run)

    def _start(options="", zones="", server="", args=("-g",)):
        d = daemon(options=options, extra=conf(workdir, IXFR_ZONES.format(w=workdir) + zones, server))
        d.start(*args)
        return d
    return _start


def soa_query(zone, rdtype, serial=None, rdclass="IN", soa_class=None):
    q = dns.message.make_query(zone, rdtype, rdclass)
    if serial is not None:
        q.authority.append(dns.rrset.from_text(zone, 0, soa_class or rdclass, "SOA",
                                               f"ns. hostmaster. {serial} 1 1 1 1"))
    return q


def read_xfr(sock, q, limit=10000):
    """Messages of one transfer on an open TCP socket, until the second SOA or an error answer."""
    msgs, soas = [], 0
    for _ in range(limit):
        m, _ = dns.query.receive_tcp(sock, time.time() + 20, one_rr_per_rrset=True)
        assert m.id == q.id
        msgs.append(m)
        soas += sum(len(rr) for rr in m.answer if rr.rdtype == dns.rdatatype.SOA)
        if m.rcode() != dns.rcode.NOERROR or soas >= 2:
            break
    return msgs


def tcp_xfr(port, q, source="127.0.0.1", poll=False):
    """A transfer over a connection of its own; a poll answer is one message."""
    with socket.create_connection(("127.0.0.1", port), timeout=20, source_address=(source, 0)) as s:
        dns.query.send_tcp(s, q)
        if poll:
            return [dns.query.receive_tcp(s, time.time() + 20, one_rr_per_rrset=True)[0]]
        return read_xfr(s, q)


def records(msgs):
    """(name, type, text) of every answer record, in order."""
    return [(rr.name, rr.rdtype, rd.to_text()) for m in msgs for rr in m.answer for rd in rr]


def count_rrs(m):
    return sum(len(rr) for rr in m.answer)


def wire_size(name, rdata):
    return len(name.to_wire()) + 10 + len(rdata.to_wire())


def expected_counts(msgs, qname_len, reserved=0):
    """Records per message by the room rule: fill while name + datum + 10 is below the room left."""
    sizes = [wire_size(rr.name, rd) for m in msgs for rr in m.answer for rd in rr]
    counts, i, first = [], 0, True
    while i < len(sizes):
        room = 65535 - reserved - (16 + qname_len if first else 12)
        n = 0
        while i < len(sizes) and sizes[i] < room:
            room -= sizes[i]
            n += 1
            i += 1
        assert n > 0
        counts.append(n)
        first = False
    return counts


def test_axfr_many_answers_gives_the_zone_framed_by_its_soa(xfrd, port, workdir):
    d = xfrd()
    q = soa_query("example.", "AXFR")
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        dns.query.send_tcp(s, q)
        msgs = read_xfr(s, q)
        # The connection serves the next request after the transfer.
        dns.query.send_tcp(s, dns.message.make_query("ns1.example.", "A"))
        after, _ = dns.query.receive_tcp(s, time.time() + 10)
        assert after.answer[0][0].address == "192.0.2.1"
    recs = records(msgs)
    assert recs[0][1] == recs[-1][1] == dns.rdatatype.SOA
    assert all(r[1] != dns.rdatatype.SOA for r in recs[1:-1])
    got = dns.zone.from_xfr(iter(msgs), relativize=False)
    want = dns.zone.from_text(EXAMPLE, origin="example.", relativize=False)
    assert got == want
    assert len(msgs) > 1
    assert [count_rrs(m) for m in msgs] == expected_counts(msgs, len(dns.name.from_text("example.").to_wire()))
    assert len(msgs[0].question) == 1 and all(len(m.question) == 0 for m in msgs[1:])
    assert all(m.flags & dns.flags.AA and m.flags & dns.flags.QR for m in msgs)
    d.wait_count("transfer of 'example/IN': AXFR ended", 1)
    assert "transfer of 'example/IN': AXFR started" in d.text()


def test_peer_transfer_format_applies_to_its_address_only(xfrd, port):
    xfrd(server="server 127.0.0.1 { transfer-format one-answer; };\n")
    q = soa_query("example.", "AXFR")
    one = tcp_xfr(port, q)
    assert all(count_rrs(m) == 1 for m in one)
    assert len(one) == len(records(one))
    other = tcp_xfr(port, q, source="127.0.0.2")
    assert len(other) < len(one) // 10
    assert records(other) == records(one)


def soa_serials(msgs):
    return [r[2].split()[2] for r in records(msgs) if r[1] == dns.rdatatype.SOA]


@pytest.mark.parametrize("servers", [
    "server 127.0.0.0/8 { provide-ixfr no; };\nserver 127.0.0.1/32 { provide-ixfr yes; };\n",
    "server 127.0.0.1/32 { provide-ixfr yes; };\nserver 127.0.0.0/8 { provide-ixfr no; };\n",
])
def test_longest_peer_prefix_wins(xfrd, port, servers):
    xfrd(options="provide-ixfr no;\n", server=servers)
    q = soa_query("ixfr.", "IXFR", serial=2)
    # 127.0.0.1/32: the journal's one transaction; the rest of 127/8: the whole zone.
    assert soa_serials(tcp_xfr(port, q)) == ["3", "2", "3", "3"]
    assert soa_serials(tcp_xfr(port, q, source="127.0.0.2")) == ["3", "3"]


def test_view_server_statements_replace_the_top_level_ones(daemon, port, workdir):
    (workdir / "example.db").write_text(EXAMPLE)
    zone = f'zone "example" {{ type master; file "{workdir}/example.db"; }};'
    d = daemon(extra="server 127.0.0.0/8 { transfer-format one-answer; };\n"
               f'view "own" {{ match-clients {{ 127.0.0.1; }}; server 127.0.0.1 {{ bogus no; }}; {zone} }};\n'
               f'view "top" {{ {zone} }};\n')
    d.start("-g")
    q = soa_query("example.", "AXFR")
    # The view's own statement sets no format: the view's many-answers holds.
    assert len(tcp_xfr(port, q)) < 10
    assert all(count_rrs(m) == 1 for m in tcp_xfr(port, q, source="127.0.0.2"))


def test_tsig_signed_axfr_every_message_verified_and_chained(xfrd, port):
    d = xfrd()
    msgs = list(dns.query.xfr("127.0.0.1", "example.", port=port, keyring=KEYRING, keyname=KEY[0],
                              keyalgorithm=KEY[1], relativize=False))
    assert len(msgs) > 1
    assert all(m.had_tsig for m in msgs)
    got = dns.zone.from_xfr(iter(msgs), relativize=False)
    assert got == dns.zone.from_text(EXAMPLE, origin="example.", relativize=False)
    d.wait_count("transfer of 'example/IN': AXFR started: TSIG k", 1)


def test_allow_transfer_key_refuses_unsigned_and_serves_signed(xfrd, port, workdir):
    d = xfrd(zones=f'zone "keyed" {{ type master; file "{workdir}/example.db"; allow-transfer {{ key k; }}; }};\n')
    assert tcp_xfr(port, soa_query("keyed.", "AXFR"))[0].rcode() == dns.rcode.REFUSED
    assert "zone transfer 'keyed/AXFR/IN' denied" in d.text()
    msgs = list(dns.query.xfr("127.0.0.1", "keyed.", port=port, keyring=KEYRING, keyname=KEY[0],
                              keyalgorithm=KEY[1], relativize=False))
    assert records(msgs)[0][1] == dns.rdatatype.SOA and len(msgs) > 1


def raw_question(name, qtype, qclass=1):
    return dns.name.from_text(name).to_wire() + struct.pack(">HH", qtype, qclass)


def test_refusals(xfrd, port, workdir):
    stub = ('zone "st" {{ type stub; file "{w}/st.db"; masters {{ 127.0.0.9; }}; }};\n'
            'zone "locked" {{ type master; file "{w}/example.db"; allow-transfer {{ none; }}; }};\n'
            ).format(w=workdir)
    (workdir / "st.db").write_text("$TTL 300\n@ SOA ns hostmaster 1 3600 900 604800 60\n@ NS ns\nns A 192.0.2.1\n")
    d = xfrd(zones=stub)
    udp = dns.query.udp(soa_query("example.", "AXFR"), "127.0.0.1", port=port, timeout=5)
    assert udp.rcode() == dns.rcode.FORMERR
    assert "bad zone transfer request: attempted AXFR over UDP" in d.text()
    # The access check comes first: a refused client learns nothing more.
    assert dns.query.udp(soa_query("locked.", "AXFR"), "127.0.0.1", port=port,
                         timeout=5).rcode() == dns.rcode.REFUSED
    for name in ("h1.example.", "st.", "nowhere."):
        assert tcp_xfr(port, soa_query(name, "AXFR"))[0].rcode() == dns.rcode.NOTAUTH, name
    assert "non-authoritative zone" in d.text()
    # Two SOAs for the zone in the authority section.
    q = soa_query("example.", "IXFR", serial=1)
    q.authority.append(soa_query("example.", "IXFR", serial=2).authority[0])  # dnspython keeps one SOA a set
    assert tcp_xfr(port, q)[0].rcode() == dns.rcode.FORMERR
    assert "IXFR authority section has multiple SOAs" in d.text()
    # Two questions (hand-built: dnspython makes one).
    wire = struct.pack(">HHHHHH", 0x2222, 0, 2, 0, 0, 0) + raw_question("example.", 252) * 2
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(struct.pack(">H", len(wire)) + wire)
        m, _ = dns.query.receive_tcp(s, time.time() + 10)
    assert m.rcode() == dns.rcode.FORMERR
    still = tcp_xfr(port, soa_query("example.", "AXFR"))
    assert records(still)[0][1] == dns.rdatatype.SOA


def apply_ixfr(port, zone_text, origin, udp_mode=dns.query.UDPMode.NEVER):
    z = dns.zone.from_text(zone_text, origin=origin, relativize=False)
    dns.query.inbound_xfr("127.0.0.1", z, port=port, timeout=20, udp_mode=udp_mode)
    return z


def ixfr_sequences(recs):
    """[(from, to, deletions, additions)] of an incremental answer's records."""
    body = recs[1:-1]
    seqs, i = [], 0
    while i < len(body):
        old = body[i]
        i += 1
        dels = []
        while body[i][1] != dns.rdatatype.SOA:
            dels.append(body[i])
            i += 1
        new = body[i]
        i += 1
        adds = []
        while i < len(body) and body[i][1] != dns.rdatatype.SOA:
            adds.append(body[i])
            i += 1
        seqs.append((int(old[2].split()[2]), int(new[2].split()[2]), set(dels), set(adds)))
    return seqs


def as_set(lines):
    out = set()
    for line in lines:
        owner, _ttl, _cls, rtype, data = line.split(None, 4)
        rr = dns.rrset.from_text(owner, 300, "IN", rtype, data)
        if rr.rdtype != dns.rdatatype.SOA:
            out.add((rr.name, rr.rdtype, rr[0].to_text()))
    return out


def test_ixfr_over_tcp_reproduces_the_zone_from_each_journal_version(xfrd, port, run, workdir):
    d = xfrd()
    current = dns.zone.from_xfr(dns.query.xfr("127.0.0.1", "ixfr.", port=port, relativize=False),
                                relativize=False)
    assert current.get_soa().serial == 3
    for start in (1, 2):
        z = apply_ixfr(port, "\n".join(ixfr_version(start)) + "\n", "ixfr.")
        assert z == current, start
    recs = records(tcp_xfr(port, soa_query("ixfr.", "IXFR", serial=1)))
    seqs = ixfr_sequences(recs)
    # Each sequence is one journal transaction: the change between two versions.
    assert [(s[0], s[1]) for s in seqs] == [(1, 2), (2, 3)]
    for frm, to, dels, adds in seqs:
        old, new = as_set(ixfr_version(frm)), as_set(ixfr_version(to))
        assert dels == old - new and adds == new - old
    printed = run("tarnsrv-journalprint", str(workdir / "ixfr.jnl"))
    assert "transaction: serial 1 -> 2" in printed.stdout and "transaction: serial 2 -> 3" in printed.stdout
    d.wait_count("transfer of 'ixfr/IN': IXFR started", 1)


@pytest.mark.parametrize("zone, serial, mnemonic", [
    ("ixfr.", 0, "AXFR-style IXFR"),     # not in the journal
    ("plain.", 0, "AXFR-style IXFR"),    # a zone without journal
])
def test_ixfr_falls_back_to_the_whole_zone(xfrd, port, zone, serial, mnemonic):
    d = xfrd()
    recs = records(tcp_xfr(port, soa_query(zone, "IXFR", serial=serial)))
    assert recs[0][1] == recs[-1][1] == dns.rdatatype.SOA
    assert sum(1 for r in recs if r[1] == dns.rdatatype.SOA) == 2
    name = zone.rstrip(".")
    d.wait_count(f"transfer of '{name}/IN': {mnemonic} started", 1)


def test_ixfr_poll_and_client_ahead_get_the_soa_only(xfrd, port):
    d = xfrd(args=("-g", "-d", "1"))
    for serial in (3, 3 + 1000, (3 + 2**31 - 1) % 2**32):
        msgs = tcp_xfr(port, soa_query("ixfr.", "IXFR", serial=serial), poll=True)
        assert len(msgs) == 1 and records(msgs) == [records(msgs)[0]]
        assert records(msgs)[0][2].split()[2] == "3"
    d.wait_count("transfer of 'ixfr/IN': IXFR poll up to date", 3)


def empty_soa_ixfr():
    """IXFR of class ANY for ixfr. whose authority SOA has class ANY and no data, framed for TCP."""
    wire = (struct.pack(">HHHHHH", 0x4343, 0, 1, 0, 1, 0) + raw_question("ixfr.", 251, 255)
            + dns.name.from_text("ixfr.").to_wire() + struct.pack(">HHIH", 6, 255, 0, 0))
    return struct.pack(">H", len(wire)) + wire


def test_ixfr_missing_soa_and_provide_ixfr_off(xfrd, port, workdir):
    d = xfrd()
    assert tcp_xfr(port, soa_query("ixfr.", "IXFR"))[0].rcode() == dns.rcode.FORMERR
    assert "IXFR request missing SOA" in d.text()
    # A class-ANY request may carry an empty class-ANY SOA: it is no client SOA (it has no serial).
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(empty_soa_ixfr())
        m, _ = dns.query.receive_tcp(s, time.time() + 10)
    assert m.rcode() == dns.rcode.FORMERR
    d.wait_count("IXFR request missing SOA", 2)
    d.stop()

    d = xfrd(options="provide-ixfr no;\n")
    for q in (soa_query("ixfr.", "IXFR"), soa_query("ixfr.", "IXFR", serial=1)):
        recs = records(tcp_xfr(port, q))
        assert sum(1 for r in recs if r[1] == dns.rdatatype.SOA) == 2 and len(recs) > 6
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(empty_soa_ixfr())
        recs = records(read_xfr(s, dns.message.Message(id=0x4343)))
    assert sum(1 for r in recs if r[1] == dns.rdatatype.SOA) == 2 and len(recs) > 6
    d.wait_count("transfer of 'ixfr/ANY': IXFR started", 1)
    d.wait_count("transfer of 'ixfr/IN': IXFR started", 2)
    assert "AXFR-style" not in d.text()


def test_ixfr_over_udp(xfrd, port):
    d = xfrd()
    r = dns.query.udp(soa_query("ixfr.", "IXFR", serial=1), "127.0.0.1", port=port, timeout=5)
    assert r.rcode() == dns.rcode.NOERROR
    assert [rr.rdtype for rr in r.answer] == [dns.rdatatype.SOA] and r.answer[0][0].serial == 3
    d.stop()

    d = xfrd(options="provide-ixfr no;\n")
    r = dns.query.udp(soa_query("example.", "IXFR", serial=1), "127.0.0.1", port=port, timeout=5,
                      ignore_trailing=True, raise_on_truncation=False)
    assert r.flags & dns.flags.TC
    assert r.answer == [] or r.answer[0].rdtype == dns.rdatatype.SOA
    time.sleep(0.5)
    assert "IXFR started" in d.text() and "ended" not in d.text()


def test_record_too_large_for_any_message_ends_the_transfer(xfrd, port, workdir):
    d = xfrd(zones=f'zone "big" {{ type master; file "{workdir}/big.db"; }};\n', args=("-g", "-d", "8"))
    q = soa_query("big.", "AXFR")
    got = []
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        dns.query.send_tcp(s, q)
        with pytest.raises(EOFError):
            for _ in range(10):
                m, _ = dns.query.receive_tcp(s, time.time() + 20)
                got.append(m)
    assert got and records(got)[0][1] == dns.rdatatype.SOA
    assert all(r[0].to_text() != "t.big." for r in records(got))
    d.wait_count("RR too large for zone transfer (65552 bytes)", 1)
    assert "transfer of 'big/IN': sending zone data: ran out of space" in d.text()
    assert "<RR too large to print>" in d.text()


def stalled_reader(port, q):
    """A connection that asks for a transfer and then reads nothing."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(20)
    s.connect(("127.0.0.1", port))
    dns.query.send_tcp(s, q)
    return s


def huge_zone(workdir):
    lines = ["$TTL 300", "@ SOA ns hostmaster 1 3600 900 604800 60", "@ NS ns", "ns A 192.0.2.1"]
    lines += [f'n{i} TXT "{"z" * 250}"' for i in range(40000)]
    (workdir / "huge.db").write_text("\n".join(lines) + "\n")
    return f'zone "huge" {{ type master; file "{workdir}/huge.db"; }};\n'


def test_transfers_out_quota_refuses_the_second_transfer(xfrd, port, workdir):
    d = xfrd(options="transfers-out 1;\n", zones=huge_zone(workdir))
    held = stalled_reader(port, soa_query("huge.", "AXFR"))
    try:
        d.wait_count("transfer of 'huge/IN': AXFR started", 1)
        r = tcp_xfr(port, soa_query("example.", "AXFR"))
        assert r[0].rcode() == dns.rcode.SERVFAIL
        assert "AXFR request denied: quota reached" in d.text()
    finally:
        held.close()
    # The unit comes back when the held transfer ends.
    d.wait_count("transfer of 'huge/IN': send:", 1)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        r = tcp_xfr(port, soa_query("example.", "AXFR"))
        if r[0].rcode() == dns.rcode.NOERROR:
            break
        time.sleep(0.2)
    assert records(r)[0][1] == dns.rdatatype.SOA


def test_idle_reader_is_aborted_slow(xfrd, port, workdir):
    d = xfrd(options="max-transfer-idle-out 1;\n", zones=huge_zone(workdir))
    held = stalled_reader(port, soa_query("huge.", "AXFR"))
    try:
        d.wait_count("transfer of 'huge/IN': aborted: timed out", 1, timeout=100)
    finally:
        held.close()


def test_peer_source_with_a_privileged_port_gets_its_dispatch(daemon, port):
    reserved = 998
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", reserved))
        except OSError:
            pytest.skip("port 998 is in use here, or not ours to bind")
    daemon(extra=f"server 127.0.0.1 {{ transfer-source 127.0.0.1 port {reserved}; }};\n").start("-g")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        with pytest.raises(OSError):
            s.bind(("127.0.0.1", reserved))


def test_shutdown_during_a_stalled_transfer(xfrd, port, workdir):
    d = xfrd(zones=huge_zone(workdir))
    held = stalled_reader(port, soa_query("huge.", "AXFR"))
    try:
        d.wait_count("transfer of 'huge/IN': AXFR started", 1)
        assert d.stop() == 0
        assert "transfer of 'huge/IN': aborted: shutting down" in d.text()
    finally:
        held.close()
