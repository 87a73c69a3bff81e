#!/usr/bin/python3
"""Real clients against nubrik: glibc (getent, getaddrinfo through python's socket module),
dig and dnspython, each asking through nubrik what a fake upstream holds.

The namespaces, the daemon and its files are those of nubrik_itest.py's Env:

    daemon namespace                      peer namespace
    nubrik on 198.18.X.1:53  <--veth-->   198.18.X.2  the zone upstream (port 53), clients
    fd00:198:18:X::1                      198.18.X.3  a second name server for resolv.conf
                                          fd00:198:18:X::2  (so glibc asks for IPv6 too)

The upstream answers as a recursive server would (RA set) from one zone: A and AAAA for
every host name (four A for one of them), MX, TXT, HTTPS and SRV records, a CNAME alias,
PTR for every address, NODATA and NXDOMAIN with the zone's SOA. It counts what the daemon
asks it.

glibc's clients run under `ip netns exec` of the peer namespace, which mounts the files of
/etc/netns/<namespace>/ over /etc: a resolv.conf naming the daemon (and, for one row, the
second server), an nsswitch.conf of "files dns" and a hosts file with localhost only. The
directory is the run's own and is removed at its end; the machine's files are never read
by the clients nor changed.

Usage: client_matrix_itest.py NUBRIK_BINARY ROW   (exit 0 pass, 1 fail, 77 skipped)
"""

import ipaddress
import os
import shutil
import subprocess
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nubrik_itest as it  # noqa: E402
from nubrik_itest import TestFailure, check  # noqa: E402

nubrik_net = it.nubrik_net
dns = it.dns
if dns is not None:
    import dns.flags
    import dns.message
    import dns.name
    import dns.query
    import dns.rcode
    import dns.rdataclass
    import dns.rdatatype
    import dns.reversename
    import dns.rrset

SKIP = 77
DOMAIN = "cm.example"
WARNING = "recursion requested but not available"


# ---------------------------------------------------------------------------------------
# The upstream's zone


class Zone:
    """What the upstream knows: (lower-case name, type) -> list of RDATA texts, in the
    order it answers them. Addresses are data only (this run's 198.18.X and
    fd00:198:18:X:: ranges): nothing is ever sent to them."""

    def __init__(self, x):
        self.v4 = f"198.18.{x}."
        self.v6 = f"fd00:198:18:{x:x}::"
        self.records = {}
        self.hosts = {}  # host name -> its addresses
        for i, host in enumerate(("cm", "a-first", "aaaa-first", "www", "mail", "mx2", "sip1", "sip2", "cached"),
                                 start=101):
            name = DOMAIN if host == "cm" else f"{host}.{DOMAIN}"
            self.host(name, [self.v4 + str(i)], [self.v6 + str(i)])
        self.host(f"four.{DOMAIN}", [self.v4 + str(i) for i in (131, 132, 133, 134)], [self.v6 + "131"])
        self.host(f"v4only.{DOMAIN}", [self.v4 + "140"], [])
        self.add(f"alias.{DOMAIN}", "CNAME", f"www.{DOMAIN}.")
        self.add(DOMAIN, "MX", f"10 mail.{DOMAIN}.", f"20 mx2.{DOMAIN}.")
        self.add(DOMAIN, "TXT", '"v=spf1 mx -all"', '"first string" "second string"')
        self.add(f"www.{DOMAIN}", "HTTPS",
                 f'1 . alpn="h3,h2" ipv4hint={self.v4}104 ipv6hint={self.v6}104',
                 f"2 cdn.{DOMAIN}. alpn=h2 port=8443")
        self.add(f"_sip._udp.{DOMAIN}", "SRV", f"10 60 5060 sip1.{DOMAIN}.", f"20 40 5060 sip2.{DOMAIN}.")
        self.soa = {DOMAIN: f"ns.{DOMAIN}. hostmaster.{DOMAIN}. 2027010301 3600 600 86400 300",
                    "arpa": "ns.arpa. hostmaster.arpa. 1 3600 600 86400 300"}

    def add(self, name, rtype, *rdatas):
        self.records.setdefault((name.lower(), rtype), []).extend(rdatas)

    def host(self, name, v4, v6):
        self.hosts[name] = v4 + v6
        if v4:
            self.add(name, "A", *v4)
        if v6:
            self.add(name, "AAAA", *v6)
        for address in v4 + v6:
            self.add(dns.reversename.from_address(address).to_text(omit_final_dot=True), "PTR", name + ".")

    def exists(self, name):
        return any(owner == name for owner, _ in self.records)

    def reply(self, query):
        """The answer of a recursive server to `query`: the CNAME chain and the records
        of the asked type, NODATA or NXDOMAIN with the SOA in the authority section."""
        resp = dns.message.make_response(query)
        resp.flags |= dns.flags.RA
        question = query.question[0]
        rtype = dns.rdatatype.to_text(question.rdtype)
        name = question.name.to_text(omit_final_dot=True).lower()
        for _ in range(8):
            target = self.records.get((name, "CNAME"))
            if not target or rtype == "CNAME":
                break
            resp.answer.append(dns.rrset.from_text(name + ".", 300, "IN", "CNAME", *target))
            name = target[0].rstrip(".").lower()
        found = self.records.get((name, rtype))
        if found:
            resp.answer.append(dns.rrset.from_text(name + ".", 300, "IN", rtype, *found))
        else:  # NODATA (after the CNAME chain too) or NXDOMAIN, with the SOA
            if not resp.answer and not self.exists(name):
                resp.set_rcode(dns.rcode.NXDOMAIN)
            apex = "arpa" if name.endswith(".arpa") else DOMAIN
            resp.authority.append(dns.rrset.from_text(apex + ".", 300, "IN", "SOA", self.soa[apex]))
        return resp.to_wire(want_shuffle=False, max_size=65535)


class ZoneUpstream(it.Upstream):
    """The upstream on 198.18.X.2:53 (UDP and TCP) serving a Zone."""

    def __init__(self, env, zone):
        super().__init__(env, main=env.upstream_ip)
        self.zone = zone
        self.daemon_ip = env.daemon_ip
        self.script["*"] = lambda _wire, query: [(0.0, "main", self.zone.reply(query))]

    def asked(self, name=None, rtype=None):
        """The questions the daemon asked (over UDP and TCP), as (name, type text), in order;
        only those of `name` and `rtype` when given."""
        out = []
        for wire, sender in self.queries() + self.tcp_queries():
            if sender[0] != self.daemon_ip:
                continue
            q = dns.message.from_wire(wire).question[0]
            item = (q.name.to_text(omit_final_dot=True).lower(), dns.rdatatype.to_text(q.rdtype))
            if (name is None or item[0] == name) and (rtype is None or item[1] == rtype):
                out.append(item)
        return out

    def own_answer(self, name, rtype):
        """What the upstream itself answers to a query for name and rtype (asked directly)."""
        return dns.query.udp(dns.message.make_query(name, rtype), self.socks["main"].getsockname()[0], timeout=5)


class Recorder(nubrik_net.FakeUpstream):
    """The second name server of resolv.conf: records every query and answers A and AAAA
    with an address of its own (198.18.X.250, fd00:198:18:X::250), so that an answer it
    gave shows in a client's output too."""

    def __init__(self, address, zone):
        self.zone = zone
        super().__init__({"main": (address, 53)})

    def respond(self, wire, sender):
        query = dns.message.from_wire(wire)
        resp = dns.message.make_response(query)
        resp.flags |= dns.flags.RA
        question = query.question[0]
        if question.rdtype in (dns.rdatatype.A, dns.rdatatype.AAAA):
            text = self.zone.v4 + "250" if question.rdtype == dns.rdatatype.A else self.zone.v6 + "250"
            resp.answer.append(dns.rrset.from_text(question.name, 300, "IN", question.rdtype, text))
        return [(0.0, "main", resp.to_wire())]

    def asked(self):
        return [dns.message.from_wire(w).question[0].to_text() for w, _ in self.queries()]


# ---------------------------------------------------------------------------------------
# glibc's view: files mounted over /etc by `ip netns exec`


class GlibcClient:
    """Runs glibc clients in the peer namespace with resolv.conf, nsswitch.conf and hosts
    files of the run's own (/etc/netns/<peer namespace>/)."""

    def __init__(self, env):
        self.ns = env.net.ns_peer
        self.dir = f"/etc/netns/{self.ns}"
        os.makedirs(self.dir)
        self._write("nsswitch.conf", "hosts: files dns\n")
        self._write("hosts", "127.0.0.1 localhost\n::1 localhost\n")

    def _write(self, name, text):
        with open(os.path.join(self.dir, name), "w") as f:
            f.write(text)

    def name_servers(self, *servers):
        text = "".join(f"nameserver {s}\n" for s in servers) + "options timeout:5 attempts:2\n"
        self._write("resolv.conf", text)
        seen = self.run(["cat", "/etc/resolv.conf"]).stdout
        check(seen == text, f"the namespace's resolv.conf is not the run's own:\n{seen}")

    def run(self, argv):
        return subprocess.run(["ip", "netns", "exec", self.ns, *argv], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=60)

    def getent(self, database, name):
        """getent DATABASE NAME: (exit status, set of addresses it printed, output)."""
        out = self.run(["getent", database, name])
        return out.returncode, {norm(line.split()[0]) for line in out.stdout.splitlines() if line.strip()}, out.stdout

    GETADDRINFO = ("import socket, sys\n"
                   "for a in sorted({i[4][0] for i in socket.getaddrinfo(sys.argv[1], None)}): print(a)\n")

    def getaddrinfo(self, name):
        """python's socket.getaddrinfo(name, None) (glibc, AF_UNSPEC): (status, addresses, output)."""
        out = self.run(["/usr/bin/python3", "-c", self.GETADDRINFO, name])
        addrs = {norm(line) for line in out.stdout.splitlines() if line.strip()} if out.returncode == 0 else set()
        return out.returncode, addrs, out.stdout

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        try:
            os.rmdir("/etc/netns")  # only when no other run's directory is left in it
        except OSError:
            pass


def norm(address):
    try:
        return str(ipaddress.ip_address(address))
    except ValueError:
        return address


# ---------------------------------------------------------------------------------------
# dig and dnspython


def dig(env, *args):
    """dig @daemon ARGS (one try): (status text, answer section lines, whole output)."""
    out = subprocess.run(["dig", f"@{env.daemon_ip}", "+tries=1", "+time=5", *args],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30).stdout
    status = ""
    answers = []
    in_answer = False
    for line in out.splitlines():
        if "->>HEADER<<-" in line and "status:" in line:
            status = line.split("status:")[1].split(",")[0].strip()
        if line.startswith(";; ANSWER SECTION:"):
            in_answer = True
        elif in_answer and not line.strip():
            in_answer = False
        elif in_answer:
            answers.append(line.split())
        if ";; connection timed out" in line or "no servers could be reached" in line:
            status = "TIMEOUT"
    return status, answers, out


def ask(env, name, rtype, **kw):
    """One query to the daemon by dnspython (RD set, no EDNS unless asked); the reply."""
    query = dns.message.make_query(name, rtype, **kw)
    reply = dns.query.udp(query, env.daemon_ip, timeout=5)
    check(reply.id == query.id, f"{name}/{rtype}: reply ID {reply.id} for query {query.id}")
    return reply


def rrset_of(msg, name, rtype):
    """The records of `rtype` owned by `name` in the answer section (None when absent)."""
    owner = dns.name.from_text(name)
    for rrset in msg.answer:
        if rrset.name == owner and rrset.rdtype == dns.rdatatype.from_text(rtype):
            return rrset
    return None


def texts(rrset):
    return [norm(r.to_text()) for r in rrset] if rrset is not None else []


# ---------------------------------------------------------------------------------------
# The rows


class Matrix:
    """One row's world: the daemon (link up, hosts file with printer.cm.lan's IPv4 address
    only), the zone upstream, glibc's files."""

    def __init__(self, env, hosts=""):
        self.env = env
        env.setup_ipv6()  # the peer's ULA address makes glibc's AI_ADDRCONFIG ask for AAAA too
        self.zone = Zone(env.net.x)
        self.up = ZoneUpstream(env, self.zone)
        env.upstream = self.up
        self.printer = self.zone.v4 + "120"
        env.write(env.hosts, hosts or f"{self.printer} printer.cm.lan\n")
        env.write(env.link, "1\n")
        env.write_config(ppp_detect="yes")
        self.proc = env.start_foreground()
        self.glibc = GlibcClient(env)
        self.glibc.name_servers(env.daemon_ip)

    def link_down(self):
        os.unlink(self.env.link)

    def close(self):
        self.glibc.close()

    def stop(self):
        self.env.stop(self.proc)


def check_glibc(m, name, want, what):
    """getent ahosts / ahostsv4 / ahostsv6 and getaddrinfo give exactly the zone's
    addresses of `name` for each family, ahostsv6 first (the query a dual-stack host adds)."""
    v4 = {a for a in want if ":" not in a}
    v6 = {norm(a) for a in want if ":" in a}
    rows = [("ahostsv6", v6), ("ahostsv4", v4), ("ahosts", v4 | v6)]
    if what == "AAAA first":
        rows = [rows[1], rows[0], rows[2]]
    for database, expected in rows:
        status, got, out = m.glibc.getent(database, name)
        check(status == 0 and got == expected,
              f"{what}: getent {database} {name}: exit {status}, {sorted(got)}, want {sorted(expected)}\n{out}")
    status, got, out = m.glibc.getaddrinfo(name)
    check(status == 0 and got == v4 | v6,
          f"{what}: getaddrinfo({name}): exit {status}, {sorted(got)}, want {sorted(v4 | v6)}\n{out}")


def glibc_after(env, first):
    m = Matrix(env)
    try:
        name = f"{'a-first' if first == 'A' else 'aaaa-first'}.{DOMAIN}"
        status, answers, out = dig(env, name, first)
        check(status == "NOERROR" and len(answers) == 1, f"dig {first} {name}:\n{out}")
        want = m.zone.hosts[name]
        check_glibc(m, name, want, f"{first} first")
        # Once more, every answer now from the cache.
        before = len(m.up.asked())
        check_glibc(m, name, want, f"{first} first, cached")
        check(len(m.up.asked()) == before, f"cached lookups went upstream: {m.up.asked()[before:]}")
        m.stop()
    finally:
        m.close()


def test_glibc_a_first(env):
    """A learned first (dig A): getent ahostsv6, ahostsv4, ahosts and getaddrinfo give both
    families' right addresses, and again from the cache without an upstream query."""
    glibc_after(env, "A")


def test_glibc_aaaa_first(env):
    """AAAA learned first (dig AAAA): getent ahostsv4 (an IPv4-only host), ahostsv6, ahosts
    and getaddrinfo give both families' right addresses, again from the cache."""
    glibc_after(env, "AAAA")


def test_second_server(env):
    """resolv.conf names the daemon and then a second server: glibc's lookups of a hosts
    name (IPv4 only: its AAAA is NODATA), of cached dual-stack and IPv4-only names and of a
    cached NXDOMAIN never reach the second server, and give the right addresses."""
    m = Matrix(env)
    second = Recorder(env.wrong_ip, m.zone)
    try:
        cached = f"cached.{DOMAIN}"
        v4only = f"v4only.{DOMAIN}"
        missing = f"nothere.{DOMAIN}"
        for name, rtype in ((cached, "A"), (cached, "AAAA"), (v4only, "A"), (v4only, "AAAA"), (missing, "A")):
            status, _answers, out = dig(env, name, rtype)
            check(status in ("NOERROR", "NXDOMAIN"), f"learning {name}/{rtype}:\n{out}")
        m.glibc.name_servers(env.daemon_ip, env.wrong_ip)
        upstream_before = len(m.up.asked())
        cases = [("ahosts", "printer.cm.lan", {m.printer}),
                 ("hosts", "printer.cm.lan", {m.printer}),
                 ("ahostsv4", "printer.cm.lan", {m.printer}),
                 ("ahosts", cached, set(map(norm, m.zone.hosts[cached]))),
                 ("hosts", cached, {norm(m.zone.hosts[cached][1])}),  # gethostbyname2 AF_INET6 first
                 ("ahosts", v4only, set(m.zone.hosts[v4only])),
                 ("hosts", v4only, set(m.zone.hosts[v4only]))]
        for database, name, want in cases:
            status, got, out = m.glibc.getent(database, name)
            check(not second.asked(), f"getent {database} {name} asked the second server: {second.asked()}")
            check(status == 0 and got == want,
                  f"getent {database} {name}: exit {status}, {sorted(got)}, want {sorted(want)}\n{out}")
        status, got, out = m.glibc.getaddrinfo("printer.cm.lan")
        check(not second.asked(), f"getaddrinfo(printer.cm.lan) asked the second server: {second.asked()}")
        check(status == 0 and got == {m.printer}, f"getaddrinfo(printer.cm.lan): {out}")
        status, got, out = m.glibc.getent("ahosts", missing)
        check(status == 2 and not got, f"getent ahosts {missing}: exit {status}\n{out}")
        check(not second.asked(), f"the cached NXDOMAIN asked the second server: {second.asked()}")
        check(len(m.up.asked()) == upstream_before,
              f"hosts or cached names went upstream: {m.up.asked()[upstream_before:]}")
        m.stop()
    finally:
        second.close()
        m.close()


def test_dig_ra(env):
    """dig shows no "recursion requested but not available" on any reply: relayed, a hit of
    each family, NODATA from the cache, the hosts name and its NODATA, PTR of the hosts
    name and of a cached address, a cached NXDOMAIN, and with the link down the hits and
    the SERVFAIL of a miss."""
    m = Matrix(env)
    try:
        www, v4only, missing = f"www.{DOMAIN}", f"v4only.{DOMAIN}", f"nothere.{DOMAIN}"
        up = [("relayed A", "NOERROR", (www, "A")), ("relayed AAAA", "NOERROR", (www, "AAAA")),
              ("hit A", "NOERROR", (www, "A")), ("hit AAAA", "NOERROR", (www, "AAAA")),
              ("relayed NODATA", "NOERROR", (v4only, "AAAA")), ("NODATA from the cache", "NOERROR", (v4only, "AAAA")),
              ("relayed NXDOMAIN", "NXDOMAIN", (missing, "A")), ("cached NXDOMAIN", "NXDOMAIN", (missing, "A")),
              ("hosts name", "NOERROR", ("printer.cm.lan", "A")),
              ("hosts name's AAAA", "NOERROR", ("printer.cm.lan", "AAAA")),
              ("hosts PTR", "NOERROR", ("-x", m.printer))]
        down = [("hit A, link down", "NOERROR", (www, "A")), ("hit AAAA, link down", "NOERROR", (www, "AAAA")),
                ("PTR of a cached address, link down", "NOERROR", ("-x", m.zone.hosts[www][0])),
                ("NODATA, link down", "NOERROR", (v4only, "AAAA")),
                ("NXDOMAIN, link down", "NXDOMAIN", (missing, "AAAA")),
                ("SERVFAIL of a miss, link down", "SERVFAIL", (f"unknown.{DOMAIN}", "A"))]
        failures = []
        for phase, rows in (("up", up), ("down", down)):
            if phase == "down":
                m.link_down()
            for what, want, args in rows:
                status, _answers, out = dig(env, *args)
                if status != want or WARNING in out:
                    failures.append(f"{what} (dig {' '.join(args)}): status {status or '?'}, want {want}"
                                    f"{', RA warning' if WARNING in out else ''}\n{out}")
        check(not failures, "\n".join(failures))
        m.stop()
    finally:
        m.close()


def test_four_a(env):
    """An answer of four A records: a hit gives all four in the upstream's order, once
    asked upstream; with the link down too."""
    m = Matrix(env)
    try:
        name = f"four.{DOMAIN}"
        want = m.zone.records[(name, "A")]
        for what in ("relayed", "hit", "hit, link down"):
            if what == "hit, link down":
                m.link_down()
            reply = ask(env, name, "A")
            check(reply.rcode() == dns.rcode.NOERROR and texts(rrset_of(reply, name, "A")) == want,
                  f"{what}: {texts(rrset_of(reply, name, 'A'))}, want {want}\n{reply}")
        check(m.up.asked(name, "A") == [(name, "A")], f"upstream queries for {name}: {m.up.asked(name)}")
        status, answers, out = dig(env, name, "A")
        check(status == "NOERROR" and [a[-1] for a in answers] == want, f"dig {name}:\n{out}")
        m.stop()
    finally:
        m.close()


def test_nxdomain(env):
    """A name that does not exist, asked twice (and then for AAAA): one upstream query;
    with the link down the NXDOMAIN comes from the cache."""
    m = Matrix(env)
    try:
        name = f"typo.{DOMAIN}"
        for what in ("relayed", "again", "AAAA", "link down"):
            if what == "link down":
                m.link_down()
            reply = ask(env, name, "AAAA" if what == "AAAA" else "A")
            check(reply.rcode() == dns.rcode.NXDOMAIN and not reply.answer, f"{what}: {reply}")
            check(what == "relayed" or reply.flags & dns.flags.RA, f"{what}: RA clear: {reply}")
        check(m.up.asked(name) == [(name, "A")], f"upstream queries for {name}: {m.up.asked(name)}")
        m.stop()
    finally:
        m.close()


def test_other_types(env):
    """MX, TXT, HTTPS and SRV asked once while the link is up, then with it down: answered
    from the cache (NOERROR, RA) with the RDATA of the upstream's own answer."""
    m = Matrix(env)
    try:
        cases = [(DOMAIN, "MX"), (DOMAIN, "TXT"), (f"www.{DOMAIN}", "HTTPS"), (f"_sip._udp.{DOMAIN}", "SRV")]
        own = {}
        for name, rtype in cases:
            own[rtype] = rrset_of(m.up.own_answer(name, rtype), name, rtype)
            check(own[rtype] is not None, f"the upstream has no {rtype} for {name}")
            reply = ask(env, name, rtype)
            check(set(rrset_of(reply, name, rtype) or ()) == set(own[rtype]), f"relayed {rtype}: {reply}")
        m.link_down()
        before = len(m.up.asked())
        failures = []
        for name, rtype in cases:
            reply = ask(env, name, rtype)
            got = rrset_of(reply, name, rtype)
            if reply.rcode() != dns.rcode.NOERROR or set(got or ()) != set(own[rtype]) \
                    or not reply.flags & dns.flags.RA:
                failures.append(f"{rtype} {name}, link down: {dns.rcode.to_text(reply.rcode())}, "
                                f"RA {bool(reply.flags & dns.flags.RA)}, {texts(got)}, want {texts(own[rtype])}")
        check(not failures, "\n".join(failures))
        check(len(m.up.asked()) == before, f"queries went upstream with the link down: {m.up.asked()[before:]}")
        m.stop()
    finally:
        m.close()


def test_ptr_alias(env):
    """A CNAME alias's answer (alias -> www) puts www's addresses in the cache; `dig -x` of
    them while the link is up gives the upstream's PTR (www), not the alias."""
    m = Matrix(env)
    try:
        alias, www = f"alias.{DOMAIN}", f"www.{DOMAIN}"
        for rtype in ("A", "AAAA"):
            status, answers, out = dig(env, alias, rtype)
            check(status == "NOERROR" and [a[3] for a in answers] == ["CNAME", rtype], f"dig {rtype} {alias}:\n{out}")
        for address in m.zone.hosts[www]:
            ptr = dns.reversename.from_address(address).to_text(omit_final_dot=True)
            want = [r.to_text() for r in rrset_of(m.up.own_answer(ptr, "PTR"), ptr, "PTR")]
            status, answers, out = dig(env, "-x", address)
            check(status == "NOERROR" and [a[-1] for a in answers] == want,
                  f"dig -x {address}: {[a[-1] for a in answers]}, want {want}\n{out}")
        m.stop()
    finally:
        m.close()


TESTS = {name[len("test_"):]: fn for name, fn in globals().items() if name.startswith("test_")}


def main(argv):
    if len(argv) != 3 or argv[2] not in TESTS:
        print(f"usage: {argv[0]} NUBRIK_BINARY {{{'|'.join(TESTS)}}}", file=sys.stderr)
        return 2
    binary, name = argv[1], argv[2]
    why = nubrik_net.unavailable()
    if why:
        print(f"SKIP: {why}")
        return SKIP
    if dns is None:
        print("SKIP: python3-dnspython is not installed for /usr/bin/python3")
        return SKIP
    for tool in ("dig", "getent"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed")
            return SKIP
    env = None
    try:
        env = it.Env(binary, f"cm-{name}")
        TESTS[name](env)
    except TestFailure as exc:
        print(f"FAIL {name}: {exc}")
        return 1
    except Exception:  # noqa: BLE001 - a harness error fails the row with its trace
        traceback.print_exc()
        return 1
    finally:
        if env:
            env.close()
    print(f"PASS {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
