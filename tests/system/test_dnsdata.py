"""DNS data against dnspython: record data of every type, both ways, and the multi-line form."""
import dns.dnssec
import dns.exception
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.name
import pytest

from conftest import program

# (type, presentation text) -- several cases per type, the edge cases included.
CORPUS = [
    ("A", "192.0.2.1"), ("A", "0.0.0.0"),
    ("NS", "ns1.example."), ("NS", "."),
    ("MD", "md.example."), ("MF", "mf.example."),
    ("CNAME", "target.example."), ("CNAME", "with\\.dot.example."),
    ("SOA", "ns.example. admin.example. 2024010101 3600 900 604800 300"),
    ("SOA", "a. b. 4294967295 0 0 0 0"),
    ("MB", "mb.example."), ("MG", "mg.example."), ("MR", "mr.example."),
    ("NULL", "\\# 3 010203"),
    ("WKS", "192.0.2.1 6 25 80 443"),
    ("PTR", "host.example."),
    ("HINFO", '"PC" "Linux"'), ("HINFO", '"" ""'),
    ("MINFO", "rm.example. em.example."),
    ("MX", "10 mail.example."), ("MX", "0 ."),
    ("TXT", '"hello world"'), ("TXT", '""'), ("TXT", '"a" "b" "c"'),
    ("TXT", '"' + "x" * 255 + '"'), ("TXT", '"esc\\"aped\\\\ \\010 \\255"'),
    ("RP", "mbox.example. txt.example."),
    ("AFSDB", "1 afs.example."),
    ("X25", '"311061700956"'),
    ("ISDN", '"150862028003217" "004"'), ("ISDN", '"150862028003217"'),
    ("RT", "10 relay.example."),
    ("SIG", "A 8 2 3600 20300101000000 20200101000000 12345 example. AQIDBA=="),
    ("KEY", "256 3 1 AQIDBA=="),
    ("PX", "10 map822.example. mapx400.example."),
    ("AAAA", "2001:db8::1"), ("AAAA", "::"), ("AAAA", "::ffff:192.0.2.1"),
    ("SRV", "0 5 5060 sip.example."),
    ("NAPTR", '100 10 "S" "SIP+D2U" "" _sip._udp.example.'),
    ("NAPTR", '100 50 "a" "z3950+N2L+N2C" "!^urn:cid:.+@([^\\\\.]+\\\\.)(.*)$!\\\\2!i" .'),
    ("KX", "10 kx.example."),
    ("CERT", "PGP 0 0 AQIDBA=="), ("CERT", "65 12 8 AQIDBA=="),
    ("DNAME", "target.example."),
    ("APL", "1:192.168.0.0/16 !2:2001:db8::/32"), ("APL", "!1:10.0.0.0/8 1:0.0.0.0/0"),
    ("APL", ""),
    ("DS", "12345 8 2 49FD46E6C4B45C55D4AC69CBD3CD34AC1AFE51DE2C4F9E5D8B1D6E7E1D9A0C8E"),
    ("SSHFP", "1 1 0123456789ABCDEF0123456789ABCDEF01234567"),
    ("IPSECKEY", "10 0 2 . AQIDBA=="),
    ("IPSECKEY", "10 1 2 192.0.2.38 AQIDBA=="),
    ("IPSECKEY", "10 2 2 2001:db8::1 AQIDBA=="),
    ("IPSECKEY", "10 3 2 gw.example. AQIDBA=="),
    ("RRSIG", "A 13 2 300 20300101000000 20200101000000 2345 example. AQIDBAUG"),
    ("NSEC", "next.example. A NS SOA RRSIG NSEC DNSKEY TYPE65280"),
    ("NSEC", "next.example. TYPE1234 CAA"),
    ("DNSKEY", "257 3 8 AwEAAbp3YRBk6Z8fZ5wTyUqsJ6V1Yy9bYE/1OK5ezhh3Kx4LFyJ7DTJ0F2W1uGPHFBIyqQ=="),
    ("DNSKEY", "256 3 13 oJMRESz5E4gYzS/q6XDrvU1qMPYIjCWzJaOau8XNEZeqCYKD5ar0IRd8KqXXFJkqmVfRvMGPmM1x8fGAa2XhSA=="),
    ("DHCID", "AAIBY2/AuCccgoJbsaxcQc9TUapptP69lOjxfNuVAA2kjEA="),
    ("NSEC3", "1 1 12 AABBCCDD 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR A RRSIG"),
    ("NSEC3", "1 0 0 - 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR"),
    ("NSEC3PARAM", "1 0 10 AABB"), ("NSEC3PARAM", "1 0 0 -"),
    ("TLSA", "3 1 1 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"),
    ("HIP", "2 200100107B1A74DF365639CC39F1D578 AwEAAQ=="),
    ("HIP", "2 200100107B1A74DF365639CC39F1D578 AwEAAQ== rvs1.example. rvs2.example."),
    ("CDS", "0 0 0 00"), ("CDNSKEY", "0 3 0 AA=="),
    ("OPENPGPKEY", "AQIDBAUGBwg="),
    ("SPF", '"v=spf1 -all"'),
    ("EUI48", "00-00-5e-00-53-2a"), ("EUI64", "00-00-5e-ef-10-00-00-2a"),
    ("URI", '10 1 "ftp://ftp1.example.com/public"'),
    ("CAA", '0 issue "ca.example.net"'), ("CAA", '128 tbs "Unknown"'), ("CAA", '0 iodef ""'),
    ("DLV", "12345 8 1 0123456789ABCDEF0123456789ABCDEF01234567"),
    ("NSAP", "0x47.0005.80.005a00.0000.0001.e133.ffffff000162.00"), ("NSAP-PTR", "foo.example."),
    ("GPOS", '"-32.6882" "116.8652" "10.0"'),
    ("LOC", "42 21 54 N 71 06 18 W -24m 30m"), ("LOC", "52 22 23.000 N 4 53 32.000 E -2.00m 0.00m 10000.00m 10.00m"),
    ("LOC", "1 S 1 W 0m"), ("LOC", "90 0 0.000 S 180 0 0.000 E 42849672.95m 90000000.00m 90000000.00m 90000000.00m"),
    ("LOC", "0 0 0 N 0 0 0 E -100000.00m 1m"),
    ("NXT", "next.example. A NS SOA"), ("EID", "0A0B0C"), ("NIMLOC", "32251ABC"),
    ("ATMA", "39246f000e7c9c0312000100010000020000000000"), ("ATMA", "+358400123456"),
    ("A6", "0 2001:db8::1"), ("A6", "64 ::1:2:3:4 prefix.example."), ("A6", "128 :: prefix.example."),
    ("SINK", "1 0 AQIDBA=="), ("SMIMEA", "3 1 1 " + "0123456789ABCDEF" * 4), ("NINFO", '"ZONE" "status"'),
    ("RKEY", "0 1 8 AQIDBA=="), ("TALINK", "prev.example. next.example."),
    ("CSYNC", "66 3 A NS AAAA"), ("CSYNC", "0 0"),
    ("ZONEMD", "2018031900 1 1 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"),
    ("SVCB", "1 . alpn=h2,h3 port=8443 ipv4hint=192.0.2.1,192.0.2.2"), ("SVCB", "0 alias.example."),
    ("SVCB", "16 foo.example.org. mandatory=alpn,ipv4hint alpn=h2,h3-19 ipv4hint=192.0.2.1"),
    ("SVCB", '1 foo.example.com. key667="hello\\210qoo"'), ("SVCB", "1 . ipv6hint=2001:db8::1,2001:db8::53:1"),
    ("SVCB", '16 foo.example.org. alpn="f\\\\\\\\oo\\\\,bar,h2"'), ("SVCB", "1 . port=53 key65535"),
    ("SVCB", "1 . no-default-alpn alpn=h2 ech=AEn+DQBFKwAgACABWIHUGj4u+PIggYXcR5JF0gYk3dCRioBW8uJq9H4mKAAIAAEAAQABAANA"
             "EnB1YmxpYy50bHMtZWNoLmRldgAA"),
    ("SVCB", '1 doh.example. alpn=h2 dohpath="/dns-query{?dns}"'), ("HTTPS", "1 . alpn=h3"),
    ("UINFO", '"info"'), ("UID", "1234"), ("GID", "5678"), ("UNSPEC", "\\# 2 0102"),
    ("NID", "10 0014:4fff:ff20:ee64"), ("L32", "10 10.1.2.0"), ("L64", "10 2001:0db8:1140:1000"),
    ("LP", "10 l64-subnet1.example.com."),
    ("AVC", '"app-name:WebEx|app-class:OAM"'), ("RESINFO", '"qnamemin" "exterr=15,16,17"'),
    ("DOA", '0 1 2 "" aHR0cHM6Ly93d3cuaXNjLm9yZy8='), ("DOA", '1234567890 1234567890 1 "image/gif" -'),
    ("AMTRELAY", "10 0 1 203.0.113.15"), ("AMTRELAY", "10 1 3 amtrelays.example.com."),
    ("AMTRELAY", "128 1 2 2001:db8::15"), ("AMTRELAY", "0 0 0 ."),
    ("TA", "12345 8 2 49FD46E6C4B45C55D4AC69CBD3CD34AC1AFE51DE2C4F9E5D8B1D6E7E1D9A0C8E"),
    ("KEYDATA", "20101231000000 20101231000000 19700101000000 257 3 8 AwEAAQ=="),
    ("TYPE65280", "\\# 4 0A000001"), ("TYPE65280", "\\# 0"),
    ("A", "\\# 4 0A000001"),
]


def tool(run, *args):
    r = run(program("dnsdata-tool"), *args)
    assert r.status == 0, r
    return r.stdout.strip()


def ours_wire(run, rdtype, text):
    return bytes.fromhex(tool(run, "rdata", "IN", rdtype, text))


def known_to_dnspython(rdtype, text=""):
    try:
        cls = dns.rdata.get_rdata_class(dns.rdataclass.IN, dns.rdatatype.from_text(rdtype))
        if cls is not dns.rdata.GenericRdata:
            theirs(rdtype, text)  # a parameter newer than this dnspython (dohpath, say)
            return True
    except dns.exception.DNSException:
        pass
    return False


def theirs(rdtype, text):
    return dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.from_text(rdtype), text,
                               origin=dns.name.root, relativize=False)


@pytest.mark.parametrize("rdtype,text", CORPUS)
def test_wire_equals_dnspython(run, rdtype, text):
    if not known_to_dnspython(rdtype, text):
        # dnspython reads these types only in the generic form: our own round trip.
        wire = ours_wire(run, rdtype, text)
        back = tool(run, "wire", "IN", rdtype, wire.hex())
        assert ours_wire(run, rdtype, back) == wire
        return
    expected = theirs(rdtype, text).to_wire()
    assert ours_wire(run, rdtype, text) == expected


@pytest.mark.parametrize("rdtype,text", CORPUS)
def test_their_wire_to_our_text_reads_back(run, rdtype, text):
    if not known_to_dnspython(rdtype, text):
        pytest.skip("dnspython has no text form for this type")
    rd = theirs(rdtype, text)
    ourtext = tool(run, "wire", "IN", rdtype, rd.to_wire().hex())
    assert theirs(rdtype, ourtext) == rd


@pytest.mark.parametrize("rdtype,text", [c for c in CORPUS if c[0] in
                                         ("SOA", "DNSKEY", "RRSIG", "DS", "NSEC3", "TLSA", "HIP")])
def test_multiline_form_reads_back(run, rdtype, text):
    rd = theirs(rdtype, text)
    ml = tool(run, "multiline", "IN", rdtype, text)
    # dnspython reads the parenthesised form through its zone parser.
    import dns.zone
    z = dns.zone.from_text(f"$ORIGIN example.\n@ 300 IN {rdtype} {ml}\n", check_origin=False,
                           relativize=False)
    got = [r for (_, _, r) in z.iterate_rdatas()][0]
    assert got == rd
    if rdtype == "DNSKEY":
        assert f"key id = {dns.dnssec.key_id(rd)}" in ml


# Messages built by dnspython: parsed and rendered again by us, read back by dnspython.
def _messages():
    import dns.edns
    import dns.message
    import dns.rrset
    import dns.update
    out = []
    q = dns.message.make_query("www.example.com.", "A", use_edns=0, payload=1232,
                               options=[dns.edns.GenericOption(dns.edns.NSID, b"")])
    out.append(("query-nsid", q))
    r = dns.message.make_response(q)
    r.answer.append(dns.rrset.from_text("www.example.com.", 300, "IN", "A", "192.0.2.1", "192.0.2.2"))
    r.authority.append(dns.rrset.from_text("example.com.", 300, "IN", "NS", "ns1.example.com.",
                                           "ns2.example.com."))
    r.additional.append(dns.rrset.from_text("ns1.example.com.", 300, "IN", "A", "192.0.2.53"))
    r.additional.append(dns.rrset.from_text("ns1.example.com.", 300, "IN", "AAAA", "2001:db8::53"))
    out.append(("answer-glue", r))
    nx = dns.message.make_response(dns.message.make_query("nope.example.com.", "MX"))
    nx.set_rcode(dns.rcode.NXDOMAIN)
    nx.authority.append(dns.rrset.from_text("example.com.", 60, "IN", "SOA",
                                            "ns1.example.com. h.example.com. 1 2 3 4 5"))
    out.append(("nxdomain", nx))
    signed = dns.message.make_response(dns.message.make_query("example.com.", "DNSKEY", want_dnssec=True))
    signed.answer.append(dns.rrset.from_text("example.com.", 300, "IN", "DNSKEY", "257 3 13 " + "A" * 86 + "=="))
    signed.answer.append(dns.rrset.from_text("example.com.", 300, "IN", "RRSIG",
                                             "DNSKEY 13 2 300 20300101000000 20200101000000 1 example.com. AQID"))
    out.append(("signed", signed))
    txt = dns.message.make_response(dns.message.make_query("t.example.com.", "TXT"))
    txt.answer.append(dns.rrset.from_text_list("t.example.com.", 60, "IN", "TXT",
                                               [f'"record {i}"' for i in range(20)]))
    out.append(("txt20", txt))
    up = dns.update.UpdateMessage("example.com.")
    up.present("a.example.com.")
    up.absent("b.example.com.", "A")
    up.add("c.example.com.", 300, "A", "192.0.2.7")
    up.delete("d.example.com.", "A", "192.0.2.8")
    up.delete("e.example.com.")
    out.append(("update", up))
    notify = dns.message.make_query("example.com.", "SOA")
    notify.set_opcode(dns.opcode.NOTIFY)
    notify.flags |= dns.flags.AA
    out.append(("notify", notify))
    return out


MESSAGES = _messages()


@pytest.mark.parametrize("label,msg", MESSAGES, ids=[m[0] for m in MESSAGES])
def test_message_parse_and_render(run, label, msg):
    import dns.message
    wire = msg.to_wire()
    ours = bytes.fromhex(tool(run, "msgrender", wire.hex()))
    back = dns.message.from_wire(ours)
    msg = dns.message.from_wire(wire)
    assert back.id == msg.id and back.flags == msg.flags
    assert back.opcode() == msg.opcode() and back.rcode() == msg.rcode()
    for a, b in zip(back.sections, msg.sections):
        assert len(a) == len(b) and all(x in b for x in a)
    assert back.edns == msg.edns and back.options == msg.options
    # Every pointer we write points backwards at a name start (dnspython checks
    # forward and looping pointers); compression makes ours no longer than theirs.
    assert len(ours) <= len(wire) + 2


def test_message_text(run):
    msg = dict(MESSAGES)["answer-glue"]
    text = tool(run, "msgtext", msg.to_wire().hex())
    assert ";; QUESTION SECTION:\n;www.example.com." in text
    assert ";; ANSWER SECTION:" in text and ";; ADDITIONAL SECTION:" in text
    assert "192.0.2.53" in text
    q = dict(MESSAGES)["query-nsid"]
    qt = tool(run, "msgtext", q.to_wire().hex())
    assert "; EDNS: version: 0, flags:; udp: 1232" in qt
    u = tool(run, "msgtext", dict(MESSAGES)["update"].to_wire().hex())
    assert ";; ZONE SECTION:" in u and ";; PREREQUISITE SECTION:" in u and ";; UPDATE SECTION:" in u


# Zones: our loader and printer against dnspython's own parse; raw round trips.
def _corpus_zone():
    lines = ["$ORIGIN example.", "$TTL 300",
             "@ SOA ns.example. admin.example. 1 3600 900 604800 300", "@ NS ns.example.",
             "ns A 192.0.2.53"]
    for i, (rdtype, text) in enumerate(CORPUS):
        if rdtype in ("SOA", "SIG", "KEY", "MD", "MF", "MB", "MG", "MR", "MINFO", "NULL"):
            continue  # one SOA at the apex; the rest dnspython only reads as \\#
        if not known_to_dnspython(rdtype, text) and not text.startswith("\\#"):
            continue  # no text form in dnspython (checked through our own tools in test_checkers)
        lines.append(f"r{i} {rdtype} {text}")
    return "\n".join(lines) + "\n"


def _zone_set(text):
    import dns.zone
    z = dns.zone.from_text(text, origin="example.", relativize=False, check_origin=False)
    return {(str(n), rds.rdtype, rds.covers, rds.ttl, frozenset(rds)) for n, rds in z.iterate_rdatasets()}


@pytest.mark.parametrize("style", ["default", "full", "explicitttl", "multiline"])
def test_zone_text_reads_back_in_dnspython(run, workdir, style):
    text = _corpus_zone()
    (workdir / "db").write_text(text)
    ours = tool(run, "zone", "example.", "db", style)
    assert _zone_set(ours) == _zone_set(text)


@pytest.mark.parametrize("version", ["0", "1:2024010101"])
def test_raw_round_trip(run, workdir, version):
    text = _corpus_zone()
    (workdir / "db").write_text(text)
    r = run(program("dnsdata-tool"), "zone2raw", "example.", "db", "db.raw", version)
    assert r.status == 0, r
    back = tool(run, "raw2zone", "example.", "db.raw")
    assert _zone_set(back) == _zone_set(text)
    head = (workdir / "db.raw").read_bytes()[:8]
    assert head == bytes([0, 0, 0, 2, 0, 0, 0, int(version[0])])
