#!/usr/bin/python3
"""End-to-end tests of several upstream servers, the servers a link writes to a file, the
link state of an interface and per-domain servers, on the harness of nubrik_itest.py.

The peer namespace holds up to four fake name servers, at 198.18.X.2, .4, .5 and .6 (the
first is the one nubrik_itest's Upstream class uses, .3 stays its wrong source). Each
answers, keeps silent, or answers SERVFAIL or REFUSED as its `mode` says, and records when
each query came.

Usage: upstream_itest.py NUBRIK_BINARY TEST_NAME   (exit 0 pass, 1 fail, 77 skipped)
"""

import os
import socket
import struct
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import nubrik_itest as it  # noqa: E402
import nubrik_net  # noqa: E402
from nubrik_itest import Client, TestFailure, check, error_reply, raw_query  # noqa: E402

dns = it.dns


class Server(nubrik_net.FakeUpstream):
    """One fake name server: `mode` is "answer" (an A record of `address`), "silent",
    "servfail" or "refused"; `forge_from`, when set to another Server, makes that one send a
    forged answer (right ID and question, address 6.6.6.6) to the asker's port first."""

    def __init__(self, ip, address):
        self.ip = ip
        self.address = address
        self.mode = "answer"
        self.forge_from = None
        self.times = []  # (monotonic time, qname) of every query received
        super().__init__({"main": (ip, 53)})

    def respond(self, wire, sender):
        query = dns.message.from_wire(wire)
        qname = query.question[0].name.to_text(omit_final_dot=True).lower()
        with self.lock:
            self.times.append((time.monotonic(), qname))
        out = []
        if self.forge_from is not None:
            self.forge_from.send_later(0, "main", self.reply(query, 0, "6.6.6.6"), sender)
        if self.mode == "silent":
            return out
        rcode = {"answer": 0, "servfail": 2, "refused": 5}[self.mode]
        out.append((0.02 if self.forge_from is not None else 0, "main", self.reply(query, rcode, self.address)))
        return out

    @staticmethod
    def reply(query, rcode, address):
        resp = dns.message.make_response(query)
        resp.set_rcode(rcode)
        if rcode == 0:
            resp.answer.append(dns.rrset.from_text(query.question[0].name, 300, "IN", "A", address))
        return resp.to_wire()

    def asked(self, name=None):
        """How often it was asked (for name, when given)."""
        with self.lock:
            return sum(1 for _t, q in self.times if name is None or q == name)

    def forwards(self, name):
        """The (wire, sender) of every query for name that reached it."""
        return [(w, s) for w, s in self.queries()
                if dns.message.from_wire(w).question[0].name.to_text(omit_final_dot=True).lower() == name]


def start_servers(env, count):
    """count servers: 198.18.X.2 (answering 192.0.2.2), .4 (192.0.2.4), .5, .6."""
    hosts = [2, 4, 5, 6][:count]
    for h in hosts[1:]:
        env.net.ip("peer", "addr", "add", f"{env.net.host(h)}/24", "dev", "vp")
    servers = [Server(env.net.host(h), f"192.0.2.{h}") for h in hosts]
    env.servers = servers
    return servers


def close_servers(env):
    for s in getattr(env, "servers", []):
        s.close()


def address_of(wire):
    msg = it.parse(wire, "reply")
    if msg.rcode() != 0 or not msg.answer:
        return f"rcode {msg.rcode()}"
    return msg.answer[0][0].address


def ask(client, qid, name, timeout=5.0):
    """The address a query for name is answered with, and how long it took."""
    began = time.monotonic()
    reply = client.ask(raw_query(qid, name, 1), timeout)
    return address_of(reply), time.monotonic() - began


def start(env, **config):
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    env.write_config(**config)
    return env.start_foreground()


# ---------------------------------------------------------------------------------------


def test_failover(env):
    """Three servers in strict order: the first goes silent and the second answers within
    the first's time-out; further queries skip the silent one; SERVFAIL and REFUSED move a
    query on; a forged answer from another server's address is not taken; the statistics
    count each server."""
    a, b, c = start_servers(env, 3)
    proc = start(env, name_server=f"{a.ip},{b.ip},{c.ip}")
    client = Client(env)
    got, _ = ask(client, 1, "one.fo.test")
    check(got == "192.0.2.2", f"first server not asked first: {got}")
    check(b.asked() == 0 and c.asked() == 0, "the others were asked while the first answers")
    # A few answers give the first a measured round-trip time: its time-out is 250 ms now.
    for i in range(5):
        ask(client, 10 + i, f"warm{i}.fo.test")
    a.mode = "silent"
    got, took = ask(client, 2, "two.fo.test")
    check(got == "192.0.2.4", f"not failed over to the second: {got}")
    check(took < 1.5, f"failover took {took:.2f} s")
    (fa, sa), = a.forwards("two.fo.test")
    (fb, sb), = b.forwards("two.fo.test")
    check(fa[:2] != fb[:2] or sa[1] != sb[1], "the second server was asked with the same ID and port")
    check(sa[1] != sb[1], f"the second server was asked from the same port {sa[1]}")
    # The silent server is passed over now.
    before = a.asked()
    got, took = ask(client, 3, "three.fo.test")
    check(got == "192.0.2.4" and took < 0.5, f"{got} after {took:.2f} s")
    check(a.asked() == before, "a server marked down was asked again within 30 s")
    # SERVFAIL from the second moves on to the third, and so does REFUSED.
    b.mode = "servfail"
    got, _ = ask(client, 4, "four.fo.test")
    check(got == "192.0.2.5", f"SERVFAIL did not move on: {got}")
    b.mode = "answer"
    # The second is down for 30 s now as well: the third takes every query.
    got, _ = ask(client, 5, "five.fo.test")
    check(got == "192.0.2.5" and b.asked("five.fo.test") == 0, f"{got}: the second was asked while down")
    # A forged answer from the first server's address, to the port the third is asked from.
    c.forge_from = a
    got, _ = ask(client, 6, "six.fo.test")
    check(got == "192.0.2.5", f"forged answer taken: {got}")
    c.forge_from = None
    check(client.replies(0.3) == [], "a second reply")
    env.stop(proc)
    stderr = env.read(os.path.join(env.dir, "stderr"))
    for text in (f"upstream {a.ip} does not answer: no answer within its time-out",
                 f"upstream {b.ip} does not answer: it answered SERVFAIL"):
        check(stderr.count(text) == 1, f"not logged once: {text!r}\n{stderr[-2000:]}")


def test_refused_moves_on(env):
    """REFUSED moves a query on to the next server; when the last one refuses, its answer
    is what the client gets."""
    a, b = start_servers(env, 2)
    proc = start(env, name_server=f"{a.ip},{b.ip}")
    client = Client(env)
    a.mode = "refused"
    got, _ = ask(client, 1, "one.ref.test")
    check(got == "192.0.2.4", f"REFUSED did not move on: {got}")
    b.mode = "refused"
    got, _ = ask(client, 2, "two.ref.test")
    check(got == "rcode 5", f"the last server's REFUSED not relayed: {got}")
    env.stop(proc)


def test_failback(env):
    """30 s after the first server failed, one query goes to it again; it answers and takes
    the queries again."""
    a, b = start_servers(env, 2)
    proc = start(env, name_server=f"{a.ip},{b.ip}")
    client = Client(env)
    a.mode = "silent"
    got, _ = ask(client, 1, "one.fb.test")
    check(got == "192.0.2.4", f"not failed over: {got}")
    failed_at = time.monotonic()
    a.mode = "answer"
    # Within the 30 s the first is not asked.
    got, _ = ask(client, 2, "two.fb.test")
    check(got == "192.0.2.4" and a.asked("two.fb.test") == 0, "asked again within 30 s")
    time.sleep(max(0.0, failed_at + 31.0 - time.monotonic()))
    got, _ = ask(client, 3, "three.fb.test")
    check(got == "192.0.2.2", f"no failback after 30 s: {got}")
    got, _ = ask(client, 4, "four.fb.test")
    check(got == "192.0.2.2" and b.asked("four.fb.test") == 0, "the first did not take the queries again")
    env.stop(proc)
    stderr = env.read(os.path.join(env.dir, "stderr"))
    check(f"upstream {a.ip} answers again" in stderr, "the end of the outage not logged")


def test_all_silent(env):
    """Every server silent: the query is asked of each once, in order, a time-out apart,
    and the client gets SERVFAIL once the last has left it unanswered for 240 s."""
    servers = start_servers(env, 3)
    for s in servers:
        s.mode = "silent"
    proc = start(env, name_server=",".join(s.ip for s in servers))
    client = Client(env)
    query = raw_query(7, "q.silent.test", 1)
    sent = time.monotonic()
    client.send(query)
    time.sleep(4.0)
    times = [s.times[0][0] - sent for s in servers if s.times]
    check(len(times) == 3 and all(s.asked() == 1 for s in servers), f"not each asked once: {times}")
    check(times[0] < 0.5 and 0.9 < times[1] - times[0] < 1.6 and 0.9 < times[2] - times[1] < 1.6,
          f"not a time-out apart: {times}")
    # A new query while all are down goes to the one that failed longest ago, once.
    client2 = Client(env)
    client2.send(raw_query(8, "r.silent.test", 1))
    time.sleep(3.0)
    check(servers[0].asked("r.silent.test") == 1 and servers[1].asked("r.silent.test") == 0
          and servers[2].asked("r.silent.test") == 0, "the last resort not the one that failed longest ago")
    reply = client.receive(250.0)
    check(time.monotonic() - sent >= 240.0, "SERVFAIL before 240 s")
    it.check_bytes(reply, error_reply(query), "SERVFAIL after every server left it unanswered")
    env.stop(proc)
    stderr = env.read(os.path.join(env.dir, "stderr"))
    check(stderr.count("every upstream server is down") == 1, "all down not logged once")


def test_resolv_file(env):
    """The servers of a resolv.conf file replace name_server while it names any: written,
    changed, emptied and removed while queries run, each in force within a second."""
    a, b, c = start_servers(env, 3)
    resolv = os.path.join(env.dir, "resolv.conf")
    proc = start(env, name_server=a.ip, resolv_file=resolv)
    client = Client(env)
    stop = threading.Event()
    failures = []

    def background():
        # Queries all along: none may go unanswered or fail.
        cl = Client(env)
        i = 0
        while not stop.is_set():
            i += 1
            try:
                got, _ = ask(cl, 0x4000 + (i & 0xFFF), f"bg{i}.rf.test", 3.0)
                if got.startswith("rcode"):
                    failures.append(got)
            except TestFailure as exc:
                failures.append(str(exc)[:200])
            time.sleep(0.05)

    worker = threading.Thread(target=background)
    worker.start()
    try:
        def expect(address, what):
            deadline = time.monotonic() + 1.5
            n = 0
            while True:
                n += 1
                got, _ = ask(client, n & 0xFFFF, f"{what}{n}.rf.test")
                if got == address:
                    return
                check(time.monotonic() < deadline, f"{what}: still {got}, not {address}")
                time.sleep(0.05)

        expect("192.0.2.2", "before")
        env.write(resolv, f"# written by pppd\nnameserver {b.ip}\n")
        expect("192.0.2.4", "written")
        env.write(resolv + ".new", f"nameserver {c.ip}\nnameserver {b.ip}\n")
        os.rename(resolv + ".new", resolv)
        expect("192.0.2.5", "changed")
        env.write(resolv, "")
        expect("192.0.2.2", "emptied")
        env.write(resolv, f"nameserver {b.ip}\n")
        expect("192.0.2.4", "written again")
        os.unlink(resolv)
        expect("192.0.2.2", "removed")
    finally:
        stop.set()
        worker.join()
    check(not failures, f"background queries failed: {failures[:3]}")
    env.stop(proc)
    stderr = env.read(os.path.join(env.dir, "stderr"))
    check(f"upstream servers: {c.ip}, {b.ip} (from resolv_file {resolv})" in stderr, "list change not logged")


def add_uplink(env):
    """A veth pair up0/up1 in the daemon's namespace standing for the uplink, both up,
    up0 with 198.19.X.1/24."""
    env.net.ip("daemon", "link", "add", "up0", "type", "veth", "peer", "name", "up1")
    env.net.ip("daemon", "addr", "add", f"{env.net.far_host(1)}/24", "dev", "up0")
    env.net.ip("daemon", "link", "set", "up1", "up")
    env.net.ip("daemon", "link", "set", "up0", "up")


def test_link_interface(env):
    """ppp_dev names an interface: down, up, address removed and placeholder address each
    take effect within a second; after the link comes up, the names asked while it was
    down are refreshed, the most asked first, at most 10 a second."""
    (a,) = start_servers(env, 1)
    add_uplink(env)
    proc = start(env, name_server=a.ip, ppp_detect="yes", ppp_dev="up0")
    client = Client(env)

    def state_within(expect_up, what):
        deadline = time.monotonic() + 1.0
        n = 0
        while True:
            n += 1
            got, _ = ask(client, 0x100 + n, f"{what}{n}.link.test")
            if (got == "192.0.2.2") == expect_up:
                return
            check(time.monotonic() < deadline, f"{what}: still {got} after 1 s")
            time.sleep(0.05)

    state_within(True, "up")
    env.net.ip("daemon", "link", "set", "up0", "down")
    state_within(False, "down")
    env.net.ip("daemon", "link", "set", "up0", "up")
    state_within(True, "upagain")
    env.net.ip("daemon", "addr", "del", f"{env.net.far_host(1)}/24", "dev", "up0")
    state_within(False, "noaddr")
    env.net.ip("daemon", "addr", "add", "10.64.64.64", "peer", "10.112.112.112", "dev", "up0")
    time.sleep(0.5)
    got, _ = ask(client, 0x200, "placeholder.link.test")
    check(got == "rcode 2", f"the demand placeholder counted as up: {got}")
    # Asked while down: w0 thrice, w1 twice, the rest once.
    counts = {f"w{i}.warm.test": 1 for i in range(25)}
    counts["w0.warm.test"] = 3
    counts["w1.warm.test"] = 2
    qid = 0x300
    for name, n in counts.items():
        for _ in range(n):
            qid += 1
            got, _ = ask(client, qid, name)
            check(got == "rcode 2", f"{name} while down: {got}")
    check(sum(a.asked(n) for n in counts) == 0, "asked upstream while down")
    came_up = time.monotonic()
    env.net.ip("daemon", "addr", "add", f"{env.net.far_host(1)}/24", "dev", "up0")
    time.sleep(4.5)
    with a.lock:
        warm = [(t, q) for t, q in a.times if q.endswith(".warm.test")]
    check(len(warm) == 25, f"{len(warm)} of 25 names refreshed after link up: {warm[:5]}")
    check([q for _t, q in warm[:2]] == ["w0.warm.test", "w1.warm.test"], f"not most asked first: {warm[:3]}")
    check(warm[0][0] - came_up < 1.0, f"first refresh {warm[0][0] - came_up:.2f} s after link up")
    for i in range(len(warm) - 10):
        check(warm[i + 10][0] - warm[i][0] >= 0.95, f"11 refreshes within {warm[i + 10][0] - warm[i][0]:.2f} s")
    # The refreshed names are cached: answered without the upstream.
    before = a.asked()
    got, _ = ask(client, 0x400, "w5.warm.test")
    check(got == "192.0.2.2" and a.asked() == before, f"refreshed name not cached: {got}")
    env.stop(proc)


def test_forward_zones(env):
    """A domain's server on the LAN answers while the uplink is down; other names still
    wait for the link; longer domains win."""
    a, lan, lan2 = start_servers(env, 3)
    proc = start(env, name_server=a.ip, ppp_detect="yes",
                 forward_zones=f"corp.test={lan.ip},x.corp.test={lan2.ip},far.test={env.net.far_host(9)}")
    client = Client(env)
    got, _ = ask(client, 1, "www.corp.test")
    check(got == "192.0.2.4", f"zone name not asked of its LAN server with the link down: {got}")
    got, _ = ask(client, 2, "a.x.corp.test")
    check(got == "192.0.2.5", f"the longer domain did not win: {got}")
    got, _ = ask(client, 3, "www.other.test")
    check(got == "rcode 2" and a.asked() == 0, f"a name outside the domains with the link down: {got}")
    got, _ = ask(client, 4, "b.far.test")
    check(got == "rcode 2", f"a domain's server off the LAN asked with the link down: {got}")
    # Zone answers are cached.
    got, _ = ask(client, 5, "www.corp.test")
    check(got == "192.0.2.4" and lan.asked("www.corp.test") == 1, "zone answer not cached")
    env.write(env.link, "1\n")
    got, _ = ask(client, 6, "www.other.test")
    check(got == "192.0.2.2", f"other names not to the upstream with the link up: {got}")
    check(lan.asked("www.other.test") == 0, "the LAN server got another domain's name")
    env.stop(proc)


TESTS = {name[len("test_"):]: fn for name, fn in globals().items() if name.startswith("test_")}


def main(argv):
    if len(argv) != 3 or argv[2] not in TESTS:
        print(f"usage: {argv[0]} NUBRIK_BINARY {{{'|'.join(TESTS)}}}", file=sys.stderr)
        return 2
    binary, name = argv[1], argv[2]
    why = nubrik_net.unavailable()
    if why:
        print(f"SKIP: {why}")
        return it.SKIP
    if dns is None:
        print("SKIP: python3-dnspython is not installed for /usr/bin/python3")
        return it.SKIP
    env = None
    try:
        env = it.Env(binary, name)
        TESTS[name](env)
    except TestFailure as exc:
        print(f"FAIL {name}: {exc}")
        return 1
    except Exception:  # noqa: BLE001 - a harness error fails the test with its trace
        traceback.print_exc()
        return 1
    finally:
        if env:
            close_servers(env)
            env.close()
    print(f"PASS {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
