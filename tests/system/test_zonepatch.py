"""zonepatch against a dnspython update peer on 127.0.0.1 (and, for zone discovery, in a
network namespace of its own whose resolver file points at the peer)."""
import base64
import os
import select
import struct
import subprocess
import time

import dns.exception
import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.query
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import dns.tsig
import pytest

from conftest import free_port, program
from daemon import daemon  # noqa: F401  (fixture)
from dnsresponder import Responder, netns_available, run_in_netns

SIG0_HEAD = b"\x00\x00\x18\x00\xff\x00\x00\x00\x00"  # root owner, SIG, ANY, TTL 0
SECRET = base64.b64encode(b"zonepatch test secret").decode()
OTHER = base64.b64encode(b"a different secret!!").decode()


def records(section):
    """One text per record: owner TTL class type [data], the class as on the wire."""
    out = []
    for rrset in section:
        cls = rrset.deleting if rrset.deleting is not None else rrset.rdclass
        head = f"{rrset.name} {rrset.ttl} {dns.rdataclass.to_text(cls)} {dns.rdatatype.to_text(rrset.rdtype)}"
        if len(rrset) == 0:
            out.append(head)
        out.extend(f"{head} {rd.to_text()}" for rd in rrset)
    return out


class UpdatePeer(Responder):
    """Answers UPDATE with a chosen RCODE (NOERROR by default), verifies TSIG with its
    keyring (a bad MAC gets NOTAUTH with the TSIG error BADSIG) and records every
    message it could read, with the transport and the raw bytes."""

    def __init__(self, port, rcode=dns.rcode.NOERROR, keyring=None, silent=False, soa=None):
        super().__init__(port, keyring=keyring)
        self.rcode, self.silent, self.soa = rcode, silent, soa
        self.messages = []

    @property
    def updates(self):
        return [m for m, _, _ in self.messages if m.opcode() == dns.opcode.UPDATE]

    def _reply(self, wire, transport):
        try:
            msg = dns.message.from_wire(wire, keyring=self.keyring)
        except dns.exception.FormError:
            # dnspython reads a class-ANY record of an UPDATE as a deletion, so a SIG(0)
            # does not parse: read the message without it (check_sig0 verifies it).
            msg = dns.message.from_wire(self._strip(wire, SIG0_HEAD))
        except dns.tsig.BadSignature:
            # Answer as a server does: NOTAUTH, TSIG error BADSIG.
            msg = dns.message.from_wire(self._strip(wire, b"\x01k\x00\x00\xfa\x00\xff"))
            self.messages.append((msg, transport, wire))
            reply = dns.message.make_response(msg)
            reply.set_rcode(dns.rcode.NOTAUTH)
            reply.use_tsig(self.keyring, dns.name.from_text("k"), tsig_error=dns.rcode.BADSIG)
            return reply.to_wire()
        self.messages.append((msg, transport, wire))
        if self.silent:
            return None
        reply = dns.message.make_response(msg)
        reply.set_rcode(self.rcode)
        if self.soa and msg.opcode() == dns.opcode.QUERY:
            reply.answer.append(dns.rrset.from_text(*self.soa.split(None, 4)))
        return reply.to_wire()

    @staticmethod
    def _strip(wire, record_head):
        # The signature is the last record: cut it and lower ARCOUNT.
        at = wire.rfind(record_head)
        arcount = struct.unpack("!H", wire[10:12])[0]
        return wire[:10] + struct.pack("!H", arcount - 1) + wire[12:at]


def keyring(secret=SECRET, alg=dns.tsig.HMAC_MD5):
    return {dns.name.from_text("k"): dns.tsig.Key("k", secret, alg)}


def head(port, zone="example.com"):
    return f"zone {zone}\nserver 127.0.0.1 {port}\n"


def zonepatch(*args, input="", timeout=60):
    p = subprocess.run([program("zonepatch"), *map(str, args)], input=input, capture_output=True, text=True,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


# Command language: one batch per row; what the peer received, by section.
LANGUAGE = [
    ("nxdomain www", [], ["www. 0 NONE ANY"]),
    ("prereq yxdomain www", [], ["www. 0 ANY ANY"]),
    ("nxrrset www A", [], ["www. 0 NONE A"]),
    ("nxrrset www IN A", [], ["www. 0 NONE A"]),
    ("yxrrset www A", [], ["www. 0 ANY A"]),
    ("yxrrset www A 192.0.2.1", [], ["www. 0 IN A 192.0.2.1"]),
    ("add www 300 A 192.0.2.1", ["www. 300 IN A 192.0.2.1"], []),
    ("ttl 300\nadd www A 192.0.2.1", ["www. 300 IN A 192.0.2.1"], []),
    ("update add www 2147483647 IN TXT \"a b\"", ['www. 2147483647 IN TXT "a b"'], []),
    ("delete www", ["www. 0 ANY ANY"], []),
    ("delete www ANY", ["www. 0 ANY ANY"], []),
    ("delete www 300 A", ["www. 0 ANY A"], []),
    ("delete www A 192.0.2.1", ["www. 0 NONE A 192.0.2.1"], []),
    ("DEL www A", ["www. 0 ANY A"], []),
    ("Delete www", ["www. 0 ANY ANY"], []),
    ("; a comment\nadd a 60 A 192.0.2.1\nadd a 60 AAAA 2001:db8::1",
     ["a. 60 IN A 192.0.2.1", "a. 60 IN AAAA 2001:db8::1"], []),
]


@pytest.mark.parametrize("lines,update,prereq", LANGUAGE)
def test_command_language(port, lines, update, prereq):
    with UpdatePeer(port) as peer:
        status, out, err = zonepatch(input=head(port) + lines + "\nsend\n")
    assert (status, err) == (0, "")
    [msg] = peer.updates
    assert [str(r.name) for r in msg.zone] == ["example.com."]
    assert msg.zone[0].rdtype == dns.rdatatype.SOA
    assert sorted(records(msg.update)) == sorted(update)
    assert records(msg.prerequisite) == prereq


def test_class_rules_and_show(port):
    """The first record fixes the class: a later IN line is refused, a classless one is CH."""
    lines = "zone example.com\nadd a 60 CH TXT x\nadd b 60 TXT y\nshow\n"
    status, out, err = zonepatch("-", input=lines + "add c 60 IN TXT z\n")
    assert status == 1 and err == "class mismatch: IN\nsyntax error\n"
    assert out.startswith("Outgoing update query:\n;; ZONE SECTION:\n;example.com.\t\t\tCH\tSOA\n")
    assert 'a.\t\t\t60\tCH\tTXT\t"x"' in out and 'b.\t\t\t60\tCH\tTXT\t"y"' in out
    with UpdatePeer(port) as peer:
        status, out, err = zonepatch(input=head(port) + "class CH\nadd a 60 TXT x\nsend\nadd b 60 TXT y\nsend\n")
    assert (status, err) == (0, "")
    assert [records(m.update) for m in peer.updates] == [['a. 60 CH TXT "x"'], ['b. 60 CH TXT "y"']]
    assert peer.updates[0].zone[0].rdclass == dns.rdataclass.CH


REJECTED = [
    ("dele", "incorrect section name: dele\n"),
    ("sen", "incorrect section name: sen\n"),
    ("prereq", "could not read operation code\n"),
    ("prereq maybe", "incorrect operation code: maybe\n"),
    ("update", "could not read operation code\n"),
    ("nxrrset www", "could not read class or type\n"),
    ("nxrrset www IN", "could not read type\n"),
    ("nxrrset www BOGUS", "invalid type: BOGUS\n"),
    ("add www 4294967295 A 192.0.2.1", "ttl '4294967295' is out of range (0 to 2147483647)\n"),
    ("add www A 192.0.2.1", "ttl 'A': not a valid number\n"),
    ("add www 300 A", "could not read rdata\n"),
    ("add www 300 A 192.0.2", "invalid rdata format: bad dotted quad\n"),
    ("add www 300", "could not read class or type\n"),
    ("add www 300 FOO 1", "'FOO' is not a valid class or type: unknown class/type\n"),
    ("add www 300 NONE A 192.0.2.1", "class mismatch: NONE\n"),
    ("add", "could not read owner name\n"),
    ("class ANY", "bad default class: ANY\n"),
    ("class bogus", "could not parse class name: bogus\n"),
    ("ttl", "could not ttl\n"),
    ("ttl abc", ""),
    ("key name", "could not read key secret\n"),
    ("key k !!!", "could not create key from k: bad base64 encoding\n"),
    ("local 127.0.0.1 70000", "port '70000' is out of range (1 to 65535)\n"),
    ("server 127.0.0.1 5x", "port '5x' is not numeric\n"),
    ("local 999.1.1.1", "invalid address 999.1.1.1"),
    ("zone", "could not read zone name\n"),
    ("realm X", ""),
    ("x" * (2 << 20), "line too long\n"),
]


@pytest.mark.parametrize("line,message", REJECTED, ids=[r[0][:30] for r in REJECTED])
def test_rejected_lines(port, line, message):
    with UpdatePeer(port) as peer:
        status, out, err = zonepatch(input=head(port) + line + "\nadd ok 60 A 192.0.2.1\nsend\n")
    assert (status, err) == (1, message + "syntax error\n")
    assert peer.updates == []


@pytest.mark.parametrize("line,message", [
    ("add www..x 60 A 192.0.2.1", "dns_name_fromtext: empty label\n"),
    ("key hmac-sha256-300:k c2VjcmV0", "digest-bits out of range [0..256]\n"),
    ("key hmac-sha3:k c2VjcmV0", "unknown key type 'hmac-sha3'\n"),
    ("key hmac-sha256-00000000000:k c2VjcmV0", "unknown key type 'hmac-sha256-00000000000'\n"),
])
def test_fatal_lines(line, message):
    status, out, err = zonepatch(input=line + "\n")
    assert (status, err) == (1, message)


def spawn_on_terminal(args=()):
    """zonepatch with a pseudo-terminal as its standard input, output and error; (process, master fd).

    Started by subprocess, not a bare fork: the test process has threads, and a forked copy of it
    that runs Python code before exec can hang on a lock one of them held."""
    master, slave = os.openpty()
    proc = subprocess.Popen([program("zonepatch"), *map(str, args)], stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True)
    os.close(slave)
    return proc, master


def test_interactive():
    """A terminal gets the prompt; a rejected line does not end the session."""
    proc, fd = spawn_on_terminal()
    text = b""

    def until(needle):
        nonlocal text
        deadline = time.monotonic() + 20
        while needle not in text and time.monotonic() < deadline:
            if select.select([fd], [], [], 0.5)[0]:
                try:
                    text += os.read(fd, 65536)
                except OSError:
                    break
    until(b"> ")
    os.write(fd, b"dele\n")
    until(b"incorrect section name: dele\r\n> ")  # the prompt before the echo of what comes next
    os.write(fd, b"gsstsig\nhelp\n")
    until(b"(remove the given record(s) from the zone)")
    os.write(fd, b"add www 60 A 192.0.2.1\nquit\n")
    until(b"\x00never")
    status = proc.wait(20)
    os.close(fd)
    out = text.decode().replace("\r\n", "\n")
    assert status == 0
    assert out.startswith("> ")
    assert "incorrect section name: dele\n> " in out
    assert "gsstsig not supported\n" in out
    assert "key [hmac:]keyname secret (use TSIG to sign the request)\n" in out
    assert "[prereq] nxdomain name    (does this name not exist)\n" in out
    assert out.count("> ") == 5


def on_terminal(args, text, timeout=30):
    """Runs zonepatch on a pseudo-terminal with text typed ahead; (status, what the terminal showed)."""
    proc, fd = spawn_on_terminal(args)
    os.write(fd, text.encode())
    shown, deadline = b"", time.monotonic() + timeout
    while time.monotonic() < deadline:
        if select.select([fd], [], [], 0.5)[0]:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the child has gone
                break
            if not chunk:
                break
            shown += chunk
    status = proc.wait(20)
    os.close(fd)
    return status, shown.decode().replace("\r\n", "\n")


def test_bad_key_command_keeps_the_key(port):
    """On a terminal a key that cannot be made is refused and the previous one still signs."""
    with UpdatePeer(port, keyring=keyring(alg=dns.tsig.HMAC_SHA256)) as peer:
        status, shown = on_terminal([], head(port) + f"key hmac-sha256:k {SECRET}\nkey other !!!\n"
                                    "add a 60 A 192.0.2.1\nsend\nquit\n")
    assert status == 0
    assert "could not create key from other: bad base64 encoding\n" in shown
    [msg] = peer.updates
    assert msg.had_tsig and msg.keyalgorithm == dns.tsig.HMAC_SHA256


def test_refused_local_address_leaves_the_source_alone(port):
    """On a terminal a bad "local" is refused; updates still go out, and a good one is used."""
    with UpdatePeer(port) as peer:
        status, shown = on_terminal([], head(port) + "local 999.1.1.1\nadd a 60 A 192.0.2.1\nsend\n"
                                    "local 127.0.0.1\nadd b 60 A 192.0.2.2\nsend\nquit\n")
    assert status == 0
    assert "invalid address 999.1.1.1" in shown and "Communication" not in shown
    assert [records(m.update) for m in peer.updates] == [["a. 60 IN A 192.0.2.1"], ["b. 60 IN A 192.0.2.2"]]


def test_local_port_serves_every_request(port):
    """A source with a port sends each message of the run: the SOA queries and the updates, also
    when "local" names it again; another port then takes over."""
    source, other = free_port(), free_port()
    soa = "example.com. 300 IN SOA ns.example.com. admin.example.com. 1 2 3 4 5"
    local = f"local 127.0.0.1 {source}\n"
    with UpdatePeer(port, soa=soa) as peer:
        status, out, err = zonepatch(input=f"server 127.0.0.1 {port}\n{local}"
                                     "add a.example.com 60 A 192.0.2.1\nsend\nadd b.example.com 60 A 192.0.2.2\nsend\n"
                                     f"{local}add c.example.com 60 A 192.0.2.3\nsend\n"
                                     f"local 127.0.0.1 {other}\nadd d.example.com 60 A 192.0.2.4\nsend\n")
    assert (status, err) == (0, "")
    assert [m.opcode() for m, _, _ in peer.messages] == [dns.opcode.QUERY, dns.opcode.UPDATE] * 4
    assert peer.peers == [("127.0.0.1", source)] * 6 + [("127.0.0.1", other)] * 2


@pytest.mark.parametrize("args,alg", [
    (["-y", f"k:{SECRET}"], dns.tsig.HMAC_MD5),
    (["-y", f"hmac-sha512:k:{SECRET}"], dns.tsig.HMAC_SHA512),
    (["-y", f"HMAC-SHA256:k:{SECRET}"], dns.tsig.HMAC_SHA256),
])
def test_tsig_key_text(port, args, alg):
    with UpdatePeer(port, keyring=keyring(alg=alg)) as peer:
        status, out, err = zonepatch(*args, input=head(port) + "add a 60 A 192.0.2.1\nsend\n")
    assert (status, err) == (0, "")
    [msg] = peer.updates
    assert msg.had_tsig and msg.keyalgorithm == alg


@pytest.mark.parametrize("args,message", [
    (["-y", f":k:{SECRET}"], "key option must specify [hmac:]keyname:secret\n"),
    (["-y", "k:"], "key option must specify [hmac:]keyname:secret\n"),
    (["-y", f"h::{SECRET}"], "key option must specify [hmac:]keyname:secret\n"),
    (["-y", "k:!!!!"], "could not create key from k: bad base64 encoding\n"),
    (["-y", "hmac-sha1-999:k:c2VjcmV0"], "digest-bits out of range [0..160]\n"),
    (["-k", "nofile", "-y", "k:c2VjcmV0"], "zonepatch: cannot specify both -k and -y\n"),
    (["-k", "nofile"], "could not read key from nofile.{private,key}: file not found\n"),
])
def test_key_errors_send_nothing(port, args, message):
    with UpdatePeer(port) as peer:
        status, out, err = zonepatch(*args, input=head(port) + "add a 60 A 192.0.2.1\nsend\n")
    assert status == 1 and err.replace(program("zonepatch"), "zonepatch") == message
    assert peer.messages == []


def test_key_files(port, tmp_path):
    """A key clause file, a DNSSEC HMAC key file and an RSA private key (SIG(0))."""
    clause = tmp_path / "ddns.key"
    clause.write_text(subprocess.run([program("updkeygen"), "-q", "-a", "hmac-sha384", "-k", "k"],
                                     capture_output=True, text=True, check=True).stdout)
    secret = clause.read_text().split('secret "')[1].split('"')[0]
    with UpdatePeer(port, keyring=keyring(secret, dns.tsig.HMAC_SHA384)) as peer:
        status, out, err = zonepatch("-k", clause, input=head(port) + "add a 60 A 192.0.2.1\nsend\n")
    assert (status, err) == (0, "")
    assert peer.updates[0].keyalgorithm == dns.tsig.HMAC_SHA384

    made = subprocess.run([program("keysmith"), "-K", tmp_path, "-a", "HMAC-SHA256", "-b", "256", "-n", "HOST",
                           "k"], capture_output=True, text=True, check=True)
    base = tmp_path / made.stdout.strip()
    hsecret = base.with_name(base.name + ".private").read_text().split("Key: ")[1].split()[0]
    with UpdatePeer(port, keyring=keyring(hsecret, dns.tsig.HMAC_SHA256)) as peer:
        status, out, err = zonepatch("-k", f"{base}.private", input=head(port) + "add a 60 A 192.0.2.1\nsend\n")
    assert (status, err) == (0, "")
    assert peer.updates[0].keyalgorithm == dns.tsig.HMAC_SHA256

    made = subprocess.run([program("keysmith"), "-K", tmp_path, "-a", "RSASHA256", "-b", "1024", "-n", "HOST",
                           "-T", "KEY", "sig0.example"], capture_output=True, text=True, check=True)
    base = tmp_path / made.stdout.strip()
    with UpdatePeer(port) as peer:
        status, out, err = zonepatch("-k", base, input=head(port) + "add a 60 A 192.0.2.1\nsend\n")
    assert (status, err) == (0, "")
    [(msg, _, wire)] = peer.messages
    check_sig0(wire, base.with_name(base.name + ".key").read_text())


def check_sig0(wire, keytext):
    """Verifies the SIG(0) that ends wire with the RSA public key of keytext."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding, rsa
    at = wire.rfind(SIG0_HEAD)
    rdata = wire[at + 11:]
    signer, used = dns.name.from_wire(rdata, 18)
    assert rdata[2] == 8 and str(signer) == "sig0.example."
    signed, signature = rdata[:18 + used], rdata[18 + used:]
    body = UpdatePeer._strip(wire, SIG0_HEAD)
    key = [line for line in keytext.splitlines() if not line.startswith(";")][0].split()
    blob = base64.b64decode("".join(key[6:]))
    elen = blob[0]
    e, n = int.from_bytes(blob[1:1 + elen], "big"), int.from_bytes(blob[1 + elen:], "big")
    rsa.RSAPublicNumbers(e, n).public_key().verify(signature, signed + body, padding.PKCS1v15(),
                                                   hashes.SHA256())


def test_wrong_key_and_refused(port):
    with UpdatePeer(port, keyring=keyring(OTHER)) as peer:
        status, out, err = zonepatch("-y", f"k:{SECRET}", input=head(port) + "add a 60 A 192.0.2.1\nsend\n")
    assert status == 2
    assert "update failed: NOTAUTH(BADSIG)\n" in err
    with UpdatePeer(port, rcode=dns.rcode.REFUSED) as peer:
        status, out, err = zonepatch(input=head(port) + "add a 60 A 192.0.2.1\nsend\nadd b 60 A 192.0.2.2\n"
                                     "send\nanswer\n")
    assert status == 2
    assert err == "update failed: REFUSED\nupdate failed: REFUSED\n"
    assert len(peer.updates) == 2
    assert out.startswith("Answer:\n;; ZONE SECTION:\n;example.com.")


def test_session_key(port, tmp_path):
    for alg in ("hmac-sha256", "hmac-md5.sig-alg.reg.int", "HMAC-MD5.SIG-ALG.REG.INT."):
        dalg = dns.tsig.HMAC_SHA256 if alg == "hmac-sha256" else dns.tsig.HMAC_MD5
        keyfile = tmp_path / "session.key"
        keyfile.write_text(f'key "k" {{\n\talgorithm {alg};\n\tsecret "{SECRET}";\n}};\n')
        with UpdatePeer(port, keyring=keyring(alg=dalg)) as peer:
            status, out, err = zonepatch("-l", "-k", keyfile, "-p", port,
                                         input="zone example.com\nadd a 60 A 192.0.2.1\nsend\n")
        assert (status, err) == (0, ""), alg
        assert peer.updates[0].keyalgorithm == dalg
    status, out, err = zonepatch("-l", "-k", keyfile, "-p", port, input="server 127.0.0.1\n")
    assert (status, err) == (1, "cannot reset server in localhost-only mode\nsyntax error\n")
    status, out, err = zonepatch("-l", "-k", tmp_path / "none", input="")
    assert (status, err) == (1, f"can't read key from {tmp_path / 'none'}: file not found\n\n")


def test_exchange(port):
    """-v goes over TCP; -d shows the destination and the update with its zone."""
    with UpdatePeer(port) as peer:
        status, out, err = zonepatch("-v", "-d", input=head(port) + "add a 60 A 192.0.2.1\nsend\n")
    assert status == 0
    assert [t for _, t, _ in peer.messages] == ["tcp"]
    assert f"Sending update to 127.0.0.1#{port}\n" in err
    assert "Reply from update query:" in err
    assert out.startswith("Outgoing update query:\n")
    assert ";example.com.\t\t\tIN\tSOA" in out
    with UpdatePeer(port, silent=True) as peer:
        status, out, err = zonepatch("-t", "2", "-u", "1", "-r", "0", input=head(port) + "add a 60 A 192.0.2.1\nsend\n")
    assert status == 2
    assert err == "; Communication with server failed: timed out\n"


def test_long_update_goes_over_tcp(port):
    """An update longer than 512 bytes goes over TCP without -v (a server may cut a long datagram)."""
    lines = "".join(f"add n{i} 60 TXT {'x' * 100}\n" for i in range(5))
    with UpdatePeer(port, keyring=keyring()) as peer:
        status, out, err = zonepatch("-y", f"k:{SECRET}", input=head(port) + lines + "send\nadd a 60 A 192.0.2.1\n"
                                     "send\n")
    assert (status, err) == (0, "")
    assert [t for _, t, _ in peer.messages] == ["tcp", "udp"]
    assert len(peer.updates[0].update) == 5 and all(m.had_tsig for m in peer.updates)


def test_discovery_at_given_server(port):
    """With a server but no zone, the SOA queries go there signed and walk up to the root."""
    with UpdatePeer(port, keyring=keyring()) as peer:
        status, out, err = zonepatch("-y", f"k:{SECRET}", input=f"server 127.0.0.1 {port}\n"
                                     "add www.example.com 60 A 192.0.2.1\nsend\n")
    assert (status, err) == (1, "could not find enclosing zone\n")
    assert [str(m.question[0].name) for m, _, _ in peer.messages] == ["www.example.com.", "example.com.", "com.", "."]
    assert all(m.had_tsig and not m.flags & dns.flags.RD for m, _, _ in peer.messages)


def test_soa_query_retried_unsigned(port):
    """A TSIG error on the SOA reply from a given server: the query goes again without a key."""
    soa = "example.com. 300 IN SOA ns.example.com. admin.example.com. 1 2 3 4 5"
    with UpdatePeer(port, keyring=keyring(OTHER), soa=soa) as peer:
        status, out, err = zonepatch("-D", "-y", f"k:{SECRET}", input=f"server 127.0.0.1 {port}\n"
                                     "add www.example.com 60 A 192.0.2.1\nsend\n")
    assert "retrying soa request without TSIG\n" in err
    assert "\nReply from update query:\n" in err
    assert status == 2
    assert [m.opcode() for m, _, _ in peer.messages] == [dns.opcode.QUERY, dns.opcode.QUERY, dns.opcode.UPDATE]
    assert [b"\x01k\x00\x00\xfa" in wire for _, _, wire in peer.messages] == [True, False, True]
    assert str(peer.updates[0].zone[0].name) == "example.com."


def test_truncated_mac(port):
    """Digest bits are raised to a multiple of 8: hmac-sha256-100 sends a 13-byte MAC."""
    with UpdatePeer(port, keyring=keyring(alg=dns.tsig.HMAC_SHA256)) as peer:
        zonepatch(input=head(port) + f"key hmac-sha256-100:k {SECRET}\nadd a 60 A 192.0.2.1\nsend\n")
    [(_, _, wire)] = peer.messages
    # owner k., type, class, TTL, RDLENGTH, the algorithm name, time signed and fudge: then MAC size.
    at = wire.rfind(b"\x01k\x00\x00\xfa\x00\xff") + 3 + 10 + len(b"\x0bhmac-sha256\x00") + 8
    assert struct.unpack("!H", wire[at:at + 2])[0] == 13


@pytest.mark.parametrize("args,message", [
    (["-h"], "zonepatch: invalid argument -h\n"),
    (["-?"], ""),
    (["-x"], "zonepatch: invalid argument -x\n"),
    (["-g"], None),
])
def test_usage(args, message):
    status, out, err = zonepatch(*args)
    err = err.replace(program("zonepatch"), "zonepatch")
    assert status == 1
    if message is None:
        assert err == "zonepatch: cannot specify -g\tor -o, program not linked with GSS API Library\n"
    else:
        # The option parser's own line comes first for an unknown letter.
        assert err.endswith(message + ("usage: zonepatch [-dD] [-L level] [-l][-g | -o | -y keyname:secret | "
                                       "-k keyfile] [-v] [filename]\n"))
        assert err.count("\n") == (2 if args == ["-h"] else 3) - (message == "")


@pytest.mark.parametrize("args,message", [
    (["-p", "65536"], "bad port number '65536'\n"),
    (["-L", "x"], "bad library debug value 'x'\n"),
    (["-r", "x"], "bad udp retries 'x'\n"),
    (["-t", "x"], "bad timeout 'x'\n"),
    (["-u", "-1"], "bad udp timeout '-1'\n"),
    (["/nonexistent/cmds"], "could not open '/nonexistent/cmds': file not found\n"),
    (["/"], "error reading input: not a file\n"),
])
def test_bad_options(args, message):
    assert zonepatch(*args) == (1, "", message)


def test_file_operand_and_no_limit(port, tmp_path):
    cmds = tmp_path / "cmds"
    cmds.write_text(head(port) + "add a 60 A 192.0.2.1\nsend\n")
    with UpdatePeer(port) as peer:
        assert zonepatch("-t", "0", "-u", "0", cmds)[0] == 0
        assert zonepatch("-", input=cmds.read_text())[0] == 0
    assert len(peer.updates) == 2


def test_updates_end_at_empty_lines(port, tmp_path):
    """An empty or blank line sends like "send"; what is left at the end of the input is not sent."""
    cmds = tmp_path / "cmds"
    cmds.write_text(head(port) + "add a 60 A 192.0.2.1\n\nadd b 60 A 192.0.2.2\n \t \n"
                    "add c 60 A 192.0.2.3\nsend\nadd d 60 A 192.0.2.4\n")
    with UpdatePeer(port) as peer:
        assert zonepatch(cmds) == (0, "", "")
    assert [records(m.update) for m in peer.updates] == [["a. 60 IN A 192.0.2.1"], ["b. 60 IN A 192.0.2.2"],
                                                          ["c. 60 IN A 192.0.2.3"]]


# Discovery: the peer in a namespace answers SOA queries from this table, UPDATE with NOERROR.
def discovery_peer(query, wire, transport):
    reply = dns.message.make_response(query)
    if query.opcode() == dns.opcode.UPDATE:
        return reply
    qname = query.question[0].name.to_text()
    soa = "example.com. 300 IN SOA 127.0.0.1. admin.example.com. 1 2 3 4 5"
    if qname == "example.com.":
        reply.answer.append(dns.rrset.from_text(*soa.split(None, 4)))
    elif qname.endswith(".example.com."):
        if qname.startswith("empty."):
            pass  # no data, no SOA: the zone is further up
        elif qname.startswith("alias."):
            reply.answer.append(dns.rrset.from_text("alias.example.com.", 300, "IN", "CNAME", "x.example.com."))
        else:
            reply.set_rcode(dns.rcode.NXDOMAIN)
            reply.authority.append(dns.rrset.from_text(*soa.split(None, 4)))
    else:
        reply.set_rcode(dns.rcode.NXDOMAIN)
    return reply


netns = pytest.mark.skipif(not netns_available(), reason="needs root for namespaces")


@netns
@pytest.mark.parametrize("lines,asked,sent", [
    ("add www.example.com 60 A 192.0.2.1", ["www.example.com."], True),
    ("add empty.example.com 60 A 192.0.2.1", ["empty.example.com.", "example.com."], True),
    ("zone example.com\nadd www.example.com 60 A 192.0.2.1", ["example.com."], True),
    ("zone nope.org\nadd www.nope.org 60 A 192.0.2.1", ["nope.org."], False),
    ("add sub.example.com 60 DS 1 8 2 " + "00" * 32, ["example.com."], True),
    ("nxdomain alias.example.com", ["alias.example.com.", "example.com."], True),
    ("", [], False),
])
def test_discovery(lines, asked, sent):
    status, out, err, queries = run_in_netns("test_zonepatch:discovery_peer", "nameserver 127.0.0.1\n",
                                             [program("zonepatch"), "-d"], stdin=lines + "\nsend\n")
    soa = [q for q in queries if "opcode QUERY" in q]
    assert [q.split("\n;QUESTION\n")[1].split()[0] for q in soa] == asked
    assert all("flags RD" in q for q in soa)
    updates = [q for q in queries if "opcode UPDATE" in q]
    assert len(updates) == (1 if sent else 0), err
    if sent:
        assert "example.com. IN SOA" in updates[0].split(";PREREQ")[0]
        assert "Sending update to 127.0.0.1#53\n" in err
        assert "Found zone name: example.com\nThe master is: 127.0.0.1\n" in err
        assert status == 0
    elif asked:
        assert status == 2
        assert "specified zone 'nope.org' does not exist (NXDOMAIN)\n" in err


def silent(query, wire, transport):
    return None


@netns
@pytest.mark.parametrize("resolv,tried,message", [
    ("nameserver 127.0.0.1\nnameserver 127.0.0.2\n", ["127.0.0.1#53", "127.0.0.2#53"],
     "could not talk to any default name server"),
    ("# no servers\n", ["127.0.0.1#53"], "could not talk to any default name server"),
    ("nameserver ::1\nnameserver 127.0.0.1\n", ["127.0.0.1#53"], "could not talk to any default name server"),
])
def test_discovery_failures(resolv, tried, message):
    # A resolver file without servers (or with only unusable ones) must not read past the list.
    status, out, err, queries = run_in_netns("test_zonepatch:silent", resolv,
                                             ["sh", "-c", "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                                              "net.ipv6.conf.lo.disable_ipv6=1 2>/dev/null; exec \"$@\"", "sh",
                                              program("zonepatch")], stdin="add www.example.com 60 A 192.0.2.1\nsend\n",
                                             timeout=600)
    fails = [line.split()[3] for line in err.splitlines() if line.startswith("; Communication with")]
    assert fails == tried
    assert err.endswith(message + "\n")
    assert status == 1


DAEMON_ZONE = """$TTL 3600
@ SOA ns hostmaster 1 3600 900 604800 300
@ NS ns
ns A 127.0.0.1
www A 192.0.2.80
www TXT "old"
"""


def test_against_the_daemon(daemon, workdir):
    """A batch of prerequisites, adds and deletes with a TSIG key, and -l with the session key."""
    for name in ("example", "local"):
        (workdir / f"{name}.db").write_text(DAEMON_ZONE)
    d = daemon(extra=f"""key "k" {{ algorithm hmac-sha256; secret "{SECRET}"; }};
zone "example" {{ type master; file "example.db"; allow-update {{ key k; }}; }};
zone "local.example" {{ type master; file "local.db"; update-policy local; }};
""")
    d.start("-g")
    batch = (f"server 127.0.0.1 {d.port}\nzone example\n"
             "prereq nxdomain new.example\nadd new.example 300 A 192.0.2.7\nadd new.example 300 TXT hi\n"
             "delete www.example A\nsend\n"
             "yxrrset new.example A 192.0.2.7\ndelete new.example TXT\ndel www.example TXT \"old\"\nsend\n"
             "nxdomain new.example\nadd never.example 300 A 192.0.2.9\nsend\n")
    status, out, err = zonepatch("-y", f"hmac-sha256:k:{SECRET}", input=batch)
    assert (status, err) == (2, "update failed: YXDOMAIN\n")

    def ask(name, rdtype):
        q = dns.message.make_query(name, rdtype)
        r = dns.query.udp(q, "127.0.0.1", port=d.port, timeout=5)
        return sorted(rd.to_text() for rrset in r.answer for rd in rrset)
    assert ask("new.example.", "A") == ["192.0.2.7"]
    assert ask("new.example.", "TXT") == []
    assert ask("www.example.", "A") == [] and ask("www.example.", "TXT") == []
    assert ask("never.example.", "A") == []
    assert ask("example.", "SOA")[0].split()[2] == "3"

    status, out, err = zonepatch("-l", "-k", d.keyfile, "-p", d.port,
                                 input="zone local.example\nadd host.local.example 300 A 192.0.2.9\nsend\n")
    assert (status, err) == (0, "")
    assert ask("host.local.example.", "A") == ["192.0.2.9"]
