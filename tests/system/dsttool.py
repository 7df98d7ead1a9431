"""dst-tool, the key library's driver, as the system tests run it."""
from conftest import program


def tool(run, *args, ok=True):
    """dst-tool with the arguments as texts; with ok, it must succeed."""
    r = run(program("dst-tool"), *[str(a) for a in args])
    if ok:
        assert r.status == 0, r
    return r
