"""askname against a scripted dnspython peer on 127.0.0.1: one-shot lookups, command mode
from a pipe, and the set options."""
import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import pytest

from dnsresponder import Responder, answer


def handler(query, wire, transport):
    q = query.question[0]
    name = q.name.to_text()
    if name.startswith("lost."):
        reply = dns.message.make_response(query)
        reply.set_rcode(dns.rcode.NXDOMAIN)
        return reply
    if q.rdtype == dns.rdatatype.MX:
        return answer(query, f"{name} 300 IN MX 10 mail.example.")
    if q.rdtype == dns.rdatatype.PTR:
        return answer(query, f"{name} 300 IN PTR web.example.")
    return answer(query, f"{name} 300 IN A 192.0.2.1", f"{name} 300 IN A 192.0.2.2")


@pytest.fixture
def askname(run, port, workdir):
    def _askname(*args, stdin=None):
        return run("askname", f"-port={port}", *args, input=stdin, timeout=60,
                   env={"HOME": str(workdir), "LC_ALL": "C.UTF-8"})
    return _askname


def test_one_shot_lookup(askname, port):
    with Responder(port, handler):
        r = askname("www.example", "127.0.0.1")
    assert r.status == 0, r
    head = "Server:\t\t127.0.0.1\nAddress:\t127.0.0.1#%s\n\nNon-authoritative answer:\n" % port
    assert r.stdout.startswith(head), r.stdout
    pairs = r.stdout[len(head):].rstrip("\n").split("\n")
    assert sorted(zip(pairs[0::2], pairs[1::2])) == [("Name:\twww.example", "Address: 192.0.2.1"),
                                                     ("Name:\twww.example", "Address: 192.0.2.2")]


def test_nxdomain_exits_1(askname, port):
    with Responder(port, handler):
        r = askname("lost.example", "127.0.0.1")
    assert r.status == 1, r
    assert "** server can't find lost.example: NXDOMAIN\n" in r.stdout


def test_reverse_lookup_and_command_line_type(askname, port):
    with Responder(port, handler) as peer:
        r1 = askname("192.0.2.1", "127.0.0.1")
        r2 = askname("-type=mx", "www.example", "127.0.0.1")
    assert r1.status == 0 and r2.status == 0, (r1, r2)
    assert "1.2.0.192.in-addr.arpa\tname = web.example.\n" in r1.stdout
    assert "www.example\tmail exchanger = 10 mail.example.\n" in r2.stdout
    assert [q.question[0].to_text() for q, _ in peer.queries] == [
        "1.2.0.192.in-addr.arpa. IN PTR", "www.example. IN MX"]


def test_command_mode_from_a_pipe(askname, port):
    script = "\nset type=mx\nwww.example\nset vcx\nset a\nhelp\nls\nset timeout=abc\nset all\nexit\nnever.example\n"
    with Responder(port, handler) as peer:
        r = askname("-", "127.0.0.1", stdin=script)
    assert r.status == 0, r
    assert "> " not in r.stderr  # no prompt off a terminal
    assert "www.example\tmail exchanger = 10 mail.example.\n" in r.stdout
    assert "*** Invalid option: vcx\n" in r.stdout
    assert "*** Invalid option: a\n" in r.stdout
    assert "The 'help' command is not yet implemented.\n" in r.stdout
    assert "The 'ls' command is not implemented.\n" in r.stdout
    assert "invalid timeout 'abc'" in r.stdout
    assert "  timeout = 0\t\tretry = 3\tport = %s\tndots = 1\n" % port in r.stdout
    assert "  querytype = mx      \tclass = IN\n" in r.stdout
    assert [q.question[0].to_text() for q, _ in peer.queries] == ["www.example. IN MX"]


@pytest.mark.parametrize("option,shown", [
    ("vc", "  vc\t\t\tnodebug"), ("novc", "  novc\t\t\tnodebug"), ("deb", "  novc\t\t\tdebug"),
    ("norec", "\tnorecurse\n"), ("sea", "  search\t"), ("nosearch", "  nosearch\t"),
    # Each setting under its long and short names, case aside.
    ("CLASS=CH", "\tclass = CH\n"), ("cl=ch", "\tclass = ch\n"), ("cl=bogus", "unknown query class: bogus\n"),
    ("type=mx", "querytype = mx      \t"), ("TY=ns", "querytype = ns      \t"),
    ("querytype=txt", "querytype = txt     \t"), ("query=soa", "querytype = soa     \t"),
    ("qu=ptr", "querytype = ptr     \t"), ("q=aaaa", "querytype = aaaa    \t"),
    ("ty=bogus", "unknown query type: bogus\n"),
    ("domain=one.example", "  srchlist = one.example\n"), ("do=two.example", "  srchlist = two.example\n"),
    ("po=5353", "\tport = 5353\t"), ("port=70000", "invalid port '70000'"),
    ("timeout=7", "  timeout = 7\t"), ("t=9", "  timeout = 9\t"),
    ("retry=5", "\tretry = 5\t"), ("ret=6", "\tretry = 6\t"), ("ndots=4", "\tndots = 4\n"),
    ("d2", "nodebug\t\td2\n"), ("nod2", "nodebug\t\tnod2\n"), ("debug", "\tdebug\t\tnod2\n"),
    ("nodeb", "\tnodebug\t\tnod2\n"), ("nodef", "  nosearch\t"), ("recurse", "\trecurse\n"),
    ("vcx", "*** Invalid option: vcx\n"), ("al", "*** Invalid option: al\n"),
])
def test_set_options(askname, port, option, shown):
    r = askname("-", "127.0.0.1", stdin=f"set {option}\nset all\n")
    assert shown in r.stdout, r.stdout


def test_set_alone_looks_up_set_and_debug_shows_details(askname, port):
    with Responder(port, handler) as peer:
        r = askname("-", "127.0.0.1", stdin="set\nset debug\nwww.example\n")
    assert [q.question[0].to_text() for q, _ in peer.queries][0].startswith("set")
    assert "------------\n    QUESTIONS:\n\twww.example, type = A, class = IN\n" in r.stdout
    assert "\tttl = 300\n" in r.stdout


def test_unresolvable_server_is_fatal(askname):
    r = askname("www.example", "no-such-host.invalid")
    assert r.status == 10, r
    assert "couldn't get address for 'no-such-host.invalid'" in r.stderr
