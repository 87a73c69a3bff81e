#!/usr/bin/python3
"""What a metered link pays: a mix of what today's clients ask, replayed twice through a
caching server, and what the server asks its upstream for it.

    mix_bench.py upstream ADDR [SEED]
        the fake upstream of the mix on ADDR:53 (UDP): answers every question of the mix
        as a recursive server would (RA set) from one generated zone, NXDOMAIN and NODATA
        with the zone's SOA, and counts the datagrams and bytes it receives and sends.
        A TXT question for "stats.mix.control" (sent by the replay) is answered with the
        counters and not counted. Runs until a signal ends it.
    mix_bench.py replay SERVER UPSTREAM [SEED] [--passes N] [--label TEXT]
        replays the mix N times (default 2) against SERVER:53 and prints, per pass, one
        line: label, pass, client queries, upstream queries and upstream bytes (IP and UDP
        headers included, both directions) per 1 000 client queries, partial answers
        (an A or AAAA answer missing addresses the upstream holds for the name), wrong
        PTR answers, other wrong answers (wrong RCODE or record set), and queries left
        unanswered (no reply within 2 s, one try).
    mix_bench.py describe [SEED]
        prints what the mix holds.
    mix_bench.py stats UPSTREAM
        prints the upstream's counters (datagrams and bytes) once it answers.

The mix (about 20 000 queries over about 2 730 names, the same for every SEED): 2 000 host
names with a popular head and a long tail (Zipf, s = 1.1), each asked as a pair of A and
AAAA sent together; 40 % of them by clients that ask HTTPS first; a fifth of the hosts are
CNAME aliases of a host of a CDN zone, some hosts have two to four A records, a quarter
no AAAA (NODATA), most none HTTPS record (NODATA); before 15 % of the host lookups the
search suffix of the LAN ("name.home.lan": an A and AAAA pair, NXDOMAIN); mistyped names
and trackers that are gone (NXDOMAIN, asked again and again); MX of 200 mail domains;
PTR of the addresses that answers gave (the name owning the address record answers).
The addresses are data only (198.18.0.0/15 and fd00::/8 text); nothing is sent to them.
"""

import random
import socket
import struct
import sys
import time

import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.reversename
import dns.rrset

CONTROL = "stats.mix.control."
HEADERS = 28  # IPv4 and UDP headers of each datagram
N_HOSTS = 6000  # host names of the zone
ZIPF_S = 1.0  # popularity of the host names: the head and the tail


class Zone:
    """Every name of the mix and its records: (name, type) -> RDATA texts in order."""

    def __init__(self, seed=27):
        rng = random.Random(seed)
        self.records = {}
        self.host_names = []
        self.https_first = set()
        n_hosts = N_HOSTS
        cdn_hosts = [f"edge{i}.cdn.example" for i in range(120)]
        next_addr = [0]

        def v4():
            next_addr[0] += 1
            i = next_addr[0]
            return f"198.18.{100 + (i >> 8)}.{i & 255}"

        def v6():
            return f"fd00:198:18:{100 + (next_addr[0] >> 8):x}::{next_addr[0] & 255:x}"

        def addresses(name, many):
            count = rng.choice((2, 3, 4)) if many else 1
            self.add(name, "A", *(v4() for _ in range(count)))
            if rng.random() < 0.75:
                self.add(name, "AAAA", v6())

        for name in cdn_hosts:
            addresses(name, rng.random() < 0.5)
        for i in range(n_hosts):
            name = f"www.site{i}.example" if i % 3 else f"api{i}.svc.example"
            self.host_names.append(name)
            if rng.random() < 0.2:
                self.add(name, "CNAME", rng.choice(cdn_hosts) + ".")
            else:
                addresses(name, rng.random() < 0.15)
                if rng.random() < 0.25:
                    self.add(name, "HTTPS", f'1 . alpn="h3,h2" ipv4hint={v4()}')
            if rng.random() < 0.4:
                self.https_first.add(name)
        for owner, rtype in list(self.records):
            if rtype in ("A", "AAAA"):
                for address in self.records[(owner, rtype)]:
                    self.add(dns.reversename.from_address(address).to_text(omit_final_dot=True), "PTR", owner + ".")
        self.mail_domains = [f"mail{i}.example" for i in range(200)]
        for i, name in enumerate(self.mail_domains):
            self.add(name, "MX", f"10 mx1.{name}.", f"20 mx2.{name}.")
        self.gone = [f"tracker{i}.gone.example" for i in range(60)] + [f"wwww.site{i}.exmaple" for i in range(40)]
        self.soa = "ns.example. hostmaster.example. 2027010301 3600 600 86400 900"
        self.root_soa = "a.root-servers.net. nstld.verisign-grs.com. 2027010300 1800 900 604800 86400"
        self.add("ready.probe.example", "A", "198.18.99.1")  # the benchmark's readiness probe

    def add(self, name, rtype, *rdatas):
        self.records.setdefault((name.lower(), rtype), []).extend(rdatas)

    def rdatas(self, texts, rtype):
        """The RDATA objects of texts (compared by value, whatever their presentation)."""
        return [dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.from_text(rtype), t) for t in texts]

    def exists(self, name):
        return any((name, t) in self.records for t in ("A", "AAAA", "CNAME", "MX", "PTR", "HTTPS"))

    def resolve(self, name, rtype):
        """(rcode, answer rrsets as (owner, type, rdatas)) of the zone for a question."""
        chain = []
        name = name.lower().rstrip(".")
        for _ in range(8):
            target = self.records.get((name, "CNAME"))
            if not target or rtype == "CNAME":
                break
            chain.append((name, "CNAME", target))
            name = target[0].rstrip(".").lower()
        found = self.records.get((name, rtype))
        if found:
            chain.append((name, rtype, found))
        if not chain and not self.exists(name):
            return dns.rcode.NXDOMAIN, []
        return dns.rcode.NOERROR, chain

    def reply(self, query):
        resp = dns.message.make_response(query)
        resp.flags |= dns.flags.RA
        question = query.question[0]
        rtype = dns.rdatatype.to_text(question.rdtype)
        rcode, chain = self.resolve(question.name.to_text(), rtype)
        resp.set_rcode(rcode)
        for owner, t, rdatas in chain:
            ttl = 3600 if t in ("MX", "PTR") else 300
            resp.answer.append(dns.rrset.from_text(owner + ".", ttl, "IN", t, *rdatas))
        if not chain or chain[-1][1] != rtype:
            # The SOA of the zone the name falls in: example's, or the root's for a name under
            # a top-level domain nobody serves (the LAN's search suffix, a mistyped one).
            last = (chain[-1][2][0] if chain else question.name.to_text()).rstrip(".").lower()
            if last == "example" or last.endswith(".example"):
                resp.authority.append(dns.rrset.from_text("example.", 900, "IN", "SOA", self.soa))
            else:
                resp.authority.append(dns.rrset.from_text(".", 86400, "IN", "SOA", self.root_soa))
        return resp.to_wire(max_size=65535)


def mix(zone, seed=27):
    """The client queries in order: a list of steps, each a list of (name, type) sent
    together and waited for together."""
    rng = random.Random(seed + 1)
    hosts = zone.host_names
    weights = [1.0 / (rank + 1) ** ZIPF_S for rank in range(len(hosts))]
    seen_addresses = []
    steps = []
    count = 0
    target = 20000
    while count < target:
        r = rng.random()
        if r < 0.05:
            step = [[(rng.choice(zone.mail_domains), "MX")]]
        elif r < 0.10 and seen_addresses:
            address = rng.choice(seen_addresses)
            step = [[(dns.reversename.from_address(address).to_text(omit_final_dot=True), "PTR")]]
        elif r < 0.15:
            gone = zone.gone[min(int(rng.expovariate(0.08)), len(zone.gone) - 1)]
            step = [[(gone, "A"), (gone, "AAAA")]]
        else:
            name = rng.choices(hosts, weights)[0]
            step = []
            if rng.random() < 0.15:
                step.append([(name + ".home.lan", "A"), (name + ".home.lan", "AAAA")])
            if name in zone.https_first:
                step.append([(name, "HTTPS")])
            step.append([(name, "A"), (name, "AAAA")])
            _, chain = zone.resolve(name, "A")
            if chain and chain[-1][1] == "A" and len(seen_addresses) < 300:
                seen_addresses.append(chain[-1][2][0])
        for group in step:
            steps.append(group)
            count += len(group)
    return steps


def names_of(steps):
    return {name for group in steps for name, _ in group}


# ---------------------------------------------------------------------------------------
# The upstream


def serve(address, seed):
    zone = Zone(seed)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind((address, 53))
    counts = {"queries": 0, "bytes": 0}
    by_type = {}
    control = dns.name.from_text(CONTROL)
    while True:
        wire, sender = sock.recvfrom(65535)
        try:
            query = dns.message.from_wire(wire)
            question = query.question[0]
        except Exception:  # noqa: BLE001 - an odd datagram is only counted
            counts["queries"] += 1
            counts["bytes"] += len(wire) + HEADERS
            continue
        if question.name == control:
            resp = dns.message.make_response(query)
            types = " ".join(f"{t}:{n}" for t, n in sorted(by_type.items()))
            resp.answer.append(dns.rrset.from_text(control, 0, "IN", "TXT",
                                                   f'"{counts["queries"]} {counts["bytes"]} {types}"'))
            sock.sendto(resp.to_wire(), sender)
            continue
        out = zone.reply(query)
        counts["queries"] += 1
        counts["bytes"] += len(wire) + len(out) + 2 * HEADERS
        kind = dns.rdatatype.to_text(question.rdtype)
        by_type[kind] = by_type.get(kind, 0) + 1
        sock.sendto(out, sender)


def upstream_counts(upstream):
    query = dns.message.make_query(CONTROL, "TXT")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(2)
    try:
        for _ in range(5):
            sock.sendto(query.to_wire(), (upstream, 53))
            try:
                reply = dns.message.from_wire(sock.recv(65535))
            except socket.timeout:
                continue
            fields = reply.answer[0][0].strings[0].decode().split()
            types = {k: int(v) for k, v in (f.split(":") for f in fields[2:])}
            return int(fields[0]), int(fields[1]), types
    finally:
        sock.close()
    raise SystemExit(f"the mix upstream at {upstream} does not answer")


# ---------------------------------------------------------------------------------------
# The replay


class Replay:
    def __init__(self, server, zone):
        self.server = server
        self.zone = zone
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.sock.connect((server, 53))
        self.next_id = random.Random(5).randrange(65536)

    def ask_group(self, group):
        """Sends the group's queries together; returns {index: reply message or None}."""
        pending = {}
        for i, (name, rtype) in enumerate(group):
            self.next_id = (self.next_id + 1) & 0xFFFF
            query = dns.message.make_query(name, rtype, id=self.next_id)
            self.sock.send(query.to_wire())
            pending[self.next_id] = i
        replies = {i: None for i in range(len(group))}
        deadline = time.monotonic() + 2.0
        while pending:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                wire = self.sock.recv(65535)
            except socket.timeout:
                break
            if len(wire) < 2:
                continue
            qid = struct.unpack("!H", wire[:2])[0]
            if qid in pending:
                try:
                    replies[pending.pop(qid)] = dns.message.from_wire(wire)
                except Exception:  # noqa: BLE001 - an unparsable reply counts as wrong
                    replies[pending.pop(qid, None)] = "unparsable"
        return replies

    def judge(self, name, rtype, reply, tally):
        """Counts the reply against what the zone holds."""
        if reply is None:
            tally["unanswered"] += 1
            return
        if reply == "unparsable":
            tally["wrong"] += 1
            return
        rcode, chain = self.zone.resolve(name, rtype)
        if reply.rcode() != rcode:
            tally["wrong"] += 1
            return
        want = set(self.zone.rdatas(chain[-1][2], rtype)) if chain and chain[-1][1] == rtype else set()
        got = {r for rrset in reply.answer if rrset.rdtype == dns.rdatatype.from_text(rtype) for r in rrset}
        if got == want:
            return
        if rtype in ("A", "AAAA") and got < want:
            tally["partial"] += 1
        elif rtype == "PTR":
            tally["wrong_ptr"] += 1
        else:
            tally["wrong"] += 1

    def run(self, steps):
        tally = {"queries": 0, "partial": 0, "wrong_ptr": 0, "wrong": 0, "unanswered": 0}
        for group in steps:
            replies = self.ask_group(group)
            for i, (name, rtype) in enumerate(group):
                tally["queries"] += 1
                self.judge(name, rtype, replies[i], tally)
        return tally


def main(argv):
    if len(argv) >= 3 and argv[1] == "upstream":
        serve(argv[2], int(argv[3]) if len(argv) > 3 else 27)
        return 0
    if len(argv) == 3 and argv[1] == "stats":
        print(*upstream_counts(argv[2])[:2])
        return 0
    if len(argv) >= 2 and argv[1] == "describe":
        seed = int(argv[2]) if len(argv) > 2 else 27
        zone = Zone(seed)
        steps = mix(zone, seed)
        kinds = {}
        for group in steps:
            for _, rtype in group:
                kinds[rtype] = kinds.get(rtype, 0) + 1
        print(f"{sum(len(g) for g in steps)} queries over {len(names_of(steps))} names: "
              + ", ".join(f"{k} {v}" for k, v in sorted(kinds.items())))
        return 0
    if len(argv) >= 4 and argv[1] == "replay":
        args = argv[2:]
        passes, label = 2, "server"
        if "--passes" in args:
            i = args.index("--passes")
            passes = int(args[i + 1])
            del args[i:i + 2]
        if "--label" in args:
            i = args.index("--label")
            label = args[i + 1]
            del args[i:i + 2]
        server, upstream = args[0], args[1]
        seed = int(args[2]) if len(args) > 2 else 27
        zone = Zone(seed)
        steps = mix(zone, seed)
        replay = Replay(server, zone)
        for p in range(1, passes + 1):
            q0, b0, t0s = upstream_counts(upstream)
            t0 = time.monotonic()
            tally = replay.run(steps)
            seconds = time.monotonic() - t0
            q1, b1, t1s = upstream_counts(upstream)
            asked = ", ".join(f"{t} {t1s[t] - t0s.get(t, 0)}" for t in sorted(t1s) if t1s[t] > t0s.get(t, 0))
            print(f"{label} pass {p}: upstream queries by type: {asked or 'none'}", file=sys.stderr)
            n = tally["queries"]
            print(f"{label} {p} {n} {1000 * (q1 - q0) / n:.0f} {1000 * (b1 - b0) / n:.0f} {tally['partial']} "
                  f"{tally['wrong_ptr']} {tally['wrong']} {tally['unanswered']} {seconds:.1f}", flush=True)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
