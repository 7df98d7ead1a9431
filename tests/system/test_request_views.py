"""View choice at intake: match-clients, match-destinations, match-recursive-only and keys, REFUSED when
no view matches, and TSIG answers that dnspython verifies. IQUERY requests show the choice ("using view"
at -d 5) without depending on any zone; each answer is NOTIMP from the view chosen."""
import base64

import dns.flags
import dns.message
import dns.opcode
import dns.query
import dns.rcode
import dns.tsig
import dns.tsigkeyring
import pytest

from daemon import daemon  # noqa: F401  (fixture)

SECRET = base64.b64encode(b"0123456789abcdef0123456789abcdef").decode()
KEY = f'key "k1" {{ algorithm hmac-sha256; secret "{SECRET}"; }};\n'


def iquery(rd=True):
    q = dns.message.make_query("example.", "A")
    q.flags = dns.opcode.to_flags(dns.opcode.IQUERY) | (dns.flags.RD if rd else 0)
    return q


def ask(port, q, source="127.0.0.1"):
    return dns.query.udp(q, "127.0.0.1", port=port, timeout=3, source=source)


def view_after(d, n):
    """The view of the n-th "using view" line (1-based), waiting for it."""
    d.wait_count("using view '", n, timeout=5)
    lines = [l for l in d.text().splitlines() if "using view '" in l]
    return lines[n - 1].split("using view '")[1].split("'")[0]


def test_match_clients_and_destinations(daemon, port):
    extra = ('view "two" { match-clients { 127.0.0.2; }; };\n'
             'view "three" { match-destinations { 127.0.0.3; }; };\n'
             'view "one" { match-clients { 127.0.0.1; }; match-destinations { 127.0.0.1; }; };\n')
    d = daemon(extra=extra).start("-g", "-d", "5")
    try:
        r = ask(port, iquery(), source="127.0.0.2")
    except OSError:
        pytest.skip("127.0.0.2 is not usable as a source here")
    assert r.rcode() == dns.rcode.NOTIMP
    assert view_after(d, 1) == "two"
    assert ask(port, iquery(), source="127.0.0.1").rcode() == dns.rcode.NOTIMP
    assert view_after(d, 2) == "one"
    assert ": view one: using view 'one'" in d.text()


def test_no_matching_view_is_refused(daemon, port):
    d = daemon(extra='view "elsewhere" { match-clients { 127.0.0.2; }; };\n').start("-g", "-d", "1")
    q = dns.message.make_query("example.", "A")
    assert ask(port, q).rcode() == dns.rcode.REFUSED
    # An unknown opcode is NOTIMP even without a view.
    assert ask(port, iquery()).rcode() == dns.rcode.NOTIMP
    d.wait_count("no matching view in class 'IN'", 2, timeout=5)


def test_match_recursive_only(daemon, port):
    extra = ('view "rec" { match-clients { any; }; match-recursive-only yes; };\n'
             'view "plain" { match-clients { any; }; };\n')
    d = daemon(extra=extra).start("-g", "-d", "5")
    ask(port, iquery(rd=True))
    assert view_after(d, 1) == "rec"
    ask(port, iquery(rd=False))
    assert view_after(d, 2) == "plain"


def test_key_in_match_clients_and_signed_answers(daemon, port):
    extra = KEY + ('view "keyed" { match-clients { key k1; }; };\n'
                   'view "open" { match-clients { any; }; };\n')
    d = daemon(extra=extra).start("-g", "-d", "5")
    keyring = dns.tsigkeyring.from_text({"k1.": ("hmac-sha256", SECRET)})
    q = iquery()
    q.use_tsig(keyring, keyname="k1.", algorithm="hmac-sha256")
    r = ask(port, q)  # dnspython verifies the answer's TSIG against the request's
    assert r.rcode() == dns.rcode.NOTIMP and r.had_tsig
    assert view_after(d, 1) == "keyed"
    assert ": view keyed: request has valid signature: k1" in d.text()
    ask(port, iquery())
    assert view_after(d, 2) == "open"

    # The same key name with a wrong secret: BADSIG, told in the TSIG error.
    wrong = dns.tsigkeyring.from_text({"k1.": ("hmac-sha256", base64.b64encode(b"x" * 32).decode())})
    q = iquery()
    q.use_tsig(wrong, keyname="k1.", algorithm="hmac-sha256")
    with pytest.raises(dns.tsig.PeerBadSignature):
        ask(port, q)
    d.wait_count("request has invalid signature: TSIG k1: ", 1, timeout=5)
    assert "(BADSIG)" in d.text()
