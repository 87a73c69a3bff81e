#!/usr/bin/python3
"""End-to-end tests of the nubrik daemon with real clients.

Every run builds its own pair of network namespaces joined by a veth pair:

    daemon namespace                      peer namespace
    nubrik on 198.18.X.1:53  <--veth-->   198.18.X.2  fake upstream (port 53), clients, dig
                                          198.18.X.3  second address, for wrong-source answers

X is taken from a lock directory so that parallel runs never share a subnet. The test
process itself moves into the peer namespace (setns), so every socket it opens, every
thread of the fake upstream and every client it starts (dig) live there; the daemon runs
in the other namespace through `ip netns exec`, with its own configuration, cache, hosts,
link and debug files in a temporary directory.

Usage: nubrik_itest.py NUBRIK_BINARY TEST_NAME   (exit 0 pass, 1 fail, 77 skipped)
"""

import ctypes
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

SKIP = 77

try:
    import dns.edns
    import dns.flags
    import dns.message
    import dns.name
    import dns.rcode
    import dns.rdataclass
    import dns.rdatatype
    import dns.rrset
except ImportError:  # reported as a skip by main()
    dns = None

CLONE_NEWNET = 0x40000000
LOCK_DIR = "/tmp/nubrik-itest-subnets"


class TestFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def hexdump(data):
    return data.hex(" ")


def check_bytes(got, want, what):
    if got != want:
        raise TestFailure(f"{what}: bytes differ\n  got  ({len(got)}): {hexdump(got)}\n"
                          f"  want ({len(want)}): {hexdump(want)}")


def parse(wire, what):
    """Every reply a test receives must be a message dnspython accepts."""
    try:
        return dns.message.from_wire(wire)
    except Exception as exc:  # noqa: BLE001 - any parse failure fails the test
        raise TestFailure(f"{what}: dnspython cannot parse {hexdump(wire)}: {exc}") from exc


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


# ---------------------------------------------------------------------------------------
# Namespaces


class _Libc:
    def __init__(self):
        self.lib = ctypes.CDLL("libc.so.6", use_errno=True)

    def setns(self, path):
        fd = os.open(path, os.O_RDONLY)
        try:
            if self.lib.setns(fd, CLONE_NEWNET) != 0:
                err = ctypes.get_errno()
                raise OSError(err, f"setns {path}: {os.strerror(err)}")
        finally:
            os.close(fd)


LIBC = _Libc()


def allocate_subnet():
    """Returns X, the third byte of a 198.18.X.0/24 that no other run holds."""
    os.makedirs(LOCK_DIR, exist_ok=True)
    start = os.getpid() % 250
    for i in range(250):
        x = (start + i) % 250 + 1
        path = os.path.join(LOCK_DIR, str(x))
        try:
            fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        except FileExistsError:
            # A lock left by a run that died is free again.
            try:
                with open(path) as f:
                    owner = int(f.read().strip() or "0")
                if owner and not os.path.exists(f"/proc/{owner}"):
                    os.unlink(path)
                    fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
                else:
                    continue
            except (OSError, ValueError):
                continue
        os.write(fd, str(os.getpid()).encode())
        os.close(fd)
        return x
    raise TestFailure("no free 198.18.X.0/24 subnet")


# ---------------------------------------------------------------------------------------
# The fake upstream server


class Upstream:
    """A scriptable name server on port 53 of the peer namespace.

    `script` maps a lower-case question name to a behaviour: a function that gets the
    query (wire bytes and parsed message) and returns a list of (delay seconds, source,
    wire bytes) to send back, where source is "main" (198.18.X.2:53), "wrong_addr"
    (198.18.X.3:53) or "wrong_port" (198.18.X.2:5353). A name missing from the script is
    not answered. Every datagram received on port 53 is recorded with its sender.
    """

    def __init__(self, net):
        self.net = net
        self.script = {}
        self.received = []  # (wire, (addr, port))
        self.sent = []  # (source, wire), recorded before each send
        self.lock = threading.Lock()
        self.socks = {
            "main": self._bind(net.upstream_ip, 53),
            "wrong_addr": self._bind(net.wrong_ip, 53),
            "wrong_port": self._bind(net.upstream_ip, 5353),
        }
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def _bind(ip, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((ip, port))
        s.settimeout(0.1)
        return s

    def _serve(self):
        main = self.socks["main"]
        while not self.stopping:
            try:
                wire, sender = main.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.received.append((wire, sender))
            try:
                query = dns.message.from_wire(wire)
                qname = query.question[0].name.to_text(omit_final_dot=True).lower()
            except Exception:  # noqa: BLE001 - unparsable queries are only recorded
                continue
            behaviour = self.script.get(qname)
            if behaviour is None:
                continue
            for delay, source, reply in behaviour(wire, query):
                threading.Timer(delay, self._send, (source, reply, sender)).start()

    def _send(self, source, reply, dest):
        try:
            if not self.stopping:
                with self.lock:
                    self.sent.append((source, reply))
                self.socks[source].sendto(reply, dest)
        except OSError:
            pass  # closed while the test ends

    def queries(self):
        with self.lock:
            return list(self.received)

    def last_answer(self, qid):
        """The last reply sent from the upstream's port 53 with this message ID."""
        with self.lock:
            found = [w for src, w in self.sent if src == "main" and w[:2] == struct.pack("!H", qid)]
        if not found:
            raise TestFailure(f"upstream sent no answer with ID {qid}")
        return found[-1]

    def close(self):
        self.stopping = True
        self.thread.join()
        for s in self.socks.values():
            s.close()


def answer_a(*addresses, cname=None, rcode=0, delay=0.0, pad_to=0, before=(), source="main"):
    """Behaviour: a reply with optional CNAME, then A records, sent from `source`; `before`
    lists extra (delay, source, address) answers sent ahead of it (wrong sources)."""

    def build(query, addrs):
        resp = dns.message.make_response(query)
        resp.flags &= ~dns.flags.RA
        resp.set_rcode(rcode)
        qname = query.question[0].name
        owner = qname
        if cname:
            target = dns.name.from_text(cname)
            resp.answer.append(dns.rrset.from_text(qname, 300, "IN", "CNAME", target.to_text()))
            owner = target
        if addrs:
            resp.answer.append(dns.rrset.from_text(owner, 300, "IN", "A", *addrs))
        wire = resp.to_wire(want_shuffle=False)
        if pad_to and len(wire) < pad_to:
            # Extra A records in the additional section until the message is long enough.
            extra = []
            i = 0
            while len(wire) < pad_to:
                i += 1
                extra.append(f"192.0.2.{i % 250 + 1}")
                resp.additional = [dns.rrset.from_text("pad.example.", 300, "IN", "A", *extra)]
                wire = resp.to_wire(want_shuffle=False)
        return wire

    def behaviour(_wire, query):
        out = [(d, src, build(query, [addr])) for d, src, addr in before]
        out.append((delay, source, build(query, list(addresses))))
        return out

    return behaviour


def answer_aaaa(address):
    def behaviour(_wire, query):
        resp = dns.message.make_response(query)
        resp.answer.append(dns.rrset.from_text(query.question[0].name, 300, "IN", "AAAA", address))
        return [(0.0, "main", resp.to_wire(want_shuffle=False))]

    return behaviour


# ---------------------------------------------------------------------------------------
# Queries in wire format


def raw_query(qid, name, qtype, rd=True):
    """A plain query: header, one question, nothing else (no EDNS)."""
    header = struct.pack("!HHHHHH", qid, 0x0100 if rd else 0, 1, 0, 0, 0)
    qname = b"".join(bytes([len(label)]) + label.encode() for label in name.split(".") if label) + b"\0"
    return header + qname + struct.pack("!HH", qtype, 1)


def ptr_name(ip):
    return ".".join(reversed(ip.split("."))) + ".in-addr.arpa"


def answer_reply_a(query, ip):
    """The answer reply the daemon builds for a cached A name: QR set, ANCOUNT 1, one record."""
    qid, flags, qd, _an, ns, ar = struct.unpack("!HHHHHH", query[:12])
    header = struct.pack("!HHHHHH", qid, flags | 0x8000, qd, 1, ns, ar)
    record = bytes.fromhex("c00c 0001 0001 00002710 0004") + socket.inet_aton(ip)
    return header + query[12:] + record


def error_reply(query):
    qid, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", query[:12])
    header = struct.pack("!HHHHHH", qid, (flags | 0x8000) & ~0x000F | 2, qd, an, ns, ar)
    return header + query[12:]


# ---------------------------------------------------------------------------------------
# The environment of one test


class Env:
    def __init__(self, binary, test_name):
        self.binary = os.path.abspath(binary)
        self.pid = os.getpid()
        self.x = allocate_subnet()
        self.daemon_ip = f"198.18.{self.x}.1"
        self.upstream_ip = f"198.18.{self.x}.2"
        self.wrong_ip = f"198.18.{self.x}.3"
        self.ns_daemon = f"nbk-d-{self.pid}"
        self.ns_peer = f"nbk-u-{self.pid}"
        self.dir = tempfile.mkdtemp(prefix=f"nubrik-itest-{test_name}-{self.pid}-")
        self.conf = os.path.join(self.dir, "nubrik.conf")
        self.cache = os.path.join(self.dir, "nubrik.cache")
        self.hosts = os.path.join(self.dir, "hosts")
        self.link = os.path.join(self.dir, "ppp0.pid")
        self.debug = os.path.join(self.dir, "debug.log")
        self.asan_log = os.path.join(self.dir, "sanitizer")
        self.procs = []
        self.upstream = None
        self.root_ns = None
        self._make_namespaces()

    # -- namespaces -----------------------------------------------------------------
    def _make_namespaces(self):
        run(["ip", "netns", "add", self.ns_daemon])
        run(["ip", "netns", "add", self.ns_peer])
        run(["ip", "-n", self.ns_daemon, "link", "add", "vd", "type", "veth", "peer", "name", "vu",
             "netns", self.ns_peer])
        run(["ip", "-n", self.ns_daemon, "addr", "add", f"{self.daemon_ip}/24", "dev", "vd"])
        run(["ip", "-n", self.ns_peer, "addr", "add", f"{self.upstream_ip}/24", "dev", "vu"])
        run(["ip", "-n", self.ns_peer, "addr", "add", f"{self.wrong_ip}/24", "dev", "vu"])
        for ns, dev in ((self.ns_daemon, "vd"), (self.ns_peer, "vu")):
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
            run(["ip", "-n", ns, "link", "set", dev, "up"])
        # Addresses take a moment to leave the tentative state on some kernels; UDP binds
        # to IPv4 addresses do not depend on it, so nothing to wait for here.
        self.root_ns = os.open("/proc/self/ns/net", os.O_RDONLY)
        LIBC.setns(f"/var/run/netns/{self.ns_peer}")

    def in_daemon_ns(self, fn):
        """Runs fn() with this thread in the daemon's namespace (sockets made there stay there)."""
        LIBC.setns(f"/var/run/netns/{self.ns_daemon}")
        try:
            return fn()
        finally:
            LIBC.setns(f"/var/run/netns/{self.ns_peer}")

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for pid in self.namespace_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.upstream:
            self.upstream.close()
        if self.root_ns is not None:
            ctypes.CDLL("libc.so.6").setns(self.root_ns, CLONE_NEWNET)
            os.close(self.root_ns)
        for ns in (self.ns_daemon, self.ns_peer):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        try:
            os.unlink(os.path.join(LOCK_DIR, str(self.x)))
        except OSError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def namespace_pids(self):
        out = subprocess.run(["ip", "netns", "pids", self.ns_daemon], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True).stdout
        return [int(p) for p in out.split()]

    # -- files ----------------------------------------------------------------------
    def write_config(self, **overrides):
        settings = {
            "name_server": self.upstream_ip,
            "ppp_detect": "no",
            "purge_time": "172800",
            "cache_file": self.cache,
            "hosts_file": self.hosts,
            "ppp_dev": self.link,
            "debug_file": self.debug,
            "deny_file": os.path.join(self.dir, "deny"),
            "dhcp_lease_file": os.path.join(self.dir, "leases"),
        }
        settings.update(overrides)
        with open(self.conf, "w") as f:
            for key, value in settings.items():
                f.write(f"{key} = {value}\n")

    def write(self, path, text):
        with open(path, "w") as f:
            f.write(text)

    def read(self, path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log(self):
        return self.read(self.debug)

    def wait_for_log(self, text, timeout=10.0, count=1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.log().count(text) >= count:
                return
            time.sleep(0.05)
        raise TestFailure(f"debug log never showed {text!r} x{count}; log:\n{self.log()[-3000:]}")

    # -- the daemon -----------------------------------------------------------------
    def sanitizer_env(self):
        env = dict(os.environ)
        # A sanitizer report fails the test: it lands in files we check at the end.
        env["ASAN_OPTIONS"] = f"log_path={self.asan_log}:detect_leaks=1:abort_on_error=0"
        env["UBSAN_OPTIONS"] = f"log_path={self.asan_log}:halt_on_error=1:print_stacktrace=1"
        return env

    def nubrik(self, *args, **kw):
        """Runs nubrik in the daemon namespace to completion; returns the CompletedProcess."""
        return subprocess.run(["ip", "netns", "exec", self.ns_daemon, self.binary, *args],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=self.sanitizer_env(), timeout=60, **kw)

    def start_foreground(self):
        """Starts `nubrik -d -c CONF` in the background (ip netns exec execs nubrik, so the
        process id is nubrik's) and waits until the loop serves."""
        out = open(os.path.join(self.dir, "stdout"), "w")
        err = open(os.path.join(self.dir, "stderr"), "w")
        proc = subprocess.Popen(["ip", "netns", "exec", self.ns_daemon, self.binary, "-d", "-c", self.conf],
                                stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=self.sanitizer_env())
        out.close()
        err.close()
        self.procs.append(proc)
        self.wait_ready()
        return proc

    def wait_ready(self):
        """The loop serves once a probe of a type it does not answer shows in the log."""
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                probe.sendto(raw_query(0xfffe, "probe.invalid", 16), (self.daemon_ip, 53))
                try:
                    self.wait_for_log("Unknown query type: 16\n", timeout=0.3)
                    return
                except TestFailure:
                    continue
            raise TestFailure("daemon never became ready; log:\n" + self.log()[-3000:])
        finally:
            probe.close()

    def sync(self):
        """Returns once the daemon has finished with every datagram sent so far: it handles
        them one at a time, so when a probe sent now shows in the log, all before it are
        done (a reply reaches the client before the log and cache lines that follow it)."""
        probe_line = "Unknown query type: 16\n"
        before = self.log().count(probe_line)
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.sendto(raw_query(0xfffd, "sync.invalid", 16), (self.daemon_ip, 53))
            self.wait_for_log(probe_line, count=before + 1)
        finally:
            probe.close()

    def stop(self, proc_or_pid):
        """Ends the daemon with SIGTERM (it has no stop command); it must still be running."""
        if isinstance(proc_or_pid, int):
            check(os.path.exists(f"/proc/{proc_or_pid}"), f"daemon {proc_or_pid} died early")
            os.kill(proc_or_pid, signal.SIGTERM)
            deadline = time.monotonic() + 10
            while os.path.exists(f"/proc/{proc_or_pid}") and time.monotonic() < deadline:
                time.sleep(0.05)
        else:
            check(proc_or_pid.poll() is None,
                  f"daemon exited early with {proc_or_pid.returncode}; stderr:\n"
                  + self.read(os.path.join(self.dir, "stderr"))[-3000:])
            proc_or_pid.send_signal(signal.SIGTERM)
            proc_or_pid.wait(timeout=10)
        self.check_sanitizers()

    def check_sanitizers(self):
        reports = [f for f in os.listdir(self.dir) if f.startswith("sanitizer")]
        check(not reports, "sanitizer reports:\n" + "\n".join(self.read(os.path.join(self.dir, f)) for f in reports))

    def start_upstream(self):
        self.upstream = Upstream(self)
        return self.upstream


class Client:
    """A UDP client in the peer namespace: sends datagrams to the daemon, collects replies."""

    def __init__(self, env, source_ip=None):
        self.env = env
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((source_ip or env.upstream_ip, 0))

    def send(self, wire):
        self.sock.sendto(wire, (self.env.daemon_ip, 53))

    def replies(self, wait):
        """Every datagram that arrives within `wait` seconds, each checked by dnspython."""
        got = []
        deadline = time.monotonic() + wait
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return got
            self.sock.settimeout(left)
            try:
                wire, sender = self.sock.recvfrom(65535)
            except socket.timeout:
                return got
            check(sender == (self.env.daemon_ip, 53), f"reply from {sender}")
            parse(wire, "reply")
            got.append(wire)

    def receive(self, timeout, what="a reply"):
        """The next datagram (checked by dnspython); fails when none comes within timeout."""
        self.sock.settimeout(timeout)
        try:
            reply, sender = self.sock.recvfrom(65535)
        except socket.timeout as exc:
            raise TestFailure(f"no {what}; log:\n{self.env.log()[-3000:]}") from exc
        check(sender == (self.env.daemon_ip, 53), f"reply from {sender}")
        parse(reply, "reply")
        return reply

    def ask(self, wire, timeout=5.0):
        """Sends a query and returns the first reply (checked by dnspython)."""
        self.send(wire)
        return self.receive(timeout, f"reply to {hexdump(wire)}")

    def expect_silence(self, wire, wait=1.5):
        self.send(wire)
        got = self.replies(wait)
        check(not got, f"unexpected reply to {hexdump(wire)}: {[hexdump(g) for g in got]}")

    def close(self):
        self.sock.close()


def cache_entries(env):
    """The cache file as (name, address, time) tuples."""
    entries = []
    for line in env.read(env.cache).splitlines():
        fields = line.split()
        if len(fields) >= 3:
            entries.append((fields[0], fields[1], fields[2]))
    return entries


def cache_names(env):
    return [e[0] for e in cache_entries(env)]


# ---------------------------------------------------------------------------------------
# The tests


FTP_QUERY = bytes.fromhex("002a0100000100000000000003667470076578616d706c6503636f6d0000010001")
FTP_ANSWER = bytes.fromhex("002a8100000100010000000003667470076578616d706c6503636f6d0000010001"
                           "c00c000100010000271000040a000001")
FTP_ERROR = bytes.fromhex("002a8102000100000000000003667470076578616d706c6503636f6d0000010001")
PTR_QUERY = bytes.fromhex("002b0100000100000000000001310130013002313007696e2d61646472046172706100000c0001")
PTR_ANSWER = bytes.fromhex("002b8100000100010000000001310130013002313007696e2d61646472046172706100000c0001"
                           "c00c000c000100002710000a04686f7374036c616e00")


def prepare_cached(env, **config):
    """Hosts file with 10.0.0.1 host.lan, cache file with a fresh ftp.example.com entry."""
    env.write(env.hosts, "# test hosts\n10.0.0.1 host.lan\n")
    env.write(env.cache, f"ftp.example.com 10.0.0.1 {int(time.time())}\n")
    env.write_config(**config)


def test_cache_and_link_down(env):
    """Cache hits byte for byte while the link is down; a miss gets the error reply and
    nothing goes upstream."""
    up = env.start_upstream()
    prepare_cached(env, ppp_detect="yes")  # ppp_dev does not exist: link down
    proc = env.start_foreground()
    client = Client(env)

    check_bytes(client.ask(FTP_QUERY), FTP_ANSWER, "A cache hit")
    check_bytes(client.ask(PTR_QUERY), PTR_ANSWER, "PTR cache hit")
    aaaa = raw_query(0x1234, "ftp.example.com", 28)
    want = bytearray(aaaa)
    want[2] |= 0x80
    check_bytes(client.ask(aaaa), bytes(want), "AAAA cache hit (QR set, no record)")

    miss = raw_query(0x4321, "not.cached.test", 1)
    check_bytes(client.ask(miss), error_reply(miss), "link-down error reply")
    env.sync()
    msg = parse(error_reply(miss), "error reply")
    check(msg.rcode() == dns.rcode.SERVFAIL, "error reply is SERVFAIL")
    log = env.log()
    for text in ("Cache hit\n", "Not connected **\n", ".......... ftp.example.com ---- 10.0.0.1\n",
                 ".......... host.lan ---- 10.0.0.1\n"):
        check(text in log, f"log lacks {text!r}")
    env.stop(proc)
    check(up.queries() == [], f"upstream got traffic: {up.queries()}")


def test_forward_relay_cache(env):
    """Misses are forwarded byte for byte to port 53 of the upstream, answers relayed
    byte for byte, successful ones cached, and the next query is answered locally."""
    up = env.start_upstream()
    up.script["www.fwd.test"] = answer_a("192.0.2.10")
    up.script["alias.fwd.test"] = answer_a("192.0.2.11", cname="target.fwd.test")
    up.script["multi.fwd.test"] = answer_a("192.0.2.21", "192.0.2.22", "192.0.2.23")
    up.script["big.fwd.test"] = answer_a("192.0.2.30", pad_to=900)
    up.script["nx.fwd.test"] = answer_a(rcode=3)
    up.script["onlycname.fwd.test"] = answer_a(cname="elsewhere.fwd.test")
    up.script["v6.fwd.test"] = answer_aaaa("2001:db8::1")
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    env.write(env.link, "1234\n")
    env.write_config(ppp_detect="yes")  # link file present: up
    proc = env.start_foreground()
    client = Client(env)

    def forward(name, qtype, qid, wire=None):
        query = wire or raw_query(qid, name, qtype)
        before = len(up.queries())
        reply = client.ask(query)
        got = up.queries()[before:]
        check(len(got) == 1, f"{name}: upstream got {len(got)} datagrams")
        check_bytes(got[0][0], query, f"{name}: forwarded query")
        check(got[0][1] == (env.daemon_ip, 53), f"{name}: forwarded from {got[0][1]}")
        return query, reply

    def relayed(name, query, reply):
        check_bytes(reply, up.last_answer(struct.unpack("!H", query[:2])[0]), f"{name}: relayed answer")

    for name, qtype, qid in (("www.fwd.test", 1, 0x0101), ("alias.fwd.test", 1, 0x0102),
                             ("multi.fwd.test", 1, 0x0103), ("big.fwd.test", 1, 0x0104),
                             ("nx.fwd.test", 1, 0x0105), ("onlycname.fwd.test", 1, 0x0106),
                             ("v6.fwd.test", 28, 0x0107)):
        query, reply = forward(name, qtype, qid)
        relayed(name, query, reply)
    big_reply = up.last_answer(0x0104)
    check(len(big_reply) > 512, f"big answer is only {len(big_reply)} bytes")

    # A query over 512 bytes (EDNS padding) is forwarded whole.
    big_q = dns.message.make_query("www2.fwd.test", "A", use_edns=0, payload=4096,
                                   options=[dns.edns.GenericOption(12, b"\0" * 600)])
    big_q.id = 0x0108
    up.script["www2.fwd.test"] = answer_a("192.0.2.12")
    big_wire = big_q.to_wire()
    check(len(big_wire) > 512, "big query is big")
    forward("www2.fwd.test", 1, 0x0108, wire=big_wire)

    env.sync()
    entries = {e[0]: e[1] for e in cache_entries(env)}
    want_cached = {"www.fwd.test": "192.0.2.10", "alias.fwd.test": "192.0.2.11",
                   "multi.fwd.test": "192.0.2.21", "big.fwd.test": "192.0.2.30",
                   "www2.fwd.test": "192.0.2.12"}
    for name, ip in want_cached.items():
        check(entries.get(name) == ip, f"cache entry for {name}: {entries.get(name)} (cache {entries})")
    for name in ("nx.fwd.test", "onlycname.fwd.test", "v6.fwd.test", "elsewhere.fwd.test", "target.fwd.test"):
        check(name not in entries, f"{name} must not be cached")
    log = env.log()
    check("Cache append: www.fwd.test ----> 192.0.2.10\n" in log, "log lacks the cache append line")
    check(f"Replying with answer from {env.upstream_ip}\n" in log, "log lacks the relay line")
    check("Adding to list-> id: 257\n" in log, "log lacks the list line with the ID in decimal")

    # Cached now: answered locally, nothing more upstream.
    before = len(up.queries())
    for name, ip, qid in (("www.fwd.test", "192.0.2.10", 0x0201), ("alias.fwd.test", "192.0.2.11", 0x0202)):
        query = raw_query(qid, name, 1)
        check_bytes(client.ask(query), answer_reply_a(query, ip), f"{name}: answered from the cache")
    # RCODE 3 was not cached: the name goes upstream again.
    forward("nx.fwd.test", 1, 0x0203)
    check(len(up.queries()) == before + 1, "only the uncached name went upstream")
    env.stop(proc)


def test_duplicates_and_wrong_sources(env):
    """A repeated query while pending is dropped; answers from another address or port are
    ignored and the real answer still reaches the client, once."""
    up = env.start_upstream()
    up.script["slow.dup.test"] = answer_a("192.0.2.40", delay=0.8)
    up.script["spoof.dup.test"] = answer_a("192.0.2.41", delay=0.8,
                                           before=[(0.0, "wrong_addr", "6.6.6.6"),
                                                   (0.2, "wrong_port", "6.6.6.7")])
    up.script["never.dup.test"] = answer_a("6.6.6.9", source="wrong_port")
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    env.write_config()
    proc = env.start_foreground()
    client = Client(env)

    query = raw_query(0x0301, "slow.dup.test", 1)
    client.send(query)
    time.sleep(0.2)
    client.send(query)
    got = client.replies(2.0)
    check(len(got) == 1, f"duplicate: client got {len(got)} replies")
    check(parse(got[0], "relayed").answer[0][0].address == "192.0.2.40", "duplicate: the real answer")
    env.sync()
    check(len([q for q in up.queries() if q[0] == query]) == 1, "the duplicate went upstream")
    check("Found query in list\n" in env.log() and "Duplicate query\n" in env.log(), "duplicate not logged")

    query = raw_query(0x0302, "spoof.dup.test", 1)
    client.send(query)
    got = client.replies(2.0)
    check(len(got) == 1, f"wrong sources: client got {len(got)} replies")
    check(parse(got[0], "relayed").answer[0][0].address == "192.0.2.41", "wrong sources: the real answer")
    env.sync()
    entries = {e[0]: e[1] for e in cache_entries(env)}
    check(entries.get("spoof.dup.test") == "192.0.2.41", f"cache holds {entries.get('spoof.dup.test')}")
    check("6.6.6.6" not in env.read(env.cache) and "6.6.6.7" not in env.read(env.cache), "spoofed data cached")

    # Only a wrong-port answer ever comes: nothing is relayed or cached; the request stays
    # pending (a later real answer would still be relayed).
    query = raw_query(0x0303, "never.dup.test", 1)
    client.send(query)
    check(client.replies(1.5) == [], "wrong-port answer relayed")
    env.sync()
    check("never.dup.test" not in cache_names(env), "wrong-port answer cached")
    env.stop(proc)


def test_other_types_and_short(env):
    """Other query types get nothing and go nowhere; short datagrams are dropped and do not
    disturb the next one."""
    up = env.start_upstream()
    prepare_cached(env)
    proc = env.start_foreground()
    client = Client(env)
    client.expect_silence(raw_query(0x0401, "ftp.example.com", 15))
    env.wait_for_log("Unknown query type: 15\n")
    client.expect_silence(raw_query(0x0402, "anything.test", 255), wait=0.5)
    for length in (0, 1, 11):
        client.expect_silence(FTP_QUERY[:length], wait=0.5)
    env.wait_for_log("to short to be dns packet", count=2)
    check_bytes(client.ask(FTP_QUERY), FTP_ANSWER, "query after the short datagrams")
    check(up.queries() == [], f"upstream got traffic: {up.queries()}")
    env.stop(proc)


def test_periodic_purge(env):
    """purge_time 60 to 119 purges in every idle pass; below 60 never (only at start)."""
    env.start_upstream()
    now = int(time.time())
    for purge_time, expect_purges in (("60", True), ("119", True), ("59", False)):
        env.write(env.hosts, "10.0.0.1 host.lan\n")
        env.write(env.cache, f"fresh.purge.test 192.0.2.50 {now}\nstale.purge.test 192.0.2.51 {now - 3600}\n")
        env.write(env.debug, "")
        env.write_config(purge_time=purge_time)
        proc = env.start_foreground()
        names = cache_names(env)
        check("stale.purge.test" not in names and "fresh.purge.test" in names,
              f"purge_time {purge_time}: start-up purge left {names}")
        # A stale entry and a new hosts name appear after start-up; the next idle passes
        # purge them in (or not).
        with open(env.cache, "a") as f:
            f.write(f"late.purge.test 192.0.2.52 {now - 3600}\n")
        env.write(env.hosts, "10.0.0.1 host.lan\n10.0.0.2 newhost.lan\n")
        if expect_purges:
            env.wait_for_log("enter cache_purge()\n", count=3, timeout=15)
            # The file is rewritten in every idle pass: poll for the purged state rather
            # than read it once in the middle of a rewrite.
            deadline = time.monotonic() + 10
            while True:
                names = cache_names(env)
                if "late.purge.test" not in names and "newhost.lan" in names and "fresh.purge.test" in names:
                    break
                check(time.monotonic() < deadline, f"purge_time {purge_time}: periodic purge left {names}")
                time.sleep(0.05)
        else:
            time.sleep(3.5)
            check(env.log().count("enter cache_purge()\n") == 1,
                  f"purge_time {purge_time}: purged {env.log().count('enter cache_purge()')} times")
            names = cache_names(env)
            check("late.purge.test" in names and "newhost.lan" not in names,
                  f"purge_time {purge_time}: cache changed: {names}")
        env.stop(proc)


def test_hangup_reload(env):
    """A hang-up rereads the configuration before the next datagram is handled."""
    up = env.start_upstream()
    up.script["before.hup.test"] = answer_a("192.0.2.60")
    up.script["after.hup.test"] = answer_a("192.0.2.61")
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    env.write_config()
    proc = env.start_foreground()
    client = Client(env)
    query = raw_query(0x0501, "before.hup.test", 1)
    check(parse(client.ask(query), "relay").answer[0][0].address == "192.0.2.60", "forwarded before hang-up")

    env.wait_for_log("Cache append: before.hup.test ----> 192.0.2.60\n")
    # The new file turns the link test on with no link file: misses now get the error reply.
    env.write_config(ppp_detect="yes", debug_file=env.debug + ".2")
    stderr_before = env.read(os.path.join(env.dir, "stderr"))
    os.kill(proc.pid, signal.SIGHUP)
    query = raw_query(0x0502, "after.hup.test", 1)
    check_bytes(client.ask(query), error_reply(query), "first datagram after the hang-up")
    check(not any(q[0] == query for q in up.queries()), "forwarded after the hang-up")
    check("Not connected **\n" in env.read(env.debug + ".2"), "log did not move to the new debug file")
    # After the reload daemon is 1 again: the log is no longer echoed on stderr.
    check_bytes(client.ask(FTP_QUERY), error_reply(FTP_QUERY), "second datagram after the hang-up")
    check(env.read(os.path.join(env.dir, "stderr")) == stderr_before, "stderr still echoes the log")

    # A hang-up while idle (select interrupted) leaves the daemon serving.
    env.write_config()
    os.kill(proc.pid, signal.SIGHUP)
    time.sleep(0.3)
    os.kill(proc.pid, signal.SIGHUP)
    query = raw_query(0x0503, "after.hup.test", 1)
    check(parse(client.ask(query), "relay").answer[0][0].address == "192.0.2.61", "forwarded after reload")
    env.stop(proc)


def test_command_line(env):
    """-P, -h and a bind failure, with port 53 of the daemon namespace already taken."""
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    env.write_config(purge_time="3600")
    blocker = env.in_daemon_ns(lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    blocker.bind(("0.0.0.0", 53))
    try:
        printed = env.nubrik("-c", env.conf, "-P")
        check(printed.returncode == 0, f"-P exit {printed.returncode}: {printed.stderr}")
        check("purge_time = 3600\n" in printed.stdout and "# Default : 172800\n" in printed.stdout,
              "-P does not show the loaded file")
        check(not os.path.exists(env.cache), "-P opened the cache")

        helped = env.nubrik("-h")
        check(helped.returncode == 1, f"-h exit {helped.returncode}")
        check(helped.stderr.startswith("\nusage : "), f"-h text: {helped.stderr!r}")

        for args in (["-c", env.conf], ["-d", "-c", env.conf]):
            failed = env.nubrik(*args)
            check(failed.returncode == 1, f"{args}: bind failure exit {failed.returncode}")
        check(env.log().count("dns_init: bind: Could not bind to port : Address already in use\n") == 2,
              f"bind failure not logged: {env.log()}")
        check("dns_init: bind: Could not bind to port : Address already in use\n" in failed.stderr,
              "foreground bind failure not on stderr")
        env.check_sanitizers()
    finally:
        blocker.close()


def test_detach(env):
    """`nubrik -c FILE` returns 0 once it serves; the child has /dev/null as 0, 1, 2."""
    up = env.start_upstream()
    up.script["detach.test"] = answer_a("192.0.2.70")
    prepare_cached(env)
    started = env.nubrik("-c", env.conf)
    check(started.returncode == 0, f"parent exit {started.returncode}: {started.stderr}")
    check(started.stdout == "" and started.stderr == "", "the detached daemon wrote to the terminal")
    pids = env.namespace_pids()
    check(len(pids) == 1, f"processes in the daemon namespace: {pids}")
    child = pids[0]
    # Compared by device and inode: the link text depends on the mounts the reader sees
    # (inside a chroot it need not read "/dev/null").
    null = os.stat("/dev/null")
    for fd in (0, 1, 2):
        target = os.stat(f"/proc/{child}/fd/{fd}")
        check((target.st_rdev, target.st_ino) == (null.st_rdev, null.st_ino),
              f"fd {fd} of the child is {os.readlink(f'/proc/{child}/fd/{fd}')}, not /dev/null")
    client = Client(env)
    # Ready when the parent returned: the socket was bound before it exited.
    check_bytes(client.ask(FTP_QUERY), FTP_ANSWER, "first query to the detached daemon")
    env.sync()
    check(f"[ {child} ]: Cache hit\n" in env.log(), "log prefix is not the child's id")
    check(parse(client.ask(raw_query(0x0601, "detach.test", 1)), "relay").answer[0][0].address == "192.0.2.70",
          "forwarding from the detached daemon")
    env.stop(child)


def test_dig(env):
    """dig (EDNS by default) gets NOERROR and the right address, cached and forwarded."""
    if not shutil.which("dig"):
        raise TestFailure("dig is not installed (bind9-dnsutils)")
    up = env.start_upstream()
    up.script["forwarded.dig.test"] = answer_a("192.0.2.80")
    prepare_cached(env)
    proc = env.start_foreground()
    for name, ip in (("ftp.example.com", "10.0.0.1"), ("forwarded.dig.test", "192.0.2.80"),
                     ("forwarded.dig.test", "192.0.2.80")):
        out = subprocess.run(["dig", f"@{env.daemon_ip}", "-b", env.upstream_ip, "+tries=1", "+time=3",
                              name, "A"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
        check("status: NOERROR" in out, f"dig {name}: {out}")
        answers = [line.split() for line in out.splitlines() if line and not line.startswith(";")]
        check(any(f[0].rstrip(".") == name and f[3] == "A" and f[4] == ip for f in answers if len(f) >= 5),
              f"dig {name}: no A {ip} in\n{out}")
    check(len(up.queries()) == 1, f"upstream got {len(up.queries())} queries (second dig not cached)")
    env.stop(proc)


def test_timeout(env):
    """An unanswered forward gets the error reply in the 241st idle pass, not before."""
    up = env.start_upstream()
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    env.write_config()
    proc = env.start_foreground()
    client = Client(env)
    query = raw_query(0x0701, "silent.timeout.test", 1)
    sent = time.monotonic()
    client.send(query)
    # At least 240 idle passes of one second each must pass first.
    got = client.replies(238.0)
    check(got == [], f"reply after {time.monotonic() - sent:.0f}s")
    check("Request timed out\n" not in env.log(), "timed out early")
    reply = client.receive(60.0)
    check(time.monotonic() - sent >= 240.0, "error reply before 240 idle passes")
    check_bytes(reply, error_reply(query), "timeout error reply")
    check(client.replies(1.5) == [], "more than one reply after the timeout")
    check(env.log().count("Request timed out\n") == 1, "timeout not logged once")
    check(len(up.queries()) == 1, "query not forwarded once")
    env.stop(proc)


TESTS = {name[len("test_"):]: fn for name, fn in globals().items() if name.startswith("test_")}


def main(argv):
    if len(argv) != 3 or argv[2] not in TESTS:
        print(f"usage: {argv[0]} NUBRIK_BINARY {{{'|'.join(TESTS)}}}", file=sys.stderr)
        return 2
    binary, name = argv[1], argv[2]
    if os.geteuid() != 0:
        print("SKIP: needs root to create network namespaces")
        return SKIP
    if dns is None:
        print("SKIP: python3-dnspython is not installed for /usr/bin/python3")
        return SKIP
    if not shutil.which("ip"):
        print("SKIP: iproute2 (ip) is not installed")
        return SKIP
    probe = f"nbk-probe-{os.getpid()}"
    if subprocess.run(["ip", "netns", "add", probe], stderr=subprocess.DEVNULL).returncode != 0:
        print("SKIP: network namespaces are not available here")
        return SKIP
    subprocess.run(["ip", "netns", "del", probe])

    env = None
    try:
        env = Env(binary, name)
        TESTS[name](env)
    except TestFailure as exc:
        print(f"FAIL {name}: {exc}")
        return 1
    except Exception:  # noqa: BLE001 - a harness error fails the test with its trace
        traceback.print_exc()
        return 1
    finally:
        if env:
            env.close()
    print(f"PASS {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
