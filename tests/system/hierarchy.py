"""A DNS hierarchy on loopback for recursion tests, all on one port P.

    with Hierarchy(workdir, port) as h:      # authoritative servers and responders up
        d = h.recursive(daemon, options="")  # tarnsrv on 127.0.0.1#P, recursion on, hint zone to h
        h.seen("4")                          # questions (name, type) the leaf server received
        h.clear()

Servers (dnspython): 127.0.0.2 the root, 127.0.0.3 "test." and "same.test.", 127.0.0.4 the leaf zones (a.test, b.test,
neg.test, ttl.test, far.test), 127.0.0.5 a forwarder that answers every name with 192.0.2.55 (and
records RD), 127.0.0.6-9 silent (the servers of silent.test; v6.test has only a server on ::1, for the
alternates). Everything the recursive daemon learns
comes from here: a recursive daemon is only ever started with the hint zone written by this module,
never with the built-in root hints.
"""
import threading

import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import dns.zone

from dnsresponder import Responder

ROOT = """
$TTL 86400
@ SOA a.root.test. h.test. 1 3600 600 86400 60
@ NS a.root.test.
test. NS ns.test.
ns.test. A 127.0.0.3
a.root.test. A 127.0.0.2
"""

TEST = """
$TTL 86400
@ SOA ns.test. h.test. 1 3600 600 86400 60
@ NS ns.test.
ns A 127.0.0.3
a.root A 127.0.0.2
a NS ns.a
ns.a A 127.0.0.4
b NS ns.b
ns.b A 127.0.0.4
neg NS ns.neg
ns.neg A 127.0.0.4
ttl NS ns.ttl
ns.ttl A 127.0.0.4
far NS ns.far
ns.far A 127.0.0.4
silent NS ns.silent
ns.silent A 127.0.0.6
ns.silent A 127.0.0.7
ns.silent A 127.0.0.8
ns.silent A 127.0.0.9
v6 NS ns.v6
ns.v6 AAAA ::1
same NS ns.same
ns.same A 127.0.0.3
"""

# Served by 127.0.0.3 beside its parent, answered without glue.
SAME = """
$TTL 300
@ SOA ns h 1 3600 600 86400 60
@ NS ns
ns A 127.0.0.3
www A 192.0.2.70
"""

LEAF = {
    "a.test.": """
$TTL 300
@ SOA ns h 1 3600 600 86400 60
@ NS ns
ns A 127.0.0.4
www CNAME www.b.test.
host A 192.0.2.10
host AAAA 2001:db8::10
v6only AAAA 2001:db8::11
""",
    "b.test.": """
$TTL 300
@ SOA ns h 1 3600 600 86400 60
@ NS ns
ns A 127.0.0.4
www A 192.0.2.20
""",
    "neg.test.": """
$TTL 300
@ SOA ns h 1 3600 600 86400 2
@ NS ns
ns A 127.0.0.4
host A 192.0.2.30
""",
    "ttl.test.": """
$TTL 2
@ 300 SOA ns h 1 3600 600 86400 60
@ 300 NS ns
ns 300 A 127.0.0.4
short A 192.0.2.40
""",
    "v6.test.": """
$TTL 300
@ SOA ns h 1 3600 600 86400 60
@ NS ns
ns AAAA ::1
host A 192.0.2.60
""",
    "far.test.": """
$TTL 300
@ SOA ns h 1 3600 600 86400 60
@ NS ns
ns A 127.0.0.4
""",
}

HINTS = """. 3600000 NS a.root.test.
a.root.test. 3600000 A 127.0.0.2
"""

FORWARDED = "192.0.2.55"


def authoritative(zones):
    """A handler answering from the zones as their authoritative server: data, CNAME, referral with
    glue, NXDOMAIN and no data with the SOA."""
    zones = [dns.zone.from_text(text, origin=origin, relativize=False) for origin, text in zones.items()]

    def handler(query, wire, transport):
        q = query.question[0]
        reply = dns.message.make_response(query)
        reply.flags &= ~dns.flags.RA
        owning = [z for z in zones if q.name.is_subdomain(z.origin)]
        if not owning:
            reply.set_rcode(dns.rcode.REFUSED)
            return reply
        zone = max(owning, key=lambda z: len(z.origin))
        # A delegation on the way down wins.
        labels = len(q.name) - len(zone.origin)
        for depth in range(1, labels + 1):
            cut = q.name.split(len(zone.origin) + depth)[1]
            node = zone.get_node(cut)
            ns = node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.NS) if node else None
            if ns is not None and not (cut == q.name and q.rdtype == dns.rdatatype.DS):
                reply.authority.append(dns.rrset.from_rdata_list(cut, ns.ttl, ns))
                for rd in ns:
                    glue = zone.get_node(rd.target)
                    a = glue.get_rdataset(dns.rdataclass.IN, dns.rdatatype.A) if glue else None
                    if a is not None:
                        reply.additional.append(dns.rrset.from_rdata_list(rd.target, a.ttl, a))
                return reply
        reply.flags |= dns.flags.AA
        node = zone.get_node(q.name)
        if node is not None:
            cname = node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.CNAME)
            if cname is not None and q.rdtype != dns.rdatatype.CNAME:
                reply.answer.append(dns.rrset.from_rdata_list(q.name, cname.ttl, cname))
                return reply
            found = node.get_rdataset(dns.rdataclass.IN, q.rdtype)
            if found is not None:
                reply.answer.append(dns.rrset.from_rdata_list(q.name, found.ttl, found))
                return reply
        elif not any(n.is_subdomain(q.name) for n in zone.nodes):
            reply.set_rcode(dns.rcode.NXDOMAIN)
        soa = zone.get_rdataset(zone.origin, dns.rdatatype.SOA)
        reply.authority.append(dns.rrset.from_rdata_list(zone.origin, min(soa.ttl, soa[0].minimum), soa))
        return reply

    return handler


def forwarder(query, wire, transport):
    """Answers every A question with FORWARDED, as a recursive server would."""
    q = query.question[0]
    reply = dns.message.make_response(query)
    if q.rdtype == dns.rdatatype.A:
        reply.answer.append(dns.rrset.from_text(q.name, 300, "IN", "A", FORWARDED))
    return reply


def silent(query, wire, transport):
    return None


class Hierarchy:
    def __init__(self, workdir, port, forwarder_handler=forwarder):
        self.workdir, self.port = workdir, port
        self.hints = workdir / "root.hints"
        self.hints.write_text(HINTS)
        self._lock = threading.Lock()
        self.servers = {
            "2": Responder(port, authoritative({".": ROOT}), address="127.0.0.2"),
            "3": Responder(port, authoritative({"test.": TEST, "same.test.": SAME}), address="127.0.0.3"),
            "4": Responder(port, authoritative(LEAF), address="127.0.0.4"),
            "5": Responder(port, forwarder_handler, address="127.0.0.5"),
            **{n: Responder(port, silent, address=f"127.0.0.{n}") for n in "6789"},
        }

    def __enter__(self):
        for s in self.servers.values():
            s.__enter__()
        return self

    def __exit__(self, *exc):
        for s in self.servers.values():
            s.__exit__(*exc)

    def seen(self, server):
        """The (name, type) questions a server received, in order."""
        return [(str(m.question[0].name), dns.rdatatype.to_text(m.question[0].rdtype))
                for m, _ in list(self.servers[server].queries) if hasattr(m, "question")]

    def peers(self, server):
        """The (address, port) each UDP query to a server came from."""
        return list(self.servers[server].peers)

    def messages(self, server):
        return [m for m, _ in list(self.servers[server].queries) if hasattr(m, "question")]

    def clear(self):
        for s in self.servers.values():
            s.queries.clear()
            s.peers.clear()

    def conf(self, options="", extra="", views=None):
        """The recursive daemon's options and statements: the port of the hierarchy, recursion on, and
        the hint zone (in every view when views are given: {name: statements})."""
        hint = f'zone "." {{ type hint; file "{self.hints}"; }};\n'
        opts = f"\tport {self.port};\n\trecursion yes;\n{options}"
        if views is None:
            return opts, hint + extra
        body = "".join(f'view "{name}" {{\n{hint}{stmts}}};\n' for name, stmts in views.items())
        return opts, extra + body

    def recursive(self, daemon, options="", extra="", views=None, args=("-g",)):
        """A recursive tarnsrv over this hierarchy, started."""
        opts, stmts = self.conf(options, extra, views)
        assert 'type hint' in stmts
        d = daemon(opts, stmts)
        d.start(*args)
        return d
