"""A tarnsrv daemon for system tests, on 127.0.0.1 and a free high port, in the test's directory.

    d = daemon()                    # writes tarnsrv.conf (local settings, see local_conf)
    d.start("-g")                   # waits for "running"
    d.reload()                      # SIGHUP, waits for the next "running"
    assert d.stop() == 0            # SIGTERM by pid
Its files: d.conf, d.pidfile, d.keyfile; d.text() is what it logged.
"""
import os
import pathlib
import signal
import subprocess
import threading
import time

import pytest

from conftest import BIN, Process


def daemon_program(name="tarnsrv"):
    """The daemon (or its zavade link) in the build tree."""
    path = BIN / name
    if not path.is_file():
        pytest.skip(f"{name} is not built")
    return str(path)


def local_conf(workdir, port, options="", extra=""):
    """A configuration that stays on this machine: explicit files, loopback only, no recursion or notify.

    `options` adds option lines; a pid-file or session-keyfile given there replaces the default one."""
    lines = [f'directory "{workdir}";', f'pid-file "{workdir}/run/tarnsrv.pid";',
             f'session-keyfile "{workdir}/run/session.key";', f"listen-on port {port} {{ 127.0.0.1; }};",
             "listen-on-v6 { none; };", "recursion no;", "notify no;"]
    lines = [l for l in lines if l.split()[0] not in options.split()]
    body = "".join(f"\t{l}\n" for l in lines)
    return f"options {{\n{body}{options}}};\ncontrols {{ }};\n{extra}"


class DaemonProcess(Process):
    """Process, with an optional hook run in the child before the daemon starts (resource limits)."""

    def __init__(self, argv, cwd, log, env, preexec_fn=None):
        self.log = log
        self._out = open(log, "wb")
        # With a hook (a file-size limit, say) the output goes through a pipe,
        # which no such limit touches, and is copied to the log here.
        out = subprocess.PIPE if preexec_fn else self._out
        self.proc = subprocess.Popen(argv, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env, start_new_session=True,
                                     preexec_fn=preexec_fn)
        self.pid = self.proc.pid
        if preexec_fn:
            def copy(src=self.proc.stdout, dst=self._out):
                for chunk in iter(lambda: src.read1(4096), b""):
                    dst.write(chunk)
                    dst.flush()
            threading.Thread(target=copy, daemon=True).start()


class Daemon:
    def __init__(self, workdir, port, options="", extra=""):
        self.workdir = pathlib.Path(workdir)
        self.port = port
        self.conf = self.workdir / "tarnsrv.conf"
        self.pidfile = self.workdir / "run" / "tarnsrv.pid"
        self.keyfile = self.workdir / "run" / "session.key"
        self.proc = None
        self.write_conf(options, extra)

    def write_conf(self, options="", extra=""):
        self.conf.write_text(local_conf(self.workdir, self.port, options, extra))

    def start(self, *args, wait="running", timeout=30.0, name="tarnsrv", preexec_fn=None):
        log = self.workdir / f"{name}.log"
        argv = [daemon_program(name), "-c", str(self.conf), *map(str, args)]
        self.proc = DaemonProcess(argv, self.workdir, log, dict(os.environ), preexec_fn=preexec_fn)
        if wait:
            self.proc.wait_for(wait, timeout)
        return self

    def text(self):
        return self.proc.text()

    def count(self, needle):
        return self.text().count(needle)

    def wait_count(self, needle, n, timeout=30.0):
        """Wait until needle was logged at least n times."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.count(needle) >= n:
                return
            if self.proc.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"{needle!r} not seen {n} times; log:\n{self.text()}")

    def reload(self, timeout=30.0):
        """SIGHUP; returns once the reload has logged its outcome and, on success, "running" and
        the zones' outcome (which may come after "running")."""
        failed = self.count("reloading configuration failed")
        done = self.count("reloading configuration succeeded") + failed
        running = self.count("running")
        zones = self.count("reloading zones succeeded") + self.count("reloading zones failed")
        self.proc.signal(signal.SIGHUP)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            t = self.text()
            if t.count("reloading configuration failed") + t.count("reloading configuration succeeded") > done:
                if t.count("reloading configuration failed") > failed:  # this reload's, not an earlier one
                    return
                zones_done = t.count("reloading zones succeeded") + t.count("reloading zones failed") > zones
                if t.count("running") > running and zones_done:
                    return
            time.sleep(0.05)
        raise AssertionError(f"reload not finished; log:\n{self.text()}")

    def stop(self, timeout=20.0):
        return self.proc.stop(timeout)

    def wait(self, timeout=30.0):
        """The exit status of a daemon that ends by itself."""
        try:
            return self.proc.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"still running; log:\n{self.text()}")


@pytest.fixture
def daemon(workdir, port):
    made = []

    def _daemon(options="", extra=""):
        d = Daemon(workdir, port, options, extra)
        made.append(d)
        return d

    yield _daemon
    for d in made:
        if d.proc is not None:
            d.stop()
