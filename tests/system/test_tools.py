"""The small utilities: randfill and revname."""
import pytest


def test_randfill_sizes_and_repeatability(run, workdir):
    assert run("randfill", 0, "empty").status == 0
    assert (workdir / "empty").stat().st_size == 0

    assert run("randfill", "-n", 3, 1, "out").status == 0
    files = [(workdir / f"out{i}").read_bytes() for i in (1, 2, 3)]
    assert [len(f) for f in files] == [1024] * 3
    assert len(set(files)) == 3, "files of one run continue one sequence"

    assert run("randfill", "-n", 3, 1, "again").status == 0
    assert (workdir / "again1").read_bytes() == files[0]


@pytest.mark.parametrize("args", [["-n", "1", "1", "f"], ["-n", "10", "1", "f"], ["-n", "2x", "1", "f"],
                                  ["1x", "f"], ["1"], ["1", "f", "g"], ["-h"], ["-z", "1", "f"]])
def test_randfill_usage(run, args):
    r = run("randfill", *args)
    assert r.status == 1
    assert r.stderr.endswith("usage: randfill [-n 2..9] k file\n")
    assert ("invalid argument -z" in r.stderr) == (args[0] == "-z")


def test_randfill_unwritable(run, workdir):
    r = run("randfill", 1, workdir / "missing" / "file")
    assert r.status == 1
    assert r.stdout == f"failed to open {workdir / 'missing' / 'file'}\n"


def test_revname(run):
    r = run("revname", "192.0.2.1", "2001:db8::1")
    assert r.status == 0
    v4, v6 = r.stdout.splitlines()
    assert v4 == "1.2.0.192.IN-ADDR.ARPA"
    assert v6 == "1.0." + "0.0." * 11 + "8.B.D.0.1.0.0.2.IP6.ARPA"

    r = run("revname", "127.0.0.1", "x", "10.0.0.1")
    assert (r.status, r.stdout, r.stderr) == (1, "1.0.0.127.IN-ADDR.ARPA\n", "")

    assert (run("revname").status, run("revname").stdout) == (0, "")
