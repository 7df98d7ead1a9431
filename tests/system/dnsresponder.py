"""A scripted DNS peer for the lookup-tool tests: dnspython on 127.0.0.1, UDP and TCP.

    with Responder(port, handler) as r:   # handler(query, wire, transport) -> reply
        ...                               # r.queries: [(dns.message.Message, transport)]

In a namespace of its own (tools without a port option): run_in_netns starts
this file under `unshare --net --mount` with loopback up, a resolver file of the
test's own bind-mounted on /etc/resolv.conf, the responder on 127.0.0.1 port 53,
and the program; it returns (status, stdout, stderr, query texts).

With a keyring, signed queries are verified (a failure is logged as the
exception in place of the query) and make_response signs the reply.
The handler returns a dns.message.Message, raw bytes (sent as they are), or None
(silence). Loops are bounded by a poll timeout and the stop flag.
"""
import importlib
import json
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import threading

import dns.message
import dns.rrset


def answer(query, *records):
    """A reply to query whose answer holds the records given as master-file texts."""
    reply = dns.message.make_response(query)
    for text in records:
        rrset = dns.rrset.from_text(*text.split(None, 4))
        found = reply.find_rrset(reply.answer, rrset.name, rrset.rdclass, rrset.rdtype, create=True)
        found.update_ttl(rrset.ttl)
        found.union_update(rrset)
    return reply


def default_handler(query, wire, transport):
    return answer(query, f"{query.question[0].name} 300 IN A 192.0.2.1")


class Responder:
    def __init__(self, port, handler=default_handler, keyring=None, address="127.0.0.1"):
        self.port, self.handler, self.keyring = port, handler, keyring
        self.queries = []
        self.peers = []  # (address, port) of each UDP query
        self.errors = []
        self._stop = threading.Event()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((address, port))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((address, port))
        self.tcp.listen(8)
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self.thread.join(5)
        self.udp.close()
        self.tcp.close()

    def _reply(self, wire, transport):
        try:
            query = dns.message.from_wire(wire, keyring=self.keyring)
        except Exception as e:  # a query we cannot read (or verify) gets no answer
            e.wire = wire
            self.queries.append((e, transport))
            return None
        self.queries.append((query, transport))
        try:
            reply = self.handler(query, wire, transport)
        except Exception as e:  # a broken handler must not stop the loop
            self.errors.append(e)
            return None
        if reply is None or isinstance(reply, (bytes, list)):
            return reply
        return reply.to_wire(max_size=65535)

    def _serve_tcp(self, conn):
        conn.settimeout(2)
        with conn:
            try:
                head = conn.recv(2)
                if len(head) < 2:
                    return
                length = struct.unpack("!H", head)[0]
                wire = b""
                while len(wire) < length:
                    chunk = conn.recv(length - len(wire))
                    if not chunk:
                        return
                    wire += chunk
                out = self._reply(wire, "tcp")
                if out is None:
                    return
                # A list: several messages on the stream (transfers), each framed.
                for msg in out if isinstance(out, list) else [out]:
                    if isinstance(msg, dns.message.Message):
                        msg = msg.to_wire(max_size=65535)
                    conn.sendall(struct.pack("!H", len(msg)) + msg)
            except OSError:
                return

    def _serve(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self.udp, self.tcp], [], [], 0.1)
            for sock in ready:
                if sock is self.udp:
                    wire, addr = self.udp.recvfrom(65535)
                    self.peers.append(addr)
                    out = self._reply(wire, "udp")
                    for msg in (out if isinstance(out, list) else [out] if out is not None else []):
                        if isinstance(msg, dns.message.Message):
                            msg = msg.to_wire(max_size=65535)
                        self.udp.sendto(msg, addr)
                else:
                    conn, _ = self.tcp.accept()
                    self._serve_tcp(conn)


def netns_available():
    """Namespaces need root, unshare and mount."""
    return os.geteuid() == 0 and shutil.which("unshare") is not None and shutil.which("mount") is not None


def _loopback_up():
    """Sets IFF_UP on lo (SIOCGIFFLAGS, SIOCSIFFLAGS) in the new network namespace."""
    import fcntl
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifreq = fcntl.ioctl(s, 0x8913, struct.pack("16sH14x", b"lo", 0))
        flags = struct.unpack("16sH14x", ifreq)[1]
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", flags | 0x1))


def run_in_netns(handler, resolv_conf, argv, stdin=None, timeout=60, env=None):
    """Runs argv against a responder on port 53 in a fresh network and mount namespace.

    handler is "module:function" importable from this directory.
    """
    here = os.path.dirname(os.path.abspath(__file__))
    cmd = ["unshare", "--net", "--mount", sys.executable, os.path.abspath(__file__), handler, resolv_conf,
           json.dumps(stdin)] + list(argv)
    proc = subprocess.run(cmd, cwd=here, capture_output=True, text=True, timeout=timeout, env=env)
    if proc.returncode != 0:
        raise AssertionError(f"namespace run failed: {proc.stderr}")
    out = json.loads(proc.stdout)
    return out["status"], out["stdout"], out["stderr"], out["queries"]


def _netns_main(handler, resolv_conf, stdin, argv):
    import tempfile
    _loopback_up()
    with tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False) as f:
        f.write(resolv_conf)
        conf = f.name
    subprocess.run(["mount", "--bind", conf, "/etc/resolv.conf"], check=True)
    module, func = handler.split(":")
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    fn = getattr(importlib.import_module(module), func)
    with Responder(53, fn) as r:
        env = dict(os.environ, LC_ALL="C.UTF-8", HOME=tempfile.gettempdir())
        proc = subprocess.run(argv, input=stdin, capture_output=True, text=True, timeout=50, env=env)
        queries = [q.to_text() if hasattr(q, "to_text") else repr(q) for q, _ in r.queries]
    os.unlink(conf)
    json.dump({"status": proc.returncode, "stdout": proc.stdout, "stderr": proc.stderr, "queries": queries},
              sys.stdout)


if __name__ == "__main__":
    _netns_main(sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), sys.argv[4:])
