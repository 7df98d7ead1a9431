"""The control channel: tarnsrv's listeners, keys and request checks, driven by tarnctl and by an
independent peer (ccmsg.py) that forges what tarnctl never sends."""
import base64
import json
import os
import pathlib
import re
import socket
import stat
import struct
import subprocess
import sys
import threading
import time

import pytest

import ccmsg
from conftest import free_port, program
from dnsresponder import netns_available
from daemon import daemon  # noqa: F401  (fixture)

SECRET = b"tarnctl-test-key"
SECRET2 = b"another-test-key"
B64, B64_2 = base64.b64encode(SECRET).decode(), base64.b64encode(SECRET2).decode()


def key_stmt(name, secret=B64, alg="hmac-md5"):
    return f'key "{name}" {{ algorithm {alg}; secret "{secret}"; }};\n'


def inet(cport, keys=("ctl-key",), allow="127.0.0.1;"):
    keyclause = f" keys {{ {' '.join(k + ';' for k in keys)} }}" if keys else ""
    return f"inet 127.0.0.1 port {cport} allow {{ {allow} }}{keyclause};"


class Ctl:
    """A daemon with one inet control listener keyed with ctl-key, and a tarnctl.conf for it."""

    def __init__(self, daemon, workdir, run, controls=None, keys=None):
        self.port = free_port()
        self.workdir, self._run, self._daemon = workdir, run, daemon
        self.conf = workdir / "tarnctl.conf"
        self.conf.write_text(key_stmt("ctl-key") +
                             f"options {{ default-server 127.0.0.1; default-key ctl-key; default-port {self.port}; }};\n")
        self.d = daemon(extra=self.config(controls, keys))
        self.d.start("-g")

    def config(self, controls=None, keys=None):
        keys = key_stmt("ctl-key") if keys is None else keys
        controls = inet(self.port) if controls is None else controls(self.port) if callable(controls) else controls
        return f"{keys}controls {{ {controls} }};\n"

    def reconfigure(self, controls=None, keys=None):
        self.d.write_conf(extra=self.config(controls, keys))
        self.d.reload()

    def tarnctl(self, *args):
        return self._run("tarnctl", "-c", self.conf, *args)

    def channel(self):
        return ccmsg.Channel.tcp(self.port)


@pytest.fixture
def ctl(daemon, workdir, run):
    return lambda **kw: Ctl(daemon, workdir, run, **kw)


def test_format_vectors():
    """ccmsg.py renders FORMAT.md's request and reply vectors byte for byte."""
    req = [("_ctrl", [("_tim", 1600000000), ("_exp", 1600000060), ("_serial", 7), ("_nonce", 0x01020304)]),
           ("_data", [("type", "status")])]
    wire = ccmsg.sign(SECRET, req)
    assert len(wire) == 118 and wire[3:19].hex() == "6574f63629cc05d9b1e9a782817be4ab"
    rep = [("_ctrl", [("_tim", 1600000001), ("_exp", 1600000061), ("_serial", 7), ("_reply", 1),
                      ("_nonce", 0x01020304)]), ("_data", [("text", "server is up and running")])]
    wire = ccmsg.sign(SECRET, rep)
    assert len(wire) == 152 and wire[3:19].hex() == "6adc43dd9ccd351c3973d8659eb2b73a"
    assert ccmsg.verify(SECRET, wire)["_data"]["text"] == "server is up and running"
    with pytest.raises(ValueError):
        ccmsg.verify(SECRET2, wire)


def test_server_state_commands(ctl):
    c = ctl()
    r = c.tarnctl("status")
    lines = r.stdout.splitlines()
    assert r.status == 0 and len(lines) == 13, r
    assert lines[0].startswith("version: ") and "<id:" in lines[0]
    assert lines[-1] == "server is up and running" and "query logging is OFF" in lines
    assert "number of zones: " in r.stdout and re.search(r"^tcp clients: \d+/\d+$", r.stdout, re.M)

    assert c.tarnctl("STATUS").stdout.endswith("server is up and running\n")
    for word in ("statusx", "Restart", "status\x01"):
        r = c.tarnctl(word)
        assert r.status == 1 and f"tarnctl: '{word}' failed: unknown command" in r.stderr, r
    assert "unknown control channel command 'statusx'" in c.d.text()

    # query logging: toggle, set what is set (no line), an unknown word
    assert c.tarnctl("querylog").status == 0
    c.d.wait_count("query logging is now on", 1)
    assert "query logging is ON" in c.tarnctl("status").stdout
    assert c.tarnctl("querylog", "on").status == 0
    assert c.tarnctl("querylog", "off").status == 0
    c.d.wait_count("query logging is now off", 1)
    assert c.d.count("query logging is now on") == 1
    r = c.tarnctl("querylog", "maybe")
    assert r.status == 1 and "'querylog' failed: not found" in r.stderr

    # the debug level
    for args, level in ((("trace",), 1), (("trace", "7"), 7), (("trace", "99"), 99), (("trace",), 99),
                        (("notrace",), 0)):
        assert c.tarnctl(*args).status == 0
        assert f"debug level: {level}\n" in c.tarnctl("status").stdout, args
    for bad in ("100", "-1", "7x", ""):
        r = c.tarnctl("trace", bad) if bad else c.tarnctl("trace", "abc")
        assert r.status == 1 and "'trace' failed: out of range" in r.stderr

    r = c.tarnctl("null")
    assert r.status == 0 and r.stdout == "" and r.stderr == ""
    assert c.tarnctl("timerpoke").status == 0
    r = c.tarnctl("reload", "example.com", "IN")
    assert r.status == 1 and "'reload' failed: not found" in r.stderr
    assert "received control channel command 'reload example.com IN'" in c.d.text()


def test_reload_and_reconfig(ctl, workdir):
    (workdir / "a.db").write_text("$TTL 300\n@ SOA ns h 1 1 1 1 1\n@ NS ns\nns A 192.0.2.1\n")
    (workdir / "b.db").write_text("$TTL 300\n@ SOA ns h 1 1 1 1 1\n@ NS ns\nns A 192.0.2.2\n")
    zone_a = 'zone "a.test" { type master; file "a.db"; };\n'
    c = ctl(keys=key_stmt("ctl-key") + zone_a)
    import dns.message, dns.query
    def ask(name):
        q = dns.message.make_query(name, "A")
        return [r.to_text() for rr in dns.query.udp(q, "127.0.0.1", port=c.d.port, timeout=5).answer for r in rr]

    assert ask("ns.a.test") == ["192.0.2.1"]
    (workdir / "a.db").write_text("$TTL 300\n@ SOA ns h 2 1 1 1 1\n@ NS ns\nns A 192.0.2.9\n")
    # reconfig loads the new zone b.test and leaves the edited a.test alone
    c.d.write_conf(extra=c.config(keys=key_stmt("ctl-key") + zone_a +
                                  'zone "b.test" { type master; file "b.db"; };\n'))
    r = c.tarnctl("reconfig")
    assert r.status == 0 and r.stdout == ""
    assert ask("ns.b.test") == ["192.0.2.2"] and ask("ns.a.test") == ["192.0.2.1"]
    r = c.tarnctl("reload")
    assert r.status == 0 and r.stdout == "server reload successful\n"
    assert ask("ns.a.test") == ["192.0.2.9"]


def test_stop_and_halt(ctl):
    c = ctl()
    r = c.tarnctl("stop", "-p")
    assert r.status == 0 and r.stdout == f"pid: {c.d.proc.pid}\n"
    assert c.d.wait() == 0
    assert f"stopping command channel on 127.0.0.1#{c.port}" in c.d.text()
    c.d.start("-g")
    r = c.tarnctl("halt")
    assert r.status == 0 and r.stdout == ""
    assert c.d.wait() == 0


def second_start():
    """The current second, early in it: a request made now reaches the daemon within the same second."""
    while time.time() % 1 > 0.5:
        time.sleep(0.05)
    return int(time.time())


def refused(c, wire, text, framed=True):
    """wire gets no reply, the connection closes and the daemon says why; a good request still works."""
    before = c.d.count(f"invalid command from 127.0.0.1#")
    ch = c.channel()
    ch.send(wire, framed)
    if text is None:  # the peer goes away itself
        ch.close()
        time.sleep(0.3)
        assert c.d.count("invalid command from 127.0.0.1#") == before
    else:
        assert ch.closed(), text
        ch.close()
        c.d.wait_count(f": {text}", 1)
        assert re.search(rf"invalid command from 127\.0\.0\.1#\d+: {text}", c.d.text()), text
    assert c.channel().command(SECRET, "null") is not None


@pytest.fixture
def two_keys(ctl):
    return ctl(controls=lambda p: inet(p, keys=("ctl-key", "two")), keys=key_stmt("ctl-key") + key_stmt("two", B64_2))


def test_request_table(two_keys):
    c = two_keys
    now = int(time.time())
    sign = lambda msg, s=SECRET: ccmsg.sign(s, msg)
    rq = ccmsg.request
    refused(c, b"\x09" + os.urandom(39), "unknown version")
    refused(c, b"\x01\x01", "bad format")
    refused(c, b"\x01\x01\x10" + os.urandom(16) + ccmsg.encode([("_ctrl", [])]), "authentication failure")
    refused(c, sign(rq("null"), b"wrong-key-123456"), "authentication failure")
    # The clock window is 300 s either way; 5 s of margin keep a slow daemon on the same side of it.
    for skew in (-305, 305):
        refused(c, sign(rq("null", tim=second_start() + skew, exp=None)), "time skew")
    now = second_start()
    # Two seconds past: the daemon's coarse clock may still read the second before.
    refused(c, sign(rq("null", tim=now - 100, exp=now - 2)), "expired")
    refused(c, sign(rq("null", ctrl_extra=[("_reply", 1)])), "failure")
    refused(c, sign([("_data", [("type", "null")])]), "failure")
    refused(c, sign([("_ctrl", [("_exp", now + 60)]), ("_data", [("type", "null")])]), "failure")
    refused(c, sign([("_ctrl", [("_tim", str(now))]), ("_data", [("type", "null")])]), "failure")
    # a valid MAC over a table the decoder refuses
    dup = ccmsg.encode([("_ctrl", [("_tim", now)]), ("_ctrl", [("_tim", now)])])
    refused(c, ccmsg.sign_bytes(SECRET, dup), "bad format")
    refused(c, ccmsg.sign_bytes(SECRET, ccmsg.encode(rq("null")) + b"\x00"), "bad format")
    refused(c, struct.pack(">I", 0), "out of range", framed=False)
    refused(c, struct.pack(">I", 2049) + b"x" * 2049, "out of range", framed=False)
    refused(c, struct.pack(">I", 100) + b"xy", None, framed=False)  # the peer goes inside a frame

    # accepted: the second key (the reply is signed with it), inside the edges of the clock window, no _exp
    for make, secret in ((lambda now: rq("null"), SECRET2), (lambda now: rq("null", tim=now - 295, exp=None), SECRET),
                         (lambda now: rq("null", tim=now + 295), SECRET), (lambda now: rq("null", exp=now), SECRET),
                         (lambda now: rq("null", exp=None), SECRET), (lambda now: rq("null", nonce=12345), SECRET)):
        msg = make(second_start())
        ch = c.channel()
        ch.send(ccmsg.sign(secret, msg))
        r = ch.reply(secret)
        assert r is not None and r["_ctrl"]["_reply"] == 1 and r["_ctrl"]["_nonce"] != 0, msg
        assert r["_data"] == {}
        ch.close()

    # the same signed bytes again, on the same or another connection: a replay, run once
    wire = sign(rq("querylog"))
    ch = c.channel()
    ch.send(wire)
    assert ch.reply(SECRET) is not None
    ch.send(wire)
    assert ch.closed()
    refused(c, wire, "replay")
    assert c.d.count("received control channel command 'querylog'") == 1

    # the nonce: checked from the second request on
    for nonce in (None, "other"):
        ch = c.channel()
        first = ch.command(SECRET, "null", nonce=777)
        assert first is not None
        n = None if nonce is None else first["_ctrl"]["_nonce"] ^ 1
        ch.send(sign(rq("status", serial=9, nonce=n)))
        assert ch.closed()
        c.d.wait_count("authentication failure", 2)
    ch = c.channel()
    assert ch.command(SECRET, "null") is not None
    r = ch.command(SECRET, "status")
    assert r["_ctrl"]["_nonce"] == ch.nonce and r["_data"]["text"].endswith("server is up and running")

    # replies with err: no _data, a type that is no text, an unknown word with only blanks
    for data, err in (([], "failure"), ([("type", 5)], "bad type"), ([("type", "")], "unknown command"),
                      ([("type", " \t ")], "unknown command"), ([("type", "x " * 500)], "unknown command"),
                      ([("type", "\xff\xfe status")], "unknown command")):
        ch = c.channel()
        msg = rq(None, data=data)
        if not data:
            msg = [msg[0]]
        ch.send(sign(msg))
        r = ch.reply(SECRET)
        assert r is not None and r["_data"].get("err") == err and "text" not in r["_data"], data
        ch.close()


def test_listener_lifecycle(ctl):
    c = ctl()
    listening = f"command channel listening on 127.0.0.1#{c.port}"
    ch = c.channel()
    assert ch.command(SECRET, "null") is not None
    # same address: kept, with its open connection; the new key list applies to the next request
    c.reconfigure(keys=key_stmt("ctl-key", B64_2))
    assert c.d.count(listening) == 1
    assert ch.command(SECRET, "status") is None  # the old secret no longer verifies
    ch2 = c.channel()
    assert ch2.command(SECRET2, "null") is not None
    c.reconfigure()
    assert ch2.command(SECRET2, "status") is None
    ch3 = c.channel()
    assert ch3.command(SECRET, "null") is not None
    # a moved address stops the old listener and closes its connections
    old = c.port
    c.port = free_port()
    c.reconfigure()
    c.d.wait_count(f"stopping command channel on 127.0.0.1#{old}", 1)
    assert ch3.closed()
    assert c.d.count(f"command channel listening on 127.0.0.1#{c.port}") == 1
    # an empty statement stops every listener
    c.reconfigure(controls="")
    c.d.wait_count(f"stopping command channel on 127.0.0.1#{c.port}", 1)
    with pytest.raises(ConnectionRefusedError):
        c.channel()


def test_allow_list_rejects(ctl):
    c = ctl(controls=lambda p: inet(p, allow="127.0.0.2;"))
    ch = c.channel()
    assert ch.closed()
    c.d.wait_count("rejected command channel message from 127.0.0.1#", 1)
    r = c.tarnctl("status")
    # Closed at once: an end of file, or a reset when the request was already in.
    assert r.status == 1
    assert "connection to remote host closed" in r.stderr or "recv failed: connection reset" in r.stderr


def test_keys(ctl, workdir):
    # a defined and an undefined name; the listed name in other case
    c = ctl(controls=lambda p: inet(p, keys=("CTL-Key", "missing")))
    port = c.port
    assert f"couldn't find key 'missing' for use with command channel 127.0.0.1#{port}" in c.d.text()
    assert c.tarnctl("status").status == 0
    # the longest secret, 1024 decoded bytes, is taken
    big = os.urandom(1024)
    c.reconfigure(keys=key_stmt("ctl-key", base64.b64encode(big).decode()))
    assert c.channel().command(big, "null") is not None


def test_unix_listener(ctl, workdir):
    path = str(workdir / "ctl.sock")
    uid, gid = os.getuid(), os.getgid()
    unix = f'unix "{path}" perm 384 owner {uid} group {gid} keys {{ ctl-key; }};'
    # a stale socket file is replaced
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(path)
    stale.close()
    c = ctl(controls=unix)
    st = os.stat(path)
    assert stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600
    assert (st.st_uid, st.st_gid) == (uid, gid)
    r = c.tarnctl("-s", path, "status")
    assert r.status == 0 and r.stdout.endswith("server is up and running\n")
    assert ccmsg.Channel.unix(path).command(SECRET, "null") is not None
    c.d.stop()
    assert not os.path.exists(path)
    # a regular file at the path is left alone and the listener refused
    with open(path, "w") as f:
        f.write("keep")
    c.d.start("-g")
    assert f"couldn't add command channel {path}: " in c.d.text()
    assert open(path).read() == "keep"


def fill_pending_send(port):
    """A connection whose replies pile up unread until the daemon's send waits."""
    ch = ccmsg.Channel.tcp(port, rcvbuf=1024)
    ch.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    assert ch.command(SECRET, "null") is not None
    ch.sock.setblocking(False)
    # The daemon reads the next request only once a reply is sent, so our
    # sends stall only when its reply send waits.
    pending = b""
    for _ in range(100000):
        if not pending:
            ch.serial += 1
            pending = ccmsg.frame(ccmsg.sign(SECRET, ccmsg.request("status", serial=ch.serial, nonce=ch.nonce)))
        try:
            pending = pending[ch.sock.send(pending):]
        except BlockingIOError:
            time.sleep(0.5)
            try:
                pending = pending[ch.sock.send(pending):]
            except BlockingIOError:
                return ch
    raise AssertionError("the daemon's reply send never waited")


def drained_to_eof(ch, timeout=20):
    """Reads everything the daemon sent; true when the connection then ends."""
    ch.sock.setblocking(True)
    ch.sock.settimeout(timeout)
    try:
        while ch.sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def test_stop_with_reply_in_flight(ctl):
    c = ctl()
    ch = fill_pending_send(c.port)
    time.sleep(0.5)
    start = time.monotonic()
    assert c.tarnctl("stop").status == 0
    assert c.d.wait(15) == 0 and time.monotonic() - start < 10
    assert f"stopping command channel on 127.0.0.1#{c.port}" in c.d.text()
    ch.close()


def test_connection_cut_at_60_seconds(ctl):
    """Connections end 60 s after their accept, one busy with requests and one with a reply in flight."""
    c = ctl()
    stuck = fill_pending_send(c.port)
    busy = c.channel()
    start = time.monotonic()
    replies = 0
    while time.monotonic() - start < 70:
        if busy.command(SECRET, "null") is None:
            break
        replies += 1
        time.sleep(1)
    elapsed = time.monotonic() - start
    assert replies > 50 and 55 < elapsed < 65, (replies, elapsed)
    assert drained_to_eof(stuck)
    assert c.tarnctl("status").status == 0
    assert c.d.stop() == 0
    assert "still in use" not in c.d.text()


# ---- tarnctl ----

def test_tarnctl_options_and_config(ctl, workdir, run):
    c = ctl()
    keyfile = workdir / "tarnctl.key"
    keyfile.write_text(key_stmt("ctl-key"))
    r = run("tarnctl", "-c", workdir / "nope.conf", "-k", keyfile, "-p", c.port, "status")
    assert r.status == 1 and f"tarnctl: {workdir}/nope.conf does not exist" in r.stderr
    # key-file mode: 127.0.0.1 with the file's key; -p applies
    r = run("tarnctl", "-k", keyfile, "-p", c.port, "status")
    assert r.status == 0 and "WARNING" not in r.stderr, r
    for p in ("0", "65536", "abc", "12abc"):
        r = c.tarnctl("-p", p, "status")
        assert r.status == 1 and f"tarnctl: port '{p}' out of range" in r.stderr
    r = c.tarnctl("-b", "junk", "status")
    assert r.status == 0
    r = c.tarnctl("-x")
    assert r.status == 1 and "tarnctl: invalid argument -x" in r.stderr and "Usage: " in r.stderr
    r = run("tarnctl", "-h")
    assert r.status == 0 and r.stderr.startswith("Usage: ") and "  *restart\tRestart the server.\n" in r.stderr
    assert "tsig-delete keyname [view]\t\n" in r.stderr and r.stderr.endswith("Version: 0.1.0\n")
    assert run("tarnctl", "-c", c.conf).status == 1

    def conf(text):
        f = workdir / "t.conf"
        f.write_text(text)
        return f
    opts = f"options {{ default-server 127.0.0.1; default-port {c.port}; }};\n"
    for text, err in (
            (key_stmt("ctl-key", alg="hmac-sha256") + opts.replace("};", "default-key ctl-key; };", 1),
             "unsupported algorithm: hmac-sha256"),
            (opts, "get default key: not found"),
            (key_stmt("ctl-key") + f"server 127.0.0.1 {{ port {c.port}; }};\n",
             "no server specified and no default"),
            (key_stmt("ctl-key") + opts.replace("};", "default-key other; };", 1),
             "no key definition for name other"),
            (key_stmt("ctl-key") + f"options {{ default-server 127.0.0.1; default-key ctl-key; default-port 0; }};",
             "port 0 out of range")):
        r = run("tarnctl", "-c", conf(text), "status")
        assert r.status == 1 and err in r.stderr, (text, r)
    # HMAC-MD5 in capitals; a server statement named in other case, without key (default-key applies)
    text = (key_stmt("ctl-key", alg="HMAC-MD5") + "options { default-key ctl-key; };\n" +
            f"server LOCALHOST.test {{ port {c.port}; addresses {{ 127.0.0.1; }}; }};\n")
    r = run("tarnctl", "-c", conf(text), "-s", "localhost.TEST", "status")
    assert r.status == 0, r
    # eleven addresses: ten kept, the eleventh dropped with a warning; the first refuses (-V tells)
    dead = free_port()
    addrs = " ".join(f"127.0.0.{i} port {dead};" for i in range(1, 11)) + " 127.0.0.11;"
    text = key_stmt("ctl-key") + f"server s {{ key ctl-key; addresses {{ {addrs} }}; }};\n"
    r = run("tarnctl", "-c", conf(text), "-s", "s", "status")
    assert r.stderr.count("too many address: 127.0.0.11#") == 1 and r.status == 1
    text = key_stmt("ctl-key") + f"server s {{ key ctl-key; addresses {{ 127.0.0.1 port {dead}; 127.0.0.1 port {c.port}; }}; }};\n"
    r = run("tarnctl", "-V", "-c", conf(text), "-s", "s", "status")
    assert r.status == 0 and f"connection failed: 127.0.0.1#{dead}: " in r.stderr
    assert f"using server s (127.0.0.1#{c.port})" in r.stderr
    # a daemon that does not know the key closes the connection
    text = key_stmt("ctl-key", B64_2) + opts.replace("};", "default-key ctl-key; };", 1)
    r = run("tarnctl", "-c", conf(text), "status")
    assert r.status == 1 and "tarnctl: connection to remote host closed\nThis may indicate that\n" in r.stderr


def test_tarnctl_restart_never_connects(run, workdir):
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    lsock.settimeout(0.5)
    p = lsock.getsockname()[1]
    (workdir / "t.conf").write_text(key_stmt("k") + f"options {{ default-server 127.0.0.1; default-key k; default-port {p}; }};\n")
    r = run("tarnctl", "-c", workdir / "t.conf", "restart")
    assert r.status == 1 and "tarnctl: 'restart' is not implemented" in r.stderr
    with pytest.raises(socket.timeout):
        lsock.accept()


class FakeServer:
    """A control server built on ccmsg.py that answers the second request with `final(request, nonce)`."""

    def __init__(self, final):
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(1)
        self.port = self.lsock.getsockname()[1]
        self.final = final
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        s, _ = self.lsock.accept()
        ch = ccmsg.Channel(s)
        req = ccmsg.verify(SECRET, ch.read_frame())
        nonce = 4242
        rep = [("_ctrl", [("_tim", int(time.time())), ("_exp", int(time.time()) + 60),
                          ("_serial", req["_ctrl"]["_serial"]), ("_reply", 1), ("_nonce", nonce)]), ("_data", [])]
        ch.send(ccmsg.sign(SECRET, rep))
        req = ccmsg.verify(SECRET, ch.read_frame())
        ch.send(ccmsg.sign(SECRET, self.final(req, nonce)))
        ch.closed(5)


def reply_msg(req, nonce, tim=None, data=()):
    tim = int(time.time()) if tim is None else tim
    return [("_ctrl", [("_tim", tim), ("_exp", tim + 60), ("_serial", req["_ctrl"]["_serial"]), ("_reply", 1),
                       ("_nonce", nonce)]), ("_data", list(data))]


def test_tarnctl_replies(run, workdir):
    def go(final):
        f = FakeServer(final)
        (workdir / "t.conf").write_text(
            key_stmt("k") + f"options {{ default-server 127.0.0.1; default-key k; default-port {f.port}; }};\n")
        return run("tarnctl", "-c", workdir / "t.conf", "zap", "it", timeout=20)

    seen = {}

    def echo(req, nonce):
        seen.update(req)
        return reply_msg(req, nonce, data=[("err", "it broke"), ("text", "some text")])
    r = go(echo)
    assert r.status == 1 and r.stdout == "some text\n" and "tarnctl: 'zap' failed: it broke\n" in r.stderr
    assert seen["_data"]["type"] == "zap it" and seen["_ctrl"]["_nonce"] == 4242
    r = go(lambda req, nonce: reply_msg(req, nonce, data=[("text", "")]))
    assert r.status == 0 and r.stdout == "" and r.stderr == ""
    # a reply with another nonce or an old time is a replay or a forgery
    r = go(lambda req, nonce: reply_msg(req, nonce + 1))
    assert r.status == 1 and "tarnctl: parse message: authentication failure" in r.stderr
    r = go(lambda req, nonce: reply_msg(req, nonce, tim=int(time.time()) - 1000))
    assert r.status == 1 and "tarnctl: parse message: time skew" in r.stderr


@pytest.mark.skipif(not netns_available(), reason="needs root for namespaces")
def test_defaults_in_a_namespace(workdir):
    """No controls statement: 127.0.0.1#953 (and ::1) keyed from /usr/local/etc/tarnctl.key; tarnctl's
    own default files."""
    here = pathlib.Path(__file__).parent
    p = subprocess.run(["unshare", "--net", "--mount", sys.executable, str(here / "ctl_netns.py"),
                        program("tarnsrv").rsplit("/", 1)[0], str(workdir)],
                       cwd=here, capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    out = json.loads(p.stdout)
    etc = "/usr/local/etc"
    assert out["neither"]["status"] == 1
    assert f"neither {etc}/tarnctl.conf nor {etc}/tarnctl.key was found" in out["neither"]["stderr"]
    assert out["keyfile_status"]["status"] == 0, out["keyfile_status"]
    assert out["keyfile_status"]["stdout"].endswith("server is up and running\n")
    assert "WARNING" not in out["keyfile_status"]["stderr"]
    assert "command channel listening on 127.0.0.1#953" in out["keyfile_log"]
    assert out["both_files"]["status"] == 0
    assert (f"WARNING: key file ({etc}/tarnctl.key) exists, but using default configuration file "
            f"({etc}/tarnctl.conf)\n") in out["both_files"]["stderr"]
    assert "couldn't find key 'nokey' for use with command channel 127.0.0.1#5953" in out["nokeys_log"]
    assert out["nokeys_status"]["status"] == 0, out["nokeys_status"]
    assert "secret for key 'ctl-key' on command channel: " in out["bigsecret_log"]
    assert "command channel listening" not in out["bigsecret_log"]
    assert "couldn't add command channel 127.0.0.1#953: file not found" in out["nofile_log"]
    assert out["nofile_running"]
