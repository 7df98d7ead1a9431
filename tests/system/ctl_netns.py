"""The control channel's built-in defaults (127.0.0.1 and ::1 port 953, the key file
/usr/local/etc/tarnctl.key) and tarnctl's default files, in a network and mount namespace of
their own: run as `unshare --net --mount python3 ctl_netns.py BIN WORKDIR`, it puts a tmpfs on
/usr/local/etc, runs the scenarios and prints what it saw as JSON."""
import json
import os
import pathlib
import subprocess
import sys
import time

from dnsresponder import _loopback_up
from daemon import local_conf

KEY = 'key "ctl-key" { algorithm hmac-md5; secret "dGFybmN0bC10ZXN0LWtleQ=="; };\n'
ETC = pathlib.Path("/usr/local/etc")


def main(bindir, workdir):
    _loopback_up()
    ETC.mkdir(parents=True, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", str(ETC)], check=True)
    work = pathlib.Path(workdir)
    out = {}

    def tarnctl(*args):
        p = subprocess.run([f"{bindir}/tarnctl", *args], capture_output=True, text=True, timeout=60)
        return {"status": p.returncode, "stdout": p.stdout, "stderr": p.stderr}

    def daemon(extra, name):
        conf = work / f"{name}.conf"
        conf.write_text(local_conf(work, 5300, extra=extra).replace("controls { };\n", ""))
        log = open(work / f"{name}.log", "wb")
        p = subprocess.Popen([f"{bindir}/tarnsrv", "-g", "-c", str(conf)], stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and b"running" not in (work / f"{name}.log").read_bytes():
            time.sleep(0.05)
        return p, work / f"{name}.log"

    def stop(p, log):
        p.terminate()
        p.wait(30)
        return log.read_text(errors="replace")

    # neither file
    out["neither"] = tarnctl("status")
    # the key file alone: the daemon listens on the defaults, tarnctl uses key-file mode
    (ETC / "tarnctl.key").write_text(KEY)
    p, log = daemon("", "keyfile")
    out["keyfile_status"] = tarnctl("status")
    # a keys clause in a configuration without key statements falls back to the key file
    (ETC / "tarnctl.conf").write_text(KEY + "options { default-server 127.0.0.1; default-key ctl-key; };\n")
    out["both_files"] = tarnctl("status")
    out["keyfile_log"] = stop(p, log)
    p, log = daemon("controls { inet 127.0.0.1 port 5953 allow { any; } keys { nokey; }; };\n", "nokeys")
    out["nokeys_status"] = tarnctl("-p", "5953", "status")
    out["nokeys_log"] = stop(p, log)
    # a key file whose secret is too long: no default listener
    (ETC / "tarnctl.key").write_text(KEY.replace("dGFybmN0bC10ZXN0LWtleQ==", "QUFB" * 341 + "QUE="))
    p, log = daemon("", "bigsecret")
    out["bigsecret_log"] = stop(p, log)
    # no key file: the defaults are logged as not added, and the load goes on
    (ETC / "tarnctl.key").unlink()
    p, log = daemon("", "nofile")
    out["nofile_log"] = stop(p, log)
    out["nofile_running"] = "running" in out["nofile_log"]
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
