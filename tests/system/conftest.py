"""System-test harness: real programs from the build tree, on 127.0.0.1, each test in its own directory.

Vocabulary:
    run(prog, *args)           -> Result(status, stdout, stderr)
    start(prog, *args, wait=)  -> Process, started and waited for until a line appears
    port                       -> a free high port on 127.0.0.1 (UDP and TCP)
Every process a test starts is stopped by its own pid when the test ends.
"""
import os
import pathlib
import signal
import socket
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("TARN_BUILD", ROOT / "build-san"))
BIN = BUILD / "bin"


def program(name):
    path = BIN / name
    if not path.exists():
        pytest.skip(f"{name} is not built")
    return str(path)


class Result:
    def __init__(self, status, stdout, stderr):
        self.status, self.stdout, self.stderr = status, stdout, stderr

    def __repr__(self):
        return f"Result(status={self.status}, stdout={self.stdout!r}, stderr={self.stderr!r})"


class Process:
    """A long-running program; its output goes to a log file in the test directory."""

    def __init__(self, argv, cwd, log, env):
        self.log = log
        self._out = open(log, "wb")
        self.proc = subprocess.Popen(argv, cwd=cwd, stdout=self._out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        self.pid = self.proc.pid

    def text(self):
        return pathlib.Path(self.log).read_text(errors="replace")

    def wait_for(self, needle, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in self.text():
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"{needle!r} not seen; status {self.proc.poll()}; log:\n{self.text()}")

    def signal(self, sig):
        if self.proc.poll() is None:
            os.kill(self.pid, sig)

    def stop(self, timeout=10.0):
        """SIGTERM by pid, then SIGKILL by pid if it does not go; returns the exit status."""
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait(timeout)
        self._out.close()
        return self.proc.returncode


# Ports are handed out below the kernel's ephemeral range (32768 and up here), one slice per xdist
# worker: a port the kernel chose and this helper let go could be taken by any client socket of a
# parallel test before the test binds it.
_PORTS_LOW, _PORTS_HIGH = 10000, 32768
_next_port = None


def free_port():
    """A high port free for both UDP and TCP on 127.0.0.1."""
    global _next_port
    workers = max(1, int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1")))
    worker = int(os.environ.get("PYTEST_XDIST_WORKER", "gw0").lstrip("gw") or 0) % workers
    size = (_PORTS_HIGH - _PORTS_LOW) // workers
    first = _PORTS_LOW + worker * size
    if _next_port is None:
        _next_port = first
    for _ in range(size):
        port = _next_port
        _next_port = first + (_next_port + 1 - first) % size
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            try:
                t.bind(("127.0.0.1", port))
                u.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise RuntimeError("no free port")


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def port():
    return free_port()


@pytest.fixture
def run(workdir):
    def _run(prog, *args, input=None, timeout=60, env=None):
        full_env = dict(os.environ, **(env or {}))
        p = subprocess.run([program(prog), *map(str, args)], cwd=workdir, input=input,
                           capture_output=True, text=True, timeout=timeout, env=full_env)
        return Result(p.returncode, p.stdout, p.stderr)
    return _run


@pytest.fixture
def start(workdir):
    procs = []

    def _start(prog, *args, wait=None, timeout=20.0, env=None):
        full_env = dict(os.environ, **(env or {}))
        log = workdir / f"{prog}.{len(procs)}.log"
        p = Process([program(prog), *map(str, args)], workdir, log, full_env)
        procs.append(p)
        if wait:
            p.wait_for(wait, timeout)
        return p

    yield _start
    for p in procs:
        p.stop()
