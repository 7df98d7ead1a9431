"""An independent control-channel peer, written from lib/qelcc/FORMAT.md with hmac and hashlib.

Messages are lists of (key, value) pairs; a value is str or bytes (text), int (unsigned 32-bit)
or a list (a table).

    msg = request("status", serial=7, tim=now, nonce=n)
    wire = sign(SECRET, msg)
    c = Channel.tcp(port); c.send(wire); reply = c.reply(SECRET)   # dict of dicts, or None on close
"""
import hashlib
import hmac
import os
import socket
import struct
import time

TEXT, UINT32, TABLE = 1, 2, 3


def encode(table):
    out = b""
    for key, value in table:
        k = key.encode()
        if isinstance(value, list):
            vtype, v = TABLE, encode(value)
        elif isinstance(value, int):
            vtype, v = UINT32, struct.pack(">I", value)
        else:
            vtype, v = TEXT, value.encode() if isinstance(value, str) else value
        out += bytes([len(k)]) + k + bytes([vtype]) + struct.pack(">I", len(v)) + v
    return out


def sign_bytes(secret, table_bytes):
    mac = hmac.new(secret, b"\x01\x01" + table_bytes, hashlib.md5).digest()
    return b"\x01\x01\x10" + mac + table_bytes


def sign(secret, table):
    return sign_bytes(secret, encode(table))


def decode_table(data):
    out, i = {}, 0
    while i < len(data):
        klen = data[i]
        key = data[i + 1:i + 1 + klen].decode()
        vtype = data[i + 1 + klen]
        (vlen,) = struct.unpack(">I", data[i + 2 + klen:i + 6 + klen])
        v = data[i + 6 + klen:i + 6 + klen + vlen]
        i += 6 + klen + vlen
        if key in out:
            raise ValueError("duplicate key")
        out[key] = decode_table(v) if vtype == TABLE else struct.unpack(">I", v)[0] if vtype == UINT32 else v.decode()
    return out


def verify(secret, wire):
    """The decoded message; ValueError when the header or the MAC is wrong."""
    if wire[:3] != b"\x01\x01\x10":
        raise ValueError("bad header")
    mac = hmac.new(secret, b"\x01\x01" + wire[19:], hashlib.md5).digest()
    if not hmac.compare_digest(mac, wire[3:19]):
        raise ValueError("bad MAC")
    return decode_table(wire[19:])


def request(command, serial=1, tim=None, exp="default", nonce=None, ctrl_extra=(), data=None):
    """A request; exp=None leaves _exp out, command=None leaves type out."""
    tim = int(time.time()) if tim is None else tim
    ctrl = [("_tim", tim)]
    if exp is not None:
        ctrl.append(("_exp", tim + 60 if exp == "default" else exp))
    ctrl.append(("_serial", serial))
    if nonce is not None:
        ctrl.append(("_nonce", nonce))
    ctrl += list(ctrl_extra)
    if data is None:
        data = [] if command is None else [("type", command)]
    return [("_ctrl", ctrl), ("_data", data)]


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


class Channel:
    """One stream connection to a control listener."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(10)
        self.serial = int.from_bytes(os.urandom(2), "big")
        self.nonce = None

    @classmethod
    def tcp(cls, port, host="127.0.0.1", rcvbuf=None):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.connect((host, port))
        return cls(s)

    @classmethod
    def unix(cls, path):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        return cls(s)

    def send(self, wire, framed=True):
        self.sock.sendall(frame(wire) if framed else wire)

    def read_frame(self):
        """The next frame's bytes, or None when the peer closed."""
        head = self._read(4)
        if head is None:
            return None
        (n,) = struct.unpack(">I", head)
        return self._read(n)

    def _read(self, n):
        buf = b""
        while len(buf) < n:
            try:
                chunk = self.sock.recv(n - len(buf))
            except ConnectionResetError:
                return None
            if not chunk:
                return None
            buf += chunk
        return buf

    def reply(self, secret):
        wire = self.read_frame()
        return None if wire is None else verify(secret, wire)

    def command(self, secret, text, **kw):
        """Sends text with the connection's nonce (none before the first reply) and returns the reply."""
        self.serial += 1
        kw.setdefault("nonce", self.nonce)
        self.send(sign(secret, request(text, serial=self.serial, **kw)))
        r = self.reply(secret)
        if r is not None:
            self.nonce = r["_ctrl"]["_nonce"]
        return r

    def closed(self, timeout=10):
        """Whether the peer closes the connection (without sending anything first)."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()
