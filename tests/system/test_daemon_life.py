"""The daemon's process life: start-up, files, reload, shutdown, logging set-up, command line."""
import base64
import os
import pathlib
import re
import resource
import signal
import stat
import subprocess
import time

import pytest

from conftest import BUILD
from daemon import daemon, daemon_program, local_conf  # noqa: F401  (fixture)


def key_lines(path):
    return pathlib.Path(path).read_text().split("\n")


def secret_of(path):
    m = re.search(r'secret "([^"]*)";', pathlib.Path(path).read_text())
    return m.group(1)


def gone(pid, timeout=20.0):
    """True once pid has ended (a zombie counts as ended)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            state = pathlib.Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0]
        except FileNotFoundError:
            return True
        if state == "Z":
            return True
        time.sleep(0.05)
    return False


def test_foreground_start_files_and_orderly_exit(daemon, workdir):
    d = daemon().start("-g")
    text = d.text()
    for line in ("starting TARN ", f"loading configuration from '{d.conf}'", "all zones loaded", "running"):
        assert line in text
    assert text.index("all zones loaded") < text.index("running")
    assert re.search(r"starting TARN \d+\.\d+\.\d+ -c \S+ -g\n", text)

    # The run directory was made for the pid and key files.
    assert d.pidfile.read_text() == f"{d.proc.pid}\n"
    assert stat.S_IMODE(d.pidfile.stat().st_mode) == 0o644
    assert stat.S_IMODE(d.keyfile.stat().st_mode) == 0o600
    lines = key_lines(d.keyfile)
    assert lines[0] == 'key "local-ddns" {'
    assert lines[1] == "\talgorithm hmac-sha256;"
    assert re.fullmatch(r'\tsecret "[A-Za-z0-9+/]{43}=";', lines[2])
    assert len(base64.b64decode(secret_of(d.keyfile))) == 32
    assert lines[3:] == ["};", ""]

    assert d.stop() == 0
    text = d.text()
    assert "shutting down" in text and text.rstrip().endswith("exiting")
    assert not d.pidfile.exists() and not d.keyfile.exists()


def test_daemonized_parent_waits_for_the_child(daemon, workdir):
    logfile = workdir / "daemon.log"
    d = daemon(extra=f'logging {{ channel f {{ file "{logfile}"; print-time yes; }};'
                     f' category default {{ f; }}; }};\n')
    d.start(wait=None)
    assert d.wait() == 0
    # The start byte comes after the zones are loaded.
    assert "all zones loaded" in logfile.read_text()
    child = int(d.pidfile.read_text())
    assert child != d.proc.pid
    deadline = time.monotonic() + 10
    while "running" not in logfile.read_text() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert "running" in logfile.read_text()
    os.kill(child, signal.SIGTERM)
    assert gone(child)
    assert "exiting" in logfile.read_text()
    assert not d.pidfile.exists()


@pytest.mark.parametrize("args", [[], ["-f"]], ids=["daemonized", "foreground"])
def test_closed_standard_descriptors_name_the_null_device(daemon, args):
    """Started with standard input, output and error closed, the daemon opens nothing in their
    place: the start-up pipe (which the child's redirection would close) and the sockets get
    other numbers."""
    def close_standard_descriptors():
        for fd in (0, 1, 2):
            os.close(fd)

    d = daemon()
    d.start(*args, wait=None, preexec_fn=close_standard_descriptors)
    status = d.wait() if not args else 0
    deadline = time.monotonic() + 30
    while not d.pidfile.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    pid = int(d.pidfile.read_text())
    try:
        assert status == 0  # the parent got the start byte
        assert [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in (0, 1, 2)] == ["/dev/null"] * 3
    finally:
        os.kill(pid, signal.SIGTERM)
        assert gone(pid)


@pytest.mark.parametrize("args", [["-g"], []], ids=["foreground", "daemonized"])
def test_broken_configuration_ends_the_first_load(daemon, args):
    d = daemon(options="\tbogus-option yes;\n")
    d.start(*args, wait=None)
    assert d.wait() == 1
    if args:
        text = d.text()
        assert "loading configuration: " in text
        assert "exiting (due to fatal error)" in text


@pytest.mark.parametrize("args", [["-g"], []], ids=["foreground", "daemonized"])
def test_first_load_failing_late_takes_its_files_away(daemon, args):
    """A first load that fails after the pid file and the session key were written (here in the
    view's configuration) removes them as it ends the process."""
    d = daemon(options='\tmanaged-keys-directory "missing";\n')
    d.start(*args, wait=None)
    assert d.wait() == 1
    if args:
        text = d.text()
        assert text.index("generating session key") < text.index("invalid managed-keys-directory missing: ")
        assert "exiting (due to fatal error)" in text
    assert d.pidfile.parent.is_dir()
    assert not d.pidfile.exists() and not d.keyfile.exists()


def test_reload_keeps_or_remakes_the_session_key(daemon):
    d = daemon().start("-g")
    before = d.keyfile.read_text()
    inode = d.keyfile.stat().st_ino

    d.reload()
    text = d.text()
    for line in ("received SIGHUP signal to reload zones", "reloading configuration succeeded",
                 "reloading zones succeeded"):
        assert line in text
    assert d.count("all zones loaded") == 2 and d.count("running") == 2
    assert d.keyfile.read_text() == before and d.keyfile.stat().st_ino == inode

    d.write_conf(options="\tsession-keyalg hmac-sha512;\n")
    d.reload()
    assert "\talgorithm hmac-sha512;" in key_lines(d.keyfile)
    assert len(secret_of(d.keyfile)) == 88 and secret_of(d.keyfile) not in before

    d.write_conf(options="\tsession-keyalg hmac-bogus;\n")
    d.reload()
    assert "session-keyalg: unsupported or unknown algorithm 'hmac-bogus' (keeping current key)" in d.text()
    assert len(secret_of(d.keyfile)) == 88

    d.write_conf(options="\tsession-keyfile none;\n")
    d.reload()
    assert not d.keyfile.exists()
    assert d.stop() == 0


def test_unknown_key_algorithm_at_start_runs_without_key(daemon):
    d = daemon(options="\tsession-keyalg hmac-sha256-8;\n").start("-g")
    text = d.text()
    assert "session-keyalg: unsupported or unknown algorithm 'hmac-sha256-8'\n" in text
    assert not d.keyfile.exists()
    assert d.stop() == 0


def test_broken_reload_keeps_running_in_its_directory(daemon, workdir):
    d = daemon().start("-g")
    cwd = os.readlink(f"/proc/{d.proc.pid}/cwd")
    other = workdir / "elsewhere"
    other.mkdir()
    # The directory clause is acted on while parsing; the error comes later.
    d.conf.write_text(local_conf(workdir, d.port).replace(f'directory "{workdir}"', f'directory "{other}"')
                      + "zone {\n")
    d.reload()
    assert "reloading configuration failed: " in d.text()
    assert os.readlink(f"/proc/{d.proc.pid}/cwd") == cwd
    assert d.count("running") == 1
    d.write_conf()
    d.reload()
    assert d.count("running") == 2
    assert d.stop() == 0


def test_sighup_burst_loses_no_reload(daemon):
    d = daemon().start("-g")
    for _ in range(3):
        d.proc.signal(signal.SIGHUP)
    d.wait_count("reloading zones succeeded", 1)
    # The last signal of a burst is never lost: a change made before it is seen.
    d.write_conf(options="\tsession-keyalg hmac-sha384;\n")
    d.proc.signal(signal.SIGHUP)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if d.keyfile.exists() and "hmac-sha384" in d.keyfile.read_text():
            break
        time.sleep(0.05)
    assert "hmac-sha384" in d.keyfile.read_text()
    assert d.count("reloading configuration succeeded") <= 4
    assert d.stop() == 0


def test_file_channel_gets_the_lines(daemon, workdir):
    logfile = workdir / "logs" / "tarnsrv.log"
    logfile.parent.mkdir()
    d = daemon(extra=f'logging {{ channel f {{ file "{logfile}"; print-severity yes; severity info; }};'
                     f' category default {{ f; }}; }};\n')
    d.start("-f", wait=None)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not (logfile.exists() and "running" in logfile.read_text()):
        time.sleep(0.05)
    assert "notice: running" in logfile.read_text()
    assert d.stop() == 0
    assert "exiting" in logfile.read_text()


@pytest.mark.parametrize("channel, message", [
    ('channel two { file "two.log"; syslog daemon; };',
     "channel 'two': exactly one of file, syslog, null, and stderr must be present"),
    ('channel fac { syslog nosuchfacility; };', "channel 'fac': unknown syslog facility 'nosuchfacility'"),
    ('channel dir { file "adir"; };', "qel_file_isplainfile 'adir' failed: "),
], ids=["two-destinations", "unknown-facility", "directory"])
@pytest.mark.parametrize("args", [["-g"], ["-f"]], ids=["g", "f"])
def test_bad_channel_fails_the_first_load(daemon, workdir, channel, message, args):
    (workdir / "adir").mkdir(exist_ok=True)
    d = daemon(extra=f"logging {{ {channel} }};\n")
    d.start(*args, wait=None)
    assert d.wait() == 1
    # Without -g the log is the system log; a bad file is also told on standard error.
    if args == ["-g"] or "isplainfile" in message:
        assert message in d.text()


def test_full_disk_leaves_no_key_file(daemon):
    def no_file_growth():
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.RLIM_INFINITY))

    d = daemon(options="\tpid-file none;\n").start("-g", preexec_fn=no_file_growth)
    assert "failed to generate session key for dynamic DNS: " in d.text()
    assert not d.keyfile.exists()
    assert [p for p in d.keyfile.parent.iterdir()] == []
    assert d.stop() == 0


def test_usage_and_version(run):
    prog = daemon_program()
    for name, first in ((prog, "usage: tarnsrv [-4|-6]"), (str(pathlib.Path(prog).with_name("zavade")),
                                                            "usage: slimrd [-4|-6]")):
        p = subprocess.run([name, "-?"], capture_output=True, text=True, timeout=30)
        assert p.returncode == 0 and p.stderr.startswith(first)
    p = subprocess.run([prog, "-?"], capture_output=True, text=True, timeout=30)
    assert p.stderr == ("usage: tarnsrv [-4|-6] [-c conffile] [-d debuglevel] [-E engine] [-f|-g]\n"
                        "             [-n number_of_cpus] [-p port] [-s] [-t chrootdir] [-u username]\n"
                        "             [-m {usage|trace|record|size|mctx}]\n")
    v = subprocess.run([prog, "-v"], capture_output=True, text=True, timeout=30)
    assert v.returncode == 0 and re.fullmatch(r"TARN \d+\.\d+\.\d+\n", v.stdout)
    big = subprocess.run([prog, "-V"], capture_output=True, text=True, timeout=30)
    lines = big.stdout.splitlines()
    assert big.returncode == 0 and lines[0].startswith(v.stdout.strip() + " <id:") and " built by make with " in lines[0]
    assert len(lines) == 4 and "OpenSSL" in lines[2] and "libxml2" in lines[3]


@pytest.mark.parametrize("args, text", [
    (["-4", "-6"], "cannot specify -4 and -6"),
    (["-c", "a", "-C", "b"], "cannot specify -c and -C"),
    (["-C", "b", "-c", "a"], "cannot specify -c and -C"),
    (["-d", "x"], "debug level 'x' must be numeric"),
    (["-d", "-1"], "debug level '-1' out of range"),
    (["-d", "99999999999"], "debug level '99999999999' out of range"),
    (["-p", "0"], "port '0' out of range"),
    (["-p", "70000"], "port '70000' out of range"),
    (["-m", "usage,bogus"], "unrecognized flag 'bogus'"),
    (["-F"], "unknown option '-F'"),
    (["-Q"], "unknown option '-Q'"),
    (["-x", "1"], "parsing options returned 120"),
    (["-g", "operand"], "extra command line arguments"),
    (["-u", "no-such-user-here"], "user 'no-such-user-here' unknown"),
])
def test_command_line_errors(args, text):
    p = subprocess.run([daemon_program(), *args], capture_output=True, text=True, timeout=30)
    assert p.returncode == 1
    assert p.stderr.endswith(f"tarnsrv: {text}\n")


def test_command_line_settings_reach_the_log(daemon):
    d = daemon().start("-g", "-n", "0", "-T", "bogus")
    assert "unknown -T flag 'bogus\n" in d.text()
    assert re.search(r"found \d+ CPUs?, using 1 worker thread\n", d.text())
    assert d.stop() == 0
    d2 = daemon().start("-g", "-n", "2", "-U", "8")
    assert "using 2 worker threads" in d2.text() and "using 2 UDP listeners per interface" in d2.text()
    assert d2.stop() == 0


def test_long_command_line_is_cut(daemon):
    d = daemon().start("-g", "-T", "y" * 600)
    line = next(l for l in d.text().splitlines() if "starting TARN" in l)
    assert line.endswith("...") and len(line.split("starting TARN ")[1]) < 520
    assert d.stop() == 0


def test_demo_script_runs_the_daemon():
    root = pathlib.Path(__file__).resolve().parents[2]
    prog = pathlib.Path(daemon_program())
    build = prog.parents[2] if prog.parent.name == "tarnsrv" else prog.parents[1]
    env = dict(os.environ, TARN_BUILD=str(build))
    p = subprocess.run([str(root / "scripts" / "demo")], capture_output=True, text=True, timeout=120, env=env)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "demo: tarnsrv started, reloaded and stopped cleanly (exit 0)" in p.stdout
    assert "example.test.\t\t3600\tIN\tSOA\tns1.example.test. hostmaster.example.test. 1 " in p.stdout
    assert "www.example.test.\t3600\tIN\tA\t192.0.2.80\n" in p.stdout
    assert "secret" not in p.stdout


def test_second_daemon_on_the_same_port_finds_the_address_in_use(daemon, workdir, port):
    # The first daemon's UDP listeners share the port (one socket each); the
    # second may not join them.
    from daemon import Daemon
    import dns.message
    import dns.query
    first = daemon().start("-g", "-n", "3")
    other = workdir / "second"
    other.mkdir()
    second = Daemon(other, port).start("-g", "-n", "3", wait="could not listen on UDP socket: address in use")
    try:
        q = dns.message.make_query("version.tarn", "TXT", "CH")
        assert dns.query.udp(q, "127.0.0.1", port=port, timeout=5).answer
    finally:
        second.stop()
    assert first.stop() == 0


def test_second_daemon_on_the_same_configuration_stops_first(daemon):
    d = daemon().start("-g")
    pid_text, key_text = d.pidfile.read_text(), d.keyfile.read_text()
    for name in ("tarnsrv", "zavade"):
        p = subprocess.run([daemon_program(name), "-g", "-c", str(d.conf)], capture_output=True, text=True,
                           timeout=60)
        out = p.stdout + p.stderr
        assert p.returncode == 1, out
        assert f"another {name} is running (pid {d.proc.pid})" in out
        assert "listening on" not in out and "address in use" not in out
    # The first keeps its files and serves.
    assert (d.pidfile.read_text(), d.keyfile.read_text()) == (pid_text, key_text)
    import dns.message
    import dns.query
    r = dns.query.udp(dns.message.make_query("version.tarn", "TXT", "CH"), "127.0.0.1", port=d.port, timeout=5)
    assert r.answer
    assert d.stop() == 0
    assert not d.pidfile.exists() and not d.keyfile.exists()


def test_stale_pid_file_is_taken_over(daemon):
    d = daemon()
    d.pidfile.parent.mkdir(parents=True, exist_ok=True)
    d.pidfile.write_text("99999999\n")
    d.start("-g")
    assert d.pidfile.read_text() == f"{d.proc.pid}\n"
    assert d.stop() == 0


def test_pid_file_that_is_a_directory_is_left_alone(daemon, workdir):
    (workdir / "piddir").mkdir()
    d = daemon(options=f'\tpid-file "{workdir}/piddir";\n').start("-g")
    assert f"could not open file '{workdir}/piddir': " in d.text()
    assert (workdir / "piddir").is_dir()
    assert d.stop() == 0


root_only = pytest.mark.skipif(os.geteuid() != 0, reason="needs the superuser")


@pytest.fixture
def open_dir():
    """A directory that the user nobody may use (pytest's own are private to root)."""
    import pwd
    import shutil
    import tempfile
    nobody = pwd.getpwnam("nobody")
    path = pathlib.Path(tempfile.mkdtemp(prefix="tarnsrv-user-", dir="/tmp"))
    os.chmod(path, 0o755)
    os.chown(path, nobody.pw_uid, nobody.pw_gid)
    yield path, nobody
    shutil.rmtree(path, ignore_errors=True)


def uid_of(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Uid:"):
            return [int(x) for x in line.split()[1:]]


@root_only
@pytest.mark.parametrize("user", ["nobody", "65534"])
def test_run_as_user_owns_its_files(open_dir, port, user):
    from daemon import Daemon
    path, nobody = open_dir
    d = Daemon(path, port).start("-g", "-u", user)
    try:
        assert set(uid_of(d.proc.pid)) == {nobody.pw_uid}
        for f in (d.pidfile, d.keyfile, d.pidfile.parent):
            assert f.stat().st_uid == nobody.pw_uid, f
        assert "the working directory is not writable" not in d.text()
    finally:
        assert d.stop() == 0
    assert not d.keyfile.exists() and not d.pidfile.exists()


@root_only
def test_root_only_pid_directory_is_used_with_a_warning(open_dir, port):
    from daemon import Daemon
    path, nobody = open_dir
    rootonly = path / "rootonly"
    rootonly.mkdir(mode=0o700)
    d = Daemon(path, port, options=f'\tpid-file "{rootonly}/tarnsrv.pid";\n').start("-g", "-u", "nobody")
    try:
        text = d.text()
        assert f"Required root permissions to open '{rootonly}/tarnsrv.pid'." in text
        assert "Please check file and directory permissions or reconfigure the filename." in text
        assert (rootonly / "tarnsrv.pid").read_text() == f"{d.proc.pid}\n"
    finally:
        assert d.stop() == 0


@root_only
def test_chroot_falls_back_to_the_pre_chroot_entropy(tmp_path, port):
    from daemon import DaemonProcess
    root = tmp_path / "root"
    root.mkdir()
    (root / "tarnsrv.conf").write_text(local_conf("/", port).replace('"//run', '"/run'))
    log = tmp_path / "chroot.log"
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    p = DaemonProcess([daemon_program(), "-g", "-t", str(root), "-c", "/tarnsrv.conf"], tmp_path, log, env)
    try:
        p.wait_for("running")
        text = p.text()
        assert "could not open entropy source /dev/random: " in text
        assert "using pre-chroot entropy source /dev/random" in text
        assert (root / "run" / "tarnsrv.pid").read_text() == f"{p.pid}\n"
    finally:
        assert p.stop() == 0


def test_bad_listen_on_element_only_logs(daemon, workdir):
    d = daemon().start("-g")
    d.conf.write_text(local_conf(workdir, d.port).replace(f"listen-on port {d.port}", "listen-on port 65535"))
    d.reload()
    assert "port value '65535' is out of range" in d.text()
    assert "reloading configuration succeeded" in d.text()
    assert d.stop() == 0


def test_directory_clause(daemon, workdir):
    sub = workdir / "sub"
    sub.mkdir()
    d = daemon()
    d.conf.write_text(local_conf(workdir, d.port).replace(f'directory "{workdir}"', 'directory "sub"'))
    d.start("-g")
    assert "option 'directory' contains relative path 'sub'" in d.text()
    assert os.readlink(f"/proc/{d.proc.pid}/cwd") == str(sub)
    assert d.stop() == 0

    d.conf.write_text(local_conf(workdir, d.port).replace(f'directory "{workdir}"', 'directory "/nonexistent/x"'))
    d.start("-g", wait=None)
    assert d.wait() == 1
    assert "change directory to '/nonexistent/x' failed: " in d.text()


def test_memory_statistics_at_exit(daemon, workdir):
    d = daemon(options='\tmemstatistics yes;\n\tmemstatistics-file "mem.stats";\n').start("-g")
    assert d.stop() == 0
    assert (workdir / "mem.stats").exists()


def test_global_options_are_applied(daemon):
    d = daemon(options="\tflush-zones-on-shutdown yes;\n\tuse-v4-udp-ports { range 20000 30000; };\n"
                       "\tavoid-v6-udp-ports { 40000; };\n\tfiles 4096;\n\tblackhole { 192.0.2.0/24; };\n"
                       "\ttcp-listen-queue 3;\n\tversion none;\n\tserver-id hostname;\n")
    d.start("-g", "-d", "3")
    text = d.text()
    assert "set maximum open files to 4096: success" in text
    assert "using default UDP/IPv4 port range" not in text
    assert "using default UDP/IPv6 port range: [" in text
    assert "load_configuration: success" in text
    assert d.stop() == 0
    assert "shutting down: flushing changes" in d.text()


def sanitized():
    cache = BUILD / "CMakeCache.txt"
    text = cache.read_text() if cache.exists() else ""
    return "TARN_SANITIZE:BOOL=ON" in text or "TARN_TSAN:BOOL=ON" in text


def resident_mib(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"^VmRSS:\s+(\d+)", status, re.M).group(1)) // 1024


@pytest.mark.skipif(sanitized(), reason="a sanitizer's allocator holds freed memory back by design")
def test_reloads_give_the_old_zones_memory_back(daemon, workdir):
    def write(serial):
        lines = [f"$TTL 300\n@ SOA ns hostmaster {serial} 3600 600 86400 300\n NS ns\nns A 192.0.2.1\n"]
        lines += [f'h{i} A 10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}\n TXT "host {i}"\n' for i in range(100000)]
        (workdir / "big.db").write_text("".join(lines))
    write(1)
    d = daemon(extra='zone "big.test" { type master; file "big.db"; };\n').start("-g")
    loaded = resident_mib(d.proc.pid)
    for serial in range(2, 7):
        write(serial)
        d.reload()
        d.wait_count(f"serving serial {serial}", 1)
    # Each reload frees the data it replaces; the pages of five copies must not stay.
    time.sleep(0.5)
    assert resident_mib(d.proc.pid) < loaded * 1.6, (loaded, resident_mib(d.proc.pid))
    assert d.stop() == 0


def test_memory_report_on_standard_output(daemon):
    # -m usage adds the per-size table that -s prints at exit.
    d = daemon().start("-g", "-s", "-m", "usage,record")
    assert d.stop() == 0
    text = d.text()
    assert re.search(r"context 'main' \(0x[0-9a-f]+\): 0 bytes in use, ", text)
    assert "size         gets       in use" in text
