#!/usr/bin/python3
"""End-to-end tests of the nubrik daemon with real clients.

Every run builds its own pair of network namespaces joined by a veth pair
(tests/lib/nubrik_net.py):

    daemon namespace                      peer namespace
    nubrik on 198.18.X.1:53  <--veth-->   198.18.X.2  fake upstream (port 53), clients, dig
                                          198.18.X.3  second address: wrong-source answers, a
                                                      second LAN client

X is taken from a lock directory so that parallel runs never share a subnet. The test
process itself moves into the peer namespace (setns), so every socket it opens, every
thread of the fake upstream and every client it starts (dig) live there; the daemon runs
in the other namespace through `ip netns exec`, with its own configuration, cache, hosts,
link and debug files in a temporary directory. The fake upstream answers the source
address and port of each query it receives (the daemon forwards each query from a port
of its own).

Usage: nubrik_itest.py NUBRIK_BINARY TEST_NAME   (exit 0 pass, 1 fail, 77 skipped)
"""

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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import nubrik_net  # noqa: E402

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


# ---------------------------------------------------------------------------------------
# The fake upstream server


class Upstream(nubrik_net.FakeUpstream):
    """A scriptable name server on port 53 of the peer namespace.

    `script` maps a lower-case question name (or "*" for every other name) to a
    behaviour: a function that gets the query (wire bytes and parsed message) and returns
    a list of (delay seconds, source, wire bytes) to send back to the query's source
    address and port, where source is "main" (198.18.X.2:53), "wrong_addr"
    (198.18.X.3:53) or "wrong_port" (198.18.X.2:5353). A name missing from the script is
    not answered. Every datagram received on port 53 is recorded with its sender."""

    def __init__(self, env, ipv6=False, main=None):
        self.script = {}
        if main:  # one address only ("fe80::1%vp" for a link-local one)
            sockets = {"main": (main, 53)}
        else:
            main, wrong = (env.upstream_ip6, env.wrong_ip6) if ipv6 else (env.upstream_ip, env.wrong_ip)
            sockets = {"main": (main, 53), "wrong_addr": (wrong, 53), "wrong_port": (main, 5353)}
        super().__init__(sockets)
        # TCP on the same address and port: each connection is served by a thread of its
        # own, answers (from "main" only) go back on it after their delay, and every
        # message received is recorded as (wire, sender) in tcp_received.
        self.tcp_received = []
        family = socket.AF_INET6 if ":" in main else socket.AF_INET
        self.tcp_sock = socket.socket(family, socket.SOCK_STREAM)
        self.tcp_sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp_sock.bind(socket.getaddrinfo(main, 53, family, socket.SOCK_STREAM)[0][4])
        self.tcp_sock.listen(64)
        self.tcp_sock.settimeout(0.1)
        self.tcp_thread = threading.Thread(target=self._serve_tcp, daemon=True)
        self.tcp_thread.start()

    def _serve_tcp(self):
        while not self.stopping:
            try:
                conn, sender = self.tcp_sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve_tcp_connection, args=(conn, sender), daemon=True).start()

    def _serve_tcp_connection(self, conn, sender):
        conn.settimeout(30)
        with conn:
            try:
                while not self.stopping:
                    wire = recv_message(conn)
                    if wire is None:
                        return
                    with self.lock:
                        self.tcp_received.append((wire, sender))
                    try:
                        out = self.respond(wire, sender)
                    except Exception:  # noqa: BLE001 - an odd message is only recorded
                        continue
                    for delay, source, reply in (item[:3] for item in out or ()):
                        if source != "main":
                            continue
                        time.sleep(delay)
                        with self.lock:
                            self.sent.append(("tcp", reply, sender))
                        conn.sendall(struct.pack("!H", len(reply)) + reply)
            except OSError:
                return

    def tcp_queries(self):
        with self.lock:
            return list(self.tcp_received)

    def tcp_relay_of(self, query):
        """What a TCP client must receive for `query`: the upstream's answer over TCP to
        the forwarded copy, with the client's ID put back."""
        found = [(w, s) for w, s in self.tcp_queries() if w[2:] == query[2:]]
        if not found:
            raise TestFailure(f"upstream never got {hexdump(query)} over TCP")
        forwarded, sender = found[-1]
        with self.lock:
            answers = [w for src, w, dest in self.sent if src == "tcp" and dest == sender and w[:2] == forwarded[:2]]
        if not answers:
            raise TestFailure(f"upstream sent no TCP answer to {sender}")
        return query[:2] + answers[-1][2:]

    def close(self):
        super().close()
        self.tcp_sock.close()

    def respond(self, wire, sender):
        query = dns.message.from_wire(wire)
        qname = query.question[0].name.to_text(omit_final_dot=True).lower()
        behaviour = self.script.get(qname, self.script.get("*"))
        return behaviour(wire, query) if behaviour else []

    def forwarded(self, query):
        """The datagram the daemon forwarded for a client's query and its source: the one
        received last whose bytes after the ID are the query's."""
        found = [(w, s) for w, s in self.queries() if w[2:] == query[2:]]
        if not found:
            raise TestFailure(f"upstream never got {hexdump(query)}")
        return found[-1]

    def answer_to(self, forwarded, sender):
        """The last datagram sent from the upstream's port 53 to `sender` with the ID of
        the forwarded query."""
        with self.lock:
            found = [w for src, w, dest in self.sent if src == "main" and dest == sender and w[:2] == forwarded[:2]]
        if not found:
            raise TestFailure(f"upstream sent no answer to {sender} with ID {forwarded[:2].hex()}")
        return found[-1]

    def relay_of(self, query):
        """What the client must receive for `query`: the upstream's answer to the forwarded
        copy, byte for byte, with the client's ID put back."""
        forwarded, sender = self.forwarded(query)
        return query[:2] + self.answer_to(forwarded, sender)[2:]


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
        wire = resp.to_wire(want_shuffle=False, max_size=65535)
        if pad_to and len(wire) < pad_to:
            # Extra A records in the additional section until the message is long enough.
            extra = []
            i = 0
            while len(wire) < pad_to:
                i += 1
                extra.append(f"192.0.2.{i % 250 + 1}")
                resp.additional = [dns.rrset.from_text("pad.example.", 300, "IN", "A", *extra)]
                wire = resp.to_wire(want_shuffle=False, max_size=65535)
        return wire

    def behaviour(_wire, query):
        out = [(d, src, build(query, [addr])) for d, src, addr in before]
        out.append((delay, source, build(query, list(addresses))))
        return out

    return behaviour


def answer_records(*records, delay=0.0):
    """Behaviour: a reply whose answer section holds `records`, each (owner or None for
    the question's name, type text, rdata text), in this order."""

    def behaviour(_wire, query):
        resp = dns.message.make_response(query)
        resp.flags &= ~dns.flags.RA
        for owner, rtype, rdata in records:
            name = query.question[0].name if owner is None else dns.name.from_text(owner)
            resp.answer.append(dns.rrset.from_text(name, 300, "IN", rtype, rdata))
        return [(delay, "main", resp.to_wire(want_shuffle=False, max_size=65535))]

    return behaviour


def recv_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def recv_message(sock):
    """One length-prefixed message from a stream, or None at its end."""
    head = recv_exact(sock, 2)
    return None if head is None else recv_exact(sock, struct.unpack("!H", head)[0])


def answer_aaaa(address):
    return answer_records((None, "AAAA", address))


# ---------------------------------------------------------------------------------------
# Queries in wire format


def wire_name(labels):
    """A name in wire form from its labels (bytes or text), any byte allowed in a label."""
    out = b""
    for label in labels:
        label = label.encode() if isinstance(label, str) else label
        out += bytes([len(label)]) + label
    return out + b"\0"


def raw_query(qid, name, qtype, rd=True, flags=None, qclass=1):
    """A plain query: header, one question, nothing else (no EDNS). `name` is dotted text
    or a list of labels."""
    labels = [label for label in name.split(".") if label] if isinstance(name, str) else name
    header = struct.pack("!HHHHHH", qid, flags if flags is not None else (0x0100 if rd else 0), 1, 0, 0, 0)
    return header + wire_name(labels) + struct.pack("!HH", qtype, qclass)


def ptr_name(ip):
    return ".".join(reversed(ip.split("."))) + ".in-addr.arpa"


AD = 0x0020
RA = 0x0080  # set on every reply the daemon builds itself


def answer_reply_a(query, ip, ttl=10000):
    """The answer reply the daemon builds for a cached A name: QR set, AD clear, ANCOUNT 1,
    one record (TTL 10000 for an entry without a TTL)."""
    qid, flags, qd, _an, ns, ar = struct.unpack("!HHHHHH", query[:12])
    header = struct.pack("!HHHHHH", qid, (flags | 0x8000 | RA) & ~AD, qd, 1, ns, ar)
    record = bytes.fromhex("c00c 0001 0001") + struct.pack("!I", ttl) + bytes.fromhex("0004") + socket.inet_aton(ip)
    return header + query[12:] + record


def error_reply(query):
    """The error reply: the query with QR set, AD clear and RCODE 2 (SERVFAIL)."""
    qid, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", query[:12])
    header = struct.pack("!HHHHHH", qid, (flags | 0x8000 | RA) & ~0x000F & ~AD | 2, qd, an, ns, ar)
    return header + query[12:]


# ---------------------------------------------------------------------------------------
# The environment of one test


class Env:
    def __init__(self, binary, test_name):
        self.binary = os.path.abspath(binary)
        self.pid = os.getpid()
        self.dir = tempfile.mkdtemp(prefix=f"nubrik-itest-{test_name}-{self.pid}-")
        self.net = None
        self.conf = os.path.join(self.dir, "nubrik.conf")
        self.cache = os.path.join(self.dir, "nubrik.cache")
        self.hosts = os.path.join(self.dir, "hosts")
        self.link = os.path.join(self.dir, "ppp0.pid")
        self.debug = os.path.join(self.dir, "debug.log")
        self.asan_log = os.path.join(self.dir, "sanitizer")
        self.procs = []
        self.upstream = None
        self.asan_extra = ""
        self.extra_env = {}
        self.net = nubrik_net.NamespacePair("it", "198.18", peer_hosts=(2, 3))
        self.daemon_ip = self.net.daemon_ip
        self.upstream_ip, self.wrong_ip = self.net.peer_ips
        self.ns_daemon = self.net.ns_daemon

    def in_daemon_ns(self, fn):
        """Runs fn() with this thread in the daemon's namespace (sockets made there stay there)."""
        return self.net.in_daemon_ns(fn)

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if self.upstream:
            self.upstream.close()
        if self.net:
            self.net.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def namespace_pids(self):
        return self.net.daemon_pids()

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
        env["ASAN_OPTIONS"] = f"log_path={self.asan_log}:detect_leaks=1:abort_on_error=0{self.asan_extra}"
        env["UBSAN_OPTIONS"] = f"log_path={self.asan_log}:halt_on_error=1:print_stacktrace=1"
        env.update(self.extra_env)
        return env

    def nubrik(self, *args, **kw):
        """Runs nubrik in the daemon namespace to completion; returns the CompletedProcess."""
        return subprocess.run(["ip", "netns", "exec", self.ns_daemon, self.binary, *args],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=self.sanitizer_env(), timeout=60, **kw)

    def start_foreground(self, conf=None, ns=None, tag=""):
        """Starts `nubrik -d -c CONF` in the background (ip netns exec execs nubrik, so the
        process id is nubrik's) and waits until the loop serves."""
        out = open(os.path.join(self.dir, "stdout" + tag), "w")
        err = open(os.path.join(self.dir, "stderr" + tag), "w")
        proc = subprocess.Popen(["ip", "netns", "exec", ns or self.ns_daemon, self.binary, "-d", "-c",
                                 conf or self.conf],
                                stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=self.sanitizer_env())
        out.close()
        err.close()
        self.procs.append(proc)
        if conf is None:
            self.wait_ready()
        return proc

    # The probe: a datagram too short to be a DNS message. The daemon logs it and drops
    # it; it is never answered nor forwarded, whatever the link, the cache and the
    # configuration say.
    PROBE = b"\xff\xfe\x01\x00"
    PROBE_LINE = "to short to be dns packet"

    def wait_ready(self):
        """The loop serves once a probe shows in the log."""
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            deadline = time.monotonic() + 20
            before = self.log().count(self.PROBE_LINE)
            while time.monotonic() < deadline:
                probe.sendto(self.PROBE, (self.daemon_ip, 53))
                try:
                    self.wait_for_log(self.PROBE_LINE, timeout=0.3, count=before + 1)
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
        before = self.log().count(self.PROBE_LINE)
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.sendto(self.PROBE, (self.daemon_ip, 53))
            self.wait_for_log(self.PROBE_LINE, count=before + 1)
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

    def start_upstream(self, ipv6=False):
        self.upstream = Upstream(self, ipv6)
        return self.upstream

    def setup_ipv6(self):
        """Gives the veth pair ULA addresses of this run's X: the daemon fd00:198:18:X::1
        and ::53, the peer ::2 (upstream and clients) and ::3 (wrong source), each /64, and
        waits until both link-local addresses are usable."""
        base = f"fd00:198:18:{self.net.x:x}::"
        self.daemon_ip6, self.daemon_ip6_b = base + "1", base + "53"
        self.upstream_ip6, self.wrong_ip6 = base + "2", base + "3"
        for ip in (self.daemon_ip6, self.daemon_ip6_b):
            self.net.ip("daemon", "addr", "add", f"{ip}/64", "dev", "vd", "nodad")
        for ip in (self.upstream_ip6, self.wrong_ip6):
            self.net.ip("peer", "addr", "add", f"{ip}/64", "dev", "vp", "nodad")
        self.daemon_ll = wait_link_local(self.net, "daemon", "vd")
        self.peer_ll = wait_link_local(self.net, "peer", "vp")

    def sanitized(self):
        with open(self.binary, "rb") as f:
            return b"__asan_init" in f.read()


def wait_link_local(net, ns, dev, timeout=10.0):
    """The link-local address of dev in namespace ns once duplicate detection is over."""
    deadline = time.monotonic() + timeout
    while True:
        out = net.ip(ns, "-6", "-o", "addr", "show", "dev", dev, "scope", "link").stdout.decode()
        if out and "tentative" not in out:
            return out.split()[3].split("/")[0]
        check(time.monotonic() < deadline, f"{dev} has no usable link-local address: {out!r}")
        time.sleep(0.1)


def same_endpoint(a, b):
    """Socket addresses compared by address (any "%interface" dropped) and port."""
    def norm(e):
        return (e[0].split("%")[0].lower(), e[1])
    return norm(a) == norm(b)


class Client:
    """A UDP client in the peer namespace: sends datagrams to the daemon, collects replies.
    Over IPv6 when the server or the source is IPv6 text ("fe80::1%vp" for link-local)."""

    def __init__(self, env, source_ip=None, port=0, server=None):
        self.env = env
        self.server = (server or env.daemon_ip, 53)
        ipv6 = ":" in self.server[0] or (source_ip is not None and ":" in source_ip)
        self.sock = socket.socket(socket.AF_INET6 if ipv6 else socket.AF_INET, socket.SOCK_DGRAM)
        if ipv6:
            self.sock.bind(socket.getaddrinfo(source_ip or env.upstream_ip6, port, socket.AF_INET6,
                                              socket.SOCK_DGRAM)[0][4])
            self.server = socket.getaddrinfo(self.server[0], 53, socket.AF_INET6, socket.SOCK_DGRAM)[0][4]
        else:
            self.sock.bind((source_ip or env.upstream_ip, port))

    def address(self):
        return self.sock.getsockname()

    def send(self, wire, dest=None):
        self.sock.sendto(wire, dest or self.server)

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
            check(same_endpoint(sender, self.server), f"reply from {sender}")
            parse(wire, "reply")
            got.append(wire)

    def receive(self, timeout, what="a reply"):
        """The next datagram (checked by dnspython); fails when none comes within timeout."""
        self.sock.settimeout(timeout)
        try:
            reply, sender = self.sock.recvfrom(65535)
        except socket.timeout as exc:
            raise TestFailure(f"no {what}; log:\n{self.env.log()[-3000:]}") from exc
        check(same_endpoint(sender, self.server), f"reply from {sender}")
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


class TcpClient:
    """A TCP connection to the daemon's port 53 from the peer namespace."""

    def __init__(self, env, rcvbuf=None, source_ip=None, server=None):
        self.env = env
        server = server or env.daemon_ip
        family = socket.AF_INET6 if ":" in server else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        source = source_ip or (env.upstream_ip6 if family == socket.AF_INET6 else env.upstream_ip)
        self.sock.bind(socket.getaddrinfo(source, 0, family, socket.SOCK_STREAM)[0][4])
        self.sock.settimeout(5)
        self.sock.connect(socket.getaddrinfo(server, 53, family, socket.SOCK_STREAM)[0][4])

    def send(self, wire):
        self.sock.sendall(struct.pack("!H", len(wire)) + wire)

    def receive(self, timeout=5.0, what="a reply"):
        self.sock.settimeout(timeout)
        try:
            reply = recv_message(self.sock)
        except (socket.timeout, OSError) as exc:
            raise TestFailure(f"no {what} over TCP ({exc}); log:\n{self.env.log()[-3000:]}") from exc
        check(reply is not None, f"connection closed instead of {what}; log:\n{self.env.log()[-3000:]}")
        parse(reply, "TCP reply")
        return reply

    def ask(self, wire, timeout=5.0):
        self.send(wire)
        return self.receive(timeout, f"reply to {hexdump(wire)}")

    def closed_by_peer(self, timeout):
        """True when the daemon closes the connection within timeout (anything it sends
        before is read and dropped)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                if not self.sock.recv(65536):
                    return True
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
        return False

    def close(self):
        self.sock.close()


def cache_entries(env):
    """The cache file as (name, address, time) tuples (a TTL field left out)."""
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
FTP_ANSWER = bytes.fromhex("002a8180000100010000000003667470076578616d706c6503636f6d0000010001"
                           "c00c000100010000271000040a000001")
FTP_ERROR = bytes.fromhex("002a8182000100000000000003667470076578616d706c6503636f6d0000010001")
PTR_QUERY = bytes.fromhex("002b0100000100000000000001310130013002313007696e2d61646472046172706100000c0001")
PTR_ANSWER = bytes.fromhex("002b8180000100010000000001310130013002313007696e2d61646472046172706100000c0001"
                           "c00c000c000100002710000a04686f7374036c616e00")


def check_forwarded(env, query, forwarded, sender):
    """A forwarded query is the client's datagram byte for byte behind a new ID, sent from
    the daemon's address and a port other than 53; the debug log names that ID and port."""
    check_bytes(forwarded[2:], query[2:], "forwarded query after its ID")
    check(sender[0] == env.daemon_ip, f"forwarded from {sender}")
    check(sender[1] != 53, "forwarded from the listening port 53")
    fwd_id = struct.unpack("!H", forwarded[:2])[0]
    env.wait_for_log(f"Forwarded with id: {fwd_id} from port: {sender[1]}\n", timeout=5)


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
    want[3] |= RA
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
        check_forwarded(env, query, *got[0])
        return query, reply

    def relayed(name, query, reply):
        check_bytes(reply, up.relay_of(query), f"{name}: relayed answer")

    for name, qtype, qid in (("www.fwd.test", 1, 0x0101), ("alias.fwd.test", 1, 0x0102),
                             ("multi.fwd.test", 1, 0x0103), ("big.fwd.test", 1, 0x0104),
                             ("nx.fwd.test", 1, 0x0105), ("onlycname.fwd.test", 1, 0x0106),
                             ("v6.fwd.test", 28, 0x0107)):
        # The big answer goes whole to a client whose EDNS size takes it.
        wire = edns_query(qid, name, use_edns=0, payload=1232) if name == "big.fwd.test" else None
        query, reply = forward(name, qtype, qid, wire=wire)
        relayed(name, query, reply)
        if name == "big.fwd.test":
            check(len(reply) > 512, f"big answer is only {len(reply)} bytes")

    # A query over 512 bytes (EDNS padding) is forwarded whole.
    big_q = dns.message.make_query("www2.fwd.test", "A", use_edns=0, payload=4096,
                                   options=[dns.edns.GenericOption(12, b"\0" * 600)])
    big_q.id = 0x0108
    up.script["www2.fwd.test"] = answer_a("192.0.2.12")
    big_wire = big_q.to_wire()
    check(len(big_wire) > 512, "big query is big")
    forward("www2.fwd.test", 1, 0x0108, wire=big_wire)

    env.sync()
    entries = {}
    for e in cache_entries(env):
        entries.setdefault(e[0], e[1])  # the first line of each name's run
    multi = [e[1] for e in cache_entries(env) if e[0] == "multi.fwd.test"]
    check(multi == ["192.0.2.21", "192.0.2.22", "192.0.2.23"], f"every address of multi.fwd.test: {multi}")
    want_cached = {"www.fwd.test": "192.0.2.10", "alias.fwd.test": "192.0.2.11",
                   "multi.fwd.test": "192.0.2.21", "big.fwd.test": "192.0.2.30",
                   "www2.fwd.test": "192.0.2.12", "v6.fwd.test": "2001:db8::1"}
    for name, ip in want_cached.items():
        check(entries.get(name) == ip, f"cache entry for {name}: {entries.get(name)} (cache {entries})")
    for name in ("nx.fwd.test", "onlycname.fwd.test", "elsewhere.fwd.test", "target.fwd.test"):
        check(name not in entries, f"{name} must not be cached")
    log = env.log()
    check("Cache append: www.fwd.test ----> 192.0.2.10\n" in log, "log lacks the cache append line")
    check(f"Replying with answer from {env.upstream_ip}\n" in log, "log lacks the relay line")
    check("Adding to list-> id: 257\n" in log, "log lacks the list line with the ID in decimal")

    # Cached now: answered locally, nothing more upstream.
    before = len(up.queries())
    for name, ip, qid in (("www.fwd.test", "192.0.2.10", 0x0201), ("alias.fwd.test", "192.0.2.11", 0x0202)):
        query = raw_query(qid, name, 1)
        # Cached with the answer's TTL, 300: what is left of it (a second may have passed).
        reply = client.ask(query)
        ttl = struct.unpack("!I", reply[-10:-6])[0]
        check(ttl in (299, 300), f"{name}: TTL {ttl}")
        check_bytes(reply, answer_reply_a(query, ip, ttl), f"{name}: answered from the cache")
    # RCODE 3 was not cached: the name goes upstream again.
    forward("nx.fwd.test", 1, 0x0203)
    check(len(up.queries()) == before + 1, "only the uncached name went upstream")
    env.stop(proc)


def test_duplicates_and_wrong_sources(env):
    """A repeated query while pending is dropped; answers to the request's port from another
    address or port are ignored and the real answer still reaches the client, once."""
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
    check(len([q for q in up.queries() if q[0][2:] == query[2:]]) == 1, "the duplicate went upstream")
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


def test_short_datagrams(env):
    """Short datagrams are dropped without a reply and do not disturb the next one."""
    up = env.start_upstream()
    prepare_cached(env)
    proc = env.start_foreground()
    client = Client(env)
    before = env.log().count(env.PROBE_LINE)
    for length in (0, 1, 11):
        client.expect_silence(FTP_QUERY[:length], wait=0.5)
    env.wait_for_log(env.PROBE_LINE, count=before + 2)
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


def dig(env, name, qtype):
    return subprocess.run(["dig", f"@{env.daemon_ip}", "-b", env.upstream_ip, "+tries=1", "+time=3", name, qtype],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout


def dig_answers(out):
    return [line.split() for line in out.splitlines() if line and not line.startswith(";")]


def test_dig(env):
    """dig (EDNS by default) gets NOERROR and the right address, cached and forwarded; MX
    and HTTPS get the upstream's records while the link is up (forwarded once) and from the
    cache while it is down, with no RA warning."""
    if not shutil.which("dig"):
        raise TestFailure("dig is not installed (bind9-dnsutils)")
    up = env.start_upstream()
    up.script["forwarded.dig.test"] = answer_a("192.0.2.80")
    up.script["mail.dig.test"] = answer_records((None, "MX", "10 mx.dig.test."))
    up.script["web.dig.test"] = answer_records((None, "HTTPS", '1 . alpn="h2,h3"'))
    env.write(env.link, "1\n")
    prepare_cached(env, ppp_detect="yes")
    proc = env.start_foreground()
    for name, ip in (("ftp.example.com", "10.0.0.1"), ("forwarded.dig.test", "192.0.2.80"),
                     ("forwarded.dig.test", "192.0.2.80")):
        out = dig(env, name, "A")
        check("status: NOERROR" in out, f"dig {name}: {out}")
        check(any(f[0].rstrip(".") == name and f[3] == "A" and f[4] == ip for f in dig_answers(out) if len(f) >= 5),
              f"dig {name}: no A {ip} in\n{out}")
    check(len(up.queries()) == 1, f"upstream got {len(up.queries())} queries (second dig not cached)")

    for link in ("up", "down"):
        if link == "down":
            os.unlink(env.link)
        for name, qtype, rdata in (("mail.dig.test", "MX", "10 mx.dig.test."),
                                   ("web.dig.test", "HTTPS", '1 . alpn="h2,h3"')):
            before = len(up.queries())
            out = dig(env, name, qtype)
            print(f"$ dig @{env.daemon_ip} {name} {qtype}   # link {link}\n{out}")
            check("status: NOERROR" in out, f"dig {name} {qtype}, link {link}: {out}")
            if link == "down":  # built here (a relayed answer keeps the upstream's flags)
                check("recursion requested but not available" not in out, f"dig {name} {qtype}: RA warning\n{out}")
            check(any(f[0].rstrip(".") == name and f[3] == qtype and " ".join(f[4:]) == rdata
                      for f in dig_answers(out) if len(f) >= 5), f"dig {name} {qtype}: no {rdata} in\n{out}")
            want = before + 1 if link == "up" else before
            check(len(up.queries()) == want, f"dig {name} {qtype}, link {link}: {len(up.queries()) - before} forwarded")
    env.stop(proc)


def test_timeout(env):
    """An unanswered forward gets the error reply in the 241st idle pass, not before, to
    every client waiting for it; joined by another address, a probe of it goes after a
    second (gateways round a ring would never answer), and ends with it."""
    up = env.start_upstream()
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    env.write_config()
    proc = env.start_foreground()
    client = Client(env)
    query = raw_query(0x0701, "silent.timeout.test", 1)
    sent = time.monotonic()
    client.send(query)
    # Two more clients join the request, from another port and from another address.
    joined = [(Client(env), 0x0702), (Client(env, env.wrong_ip), 0x0703)]
    for other, qid in joined:
        other.send(struct.pack("!H", qid) + query[2:])
    # At least 240 idle passes of one second each must pass first.
    got = client.replies(238.0)
    check(got == [], f"reply after {time.monotonic() - sent:.0f}s")
    check("Request timed out\n" not in env.log(), "timed out early")
    reply = client.receive(60.0)
    check(time.monotonic() - sent >= 240.0, "error reply before 240 idle passes")
    check_bytes(reply, error_reply(query), "timeout error reply")
    for other, qid in joined:
        check_bytes(other.receive(5.0), error_reply(struct.pack("!H", qid) + query[2:]), "joined client's error reply")
        check(other.replies(0.1) == [], "more than one reply to a joined client")
    check(client.replies(1.5) == [], "more than one reply after the timeout")
    # The request and its probe: the same bytes, the forwarded ID marked (0x4b1d).
    check(env.log().count("Request timed out\n") == 1, "timeout not logged once")
    forwards = [w for w, _ in up.queries()]
    check(len(forwards) == 2 and forwards[0][2:] == forwards[1][2:] == query[2:] and
          struct.unpack("!H", forwards[1][:2])[0] == struct.unpack("!H", forwards[0][:2])[0] ^ 0x4b1d,
          f"not the query and its probe: {[hexdump(w) for w in forwards]}")
    env.stop(proc)


def wait_forwarded(up, query, timeout=5.0):
    """The forwarded copy of a client's query and its source, once the upstream has it."""
    deadline = time.monotonic() + timeout
    while True:
        found = [(w, s) for w, s in up.queries() if w[2:] == query[2:]]
        if found:
            return found[-1]
        check(time.monotonic() < deadline, f"query never forwarded: {hexdump(query)}")
        time.sleep(0.02)


def reply_to(forwarded, qid=None, name=None, qtype=None, qclass=None, qr=True, address="6.6.6.6"):
    """An answer to a forwarded query as anyone could send it: by default with its ID and
    question and an A record of `address`; each argument changes one part."""
    question = dns.message.from_wire(forwarded).question[0]
    qname = dns.name.from_text(name) if name else question.name
    query = dns.message.make_query(qname, qtype or question.rdtype, qclass or question.rdclass)
    query.id = struct.unpack("!H", forwarded[:2])[0] if qid is None else qid
    resp = dns.message.make_response(query)
    resp.flags &= ~dns.flags.RA
    if address:
        resp.answer.append(dns.rrset.from_text(qname, 300, "IN", "A", address))
    if not qr:
        resp.flags &= ~dns.flags.QR
    return resp.to_wire()


def test_forged_answers(env):
    """Only the upstream's answer to the request's own port, with the forwarded ID and
    the same question, is relayed and cached; every other forgery is dropped (with its
    reason in the log) and the request keeps waiting for the real answer."""
    up = env.start_upstream()
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    env.write_config()
    proc = env.start_foreground()
    client = Client(env)
    lan = Client(env, env.wrong_ip)  # another host of the LAN
    dropped = f"Dropping answer from {env.upstream_ip} port 53: "

    query = raw_query(0x0a01, "victim.forge.test", 1)
    client.send(query)
    fwd, (_addr, port) = wait_forwarded(up, query)
    check_forwarded(env, query, fwd, (_addr, port))
    fwd_id = struct.unpack("!H", fwd[:2])[0]
    to_request = (env.daemon_ip, port)
    # (what, sent from, destination, datagram, the log line it must add, or None when the
    # kernel itself drops it: the request's socket is connected to the upstream's :53)
    # (Near misses, a wrong ID or question from the upstream's own :53, make the request
    # ask again: test_near_miss.)
    rows = [
        ("right ID and question, QR clear", "main", to_request, reply_to(fwd, qr=False), dropped + "not an answer\n"),
        ("right ID, cut inside the question", "main", to_request, reply_to(fwd)[:16], dropped + "malformed\n"),
        ("right ID and question from port 5353", "wrong_port", to_request, reply_to(fwd), None),
        ("right ID and question from another address", "wrong_addr", to_request, reply_to(fwd), None),
        ("forwarded ID to port 53, from the upstream's :53", "main", (env.daemon_ip, 53), reply_to(fwd),
         f"Dropping answer sent to port 53 from {env.upstream_ip}\n"),
        ("client's ID to port 53, from the upstream's :53", "main", (env.daemon_ip, 53), reply_to(fwd, qid=0x0a01),
         f"Dropping answer sent to port 53 from {env.upstream_ip}\n"),
        ("client's ID to port 53, from a LAN host", "lan", (env.daemon_ip, 53), reply_to(fwd, qid=0x0a01),
         f"Dropping answer sent to port 53 from {env.wrong_ip}\n"),
    ]
    for what, source, dest, wire, line in rows:
        before = env.log()
        if source == "lan":
            lan.send(wire, dest)
        else:
            up.send_later(0, source, wire, dest)
        env.sync()
        after = env.log()
        if line:
            check(after.count(line) == before.count(line) + 1, f"{what}: log lacks {line!r}:\n{after[len(before):]}")
        else:
            check("Dropping answer" not in after[len(before):], f"{what}: reached the daemon:\n{after[len(before):]}")
        check("Replying with answer" not in after[len(before):], f"{what}: relayed")
        check(client.replies(0.2) == [], f"{what}: the client got a reply")
        check(lan.replies(0.05) == [], f"{what}: the LAN host got a reply")
    # Nothing came back to the upstream's port 53 (no answer to an answer) and the request
    # is still pending: the real answer, sent last, is relayed.
    check(len(up.queries()) == 1, f"upstream got {[hexdump(w) for w, _ in up.queries()]}")
    real = reply_to(fwd, address="192.0.2.100")
    up.send_later(0, "main", real, to_request)
    got = client.receive(5.0, "the real answer")
    check_bytes(got, query[:2] + real[2:], "real answer after the forgeries")
    env.wait_for_log(f"Replying with answer from {env.upstream_ip}\n")
    # An answer once the request has ended finds its socket closed.
    up.send_later(0, "main", reply_to(fwd, address="6.6.6.7"), to_request)
    check(client.replies(0.5) == [], "an answer after the request ended was relayed")

    # The question's name is compared ignoring the case of A-Z.
    query = raw_query(0x0a02, "case.forge.test", 1)
    client.send(query)
    fwd, (_addr, port) = wait_forwarded(up, query)
    real = reply_to(fwd, name="CaSe.FoRgE.TeSt", address="192.0.2.101")
    up.send_later(0, "main", real, (env.daemon_ip, port))
    check_bytes(client.receive(5.0, "answer in other case"), query[:2] + real[2:], "answer in other case")

    env.sync()
    entries = {n.lower(): ip for n, ip, _ in cache_entries(env)}
    check(entries.get("victim.forge.test") == "192.0.2.100", f"victim cached as {entries.get('victim.forge.test')}")
    check(entries.get("case.forge.test") == "192.0.2.101", f"case cached as {entries.get('case.forge.test')}")
    check("6.6.6." not in env.read(env.cache), f"a forged address was cached: {env.read(env.cache)}")

    # Every forward has a port and an ID of its own; 16 at once need 16 ports.
    queries = [raw_query(0x0c00 + i, f"fresh{i}.forge.test", 1) for i in range(16)]
    for q in queries:
        client.send(q)
    seen = [wait_forwarded(up, q) for q in queries]
    ports = {s[1] for _, s in seen}
    ids = [struct.unpack("!H", w[:2])[0] for w, _ in seen]
    check(len(ports) == 16, f"16 pending forwards share ports: {sorted(ports)}")
    check(sum(1 for i, fid in enumerate(ids) if fid == 0x0c00 + i) <= 1, f"forwarded IDs are the clients': {ids}")
    check(len(set(ids)) >= 15, f"forwarded IDs repeat: {ids}")
    env.stop(proc)


def test_answer_loop(env):
    """A datagram with QR set sent to port 53 (another gateway's answer, or one forged to
    start a loop between two gateways) is never answered nor forwarded: one log line
    each, nothing sent anywhere, whether its name is cached, pending or unknown."""
    up = env.start_upstream()
    prepare_cached(env)
    proc = env.start_foreground()
    client = Client(env)
    pending = raw_query(0x0e01, "pending.loop.test", 1)
    client.send(pending)
    fwd, _sender = wait_forwarded(up, pending)
    line = f"Dropping answer sent to port 53 from {env.upstream_ip}\n"
    answers = [FTP_ANSWER, PTR_ANSWER, reply_to(fwd), reply_to(pending), reply_to(raw_query(0x0e02, "new.loop.test", 1))]
    for rounds in range(20):  # what a loop would send back and forth
        for wire in answers:
            up.send_later(0, "main", wire, (env.daemon_ip, 53))
    env.sync()
    time.sleep(0.5)
    check(env.log().count(line) == 20 * len(answers), f"{env.log().count(line)} drops logged")
    check(len(up.queries()) == 1, f"the upstream's port 53 got {len(up.queries())} datagrams")
    check(client.replies(0.3) == [], "the client got a reply")
    for text in ("Replying with answer", "Cache hit\n", "Cache append"):
        check(text not in env.log(), f"log shows {text!r}")
    env.stop(proc)


def test_colliding_ids(env):
    """Clients that happen to use the same ID at once each get their own answer, from the
    cache or forwarded; only the same client address, port and ID is a duplicate."""
    up = env.start_upstream()
    up.script["slow1.coll.test"] = answer_a("192.0.2.91", delay=1.0)
    up.script["slow2.coll.test"] = answer_a("192.0.2.92", delay=1.0)
    prepare_cached(env)
    proc = env.start_foreground()
    first = Client(env)
    other_host = Client(env, env.wrong_ip)
    other_port = Client(env)
    qid = 0x0d01
    q1 = raw_query(qid, "slow1.coll.test", 1)
    first.send(q1)
    wait_forwarded(up, q1)
    hit = raw_query(qid, "ftp.example.com", 1)
    check_bytes(other_host.ask(hit), answer_reply_a(hit, "10.0.0.1"), "cache hit with a pending ID, other host")
    check_bytes(other_port.ask(hit), answer_reply_a(hit, "10.0.0.1"), "cache hit with a pending ID, other port")
    q2 = raw_query(qid, "slow2.coll.test", 1)
    other_port.send(q2)
    wait_forwarded(up, q2)
    before = env.log().count("Duplicate query\n")
    first.send(q1)
    env.sync()
    check(env.log().count("Duplicate query\n") == before + 1, "the same client's repeat is not a duplicate")
    got1, got2 = first.replies(2.5), other_port.replies(0.5)
    check(len(got1) == 1 and len(got2) == 1, f"replies: {len(got1)} and {len(got2)}")
    check_bytes(got1[0], up.relay_of(q1), "first client's answer")
    check_bytes(got2[0], up.relay_of(q2), "second client's answer")
    check(parse(got1[0], "r").answer[0][0].address == "192.0.2.91", "first client got the other's answer")
    check(parse(got2[0], "r").answer[0][0].address == "192.0.2.92", "second client got the other's answer")
    check(other_host.replies(0.2) == [], "the other host got a second reply")
    check(len(up.queries()) == 2, f"upstream got {len(up.queries())} queries (the duplicate went out)")
    env.stop(proc)


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise TestFailure(f"no {key} for {pid}")


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# Clients waiting for one request at most.
PENDING_WAITERS = 64


def test_flood(env):
    """6000 misses with distinct IDs toward a silent upstream: at most 1024 stay pending,
    the oldest is evicted with the error reply for each one beyond, cache hits are
    answered all along, and descriptors and memory stay flat near the bound. The bursts
    come at least 25 ms apart, so that the oldest of 1024 is always past the 200 ms a
    request is kept at least (a faster flood gets its new misses refused instead)."""
    up = env.start_upstream()  # no script: silent
    # No debug log while flooding: with 1024 pending, every datagram would log the list.
    prepare_cached(env, debug_file="")
    asan = env.sanitized()
    env.asan_extra = ":quarantine_size_mb=4"  # freed entries may not pile up unseen
    started = env.nubrik("-c", env.conf)
    check(started.returncode == 0, f"start: {started.returncode} {started.stderr}")
    pid = env.namespace_pids()[0]
    flood = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    flood.bind((env.upstream_ip, 0))
    flood.setblocking(False)
    hits = Client(env, env.wrong_ip)
    check_bytes(hits.ask(FTP_QUERY), FTP_ANSWER, "hit before the flood")
    base = fd_count(pid)
    servfails = {}

    def drain():
        while True:
            try:
                wire = flood.recv(4096)
            except BlockingIOError:
                return
            qid = struct.unpack("!H", wire[:2])[0]
            check(qid not in servfails, f"second reply for {qid}")
            servfails[qid] = wire

    def burst(first, count):
        for start in range(first, first + count, 100):
            for qid in range(start, min(start + 100, first + count)):
                flood.sendto(raw_query(qid, f"f{qid}.flood.test", 1), (env.daemon_ip, 53))
            deadline = time.monotonic() + 10
            while len(up.queries()) < min(start + 100, first + count):
                check(time.monotonic() < deadline, f"{len(up.queries())} forwarded of {start + 100}")
                time.sleep(0.01)
            hit = raw_query(0xf000 + start // 100, "ftp.example.com", 1)
            check_bytes(hits.ask(hit, timeout=2.0), answer_reply_a(hit, "10.0.0.1"), f"hit after {start + 100} misses")
            drain()
            time.sleep(0.025)
        return fd_count(pid), proc_status(pid, "VmRSS")

    began = time.monotonic()
    fds1, rss1 = burst(0, 1500)
    fds2, rss2 = burst(1500, 1500)
    fds3, rss3 = burst(3000, 3000)
    took = time.monotonic() - began
    time.sleep(0.3)
    drain()
    print(f"flood: 6000 misses in {took:.1f} s; descriptors {base} -> {fds1}, {fds2}, {fds3}; "
          f"VmRSS {rss1}, {rss2}, {rss3} kB; VmHWM {proc_status(pid, 'VmHWM')} kB; {len(servfails)} evicted")
    check(base < fds1 <= base + 1024 + 2, f"descriptors {base} -> {fds1} with 1024 pending")
    check(abs(fds3 - fds1) <= 2 and abs(fds2 - fds1) <= 2, f"descriptors not flat: {fds1}, {fds2}, {fds3}")
    slack = 24 * 1024 if asan else 2 * 1024
    check(rss3 <= rss2 + slack, f"VmRSS grew from {rss2} to {rss3} kB")
    check(rss3 <= (256 if asan else 64) * 1024, f"VmRSS {rss3} kB")
    check(sorted(servfails) == list(range(6000 - 1024)),
          f"evicted: {len(servfails)}, first {sorted(servfails)[:5]}, last {sorted(servfails)[-5:]}")
    for qid in (0, 2500, 6000 - 1025):
        query = raw_query(qid, f"f{qid}.flood.test", 1)
        check_bytes(servfails[qid], error_reply(query), f"error reply to evicted {qid}")
    check(len({w[2:] for w, _ in up.queries()}) == 6000 == len(up.queries()), "each miss forwarded once")

    # With the log on again, one more miss evicts the oldest of the 1024 still pending.
    env.write_config(debug_file=env.debug)
    os.kill(pid, signal.SIGHUP)
    check_bytes(hits.ask(FTP_QUERY), FTP_ANSWER, "hit after the reload")
    flood.sendto(raw_query(6000, "f6000.flood.test", 1), (env.daemon_ip, 53))
    env.wait_for_log(f"Pending list full, dropping the oldest request (id: {6000 - 1024})\n")
    time.sleep(0.2)
    drain()
    check(6000 - 1024 in servfails, "the evicted request got no error reply")
    env.stop(pid)


def flood_hits(source_ip, dest, query, rate, seconds, report):
    """In a child process: sends query (its ID counting up) from source_ip to dest at
    `rate` datagrams per second for `seconds`, reading the replies as they come, then
    writes "sent replies elapsed" to the pipe end report and exits."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((source_ip, 0))
    sock.setblocking(False)
    sent = replies = 0
    began = time.monotonic()
    while True:
        elapsed = time.monotonic() - began
        if elapsed >= seconds:
            break
        due = int(rate * elapsed)
        while sent < due:
            try:
                sock.sendto(struct.pack("!H", sent & 0xFFFF) + query[2:], dest)
            except BlockingIOError:
                break
            sent += 1
        while True:
            try:
                sock.recv(4096)
                replies += 1
            except BlockingIOError:
                break
    os.write(report, f"{sent} {replies} {time.monotonic() - began:.3f}".encode())


def test_hit_flood_miss(env):
    """While one client floods cache hits (the test sends 60 000 a second for 3 s), another
    client's misses are each answered within a second: a flooded listening socket leaves
    the answers on the forwarding sockets their turn in every wake-up."""
    up = env.start_upstream()
    names = [f"m{i}.hitflood.test" for i in range(6)]
    for i, name in enumerate(names):
        up.script[name] = answer_a(f"192.0.2.{i + 1}")
    # No debug log while flooding: every hit would be a line.
    prepare_cached(env, debug_file="")
    started = env.nubrik("-c", env.conf)
    check(started.returncode == 0, f"start: {started.returncode} {started.stderr}")
    pid = env.namespace_pids()[0]
    client = Client(env)
    check_bytes(client.ask(FTP_QUERY), FTP_ANSWER, "hit before the flood")
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(read_end)
            flood_hits(env.wrong_ip, (env.daemon_ip, 53), FTP_QUERY, 60_000, 3.0, write_end)
        finally:
            os._exit(0)
    os.close(write_end)
    waits = []
    try:
        time.sleep(0.5)  # the flood under way
        for i, name in enumerate(names):
            query = raw_query(0x4d00 + i, name, 1)
            asked = time.monotonic()
            reply = client.ask(query, timeout=1.0)
            waits.append(time.monotonic() - asked)
            check_bytes(reply, up.relay_of(query), f"answer to miss {name} during the flood")
            time.sleep(0.3)
    finally:
        _, status = os.waitpid(child, 0)
        report = os.read(read_end, 200).decode().split()
        os.close(read_end)
    check(os.WIFEXITED(status) and len(report) == 3, f"flood child: status {status}, report {report}")
    sent, replies, elapsed = int(report[0]), int(report[1]), float(report[2])
    print(f"hit flood: {sent} hits sent in {elapsed:.2f} s ({sent / elapsed:.0f}/s), {replies} replies read; "
          f"misses answered after {', '.join(f'{w * 1000:.1f}' for w in waits)} ms")
    check(len(waits) == len(names), "a miss went unanswered")
    check_bytes(client.ask(FTP_QUERY), FTP_ANSWER, "hit after the flood")
    env.stop(pid)


def test_not_local(env):
    """Sources outside every local subnet get nothing, also a point-to-point peer; loopback
    is served; a subnet added while running counts once the interfaces are read again, and
    one removed is no longer served 5 s later whatever traffic comes."""
    up = env.start_upstream()
    up.script["*"] = answer_a("192.0.2.120")
    prepare_cached(env)
    far, ptp_local, ptp_peer = env.net.far_host(5), env.net.far_host(9), env.net.far_host(10)
    env.net.ip("daemon", "route", "add", f"{env.net.far_host(0)}/24", "via", env.upstream_ip)
    env.net.ip("daemon", "addr", "add", ptp_local, "peer", f"{ptp_peer}/32", "dev", "vd")
    for ip in (far, ptp_peer):
        env.net.ip("peer", "addr", "add", f"{ip}/32", "dev", "lo")
    proc = env.start_foreground()
    queries = [FTP_QUERY, PTR_QUERY, raw_query(0x0f01, "miss.far.test", 1), raw_query(0x0f02, "mx.far.test", 15)]
    for source in (far, ptp_peer):
        client = Client(env, source)
        # The way back works: a datagram from the daemon's namespace reaches the client.
        sender = env.in_daemon_ns(lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        sender.bind((env.daemon_ip, 0))
        sender.sendto(b"route check", (source, client.address()[1]))
        sender.close()
        client.sock.settimeout(2)
        check(client.sock.recvfrom(100)[0] == b"route check", f"no way back to {source}")
        line = f"Dropping query from {source}: not a local network\n"
        for query in queries:
            client.send(query)
        env.sync()
        check(env.log().count(line) == len(queries), f"{source}: {env.log().count(line)} drops logged")
        check(client.replies(0.5) == [], f"{source} got a reply")
        client.close()
    # Over TCP the connection is closed at once, with one log line.
    for source in (far, ptp_peer):
        conn = TcpClient(env, source_ip=source)
        try:
            conn.send(FTP_QUERY)
        except OSError:
            pass  # already closed
        check(conn.closed_by_peer(3), f"TCP connection from {source} left open")
        conn.close()
        env.wait_for_log(f"Closing TCP connection from {source}: not a local network\n")
    check(up.queries() == [] and up.tcp_queries() == [], f"upstream got {len(up.queries())} datagrams")
    for text in ("Cache hit\n", "Adding to list"):
        check(text not in env.log(), f"log shows {text!r} for an outside source")

    def loopback():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(3)
        s.sendto(FTP_QUERY, ("127.0.0.1", 53))
        return s.recvfrom(4096)[0]
    check_bytes(env.in_daemon_ns(loopback), FTP_ANSWER, "query over loopback")
    local = Client(env)
    check_bytes(local.ask(FTP_QUERY), FTP_ANSWER, "query from the LAN")

    # The far range becomes a subnet of the daemon's interface (a link came up).
    env.net.ip("daemon", "route", "del", f"{env.net.far_host(0)}/24", "via", env.upstream_ip)
    env.net.ip("daemon", "addr", "add", f"{env.net.far_host(1)}/24", "dev", "vd")
    env.net.ip("peer", "route", "add", f"{env.net.far_host(1)}/32", "dev", "vp")
    # Asked at its address on that subnet (a reply comes from the address the kernel picks
    # for the way back).
    client = Client(env, far, server=env.net.far_host(1))
    deadline = time.monotonic() + 5
    while True:
        client.send(FTP_QUERY)
        got = client.replies(0.3)
        if got:
            check_bytes(got[0], FTP_ANSWER, "query from the new subnet")
            break
        check(time.monotonic() < deadline, "the new subnet is never served")

    # The subnet goes again (the link went down): within 5 s it is no longer served,
    # though only local sources keep asking.
    from_far = Client(env, far)
    check_bytes(from_far.ask(FTP_QUERY), FTP_ANSWER, "query from the subnet at the main address")
    env.net.ip("daemon", "addr", "del", f"{env.net.far_host(1)}/24", "dev", "vd")
    removed = time.monotonic()
    line = f"Dropping query from {far}: not a local network\n"
    dropped_before = env.log().count(line)
    while env.log().count(line) == dropped_before:
        check(time.monotonic() - removed < 6.5, "a removed subnet is still served after 6.5 s")
        check_bytes(local.ask(FTP_QUERY), FTP_ANSWER, "query from the LAN")
        from_far.send(FTP_QUERY)
        time.sleep(0.25)
    print(f"not_local: a removed subnet served for {time.monotonic() - removed:.1f} s at most")
    env.stop(proc)


def test_cache_admission(env):
    """Only the forwarded name enters the cache, with every A record of that name or of
    the end of its CNAME chain; names with a NUL or a dot inside a label, or over 255
    octets, are dropped; a PTR answer is kept under its question's name (a PTR line) and
    never gives an address entry."""
    up = env.start_upstream()
    up.script["*"] = answer_a("6.6.6.6")  # an honest upstream that answers any name
    up.script["chain.adm.test"] = answer_records((None, "CNAME", "mid.adm.test."),
                                                 ("mid.adm.test", "CNAME", "end.adm.test."),
                                                 ("end.adm.test", "A", "192.0.2.131"))
    up.script["first.adm.test"] = answer_records(("other.adm.test", "A", "6.6.6.1"),
                                                 (None, "A", "192.0.2.132"), (None, "A", "192.0.2.133"))
    up.script["elsewhere.adm.test"] = answer_records(("other.adm.test", "A", "6.6.6.2"))
    up.script["brokenchain.adm.test"] = answer_records((None, "CNAME", "mid.adm.test."),
                                                       ("unrelated.adm.test", "A", "6.6.6.3"))
    reverse = ptr_name("198.18.200.7")
    up.script[reverse] = answer_records((None, "PTR", "www.bank.example."))
    up.script["www.bank.example"] = answer_a("192.0.2.134")
    # Names of 255 octets in wire form (the longest there is) and of 257.
    longest = ["a" * 63, "b" * 63, "c" * 63, "d" * 61]
    too_long = ["a" * 63, "b" * 63, "c" * 63, "d" * 63]
    up.script[".".join(longest)] = answer_a("192.0.2.135")
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    env.write_config()
    proc = env.start_foreground()
    client = Client(env)

    query = raw_query(0x1106, too_long, 1)
    check(len(wire_name(too_long)) == 257, "the long name is 257 octets")
    client.send(query)
    env.sync()
    check(up.queries() == [], "a name over 255 octets was forwarded")
    client.replies(0.2)  # whatever reply the name over 255 octets got
    query = raw_query(0x1107, longest, 1)
    check(len(wire_name(longest)) == 255, "the longest name is 255 octets")
    check_bytes(client.ask(query), up.relay_of(query), "a name of 255 octets: relayed")
    up.received.clear()
    up.sent.clear()

    line = f"dns_read_packet: name with a NUL or a dot inside a label from '{env.upstream_ip}'\n"
    bad = [raw_query(0x1101, [b"www", b"bank", b"example\0", b"attacker", b"example"], 1),
           raw_query(0x1102, [b"www\0bank", b"example"], 1),
           raw_query(0x1103, [b"www.bank.example", b"attacker", b"example"], 1),
           raw_query(0x1104, [b"www.bank", b"example"], 12),
           raw_query(0x1105, [b"7", b"200", b"18\0", b"198", b"in-addr", b"arpa"], 12)]
    for query in bad:
        client.expect_silence(query, wait=0.3)
    env.sync()
    check(env.log().count(line) == len(bad), f"{env.log().count(line)} of {len(bad)} drops logged")
    check(up.queries() == [], "a name with a NUL or a dot in a label was forwarded")

    for name, qtype, qid in (("chain.adm.test", 1, 0x1111), ("first.adm.test", 1, 0x1112),
                             ("elsewhere.adm.test", 1, 0x1113), ("brokenchain.adm.test", 1, 0x1114),
                             (reverse, 12, 0x1115)):
        query = raw_query(qid, name, qtype)
        check_bytes(client.ask(query), up.relay_of(query), f"{name}: relayed")
    env.sync()
    entries = [e for e in cache_entries(env) if e[0] not in ("host.lan", ".".join(longest))]
    got = {}
    for n, ip, _ in entries:
        got.setdefault(n, []).append(ip)
    check(got.get("chain.adm.test") == ["192.0.2.131", "CNAME"], f"chain (and its own CNAME): {got}")
    check(got.get("first.adm.test") == ["192.0.2.132", "192.0.2.133"], f"first: {got}")
    check(got.get(reverse) == ["PTR"], f"the PTR answer: {got}")
    check(len(entries) == 5, f"cache lines: {entries}")
    check(f"{reverse} PTR " in env.read(env.cache) and " www.bank.example.\n" in env.read(env.cache),
          f"the PTR line: {env.read(env.cache)}")
    # The PTR answer added nothing: an A query for its target goes upstream.
    query = raw_query(0x1116, "www.bank.example", 1)
    check_bytes(client.ask(query), up.relay_of(query), "www.bank.example: forwarded after the PTR answer")
    env.sync()
    got = {n: ip for n, ip, _ in cache_entries(env) if ip != "PTR"}
    check(got.get("www.bank.example") == "192.0.2.134", f"www.bank.example: {got}")
    check("6.6.6." not in env.read(env.cache), f"cache: {env.read(env.cache)}")
    env.stop(proc)


def test_replies_and_log(env):
    """Replies built from the cache and error replies clear AD; names in the debug log have
    every byte outside 0x21-0x7E written as \\DDD, so a name cannot add a line."""
    up = env.start_upstream()
    prepare_cached(env, ppp_detect="yes")  # link down: misses get the error reply
    proc = env.start_foreground()
    client = Client(env)
    for flags in (0x0120, 0x0130, 0x0020):  # RD+AD, RD+AD+CD, AD alone
        a = raw_query(0x1201, "ftp.example.com", 1, flags=flags)
        check_bytes(client.ask(a), answer_reply_a(a, "10.0.0.1"), f"A hit, flags {flags:#06x}")
        aaaa = raw_query(0x1202, "ftp.example.com", 28, flags=flags)
        want = bytearray(aaaa)
        want[2] |= 0x80
        want[3] = (want[3] | RA) & ~AD
        check_bytes(client.ask(aaaa), bytes(want), f"AAAA hit, flags {flags:#06x}")
        ptr = bytearray(PTR_ANSWER)
        ptr[2:4] = struct.pack("!H", (flags | 0x8000 | RA) & ~AD)
        check_bytes(client.ask(raw_query(0x002b, ptr_name("10.0.0.1"), 12, flags=flags)), bytes(ptr),
                    f"PTR hit, flags {flags:#06x}")
        miss = raw_query(0x1203, "not.cached.test", 1, flags=flags)
        check_bytes(client.ask(miss), error_reply(miss), f"error reply, flags {flags:#06x}")
        check(not parse(client.ask(miss), "e").flags & dns.flags.AD, "AD in the error reply")

    # (labels, how the name shows in the log)
    rows = [([b"evil\n[ 1 ]: Cache hit", b"log", b"test"], "evil\\010[\\0321\\032]:\\032Cache\\032hit.log.test"),
            ([b"cr\rtab\tdel\x7f", b"log", b"test"], "cr\\013tab\\009del\\127.log.test"),
            ([b"high\x80\xff", b"\x01", b"back\\slash"], "high\\128\\255.\\001.back\\slash")]
    env.sync()
    start = len(env.log())
    for i, (labels, text) in enumerate(rows):
        client.ask(raw_query(0x1210 + i, labels, 1))
    env.sync()
    log = env.log()[start:]
    for labels, text in rows:
        check(f".......... {text} ---- \n" in log, f"log lacks the escaped name {text!r}:\n{log}")
    prefix = f"[ {proc.pid} ]: "
    for line in env.log().split("\n")[:-1]:
        check(line.startswith(prefix), f"a name made a log line of its own: {line!r}")
    check("Cache hit" not in log, "a name forged a log line")
    env.stop(proc)


# Other types: (type, name, records the upstream answers with)
OTHER_TYPES = [
    (15, "mail.other.test", [(None, "MX", "10 mx1.other.test.")]),
    (16, "text.other.test", [(None, "TXT", '"v=spf1 -all"')]),
    (33, "_sip._udp.other.test", [(None, "SRV", "10 60 5060 sip.other.test.")]),
    (65, "web.other.test", [(None, "HTTPS", '1 . alpn="h2,h3"')]),
    (52, "_25._tcp.mail.other.test", [(None, "TLSA", "3 1 1 " + "ab" * 32)]),
    (255, "any.other.test", [(None, "A", "192.0.2.140"), (None, "MX", "0 .")]),
]


def test_other_types(env):
    """Queries of other types are forwarded and relayed byte for byte the first time while
    the link is up; the answer is kept (a typed line per record) and answers the next query
    of that name and type, while the link is up and while it is down, with the upstream's
    records and what is left of their TTL. ANY is never kept: forwarded every time while
    up, the error reply while down (the upstream then sees nothing)."""
    up = env.start_upstream()
    for _qtype, name, records in OTHER_TYPES:
        up.script[name] = answer_records(*records)
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    # A cache line for each name: the A entry answers A queries only.
    now = int(time.time())
    env.write(env.cache, "".join(f"{name} 10.9.9.{i} {now}\n" for i, (_t, name, _r) in enumerate(OTHER_TYPES)))
    env.write(env.link, "1\n")
    env.write_config(ppp_detect="yes")
    proc = env.start_foreground()
    client = Client(env)
    env.sync()
    cache_before = env.read(env.cache)  # as the start-up purge wrote it
    check(all(name in cache_before for _t, name, _r in OTHER_TYPES), f"cache: {cache_before}")
    upstream_answers = {}
    for i, (qtype, name, _records) in enumerate(OTHER_TYPES):
        kept = qtype != 255
        for attempt in range(2):  # the second time from the cache, unless ANY
            query = raw_query(0x1300 + 16 * i + attempt, name, qtype)
            before = len(up.queries())
            reply = client.ask(query)
            got = up.queries()[before:]
            if attempt == 0 or not kept:
                check(len(got) == 1, f"type {qtype}: upstream got {len(got)}")
                check_forwarded(env, query, *got[0])
                check_bytes(reply, up.relay_of(query), f"type {qtype}: relayed answer")
                upstream_answers[qtype] = parse(up.relay_of(query), "r")
            else:
                check(got == [], f"type {qtype}: asked upstream again")
                check_same_records(parse(reply, "r"), upstream_answers[qtype], f"type {qtype}: from the cache")
            check(parse(reply, "r").answer, f"type {qtype}: the answer has no records")
    check("Unknown query type: 255\n" in env.log(), "ANY not logged")
    env.sync()
    cache_now = env.read(env.cache)
    check(cache_now.startswith(cache_before), f"cache lost lines:\n{cache_now}")
    for qtype, name, records in OTHER_TYPES:
        word = dns.rdatatype.to_text(qtype)
        check((f"\n{name} {word} " in cache_now) == (qtype != 255), f"type {qtype} kept: {cache_now}")

    os.unlink(env.link)
    before = len(up.queries())
    for i, (qtype, name, _records) in enumerate(OTHER_TYPES):
        query = raw_query(0x1400 + i, name, qtype)
        reply = client.ask(query)
        if qtype == 255:
            check_bytes(reply, error_reply(query), f"type {qtype}, link down")
        else:
            check_same_records(parse(reply, "r"), upstream_answers[qtype], f"type {qtype}, link down")
    env.sync()
    time.sleep(0.3)
    check(len(up.queries()) == before, "the upstream got a query while the link was down")
    check(env.log().count("Not connected **\n") == 1, "link-down replies not logged")
    env.stop(proc)


def check_same_records(reply, upstream, what):
    """The reply built from the cache carries the upstream's records (the same RDATA, in
    any letter case of the names), with the RA flag, a TTL not above the upstream's."""
    check(reply.flags & dns.flags.RA, f"{what}: RA clear")
    check(len(reply.answer) == 1 and len(upstream.answer) >= 1, f"{what}: answer {reply.answer}")
    want = [r for r in upstream.answer if r.rdtype == reply.answer[0].rdtype]
    check(want and set(reply.answer[0]) == set(want[0]), f"{what}: {reply.answer[0]} against {want}")
    check(reply.answer[0].ttl <= want[0].ttl, f"{what}: TTL {reply.answer[0].ttl} above {want[0].ttl}")


def test_ipv6_clients(env):
    """Over IPv6 UDP and TCP: cache hits, and the error reply to a miss while the link is down, to
    a client on the LAN prefix, to a link-local client and over ::1; each reply leaves from
    the address that was asked. A source outside every local prefix, a link-local source on
    an interface without IPv6, and a LAN source arriving by another link get nothing and
    are logged as for IPv4."""
    up = env.start_upstream()
    env.setup_ipv6()
    prepare_cached(env, ppp_detect="yes")  # link down
    # A second link whose daemon side has no IPv6 address at all.
    env.net.ip("daemon", "link", "add", "vd2", "type", "veth", "peer", "name", "vp2", "netns", env.net.ns_peer)
    env.net.ip("daemon", "link", "set", "vd2", "addrgenmode", "none")
    env.net.ip("daemon", "link", "set", "vd2", "up")
    env.net.ip("peer", "link", "set", "vp2", "up")
    peer_ll2 = wait_link_local(env.net, "peer", "vp2")
    # Reached through vp2 only (no neighbour discovery there: vd2 has no address to answer from).
    via_vd2 = f"fd00:198:18:{env.net.x:x}::99"
    env.net.ip("daemon", "addr", "add", f"{via_vd2}/128", "dev", "lo")
    vd2_mac = env.net.ip("daemon", "-o", "link", "show", "vd2").stdout.decode().split("link/ether ")[1].split()[0]
    env.net.ip("peer", "-6", "route", "add", f"{via_vd2}/128", "dev", "vp2")
    env.net.ip("peer", "-6", "neigh", "add", via_vd2, "lladdr", vd2_mac, "dev", "vp2")
    # A source on the LAN prefix (vd's) that comes in by the other link (the uplink, vd2):
    # forged, since IPv6 has no reverse-path filter; its replies would go to the LAN host.
    spoofed = f"fd00:198:18:{env.net.x:x}::77"
    env.net.ip("peer", "addr", "add", f"{spoofed}/128", "dev", "lo")
    # A prefix no interface of the daemon has, routed through the peer.
    far6 = f"fd00:199:18:{env.net.x:x}::5"
    env.net.ip("peer", "addr", "add", f"{far6}/128", "dev", "lo")
    env.net.ip("daemon", "-6", "route", "add", f"fd00:199:18:{env.net.x:x}::/64", "via", env.upstream_ip6)
    proc = env.start_foreground()

    miss = raw_query(0x6001, "not.cached.test", 1)
    aaaa = raw_query(0x6002, "ftp.example.com", 28)
    aaaa_hit = bytearray(aaaa)
    aaaa_hit[2] |= 0x80
    aaaa_hit[3] |= RA
    for source, server in ((None, env.daemon_ip6), (None, env.daemon_ip6_b),
                           (f"{env.peer_ll}%vp", f"{env.daemon_ll}%vp"), (f"{env.peer_ll}%vp", env.daemon_ip6)):
        client = Client(env, source, server=server)
        what = f"{source or env.upstream_ip6} -> {server}"
        # Client.receive checks that the reply comes from the address asked.
        check_bytes(client.ask(FTP_QUERY), FTP_ANSWER, f"{what}: A hit")
        check_bytes(client.ask(PTR_QUERY), PTR_ANSWER, f"{what}: PTR hit")
        check_bytes(client.ask(aaaa), bytes(aaaa_hit), f"{what}: AAAA hit of a name with IPv4 only")
        check_bytes(client.ask(miss), error_reply(miss), f"{what}: link-down error reply")
        client.close()

    def loopback():
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.bind(("::1", 0))
        s.settimeout(3)
        s.sendto(FTP_QUERY, ("::1", 53))
        return s.recvfrom(4096)
    reply, sender = env.in_daemon_ns(loopback)
    check_bytes(reply, FTP_ANSWER, "query over ::1")
    check(sender[0] == "::1", f"reply over loopback from {sender}")

    # TCP over IPv6: the same answers, from the global and the link-local address.
    for source, server in ((None, env.daemon_ip6), (f"{env.peer_ll}%vp", f"{env.daemon_ll}%vp")):
        tcp = TcpClient(env, source_ip=source, server=server)
        check_bytes(tcp.ask(FTP_QUERY), FTP_ANSWER, f"TCP hit from {source} to {server}")
        check_bytes(tcp.ask(miss), error_reply(miss), f"TCP link-down reply from {source} to {server}")
        tcp.close()
    tcp_line = f"Closing TCP connection from {far6}: not a local network\n"
    far_tcp = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    far_tcp.bind((far6, 0))
    far_tcp.settimeout(5)
    far_tcp.connect((env.daemon_ip6, 53))
    env.wait_for_log(tcp_line)
    far_tcp.close()

    for source, server, logged in ((far6, env.daemon_ip6, far6),
                                   (f"{peer_ll2}%vp2", via_vd2, f"{peer_ll2}%vd2"),
                                   (spoofed, via_vd2, spoofed)):
        client = Client(env, source, server=server)
        line = f"Dropping query from {logged}: not a local network\n"
        for query in (FTP_QUERY, miss):
            client.send(query)
        env.sync()
        check(env.log().count(line) == 2, f"{source}: drops not logged as {line!r}; log:\n{env.log()[-2000:]}")
        check(client.replies(0.5) == [], f"{source} got a reply")
        client.close()
    env.stop(proc)
    check(up.queries() == [], f"upstream got traffic: {up.queries()}")


def test_tcp_arrival(env):
    """Over TCP a source is local only on the link it came in by: a host behind the uplink
    that holds an address of the LAN prefix (IPv6 has no reverse-path filter, and the
    handshake completes since the replies go out by the LAN) is closed, with nothing
    forwarded nor cached; LAN hosts over TCP, IPv6 and IPv4, are still served."""
    up = env.start_upstream()
    up.script["*"] = answer_a("192.0.2.180")
    env.setup_ipv6()
    prepare_cached(env)
    # The uplink: a second link whose daemon side has no address; a daemon address (on lo)
    # is reached through it.
    env.net.ip("daemon", "link", "add", "vd2", "type", "veth", "peer", "name", "vp2", "netns", env.net.ns_peer)
    env.net.ip("daemon", "link", "set", "vd2", "addrgenmode", "none")
    env.net.ip("daemon", "link", "set", "vd2", "up")
    env.net.ip("peer", "link", "set", "vp2", "up")
    via_vd2 = f"fd00:198:18:{env.net.x:x}::99"
    env.net.ip("daemon", "addr", "add", f"{via_vd2}/128", "dev", "lo")
    vd2_mac = env.net.ip("daemon", "-o", "link", "show", "vd2").stdout.decode().split("link/ether ")[1].split()[0]
    env.net.ip("peer", "-6", "route", "add", f"{via_vd2}/128", "dev", "vp2")
    env.net.ip("peer", "-6", "neigh", "add", via_vd2, "lladdr", vd2_mac, "dev", "vp2")
    # The outsider's LAN-prefix address; the daemon's replies to it go out on the LAN link
    # (vd) and reach the peer, which holds it, so the connection is made.
    spoofed = f"fd00:198:18:{env.net.x:x}::77"
    env.net.ip("peer", "addr", "add", f"{spoofed}/128", "dev", "lo")
    vp_mac = env.net.ip("peer", "-o", "link", "show", "vp").stdout.decode().split("link/ether ")[1].split()[0]
    env.net.ip("daemon", "-6", "neigh", "add", spoofed, "lladdr", vp_mac, "dev", "vd")
    proc = env.start_foreground()

    outsider_query = raw_query(0x7701, "outsider.arrival.test", 1)
    outsider = TcpClient(env, source_ip=spoofed, server=via_vd2)
    env.wait_for_log(f"Closing TCP connection from {spoofed}: not a local network\n")
    try:
        outsider.send(outsider_query)
    except OSError:
        pass  # closed already
    check(outsider.closed_by_peer(3.0), "the outsider's connection stayed open")
    outsider.close()
    for source, server, name in ((env.upstream_ip6, env.daemon_ip6, "lan6.arrival.test"),
                                 (env.upstream_ip, env.daemon_ip, "lan4.arrival.test")):
        query = raw_query(0x7702, name, 1)
        tcp = TcpClient(env, source_ip=source, server=server)
        check_bytes(tcp.ask(query), up.tcp_relay_of(query), f"the LAN host {source} over TCP")
        tcp.close()
    env.sync()
    names = [n.lower() for n in cache_names(env)]
    check("lan6.arrival.test" in names and "lan4.arrival.test" in names, f"cache: {env.read(env.cache)}")
    check("outsider.arrival.test" not in names, "the outsider's question was cached")
    asked = [w for w, _ in up.tcp_queries() + up.queries() if w[2:] == outsider_query[2:]]
    check(asked == [], "the outsider's question was forwarded")
    check(f"\nTCP connection from {spoofed} port " not in env.log(), "the outsider's connection was served")
    env.stop(proc)


def answer_by_type(addresses, before=()):
    """Behaviour: the A or AAAA record of addresses[type] (no record for a type it lacks);
    `before` lists (delay, source) from which a forged answer with 6.6.6.6 / fd00:6::6
    goes out first."""

    def behaviour(_wire, query):
        rtype = dns.rdatatype.to_text(query.question[0].rdtype)
        out = []
        for delay, source in before:
            resp = dns.message.make_response(query)
            resp.answer.append(dns.rrset.from_text(query.question[0].name, 300, "IN", rtype,
                                                   "6.6.6.6" if rtype == "A" else "fd00:6::6"))
            out.append((delay, source, resp.to_wire()))
        resp = dns.message.make_response(query)
        resp.flags &= ~dns.flags.RA
        if rtype in addresses:
            resp.answer.append(dns.rrset.from_text(query.question[0].name, 300, "IN", rtype, addresses[rtype]))
        out.append((0.3 if before else 0.0, "main", resp.to_wire(want_shuffle=False)))
        return out

    return behaviour


def edns_query(qid, name, qtype="A", **kw):
    """A query built by dnspython: `kw` are use_edns arguments (edns, ednsflags, payload,
    options); none gives a plain query."""
    q = dns.message.make_query(name, qtype, use_edns=False)
    if kw:
        kw = dict(kw)
        q.use_edns(edns=kw.pop("use_edns"), **kw)
    q.id = qid
    return q.to_wire()


EDNS_ROWS = [
    # name, use_edns arguments, expected rcode, expected OPT: None (no OPT) or (version, DO)
    ("plain", {}, dns.rcode.NOERROR if dns else 0, None),
    ("EDNS", {"use_edns": 0, "payload": 4096}, 0, (0, False)),
    ("EDNS version 1", {"use_edns": 1, "payload": 4096}, 16, (0, False)),
    ("unknown option", {"use_edns": 0, "payload": 1232,
                        "options": [dns.edns.GenericOption(65001, b"\x01\x02")] if dns else []}, 0, (0, False)),
    ("unknown flag", {"use_edns": 0, "ednsflags": 0x4000, "payload": 1232}, 0, (0, False)),
    ("cookie", {"use_edns": 0, "payload": 1232,
                "options": [dns.edns.GenericOption(10, bytes(range(8)))] if dns else []}, 0, (0, False)),
    ("DO set", {"use_edns": 0, "ednsflags": dns.flags.DO if dns else 0, "payload": 1232}, 0, (0, True)),
]


def check_edns_reply(reply, rcode, opt, what):
    """reply (wire) has the rcode and, when opt is given, one OPT record of nubrik's own:
    version 0, size 1232, the DO bit as given, no options."""
    msg = parse(reply, what)
    check(msg.rcode() == rcode, f"{what}: rcode {msg.rcode()}, want {rcode}")
    if opt is None:
        check(msg.edns == -1, f"{what}: an OPT record in the reply")
        return msg
    check(msg.edns == opt[0], f"{what}: EDNS version {msg.edns}")
    check(msg.payload == 1232, f"{what}: UDP size {msg.payload}")
    check(bool(msg.ednsflags & dns.flags.DO) == opt[1], f"{what}: DO bit {msg.ednsflags:#x}")
    check(not msg.options, f"{what}: options echoed {msg.options}")
    return msg


def test_edns(env):
    """Cache hits and error replies to EDNS queries carry nubrik's own OPT record (none for
    a plain query), version 1 gets BADVERS, relayed answers stay the upstream's bytes;
    other opcodes get NOTIMP, other classes are never answered from the cache, the error
    reply to a long query is well formed, and an answer too large for the client's UDP
    size comes truncated and is not cached."""
    up = env.start_upstream()
    up.script["*"] = answer_a("192.0.2.91")
    up.script["big.edns.test"] = answer_a("192.0.2.92", pad_to=1548)
    up.script["ftp.example.com"] = answer_records((None, "TXT", '"chaos"'))
    env.write(env.link, "1\n")
    prepare_cached(env, ppp_detect="yes")
    proc = env.start_foreground()
    client = Client(env)

    for i, (row, kw, rcode, opt) in enumerate(EDNS_ROWS):
        hit = client.ask(edns_query(0x2100 + i, "ftp.example.com", **kw))
        msg = check_edns_reply(hit, rcode, opt, f"hit, {row}")
        if rcode == 0:
            check([r.address for r in msg.answer[0]] == ["10.0.0.1"], f"hit, {row}: {msg}")
        if row == "plain":
            check_bytes(hit, FTP_ANSWER[:0] + struct.pack("!H", 0x2100) + FTP_ANSWER[2:], "plain hit")
        before = len(up.queries())
        query = edns_query(0x2200 + i, f"relay{i}.edns.test", **kw)
        reply = client.ask(query)
        if rcode == 16:
            check_edns_reply(reply, rcode, opt, f"relay, {row}")
            check(len(up.queries()) == before, f"{row}: forwarded")
        else:
            check_bytes(reply, up.relay_of(query), f"relay, {row}")
    # EDNS over TCP: the hit with nubrik's OPT record, the relay byte for byte (its ID aside).
    conn = TcpClient(env)
    for i, (row, kw, rcode, opt) in enumerate(EDNS_ROWS):
        msg = check_edns_reply(conn.ask(edns_query(0x2500 + i, "ftp.example.com", **kw)), rcode, opt, f"TCP hit, {row}")
        if rcode == 0:
            check([r.address for r in msg.answer[0]] == ["10.0.0.1"], f"TCP hit, {row}: {msg}")
        query = edns_query(0x2600 + i, f"tcprelay{i}.edns.test", **kw)
        reply = conn.ask(query)
        if rcode == 16:
            check_edns_reply(reply, rcode, opt, f"TCP relay, {row}")
        else:
            check_bytes(reply, up.tcp_relay_of(query), f"TCP relay, {row}")
    conn.close()
    # Error replies (link down) to the same rows.
    os.unlink(env.link)
    for i, (row, kw, rcode, opt) in enumerate(EDNS_ROWS):
        reply = client.ask(edns_query(0x2300 + i, "down.edns.test", **kw))
        check_edns_reply(reply, rcode if rcode else 2, opt, f"error reply, {row}")
    plain = raw_query(0x2400, "down.edns.test", 1)
    check_bytes(client.ask(plain), error_reply(plain), "plain error reply")
    # A query of 600 bytes: header and question come back, nothing cut mid-record.
    long_query = bytearray(raw_query(0x2401, "down.edns.test", 1))
    long_query[11] = 1
    long_query += b"\0" + struct.pack("!HHIH", 16, 1, 0, 560) + b"\x7f" * 560
    reply = client.ask(bytes(long_query))
    check_bytes(reply, error_reply(plain)[:0] + struct.pack("!H", 0x2401) + error_reply(plain)[2:],
                "error reply to a 600-byte query")

    # Another opcode (STATUS, 2): NOTIMP with the question, whatever the link.
    status = raw_query(0x2402, "ftp.example.com", 1, flags=0x1100)
    msg = parse(client.ask(status), "status")
    check(msg.rcode() == dns.rcode.NOTIMP and msg.opcode() == 2 and not msg.answer, f"opcode 2: {msg}")
    check("Opcode not implemented: 2\n" in env.log(), "NOTIMP not logged")

    env.write(env.link, "1\n")
    # Class CH of a cached name: forwarded, relayed, not from the cache.
    chaos = raw_query(0x2403, "ftp.example.com", 1, qclass=3)
    before = len(up.queries())
    reply = client.ask(chaos)
    check(len(up.queries()) == before + 1, "class CH not forwarded")
    check_bytes(reply, up.relay_of(chaos), "class CH relayed")
    check("Query class not cached: 3\n" in env.log(), "class CH not logged")

    # 1,548 bytes to a client without EDNS, and to one with 1232: TC, header and
    # question; to one with 4096: whole. Never cached.
    for qid, kw, whole in ((0x2404, {}, False), (0x2405, {"use_edns": 0, "payload": 1232}, False),
                           (0x2406, {"use_edns": 0, "payload": 4096}, True)):
        if whole:
            env.sync()
            check("big.edns.test" not in cache_names(env), "a truncated answer was cached")
        query = edns_query(qid, "big.edns.test", **kw)
        reply = client.ask(query)
        full = up.relay_of(query)
        check(len(full) >= 1548, f"upstream answer of {len(full)} bytes")
        if whole:
            check_bytes(reply, full, "1,548 bytes to a 4096 client")
            continue
        msg = check_edns_reply(reply, 0, (0, False) if kw else None, f"truncated {kw}")
        check(msg.flags & dns.flags.TC, f"no TC: {msg}")
        check(not msg.answer and len(msg.question) == 1, f"truncated reply has records: {msg}")
        check(len(reply) <= 512, f"truncated reply of {len(reply)} bytes")
    check(env.log().count("truncated for the client\n") == 2, "truncation not logged")
    env.stop(proc)


def answer_a_only(*addresses, pad_to=0):
    """Behaviour: A records for an A question, an empty NOERROR answer for any other; RA
    set, as a recursive upstream does (glibc takes an empty NOERROR answer without RA,
    AA or additional records for a lame referral, and the truncated copy of an answer
    keeps the upstream's flags)."""
    with_a = answer_a(*addresses, pad_to=pad_to)
    empty = answer_records()

    def behaviour(wire, query):
        out = (with_a if query.question[0].rdtype == dns.rdatatype.A else empty)(wire, query)
        return [(d, src, w[:3] + bytes([w[3] | 0x80]) + w[4:]) for d, src, w in out]

    return behaviour


def answer_reply_aaaa(query, ip):
    """The answer reply the daemon builds for a cached AAAA name: one AAAA record, TTL 10000."""
    qid, flags, qd, _an, ns, ar = struct.unpack("!HHHHHH", query[:12])
    header = struct.pack("!HHHHHH", qid, (flags | 0x8000 | RA) & ~AD, qd, 1, ns, ar)
    record = bytes.fromhex("c00c 001c 0001 00002710 0010") + socket.inet_pton(socket.AF_INET6, ip)
    return header + query[12:] + record


def ip6_arpa(ip):
    nibbles = socket.inet_pton(socket.AF_INET6, ip).hex()
    return ".".join(reversed(nibbles)) + ".ip6.arpa"


def with_resolver(env, server, argv):
    """Runs argv in the peer namespace with a resolv.conf of its own (a private mount
    namespace, so the machine's file is never touched) naming only `server`."""
    conf = os.path.join(env.dir, "resolv.conf")
    env.write(conf, f"nameserver {server}\noptions timeout:3 attempts:1\n")
    script = 'mount --bind "$0" /etc/resolv.conf && exec "$@"'
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, conf, *argv],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)


def test_ipv6_cache_and_upstream(env):
    """With an IPv6 upstream: A and AAAA of a dual-stack name forwarded over IPv6 (forged
    answers from another address or port are not taken), relayed, each cached with its own family and,
    after a restart with the link down, answered with its own family, also to PTR under
    ip6.arpa; a name with an A only: its AAAA is a miss while the link is up, the empty AAAA hit while it is down; the hosts file's ::1 line;
    dig, dnspython and glibc's getent (both families at once) over the IPv6 server address."""
    env.setup_ipv6()
    up = env.start_upstream(ipv6=True)
    up.script["dual.v6.test"] = answer_by_type({"A": "192.0.2.60", "AAAA": "fd00::60"},
                                               before=[(0.0, "wrong_addr"), (0.1, "wrong_port")])
    up.script["a4only.v6.test"] = answer_by_type({"A": "192.0.2.61"})
    up.script["ll.v6.test"] = answer_by_type({"AAAA": "fd00::62"})
    env.write(env.hosts, "127.0.0.1 localhost\n::1 localhost ip6-localhost\n")
    env.write(env.link, "1\n")
    env.write_config(ppp_detect="yes", name_server=env.upstream_ip6)
    proc = env.start_foreground()
    client = Client(env, server=env.daemon_ip6)

    # A and AAAA asked together, as a dual-stack client does: both miss and go upstream.
    queries = [raw_query(0x6101, "dual.v6.test", 1), raw_query(0x6102, "dual.v6.test", 28)]
    for query in queries:
        client.send(query)
    replies = {r[:2]: r for r in (client.receive(5), client.receive(5))}
    check(client.replies(0.5) == [], "more than one reply per query")
    for query in queries:
        forwarded, sender = up.forwarded(query)
        check(sender[0] in (env.daemon_ip6, env.daemon_ip6_b) and sender[1] != 53, f"forwarded from {sender}")
        check_bytes(replies.get(query[:2], b""), up.relay_of(query), f"relayed answer to {hexdump(query)}")
    # Asked one after the other: once the A is cached, the AAAA is still a miss while the
    # link is up (each family on its own): forwarded, the upstream's answer relayed.
    query = raw_query(0x6103, "a4only.v6.test", 1)
    check_bytes(client.ask(query), up.relay_of(query), "a4only.v6.test: relayed A")
    before = len(up.queries())
    query = raw_query(0x6104, "a4only.v6.test", 28)
    check_bytes(client.ask(query), up.relay_of(query), "a4only.v6.test: relayed AAAA answer")
    check(len(up.queries()) == before + 1, "the AAAA of a name with an A entry only was not forwarded")
    env.sync()
    entries = [(e[0], e[1]) for e in cache_entries(env)]
    check(entries == [("localhost", "127.0.0.1"), ("localhost", "::1"), ("ip6-localhost", "::1"),
                      ("dual.v6.test", "192.0.2.60"), ("dual.v6.test", "fd00::60"),
                      ("a4only.v6.test", "192.0.2.61")], f"cache: {entries}")
    check("Cache append: dual.v6.test ----> fd00::60\n" in env.log(), "log lacks the AAAA append")
    check(f"Replying with answer from {env.upstream_ip6}\n" in env.log(), "log lacks the IPv6 relay line")

    # A link-local upstream with its interface, as written in the configuration.
    env.stop(proc)
    env.write_config(ppp_detect="yes", name_server=f"{env.peer_ll}%vd")
    up.close()
    up = env.upstream = Upstream(env, main=f"{env.peer_ll}%vp")
    up.script["ll.v6.test"] = answer_by_type({"AAAA": "fd00::62"})
    proc = env.start_foreground()
    query = raw_query(0x6105, "ll.v6.test", 28)
    check_bytes(client.ask(query), up.relay_of(query), "answer of a link-local upstream")
    env.sync()
    check(("ll.v6.test", "fd00::62") in [(e[0], e[1]) for e in cache_entries(env)], "link-local answer not cached")
    env.stop(proc)

    # Restart with the link down: everything from the cache, each family its own.
    os.unlink(env.link)
    proc = env.start_foreground()
    before = len(up.queries())
    cases = ((0x6201, "dual.v6.test", 1, lambda q: answer_reply_a(q, "192.0.2.60")),
             (0x6202, "dual.v6.test", 28, lambda q: answer_reply_aaaa(q, "fd00::60")),
             (0x6203, "a4only.v6.test", 1, lambda q: answer_reply_a(q, "192.0.2.61")),
             (0x6204, "a4only.v6.test", 28, with_qr_only),
             (0x6205, "ip6-localhost", 28, lambda q: answer_reply_aaaa(q, "::1")),
             (0x6206, "localhost", 1, lambda q: answer_reply_a(q, "127.0.0.1")),
             (0x6207, "ll.v6.test", 28, lambda q: answer_reply_aaaa(q, "fd00::62")))
    def ttl_masked(reply, query):
        # The record's TTL is what is left of the entry's (10000 for hosts entries).
        return reply if len(reply) == len(query) else reply[:len(query) + 6] + b"TTL!" + reply[len(query) + 10:]
    for qid, name, qtype, want in cases:
        query = raw_query(qid, name, qtype)
        check_bytes(ttl_masked(client.ask(query), query), ttl_masked(want(query), query),
                    f"{name}/{qtype} after the restart")
    ptr = raw_query(0x6208, ip6_arpa("fd00::60"), 12)
    msg = parse(client.ask(ptr), "PTR reply")
    check([r.to_text() for r in msg.answer[0]] == ["dual.v6.test."], f"PTR under ip6.arpa: {msg}")
    msg = parse(client.ask(raw_query(0x6209, ip6_arpa("::1"), 12)), "PTR of ::1")
    check([r.to_text() for r in msg.answer[0]] == ["localhost."], f"PTR of ::1: {msg}")
    miss = raw_query(0x620a, "ip6.arpa", 12)
    check_bytes(client.ask(miss), error_reply(miss), "PTR of no address: a miss")

    # Real clients over the IPv6 server address.
    if shutil.which("dig"):
        out = subprocess.run(["dig", f"@{env.daemon_ip6}", "+tries=1", "+time=3", "dual.v6.test", "AAAA"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
        check("status: NOERROR" in out and any(f[3:5] == ["AAAA", "fd00::60"] for f in dig_answers(out) if len(f) >= 5),
              f"dig AAAA over IPv6:\n{out}")
        out = subprocess.run(["dig", f"@{env.daemon_ip6}", "+tries=1", "+time=3", "-x", "fd00::60"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
        check(any(f[3:5] == ["PTR", "dual.v6.test."] for f in dig_answers(out) if len(f) >= 5), f"dig -x:\n{out}")
    import dns.query
    for rtype, want in (("A", "192.0.2.60"), ("AAAA", "fd00::60")):
        resp = dns.query.udp(dns.message.make_query("dual.v6.test", rtype), env.daemon_ip6, timeout=3)
        # The TTL left of the upstream's 300 seconds, the same for both families.
        check([r.to_text() for r in resp.answer[0]] == [want] and 0 < resp.answer[0].ttl <= 300,
              f"dnspython {rtype}: {resp}")
    resp = dns.query.udp(dns.message.make_query("a4only.v6.test", "AAAA"), env.daemon_ip6, timeout=3)
    check(resp.rcode() == 0 and resp.answer == [], f"dnspython AAAA of an A-only name: {resp}")
    if shutil.which("getent") and shutil.which("unshare"):
        got = with_resolver(env, env.daemon_ip6, ["getent", "ahosts", "dual.v6.test"])
        addresses = {line.split()[0] for line in got.stdout.splitlines() if line.strip()}
        check(got.returncode == 0 and addresses == {"192.0.2.60", "fd00::60"}, f"getent ahosts: {got.stdout}")
    env.stop(proc)
    check(len(up.queries()) == before, "queries went upstream while the link was down")


def answer_negative_or(addresses, soa_ttl=900, minimum=600):
    """Behaviour: the A or AAAA record of addresses[type]; NODATA for a type it lacks and
    NXDOMAIN when it is empty, each with the zone's SOA in the authority section."""

    def behaviour(_wire, query):
        rtype = dns.rdatatype.to_text(query.question[0].rdtype)
        resp = dns.message.make_response(query)
        resp.flags &= ~dns.flags.RA
        if rtype in addresses:
            resp.answer.append(dns.rrset.from_text(query.question[0].name, 300, "IN", rtype, addresses[rtype]))
        else:
            if not addresses:
                resp.set_rcode(dns.rcode.NXDOMAIN)
            resp.authority.append(dns.rrset.from_text("neg.test.", soa_ttl, "IN", "SOA",
                                                      f"ns.neg.test. host.neg.test. 1 7200 900 1209600 {minimum}"))
        return [(0.0, "main", resp.to_wire(want_shuffle=False))]

    return behaviour


def test_negative_answers(env):
    """A name that does not exist, asked twice: one upstream query, the second answered from
    the cache (NXDOMAIN, RA set), also for another type; the NODATA of a name's AAAA likewise
    while its A is answered; with the link down all of it still from the cache; dig shows no
    RA warning; the cache file holds the negative lines with the SOA's TTL (600, its MINIMUM)."""
    up = env.start_upstream()
    up.script["typo.neg.test"] = answer_negative_or({})
    up.script["v4.neg.test"] = answer_negative_or({"A": "192.0.2.90"})
    env.write(env.hosts, "")
    env.write(env.link, "1\n")
    env.write_config(ppp_detect="yes")
    proc = env.start_foreground()
    client = Client(env)

    def ask(qid, name, qtype):
        return parse(client.ask(raw_query(qid, name, qtype)), f"{name}/{qtype}")

    for qid in (0x7001, 0x7002):
        msg = ask(qid, "typo.neg.test", 1)
        check(msg.rcode() == dns.rcode.NXDOMAIN and msg.answer == [], f"NXDOMAIN: {msg}")
        # From the cache too with the upstream's SOA, its TTL what is left of the entry's (600).
        soa = [r for r in msg.authority if r.rdtype == dns.rdatatype.SOA]
        check(soa and soa[0].name.to_text() == "neg.test." and soa[0].ttl <= (900 if qid == 0x7001 else 600)
              and soa[0][0].to_text() == "ns.neg.test. host.neg.test. 1 7200 900 1209600 600",
              f"SOA: {msg.to_text()}")
    check(len(up.queries()) == 1, f"the second NXDOMAIN went upstream: {len(up.queries())} queries")
    msg = ask(0x7003, "typo.neg.test", 15)  # MX of a name that does not exist
    check(msg.rcode() == dns.rcode.NXDOMAIN and msg.flags & dns.flags.RA, f"MX of an NXDOMAIN name: {msg}")
    check(len(up.queries()) == 1, "the MX of a name known not to exist went upstream")
    msg = ask(0x7004, "v4.neg.test", 1)
    check([r.to_text() for r in msg.answer[0]] == ["192.0.2.90"], f"A: {msg}")
    for qid in (0x7005, 0x7006):  # relayed (the upstream's flags), then from the cache (RA)
        msg = ask(qid, "v4.neg.test", 28)
        check(msg.rcode() == dns.rcode.NOERROR and msg.answer == [] and bool(msg.flags & dns.flags.RA) == (qid == 0x7006),
              f"NODATA: {msg}")
    check(len(up.queries()) == 3, f"upstream queries: {len(up.queries())} (want A, AAAA and the NXDOMAIN)")
    if shutil.which("dig"):
        out = subprocess.run(["dig", f"@{env.daemon_ip}", "+tries=1", "+time=3", "typo.neg.test", "A"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
        check("status: NXDOMAIN" in out and "recursion requested but not available" not in out, f"dig:\n{out}")
    env.sync()
    lines = [line.split() for line in env.read(env.cache).splitlines()]
    check(["typo.neg.test", "NXDOMAIN"] in [line[:2] for line in lines], f"cache: {lines}")
    soa = ["SOA", "neg.test.", "ns.neg.test.", "host.neg.test.", "1", "7200", "900", "1209600", "600"]
    check(any(line[:2] == ["v4.neg.test", "NODATA"] and line[3:] == ["600", "AAAA"] + soa for line in lines),
          f"cache: {lines}")
    check(any(line[:2] == ["typo.neg.test", "NXDOMAIN"] and line[3:] == ["600"] + soa for line in lines),
          f"cache: {lines}")

    os.unlink(env.link)  # the link goes down: everything from the cache
    before = len(up.queries())
    check(ask(0x7007, "typo.neg.test", 28).rcode() == dns.rcode.NXDOMAIN, "NXDOMAIN with the link down")
    msg = ask(0x7008, "v4.neg.test", 28)
    check(msg.rcode() == dns.rcode.NOERROR and msg.answer == [], f"NODATA with the link down: {msg}")
    check(len(up.queries()) == before, "queries went upstream while the link was down")
    check("Negative cache hit: typo.neg.test (NXDOMAIN)\n" in env.log(), "log lacks the negative hit")
    env.stop(proc)


def test_ipv6_refresh(env):
    """A stale IPv6 entry is answered at once (TTL 30) and refreshed by a AAAA query of the
    daemon's own, whose address then answers; the name's IPv4 entry stays as it was. The
    AAAA of a name with a stale IPv4 entry only is a miss while the link is up."""
    env.setup_ipv6()
    up = env.start_upstream(ipv6=True)
    up.script["moved6.ttl.test"] = answer_by_type({"AAAA": "fd00::77", "A": "192.0.2.99"})
    up.script["v4only.ttl.test"] = answer_by_type({"A": "192.0.2.78"})
    now = int(time.time())
    env.write(env.hosts, "")
    env.write(env.cache, f"moved6.ttl.test 192.0.2.7 {now} 3000\nmoved6.ttl.test fd00::7 {now - 400} 60\n"
                         f"v4only.ttl.test 192.0.2.8 {now - 400} 60\n")
    env.write_config(name_server=env.upstream_ip6)
    proc = env.start_foreground()
    client = Client(env, server=env.daemon_ip6)

    reply = parse(client.ask(raw_query(0x6301, "moved6.ttl.test", 28)), "stale AAAA hit")
    check([r.to_text() for r in reply.answer[0]] == ["fd00::7"] and reply.answer[0].ttl == 30, f"stale hit: {reply}")
    env.wait_for_log("Cache refresh: moved6.ttl.test ----> fd00::77\n", timeout=5)
    asked = [dns.message.from_wire(w).question[0] for w, _ in up.queries()]
    check([(q.name.to_text(), q.rdtype) for q in asked] == [("moved6.ttl.test.", dns.rdatatype.AAAA)],
          f"refresh queries: {asked}")
    reply = parse(client.ask(raw_query(0x6302, "moved6.ttl.test", 28)), "AAAA after the refresh")
    check([r.to_text() for r in reply.answer[0]] == ["fd00::77"], f"after the refresh: {reply}")
    reply = parse(client.ask(raw_query(0x6303, "moved6.ttl.test", 1)), "A after the refresh")
    check([r.to_text() for r in reply.answer[0]] == ["192.0.2.7"], f"the IPv4 entry changed: {reply}")

    # The name has no IPv6 entry: with the link up its AAAA is a miss, asked upstream for the
    # client; the stale IPv4 entry is not refreshed by it.
    reply = parse(client.ask(raw_query(0x6304, "v4only.ttl.test", 28)), "AAAA of a stale IPv4-only name")
    check(reply.answer == [] and reply.rcode() == 0, f"AAAA of an IPv4-only name: {reply}")
    check(dns.message.from_wire(up.queries()[-1][0]).question[0].rdtype == dns.rdatatype.AAAA,
          "the AAAA of an IPv4-only name was not forwarded")
    check("Cache refresh: v4only.ttl.test" not in env.log(), "the IPv4 entry was refreshed by a AAAA query")
    env.stop(proc)


def with_qr_only(query):
    """The reply to a hit without record: the query with QR and RA set."""
    out = bytearray(query)
    out[2] |= 0x80
    out[3] |= RA
    return bytes(out)
def dig_tcp(env, name, qtype, *extra):
    return subprocess.run(["dig", f"@{env.daemon_ip}", "-b", env.upstream_ip, "+tries=1", "+time=5", *extra,
                           name, qtype], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout


def test_tcp(env):
    """DNS over TCP: dig +tcp for a hit, a miss forwarded over TCP and a name while the
    link is down; three pipelined queries; a query sent a byte at a time; answers too
    large for UDP come truncated there and whole over TCP (dig, glibc, a plain client)."""
    if not shutil.which("dig"):
        raise TestFailure("dig is not installed (bind9-dnsutils)")
    up = env.start_upstream()
    up.script["*"] = answer_a("192.0.2.50")
    up.script["slow.tcp.test"] = answer_a("192.0.2.51", delay=1.0)
    up.script["big.tcp.test"] = answer_a_only("192.0.2.52", pad_to=1548)
    up.script["bigdig.tcp.test"] = answer_a_only("192.0.2.53", pad_to=1548)
    up.script["large.tcp.test"] = answer_a_only(*[f"192.0.2.{i}" for i in range(100, 140)])
    env.write(env.link, "1\n")
    prepare_cached(env, ppp_detect="yes")
    proc = env.start_foreground()

    out = dig_tcp(env, "ftp.example.com", "A", "+tcp")
    check("status: NOERROR" in out and "10.0.0.1" in out, f"dig +tcp hit:\n{out}")
    check(not up.queries() and not up.tcp_queries(), "a hit went upstream")
    out = dig_tcp(env, "miss.tcp.test", "A", "+tcp")
    check("status: NOERROR" in out and "192.0.2.50" in out, f"dig +tcp miss:\n{out}")
    check(len(up.tcp_queries()) == 1 and not up.queries(), "the TCP miss was not forwarded over TCP once")
    forwarded, sender = up.tcp_queries()[0]
    check(sender[0] == env.daemon_ip and sender[1] != 53, f"forwarded from {sender}")
    fwd_id = struct.unpack("!H", forwarded[:2])[0]
    env.wait_for_log(f"Forwarded over TCP with id: {fwd_id} from port: {sender[1]}\n")
    env.sync()
    check(("miss.tcp.test", "192.0.2.50") in [(e[0], e[1]) for e in cache_entries(env)], "TCP answer not cached")

    # The same bytes as over UDP after the prefix, for a hit and for the error reply.
    conn = TcpClient(env)
    check_bytes(conn.ask(FTP_QUERY), FTP_ANSWER, "TCP hit")
    query = raw_query(0x3101, "relay.tcp.test", 1)
    check_bytes(conn.ask(query), up.tcp_relay_of(query), "TCP relay")

    # Three pipelined queries: a slow miss, a miss, a hit; answered in any order, each
    # with its own ID and question.
    queries = {0x3201: raw_query(0x3201, "slow.tcp.test", 1), 0x3202: raw_query(0x3202, "p2.tcp.test", 1),
               0x3203: raw_query(0x3203, "ftp.example.com", 1)}
    conn.sock.sendall(b"".join(struct.pack("!H", len(q)) + q for q in queries.values()))
    got = {}
    for _ in range(3):
        reply = conn.receive(5)
        qid = struct.unpack("!H", reply[:2])[0]
        check(qid in queries and qid not in got, f"pipelined reply with ID {qid:#x}")
        check(parse(reply, "r").question == parse(queries[qid], "q").question, f"{qid:#x}: question differs")
        got[qid] = reply
    check(list(got)[-1] == 0x3201, f"the slow answer came before the others: {[hex(i) for i in got]}")
    check_bytes(got[0x3203], struct.pack("!H", 0x3203) + FTP_ANSWER[2:], "pipelined hit")

    # One byte at a time.
    framed = struct.pack("!H", len(FTP_QUERY)) + FTP_QUERY
    for b in framed:
        conn.sock.sendall(bytes([b]))
        time.sleep(0.02)
    check_bytes(conn.receive(5), FTP_ANSWER, "query sent a byte at a time")
    conn.close()

    # 1,548 bytes for a client without EDNS: TC over UDP, header and question; whole over TCP.
    client = Client(env)
    query = raw_query(0x3301, "big.tcp.test", 1)
    msg = parse(client.ask(query), "truncated")
    check(msg.flags & dns.flags.TC and not msg.answer and msg.edns == -1, f"UDP reply not truncated: {msg}")
    conn = TcpClient(env)
    whole = conn.ask(query)
    check(len(whole) >= 1548, f"TCP answer of {len(whole)} bytes")
    check_bytes(whole, up.tcp_relay_of(query), "1,548 bytes over TCP")
    conn.close()

    # dig without +ignore retries the truncated answer over TCP and ends with all of it
    # (the name is cached by the TCP answer above: a new one).
    out = dig_tcp(env, "bigdig.tcp.test", "A", "+noedns")
    check("Truncated, retrying in TCP mode" in out, f"dig was not truncated:\n{out}")
    check("status: NOERROR" in out and "192.0.2.53" in out and "pad.example." in out, f"dig retry:\n{out}")

    # glibc: no EDNS, so a 660-byte A answer is truncated and asked again over TCP.
    etc = f"/etc/netns/{env.net.ns_peer}"
    os.makedirs(etc, exist_ok=True)
    try:
        env.write(f"{etc}/resolv.conf", f"nameserver {env.daemon_ip}\noptions attempts:1 timeout:5\n")
        before = len(up.tcp_queries())
        res = subprocess.run(["ip", "netns", "exec", env.net.ns_peer, "getent", "ahosts", "large.tcp.test"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
        addrs = {line.split()[0] for line in res.stdout.splitlines() if line.strip()}
        # getent asks again once the first lookup is done: that one is a cache hit, with
        # the one address the cache keeps.
        check(res.returncode == 0 and "192.0.2.100" in addrs,
              f"getent ahosts: rc {res.returncode}\n{res.stdout}\nlog:\n{env.log()[-3000:]}")
        check(len(up.tcp_queries()) > before, "getent's retry did not come over TCP")
        check("Answer of 672 bytes truncated for the client\n" in env.log(), "getent's answer was not truncated")
    finally:
        shutil.rmtree(etc, ignore_errors=True)

    # Over TCP an answer must match as over UDP: the wrong ID or another question gets
    # the error reply, and nothing is cached.
    def forged(change):
        def behaviour(wire, query):
            out = bytearray(answer_a("192.0.2.66")(wire, query)[0][2])
            change(out)
            return [(0, "main", bytes(out))]
        return behaviour

    up.script["wrongid.tcp.test"] = forged(lambda b: b.__setitem__(slice(0, 2), bytes([b[0] ^ 0xFF, b[1]])))
    up.script["otherq.tcp.test"] = forged(lambda b: b.__setitem__(13, ord("x")))
    conn = TcpClient(env)
    for name, reason in (("wrongid.tcp.test", "wrong ID"), ("otherq.tcp.test", "question differs")):
        query = raw_query(0x3401, name, 1)
        check_bytes(conn.ask(query), error_reply(query), f"{name} over TCP")
        check(f"No answer over TCP from {env.upstream_ip}: {reason}\n" in env.log(), f"{reason} not logged")
    conn.close()
    env.sync()
    check(not {"wrongid.tcp.test", "otherq.tcp.test"} & set(cache_names(env)), "a forged TCP answer was cached")

    # Link down: SERVFAIL over TCP, nothing upstream.
    os.unlink(env.link)
    before = (len(up.queries()), len(up.tcp_queries()))
    out = dig_tcp(env, "down.tcp.test", "A", "+tcp")
    check("status: SERVFAIL" in out, f"dig +tcp, link down:\n{out}")
    check((len(up.queries()), len(up.tcp_queries())) == before, "forwarded while the link is down")
    check("TCP connection from" in env.log(), "TCP connections not logged")
    env.stop(proc)


def test_tcp_limits(env):
    """Each TCP limit acts and logs: a slow sender, an idle connection, a length below
    12, the 65th connection, the 17th query in flight, a client that never reads, and a
    forwarded query the upstream never answers."""
    up = env.start_upstream()
    up.script["*"] = answer_a("192.0.2.60", delay=2.0)
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    prepare_cached(env)
    proc = env.start_foreground()

    # Started together: each waits for the same 10 s.
    slow = TcpClient(env)
    slow.sock.sendall(struct.pack("!H", len(FTP_QUERY)) + FTP_QUERY[:5])
    idle = TcpClient(env)
    silent = TcpClient(env)
    silent.send(raw_query(0x3401, "never.tcp.test", 1))
    up.script["never.tcp.test"] = lambda _w, _q: []
    short = TcpClient(env)
    short.sock.sendall(b"\x00\x05hello")
    check(short.closed_by_peer(3), "a length below 12 left the connection open")
    env.wait_for_log("TCP message shorter than a header from")

    # 17 misses on one connection: 16 go upstream, the 17th waits until one is answered.
    busy = TcpClient(env)
    busy.sock.sendall(b"".join(struct.pack("!H", len(q)) + q
                               for q in (raw_query(0x3500 + i, f"f{i}.tcp.test", 1) for i in range(17))))
    env.wait_for_log("has 16 queries in flight: reading paused\n")
    time.sleep(0.5)
    check(len([w for w, _s in up.tcp_queries() if b"tcp" in w and w[12:13] != b"\x05"]) == 16,
          f"upstream got {len(up.tcp_queries())} TCP queries while the connection was paused")
    ids = {struct.unpack("!H", busy.receive(10)[:2])[0] for _ in range(17)}
    check(ids == {0x3500 + i for i in range(17)}, f"in-flight replies: {sorted(ids)}")

    # A client that never reads: replies pile up past 64 KiB, then it is closed.
    deaf = TcpClient(env, rcvbuf=4096)
    blob = b"".join(struct.pack("!H", len(FTP_QUERY)) + FTP_QUERY for _ in range(20000))
    deaf.sock.settimeout(10)
    try:
        deaf.sock.sendall(blob)
    except OSError:
        pass  # closed while sending: what is checked next
    env.wait_for_log("does not read its replies: closing\n", timeout=15)

    reply = silent.receive(13, "the error reply to an unanswered TCP forward")
    check(parse(reply, "r").rcode() == dns.rcode.SERVFAIL, f"unanswered forward: {parse(reply, 'r')}")
    env.wait_for_log("TCP request timed out\n")
    check(slow.closed_by_peer(3), "the slow sender was not closed")
    env.wait_for_log("not whole within 10 s: closing\n")
    check(idle.closed_by_peer(3), "the idle connection was not closed")
    env.wait_for_log("idle for 10 s: closing\n")

    # 64 connections, the first idle longest; the 65th closes it.
    conns = []
    for i in range(64):
        c = TcpClient(env)
        c.ask(raw_query(0x3600 + i, "ftp.example.com", 1))
        conns.append(c)
        time.sleep(0.01)
    extra = TcpClient(env)
    check_bytes(extra.ask(FTP_QUERY), FTP_ANSWER, "the 65th connection")
    check(conns[0].closed_by_peer(3), "the connection idle longest was not closed")
    env.wait_for_log("TCP connections at their limit: closing the one idle longest")
    check_bytes(conns[1].ask(FTP_QUERY), FTP_ANSWER, "a newer connection")
    for c in conns + [extra, slow, idle, silent, short, busy, deaf]:
        c.close()
    env.stop(proc)


def start_with_nofile(env, nofile):
    """Starts `nubrik -d -c CONF` with a descriptor limit of nofile (soft and hard) and waits
    until it serves; returns its process id."""
    out = open(os.path.join(env.dir, "stdout"), "w")
    err = open(os.path.join(env.dir, "stderr"), "w")
    proc = subprocess.Popen(["ip", "netns", "exec", env.ns_daemon, "prlimit", f"--nofile={nofile}:{nofile}",
                             env.binary, "-d", "-c", env.conf], stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                            env=env.sanitizer_env())
    out.close()
    err.close()
    env.procs.append(proc)
    env.wait_ready()
    return env.namespace_pids()[0]


def padded_query(qid, name, size):
    """A query for name's A record of exactly size bytes: an OPT record with a padding option."""
    base = dns.message.make_query(name, "A", use_edns=0, options=[dns.edns.GenericOption(12, b"")])
    base.id = qid
    pad = size - len(base.to_wire())
    query = dns.message.make_query(name, "A", use_edns=0, options=[dns.edns.GenericOption(12, bytes(pad))])
    query.id = qid
    wire = query.to_wire(max_size=65535)
    check(len(wire) == size, f"padded query of {len(wire)} bytes")
    return wire


def test_tcp_memory(env):
    """One LAN host with 64 TCP connections and 16 queries in flight on each, toward an
    upstream whose TCP port takes connections and never reads them: queries over 4,096
    bytes (60 KB) close their connections and cost nothing; 1,024 queries of 4,096 bytes
    in flight cost the daemon about one copy of each (VmHWM)."""
    # The black hole: connections complete in the backlog, and nothing reads them.
    hole = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    hole.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    hole.bind((env.wrong_ip, 53))
    hole.listen(4096)
    prepare_cached(env, name_server=env.wrong_ip)
    pid = start_with_nofile(env, 4096)
    hit = TcpClient(env)
    check_bytes(hit.ask(FTP_QUERY), FTP_ANSWER, "TCP hit")
    hit.close()
    before = proc_status(pid, "VmHWM")

    big = padded_query(0, "big.memory.test", 60000)
    conns = [TcpClient(env) for _ in range(64)]
    for c in conns:
        try:
            c.sock.sendall(b"".join(struct.pack("!H", len(big)) + struct.pack("!H", i) + big[2:] for i in range(16)))
        except OSError:
            pass  # closed while sending
    env.wait_for_log("TCP query of 60000 bytes from ", count=64)
    check(all(c.closed_by_peer(5.0) for c in conns), "a connection with 60 KB queries stayed open")
    for c in conns:
        c.close()
    after_big = proc_status(pid, "VmHWM")

    conns = [TcpClient(env) for _ in range(64)]
    sent = 0
    for n, c in enumerate(conns):
        c.sock.sendall(b"".join(struct.pack("!H", 4096) + padded_query(n * 16 + i, f"q{n * 16 + i}.memory.test", 4096)
                                for i in range(16)))
        sent += 16
    env.wait_for_log("Forwarded over TCP with id: ", count=1024, timeout=20)
    time.sleep(0.5)
    after = proc_status(pid, "VmHWM")
    grown_big, grown = after_big - before, after - after_big
    print(f"tcp memory: VmHWM {before} kB; +{grown_big} kB after 64 x 16 queries of 60 KB; "
          f"+{grown} kB with 1024 queries of 4096 bytes in flight")
    # A sanitizer build's memory (shadow, red zones, the quarantine of freed blocks) says
    # nothing of the daemon's: there only the behaviour is checked.
    if not env.sanitized():
        check(grown_big < 4096, f"60 KB queries grew VmHWM by {grown_big} kB")
        # One copy of 1,024 queries is 4,096 kB, and each forward holds its record besides
        # (5.1 MB measured); two copies were 9.3 MB.
        check(grown < 7168, f"1024 queries of 4096 bytes in flight grew VmHWM by {grown} kB (limit 7168)")
    for c in conns:
        c.close()
    hole.close()
    env.stop(pid)


def cpu_seconds(pid):
    """The user and system CPU time process pid has used, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_accept_starved(env):
    """With a descriptor limit of 32, TCP connections held open until accept finds no free
    descriptor: the daemon stops watching the listening socket (it does not spin: its CPU
    time over 1.5 s stays far below the wall time), says so once, and accepts and serves
    again once the connections are closed."""
    prepare_cached(env)
    pid = start_with_nofile(env, 32)
    held = []
    for _ in range(48):  # more than 32 descriptors can hold; the rest wait in the backlog
        held.append(TcpClient(env))
    env.wait_for_log("TCP connection from ", count=10)
    time.sleep(0.3)  # the accept that finds no descriptor
    start_cpu, start_wall = cpu_seconds(pid), time.monotonic()
    time.sleep(1.5)
    used, wall = cpu_seconds(pid) - start_cpu, time.monotonic() - start_wall
    accepted = env.log().count("TCP connection from ")
    print(f"accept starved: {accepted} of 48 connections accepted; {used:.2f} s of CPU in {wall:.2f} s")
    check(accepted < 48, f"all {accepted} connections accepted with 32 descriptors")
    # Idle it would use nothing; the margin is for a loaded machine and a sanitizer build.
    check(used < 0.4 * wall, f"{used:.2f} s of CPU in {wall:.2f} s while accept finds no descriptor")
    # UDP is served all the same (a hosts name: the cache file needs a descriptor to read).
    hosts_hit = raw_query(0x5301, "host.lan", 1)
    check(parse(Client(env).ask(hosts_hit), "hosts hit").answer, "no answer over UDP while TCP waits for descriptors")
    for c in held:
        c.close()
    env.wait_for_log("Could not accept TCP connection : Too many open files")
    check(env.log().count("Could not accept TCP connection") == 1, "the shortage said more than once")
    tcp = TcpClient(env)
    check_bytes(tcp.ask(FTP_QUERY, timeout=5.0), FTP_ANSWER, "TCP hit once descriptors are free")
    tcp.close()
    env.stop(pid)


def test_tcp_flood(env):
    """500 TCP connections at once: UDP hits are still answered, the daemon keeps at most
    64 connections and its descriptors stay bounded."""
    up = env.start_upstream()
    prepare_cached(env)
    proc = env.start_foreground()
    client = Client(env)
    conns = []
    deadline = time.monotonic() + 60
    for i in range(500):
        if time.monotonic() > deadline:
            break
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex((env.daemon_ip, 53))
        conns.append(s)
        if i % 50 == 0:
            check_bytes(client.ask(struct.pack("!H", i) + FTP_QUERY[2:], timeout=3),
                        struct.pack("!H", i) + FTP_ANSWER[2:], f"UDP hit during the flood ({i})")
    check(len(conns) == 500, f"only {len(conns)} connections made")
    for i in range(20):
        check_bytes(client.ask(struct.pack("!H", 0x4000 + i) + FTP_QUERY[2:], timeout=3),
                    struct.pack("!H", 0x4000 + i) + FTP_ANSWER[2:], "UDP hit after the flood")
    pid = proc.pid
    check(fd_count(pid) < 64 + 32, f"{fd_count(pid)} descriptors open")
    check(env.log().count("closing the one idle longest") >= 500 - 64 - 10, "the limit did not act")
    conn = TcpClient(env)
    check_bytes(conn.ask(FTP_QUERY), FTP_ANSWER, "TCP after the flood")
    conn.close()
    for s in conns:
        s.close()
    env.stop(proc)
BUILT_IN_CACHE = "/var/cache/nubrik.cache"


def file_state(path):
    """(size, mtime) of path, or None when it is not there."""
    try:
        st = os.stat(path)
        return (st.st_size, st.st_mtime_ns)
    except FileNotFoundError:
        return None


def test_reload_safety(env):
    """1,000 reloads while the file is moved away, emptied, or rewritten: every query is
    relayed from the configured upstream, every append reaches the configured cache file and
    none the built-in one."""
    up = env.start_upstream()
    up.script["*"] = answer_a("192.0.2.130")
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    env.write_config()
    content = env.read(env.conf)
    built_in_before = file_state(BUILT_IN_CACHE)
    proc = env.start_foreground()
    client = Client(env)
    moved = env.conf + ".moved"
    for i in range(1000):
        kind = i % 3
        if kind == 0:
            os.rename(env.conf, moved)
        elif kind == 1:
            open(env.conf, "w").close()
        os.kill(proc.pid, signal.SIGHUP)
        if kind == 2:
            # Rewritten as an editor writes it, racing the reload: the daemon reads it
            # empty (and keeps what it has) or whole.
            with open(env.conf, "w") as f:
                f.write(content)
        # The daemon checks for a hang-up before it handles a datagram: the reply comes
        # after the reload.
        query = raw_query(0x2000 + i, f"r{i}.reload.test", 1)
        reply = parse(client.ask(query), f"reply {i}")
        check(reply.rcode() == 0 and reply.answer and reply.answer[0][0].address == "192.0.2.130",
              f"reload {i} (kind {kind}): {reply}")
        if kind == 0:
            os.rename(moved, env.conf)
        elif kind == 1:
            env.write(env.conf, content)
    check(proc.poll() is None, "the daemon ended")
    # The last reply leaves before its cache append (the end of the same batch): the probe
    # shows that batch ended before the daemon is stopped.
    env.sync()
    env.stop(proc)
    names = cache_names(env)
    missing = [i for i in range(1000) if f"r{i}.reload.test" not in names]
    check(not missing, f"{len(missing)} answers not in the configured cache, e.g. {missing[:5]}")
    check(file_state(BUILT_IN_CACHE) == built_in_before, f"{BUILT_IN_CACHE} was written")


def ask_until_answered(client, wire, timeout=10.0):
    """The first reply to wire, asked again until one comes (a daemon that has no debug log
    cannot be watched starting)."""
    deadline = time.monotonic() + timeout
    while True:
        client.send(wire)
        got = client.replies(0.3)
        if got:
            return got[0]
        check(time.monotonic() < deadline, f"no reply to {hexdump(wire)}")


def test_odd_files(env):
    """A FIFO and /dev/zero as each file setting: the daemon starts and keeps answering,
    hits and misses."""
    up = env.start_upstream()
    up.script["*"] = answer_a("192.0.2.140")
    fifo = os.path.join(env.dir, "fifo")
    os.mkfifo(fifo)
    for key in ("cache_file", "hosts_file", "debug_file", "ppp_dev"):
        for odd in (fifo, "/dev/zero"):
            what = f"{key} = {odd}"
            env.write(env.hosts, "10.0.0.1 host.lan\n")
            os.makedirs(env.cache + ".d", exist_ok=True)
            settings = {key: odd}
            if key == "ppp_dev":
                settings["ppp_detect"] = "yes"
            env.write_config(**settings)
            started = time.monotonic()
            proc = env.start_foreground(conf=env.conf, tag="." + key + str(odd == fifo))
            client = Client(env)
            hit = raw_query(0x2100, "host.lan", 1)
            # Asked again until answered, with room for a loaded machine: a daemon blocked on
            # the odd file never answers, one that serves answers within seconds.
            reply = parse(ask_until_answered(client, hit, 30.0), what)
            if key not in ("cache_file", "hosts_file"):
                check(reply.answer and reply.answer[0][0].address == "10.0.0.1", f"{what}: hit {reply}")
            for i in range(3):
                miss = raw_query(0x2110 + i, f"m{i}.odd.test", 1)
                reply = parse(client.ask(miss, 30.0), f"{what}: miss")
                check(reply.answer and reply.answer[0][0].address == "192.0.2.140", f"{what}: miss {reply}")
            check(time.monotonic() - started < 60, f"{what}: too slow")
            client.close()
            env.stop(proc)
            if os.path.exists(env.cache):
                os.unlink(env.cache)


def statistics_line(text):
    lines = [l for l in text.splitlines() if "statistics: " in l]
    return lines[-1][lines[-1].index("statistics: "):] if lines else ""


def test_statistics(env):
    """SIGUSR1 writes the statistics line, with the figures of a known sequence, to the
    debug log and (in the foreground) after "syslog: " on stderr; SIGUSR2 is ignored."""
    up = env.start_upstream()
    up.script["miss.stats.test"] = answer_a("192.0.2.150")
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    env.write_config()
    proc = env.start_foreground()
    client = Client(env)
    client.ask(raw_query(0x2201, "host.lan", 1))                   # hit
    client.ask(raw_query(0x2202, ptr_name("10.0.0.1"), 12))        # hit
    tcp = TcpClient(env)
    tcp.ask(raw_query(0x2206, "host.lan", 1))                      # hit, over TCP
    tcp.close()
    client.ask(raw_query(0x2203, "miss.stats.test", 1))            # forwarded, relayed
    client.send(raw_query(0x2204, "silent.stats.test", 28))        # forwarded, pending
    wait_forwarded(up, raw_query(0x2204, "silent.stats.test", 28))
    client.send(raw_query(0x2204, "silent.stats.test", 28))        # a duplicate
    answer = raw_query(0x2205, "host.lan", 1, flags=0x8180)
    client.send(answer)                                            # an answer on port 53
    env.sync()                                                     # the probe: malformed
    os.kill(proc.pid, signal.SIGUSR2)
    os.kill(proc.pid, signal.SIGUSR1)
    env.wait_for_log("statistics: ")
    check(proc.poll() is None, "SIGUSR2 ended the daemon")
    line = statistics_line(env.log())
    # The probes of the start-up wait and of the sync are the malformed datagrams.
    probes = env.log().count(env.PROBE_LINE)
    want = ("statistics: queries 6 (A 3, AAAA 2, PTR 1, other 0; UDP 5, TCP 1), hits 3, forwarded 2, relayed 1, "
            "refused 0 (link down 0, time-out 0, eviction 0, socket error 0, upstream refused 0), "
            f"dropped {1 + probes} (not local 0, answer on port 53 1, malformed {probes}, wrong or forged answer 0, "
            "loop 0), duplicates 1, cache entries 2, pending 1 (at most 1), upstream queries avoided while the link "
            "was down 0, blocked 0, local names 0, negative hits 0, hits by type: address 2, PTR 1, other 0, "
            "upstream queries saved by negative entries 0, ")
    # Then the upstream's own figures: the silent query's time-out (250 ms once the first
    # answer measured the round trip) may have passed by the time the line is written.
    wants = [want + f"upstream {env.upstream_ip} asked 2 answered 1 failed {n} (timeouts {n}, SERVFAIL 0, "
             "REFUSED 0, unreachable 0)" for n in (0, 1)]
    check(line in wants, f"statistics line:\n{line}\nwanted one of:\n" + "\n".join(wants))
    stderr = env.read(os.path.join(env.dir, "stderr"))
    check(f"syslog: {line}\n" in stderr, f"not on stderr: {stderr[-2000:]}")
    check("syslog: nubrik " in stderr and " started: upstream " + env.upstream_ip in stderr,
          f"no start-up line: {stderr[-2000:]}")
    env.stop(proc)


def test_loop_refused(env):
    """A name_server that is the daemon's own address: every miss gets a server failure and
    nothing is forwarded; the reason is logged at start-up and at a reload."""
    up = env.start_upstream()
    up.script["*"] = answer_a("192.0.2.160")
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    for own in (env.daemon_ip, "127.0.0.1"):
        env.write_config(name_server=own)
        proc = env.start_foreground(tag="." + own)
        client = Client(env)
        miss = raw_query(0x2301, "away.loop.test", 1)
        check_bytes(client.ask(miss), error_reply(miss), f"{own}: miss")
        hit = parse(client.ask(raw_query(0x2302, "host.lan", 1)), "hit")
        check(hit.answer and hit.answer[0][0].address == "10.0.0.1", f"{own}: hit {hit}")
        stderr = env.read(os.path.join(env.dir, "stderr." + own))
        check(f"name_server: {own} is an address of this machine" in stderr, f"{own}: {stderr[-2000:]}")
        env.stop(proc)
        client.close()
    check(up.queries() == [], f"upstream got {len(up.queries())} datagrams")
    # A reload onto the loop, and back.
    env.write_config()
    proc = env.start_foreground()
    client = Client(env)
    check(parse(client.ask(raw_query(0x2303, "a.loop.test", 1)), "r").rcode() == 0, "forwarded before")
    env.write_config(name_server=env.daemon_ip, debug_file=env.debug)
    os.kill(proc.pid, signal.SIGHUP)
    miss = raw_query(0x2304, "b.loop.test", 1)
    check_bytes(client.ask(miss), error_reply(miss), "after the reload onto the loop")
    env.write_config()
    os.kill(proc.pid, signal.SIGHUP)
    check(parse(client.ask(raw_query(0x2305, "c.loop.test", 1)), "r").rcode() == 0, "forwarded after")
    env.stop(proc)


def test_interfaces(env):
    """interfaces names the interfaces whose subnets are served: a client on another
    interface's subnet is dropped as not local."""
    up = env.start_upstream()
    up.script["*"] = answer_a("192.0.2.170")
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    hit = raw_query(0x2401, "host.lan", 1)
    for interfaces, served in (("", True), ("vd", True), ("lo", False), ("lo,vd", True)):
        env.write_config(interfaces=interfaces)
        proc = env.start_foreground(tag="." + interfaces)
        client = Client(env)
        if served:
            check(parse(client.ask(hit), "hit").answer, f"interfaces = {interfaces}: no answer")
        else:
            client.expect_silence(hit)
            env.sync()
            check(f"Dropping query from {env.upstream_ip}: not a local network\n" in env.log(),
                  f"interfaces = {interfaces}: drop not logged")
        client.close()
        env.stop(proc)


# ---------------------------------------------------------------------------------------
# TTLs, refreshes and time by the clock


SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Seconds added to CLOCK_MONOTONIC, CLOCK_BOOTTIME and time(), read from the file named by
   NUBRIK_TEST_CLOCK ("<monotonic> <wall>") at every call. */
static void offsets(long *mono, long *wall) {
    *mono = 0;
    *wall = 0;
    const char *path = getenv("NUBRIK_TEST_CLOCK");
    FILE *f = path ? fopen(path, "r") : NULL;
    if (!f) return;
    if (fscanf(f, "%ld %ld", mono, wall) != 2) *mono = *wall = 0;
    fclose(f);
}

static int real_gettime(clockid_t id, struct timespec *ts) {
    static int (*real)(clockid_t, struct timespec *);
    if (!real) real = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    return real(id, ts);
}

int clock_gettime(clockid_t id, struct timespec *ts) {
    const int rc = real_gettime(id, ts);
    if (rc == 0 && (id == CLOCK_MONOTONIC || id == CLOCK_BOOTTIME)) {
        long mono, wall;
        offsets(&mono, &wall);
        ts->tv_sec += mono;
    }
    return rc;
}

time_t time(time_t *out) {
    struct timespec ts;
    real_gettime(CLOCK_REALTIME, &ts);
    long mono, wall;
    offsets(&mono, &wall);
    const time_t now = ts.tv_sec + wall;
    if (out) *out = now;
    return now;
}
"""


class ScriptedClock:
    """The daemon's clocks shifted by the test: an LD_PRELOAD library built here, in the
    test's own directory, that adds offsets read from a file to the monotonic clocks and
    to time(). Nothing in the daemon knows of it."""

    def __init__(self, env):
        compiler = shutil.which("cc") or shutil.which("gcc")
        if not compiler:
            raise Skip("no C compiler for the clock shim")
        source = os.path.join(env.dir, "clock_shim.c")
        self.library = os.path.join(env.dir, "clock_shim.so")
        self.file = os.path.join(env.dir, "clock")
        env.write(source, SHIM_SOURCE)
        subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", self.library, source, "-ldl"], check=True)
        self.mono = 0
        self.wall = 0
        self._store()
        env.extra_env = {"LD_PRELOAD": self.library, "NUBRIK_TEST_CLOCK": self.file}
        # A sanitized daemon would refuse a library loaded ahead of its runtime.
        env.asan_extra += ":verify_asan_link_order=0"

    def _store(self):
        tmp = self.file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{self.mono} {self.wall}\n")
        os.replace(tmp, self.file)

    def advance(self, seconds):
        """Lets `seconds` pass at once on both clocks."""
        self.mono += seconds
        self.wall += seconds
        self._store()

    def step(self, seconds):
        """Steps the wall clock alone."""
        self.wall += seconds
        self._store()


class Skip(Exception):
    pass


class SteadyTraffic:
    """A client asking a cached name every 0.3 s in a thread: no wait of the daemon ever
    ends idle."""

    def __init__(self, env, name):
        self.client = Client(env)
        self.name = name
        self.stop = threading.Event()
        self.answered = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        qid = 0
        while not self.stop.is_set():
            qid = (qid + 1) & 0xFFFF
            self.client.send(raw_query(qid, self.name, 1))
            try:
                self.client.sock.settimeout(0.3)
                self.client.sock.recvfrom(65535)
                self.answered += 1
            except socket.timeout:
                pass
            time.sleep(0.3)

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.client.close()


def reply_ttl_and_address(wire):
    msg = parse(wire, "hit")
    check(len(msg.answer) == 1, f"hit without one answer: {msg}")
    return msg.answer[0].ttl, msg.answer[0][0].address


def test_steady_traffic(env):
    """Under steady traffic the purge still runs every purge_time / 60 seconds, and an
    unanswered forward gets its SERVFAIL once 240 seconds have passed (shifted clock)."""
    clock = ScriptedClock(env)
    env.start_upstream()
    now = int(time.time())
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    env.write(env.cache, f"busy.steady.test 192.0.2.1 {now}\n")
    env.write_config(purge_time="120")  # a purge every 2 seconds
    proc = env.start_foreground()
    traffic = SteadyTraffic(env, "busy.steady.test")
    try:
        with open(env.cache, "a") as f:
            f.write(f"stale.steady.test 192.0.2.2 {now - 3600}\n")
        purges = env.log().count("enter cache_purge()\n")
        env.wait_for_log("enter cache_purge()\n", count=purges + 2, timeout=8)
        names = cache_names(env)
        check("stale.steady.test" not in names and "busy.steady.test" in names, f"purge left {names}")

        client = Client(env)
        query = raw_query(0x0901, "silent.steady.test", 1)
        client.send(query)
        env.sync()
        clock.advance(236)
        check(client.replies(2.0) == [], "error reply before 240 seconds")
        clock.advance(5)
        reply = client.receive(5.0, "the time-out's error reply")
        check_bytes(reply, error_reply(query), "time-out error reply under traffic")
        check(env.log().count("Request timed out\n") == 1, "time-out not logged once")
        check(traffic.answered > 5, f"the steady client got {traffic.answered} answers")
    finally:
        traffic.close()
    env.stop(proc)


def test_clock_step(env):
    """A step of the wall clock, forward and back, keeps every entry with its age."""
    clock = ScriptedClock(env)
    env.start_upstream()
    now = int(time.time())
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    env.write(env.cache, f"fresh.step.test 192.0.2.1 {now - 100} 300\nplain.step.test 192.0.2.2 {now - 100}\n")
    env.write_config(purge_time="3600")
    proc = env.start_foreground()
    client = Client(env)
    for count, step in enumerate((1_000_000_000 // 2, -1_000_000_000, 86_400), start=1):
        clock.step(step)
        env.sync()  # the next wake-up notices the step
        env.wait_for_log("Wall clock stepped by ", count=count, timeout=5)
        # Measured in whole seconds of two clocks whose seconds begin at other moments:
        # one second more or less.
        seen = int(env.log().split("Wall clock stepped by ")[count].split(" ")[0])
        check(abs(seen - step) <= 1, f"step {step} logged as {seen}")
        entries = {e[0]: (e[1], int(e[2])) for e in cache_entries(env)}
        for name, ip in (("fresh.step.test", "192.0.2.1"), ("plain.step.test", "192.0.2.2")):
            check(name in entries, f"step {step}: {name} dropped: {env.read(env.cache)}")
            check(entries[name][0] == ip, f"step {step}: {name} changed")
            age = now + clock.wall - entries[name][1]
            check(95 <= age <= 130, f"step {step}: {name} is {age} s old")
        ttl, address = reply_ttl_and_address(client.ask(raw_query(0x0A00, "fresh.step.test", 1)))
        check(address == "192.0.2.1" and 170 <= ttl <= 200, f"step {step}: TTL {ttl}")
    env.stop(proc)


def test_ttl_refresh(env):
    """Answers are cached with their TTL; a stale hit is answered at once with TTL 30 and
    refreshed once for 50 simultaneous hits; the refreshed address is served next;
    NXDOMAIN ends an entry, SERVFAIL keeps it; a hosts name is never refreshed."""
    up = env.start_upstream()
    up.script["www.ttl.test"] = answer_a("192.0.2.10")  # TTL 300
    now = int(time.time())
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    env.write(env.cache, "".join(f"{n}.ttl.test 192.0.2.{i + 1} {now - 400} 60\n"
                                 for i, n in enumerate(("moved", "gone", "shaky"))))
    env.write_config()
    proc = env.start_foreground()
    client = Client(env)

    # A miss: cached with the TTL of the answer.
    client.ask(raw_query(0x0B00, "www.ttl.test", 1))
    env.sync()
    line = [l for l in env.read(env.cache).splitlines() if l.startswith("www.ttl.test ")]
    check(len(line) == 1 and line[0].split()[1] == "192.0.2.10" and line[0].split()[3] == "300",
          f"appended line {line}")
    ttl, _ = reply_ttl_and_address(client.ask(raw_query(0x0B01, "www.ttl.test", 1)))
    check(295 <= ttl <= 300, f"hit within TTL: TTL {ttl}")

    # 50 clients hit the stale entry at once; its refresh is answered with a new address
    # only after every client has its reply.
    release = threading.Event()
    refreshes = []

    def moved(wire, query):
        refreshes.append(wire)
        release.wait(10)
        return answer_a("192.0.2.77")(wire, query)

    up.script["moved.ttl.test"] = moved
    clients = [Client(env) for _ in range(50)]
    for i, c in enumerate(clients):
        c.send(raw_query(0x0C00 + i, "moved.ttl.test", 1))
    for i, c in enumerate(clients):
        ttl, address = reply_ttl_and_address(c.receive(5.0, f"stale hit {i}"))
        check(ttl == 30 and address == "192.0.2.1", f"stale hit {i}: TTL {ttl}, {address}")
    release.set()
    env.wait_for_log("Cache refresh: moved.ttl.test ----> 192.0.2.77\n", timeout=5)
    check(len(refreshes) == 1, f"{len(refreshes)} refreshes for 50 stale hits")
    ttl, address = reply_ttl_and_address(client.ask(raw_query(0x0D00, "moved.ttl.test", 1)))
    check(address == "192.0.2.77" and 295 <= ttl <= 300, f"after the refresh: {address}, TTL {ttl}")
    time.sleep(0.3)
    for c in clients:
        check(c.replies(0.01) == [], "a client got the refresh's answer")
        c.close()

    # NXDOMAIN: the next query is a miss (forwarded: the upstream now answers it).
    up.script["gone.ttl.test"] = answer_a(rcode=3)
    client.ask(raw_query(0x0E00, "gone.ttl.test", 1))
    env.wait_for_log("Cache refresh: gone.ttl.test does not exist\n", timeout=5)
    before = len(up.queries())
    reply = parse(client.ask(raw_query(0x0E01, "gone.ttl.test", 1)), "after NXDOMAIN")
    check(reply.rcode() == dns.rcode.NXDOMAIN, f"after NXDOMAIN: {reply}")
    check(len(up.queries()) == before + 1, "the ended entry was served")

    # SERVFAIL: the entry stays as it was.
    up.script["shaky.ttl.test"] = lambda wire, query: [servfail(query)]
    client.ask(raw_query(0x0F00, "shaky.ttl.test", 1))
    env.wait_for_log("Cache refresh: no address for shaky.ttl.test (rcode 2), entry kept\n", timeout=5)
    ttl, address = reply_ttl_and_address(client.ask(raw_query(0x0F01, "shaky.ttl.test", 1)))
    check(address == "192.0.2.3" and ttl == 30, f"after SERVFAIL: {address}, TTL {ttl}")

    # A hosts name: never refreshed, never replaced, TTL 10000. The stale hit on shaky
    # above starts a refresh of its own: it is let reach the upstream before counting.
    env.wait_for_log("Refreshing shaky.ttl.test\n", timeout=5, count=2)
    env.sync()
    time.sleep(0.3)
    with open(env.cache, "a") as f:
        f.write(f"host.lan 192.0.2.99 {now - 400} 60\n")
    before = len(up.queries())
    for i in range(3):
        ttl, address = reply_ttl_and_address(client.ask(raw_query(0x1000 + i, "host.lan", 1)))
        check(address == "10.0.0.1" and ttl == 10000, f"hosts name: {address}, TTL {ttl}")
    env.sync()
    # Only host.lan counts: the stale hit on shaky.ttl.test above may start a refresh of its
    # own, which reaches the upstream at any time.
    asked = [dns.message.from_wire(w).question[0].name.to_text().lower() for w, _ in up.queries()[before:]]
    check("host.lan." not in asked, f"a hosts name was refreshed: {asked}")
    env.stop(proc)


def servfail(query):
    resp = dns.message.make_response(query)
    resp.set_rcode(dns.rcode.SERVFAIL)
    return (0, "main", resp.to_wire())


def test_refresh_cap(env):
    """1,000 stale names asked at once start at most 10 refreshes in any second."""
    up = env.start_upstream()
    started = []
    up.script["*"] = lambda wire, query: started.append(time.monotonic()) or []
    now = int(time.time())
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    env.write(env.cache, "".join(f"s{i}.cap.test 192.0.2.1 {now - 400} 60\n" for i in range(1000)))
    env.write_config()
    proc = env.start_foreground()
    client = Client(env)
    began = time.monotonic()
    answered = 0
    for rnd in range(2):
        outstanding = 0
        for i in range(1000):
            client.send(raw_query((rnd * 1000 + i) & 0xFFFF, f"s{i}.cap.test", 1))
            outstanding += 1
            if i % 50 == 49:
                # Fifty at a time, so that neither side's socket buffer overflows on a slow
                # (sanitizer) build: the replies of a chunk come in before the next is sent.
                deadline = time.monotonic() + 5.0
                while outstanding and time.monotonic() < deadline:
                    got = len(client.replies(0.05))
                    answered += got
                    outstanding -= got
        env.sync()
        answered += len(client.replies(0.2))
        time.sleep(1.1)
    elapsed = time.monotonic() - began
    env.sync()
    time.sleep(0.3)
    check(answered == 2000, f"{answered} of 2000 stale hits answered")
    count = len(started)
    check(10 <= count <= 10 * (int(elapsed) + 2), f"{count} refreshes in {elapsed:.1f} s")
    # The daemon's seconds and ours are read a little apart: 50 ms of slack.
    for i in range(len(started) - 10):
        check(started[i + 10] - started[i] >= 0.95, f"11 refreshes within {started[i + 10] - started[i]:.2f} s")
    check(env.log().count("put off: 10 started within a second\n") >= 900, "refreshes not put off")
    env.stop(proc)


def test_refresh_link_down(env):
    """While the link is down a stale hit is answered and never refreshed: the upstream
    gets nothing."""
    up = env.start_upstream()
    up.script["*"] = answer_a("192.0.2.200")
    now = int(time.time())
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    env.write(env.cache, "".join(f"d{i}.down.test 192.0.2.{i + 1} {now - 4000} 60\n" for i in range(20)))
    env.write_config(ppp_detect="yes")  # no link file: down
    proc = env.start_foreground()
    client = Client(env)
    for rnd in range(3):
        for i in range(20):
            ttl, address = reply_ttl_and_address(client.ask(raw_query(rnd * 100 + i, f"d{i}.down.test", 1)))
            check(ttl == 30 and address == f"192.0.2.{i + 1}", f"d{i}: {address}, TTL {ttl}")
        time.sleep(1.0)
    env.sync()
    time.sleep(0.5)
    check(up.queries() == [], f"the upstream got {len(up.queries())} datagrams while the link was down")
    env.stop(proc)


# ---------------------------------------------------------------------------------------
# One forward per question, a fair list, near misses, loops, descriptors


def forwards_of(up, query):
    """The datagrams the upstream received that are query but for the ID, with senders."""
    return [(w, src) for w, src in up.queries() if w[2:] == query[2:]]


def with_edns(query, payload=1232):
    """query with an OPT record (ARCOUNT 1) asking for payload bytes."""
    qid, flags, qd, an, ns, _ar = struct.unpack("!HHHHHH", query[:12])
    return struct.pack("!HHHHHH", qid, flags, qd, an, ns, 1) + query[12:] + b"\0" + struct.pack("!HHIH", 41, payload, 0, 0)


def test_join(env):
    """50 clients asking one question at once make one forward, and each gets the answer
    with its own ID; the same question with another flag or an EDNS record is another
    forward; a 65th waiting client gets a forward of its own."""
    up = env.start_upstream()
    up.script["one.join.test"] = answer_a("192.0.2.50", delay=0.5)
    up.script["full.join.test"] = answer_a("192.0.2.65", delay=0.5)
    for name in ("flag.join.test", "edns.join.test"):
        up.script[name] = answer_a("192.0.2.51", delay=0.3)
    prepare_cached(env)
    proc = env.start_foreground()
    # The clients are off the upstream's address: from there, a query that repeats a
    # pending one is what a loop sends back (test_loops).
    clients = [Client(env, env.wrong_ip) for _ in range(50)]
    query = raw_query(0, "one.join.test", 1)
    for i, client in enumerate(clients):
        client.send(struct.pack("!H", 0x5000 + i) + query[2:])
    replies = [client.receive(5.0, f"answer to client {i}") for i, client in enumerate(clients)]
    check(len(forwards_of(up, query)) == 1, f"{len(forwards_of(up, query))} forwards for 50 clients")
    relayed = up.relay_of(query)
    for i, reply in enumerate(replies):
        check_bytes(reply, struct.pack("!H", 0x5000 + i) + relayed[2:], f"answer to client {i}")
    check(env.log().count("Joined pending request (id: ") == 49, "49 joins not logged")
    check("Joined pending request (id: 20481)\n" in env.log(), "the joining ID is not logged")
    for client in clients:
        check(client.replies(0.05) == [], "a second reply")
    names = [n.lower() for n, _ip, _t in cache_entries(env)]
    check(names.count("one.join.test") == 1, f"cache holds {names.count('one.join.test')} entries")

    # Another flag (RD clear) or an EDNS record makes another question.
    plain = raw_query(0x5100, "flag.join.test", 1)
    variants = [plain, raw_query(0x5101, "flag.join.test", 1, rd=False)]
    edns_plain = raw_query(0x5102, "edns.join.test", 1)
    variants += [edns_plain, with_edns(raw_query(0x5103, "edns.join.test", 1))]
    for variant, client in zip(variants, clients):
        client.send(variant)
    for variant, client in zip(variants, clients):
        client.receive(5.0, f"answer to {hexdump(variant)}")
        check(len(forwards_of(up, variant)) == 1, f"{hexdump(variant)} not forwarded once")
    check(len({w[2:] for w, _ in up.queries()}) == len(up.queries()), "one question forwarded twice")

    # 64 waiting clients fill a request; the 65th, from another address, gets its own.
    many = clients + [Client(env, env.wrong_ip) for _ in range(14)]
    full = raw_query(0, "full.join.test", 1)
    for i, client in enumerate(many):
        client.send(struct.pack("!H", 0x6000 + i) + full[2:])
    env.sync()
    check(len(forwards_of(up, full)) == 1, "64 waiting clients need more than one forward")
    env.net.ip("peer", "addr", "add", f"{env.net.host(4)}/24", "dev", "vp")
    other = Client(env, env.net.host(4))
    other.send(struct.pack("!H", 0x6100) + full[2:])
    env.sync()
    fwds = forwards_of(up, full)
    check(len(fwds) == 2 and fwds[0][1] != fwds[1][1] and fwds[0][0][:2] != fwds[1][0][:2],
          f"the 65th client: forwards {[(hexdump(w[:2]), src) for w, src in fwds]}")
    for i, client in enumerate(many):
        got = client.receive(5.0, f"answer to waiting client {i}")
        check(got[:2] == struct.pack("!H", 0x6000 + i) and got[3] & 0x0F == 0, f"waiting client {i}: {hexdump(got)}")
    check(other.receive(5.0, "answer to the 65th")[:2] == b"\x61\x00", "65th client's ID")
    env.stop(proc)


def test_birthday(env):
    """500 identical questions from one host (other IDs and ports), then forged answers
    from the upstream's address over random ports and IDs: one forward, and nothing
    forged reaches a client or the cache."""
    up = env.start_upstream()  # silent: the forger has the time it wants
    prepare_cached(env, debug_file="")
    started = env.nubrik("-c", env.conf)
    check(started.returncode == 0, f"start: {started.returncode} {started.stderr}")
    pid = env.namespace_pids()[0]
    query = raw_query(0, "victim.birthday.test", 1)
    clients = [Client(env, env.wrong_ip) for _ in range(10)]
    for i in range(500):
        clients[i % 10].send(struct.pack("!H", 0x7000 + i) + query[2:])
        if i % 50 == 49:
            time.sleep(0.05)  # within the listening socket's buffer, also for a sanitized build
    fwd, (_addr, port) = wait_forwarded(up, query)
    hits = Client(env, env.wrong_ip)
    check_bytes(hits.ask(FTP_QUERY), FTP_ANSWER, "hit after the 500")
    # One host waits at most 64 times for one request: each query beyond takes the place
    # of its oldest, which gets the error reply.
    refused = {}
    deadline = time.monotonic() + 10
    while len(refused) < 500 - PENDING_WAITERS and time.monotonic() < deadline:
        for c in clients:
            for reply in c.replies(0.02):
                refused[struct.unpack("!H", reply[:2])[0]] = reply
    check(sorted(refused) == list(range(0x7000, 0x7000 + 500 - PENDING_WAITERS)),
          f"{len(refused)} refused: {sorted(refused)[:3]} ... {sorted(refused)[-3:]}")
    check(all(r[3] & 0x0F == 2 for r in refused.values()), "a refused query got an answer")
    check(len(forwards_of(up, query)) == 1, f"{len(forwards_of(up, query))} forwards for 500 questions")
    # Forgeries over random ports and IDs (never the request's own port: a datagram there
    # is a near miss, which test_near_miss covers).
    rng = __import__("random").Random(22)
    for _ in range(3000):
        p = rng.randrange(32768, 61000)
        if p != port:
            up.send_later(0, "main", reply_to(fwd, qid=rng.randrange(65536), address="6.6.6.6"), (env.daemon_ip, p))
    time.sleep(1.0)
    check_bytes(hits.ask(FTP_QUERY), FTP_ANSWER, "hit after the forgeries")
    for client in clients:
        for reply in client.replies(0.05):
            check(reply[3] & 0x0F == 2, f"a forged answer was relayed: {hexdump(reply)}")
    check(len(forwards_of(up, query)) == 1, "a forgery made the question go again")
    # The real answer reaches the clients still waiting, and only it is cached.
    up.send_later(0, "main", reply_to(fwd, address="192.0.2.77"), (env.daemon_ip, port))
    answered = sorted(struct.unpack("!H", r[:2])[0] for c in clients for r in c.replies(0.5) if r[3] & 0x0F == 0)
    check(answered == list(range(0x7000 + 500 - PENDING_WAITERS, 0x7000 + 500)), f"answered: {answered}")
    check_bytes(hits.ask(FTP_QUERY), FTP_ANSWER, "hit after the answer")
    check("6.6.6." not in env.read(env.cache), f"forged address cached: {env.read(env.cache)}")
    check({n.lower(): ip for n, ip, _ in cache_entries(env)}.get("victim.birthday.test") == "192.0.2.77",
          "the real answer was not cached")
    env.stop(pid)



def test_near_miss(env):
    """A wrong ID or question from the upstream's :53 on the request's port gives the port
    up: the query goes again over TCP (a fresh connection, which no off-path sender can
    answer), the real answer to it is relayed and cached, the first port is closed. Three
    near misses within 10 s send the upstream's new misses over TCP from the start."""
    up = env.start_upstream()
    prepare_cached(env)
    proc = env.start_foreground()
    client = Client(env)
    dropped = f"Dropping answer from {env.upstream_ip} port 53: "
    # (what, the forgery for a forwarded datagram, its log line)
    kinds = [
        ("wrong ID", lambda f: reply_to(f, qid=struct.unpack("!H", f[:2])[0] ^ 0x5A5A), "wrong ID"),
        ("another name", lambda f: reply_to(f, name="other.near.test"), "question differs"),
        ("another type", lambda f: reply_to(f, qtype=dns.rdatatype.AAAA, address=None), "question differs"),
    ]
    for n, (what, forge, reason) in enumerate(kinds):
        name = f"n{n}.near.test"
        query = raw_query(0x0b00 + n, name, 1)
        client.send(query)
        first, (_a, port1) = wait_forwarded(up, query)
        # Answered from now on: the TCP copy gets the real answer.
        up.script[name] = answer_a(f"192.0.2.{91 + n}")
        before = env.log()
        up.send_later(0, "main", forge(first), (env.daemon_ip, port1))
        reply = client.receive(5.0, f"{what}: the answer over TCP")
        check_bytes(reply, up.tcp_relay_of(query), f"{what}: the TCP answer relayed")
        added = env.log()[len(before):]
        check(dropped + reason + "\n" in added, f"{what}: log lacks the drop:\n{added}")
        check(f"Answer forged on port {port1}, asking again over TCP\n" in added, f"{what}: {added}")
        check(len(forwards_of(up, query)) == 1, f"{what}: asked again over UDP")
        if n == 0:
            # The first port is closed: its real answer goes nowhere.
            up.send_later(0, "main", reply_to(first, address="192.0.2.90"), (env.daemon_ip, port1))
            check(client.replies(0.5) == [], "an answer on the port given up was relayed")
        env.sync()
        check({e.lower(): ip for e, ip, _ in cache_entries(env)}.get(name) == f"192.0.2.{91 + n}",
              f"{what}: cache: {env.read(env.cache)}")
    # Three near misses in a row: the next miss goes over TCP at once, none over UDP.
    query = raw_query(0x0b10, "tcp.near.test", 1)
    up.script["tcp.near.test"] = answer_a("192.0.2.99")
    check_bytes(client.ask(query), up.tcp_relay_of(query), "a miss while forgeries come")
    check(forwards_of(up, query) == [], "a miss went over UDP while forgeries come")
    check("6.6.6." not in env.read(env.cache), "a forged address was cached")
    env.stop(proc)


def test_near_miss_spray(env):
    """60 misses pending toward an upstream that answers after a second, while wrong-ID
    datagrams from the upstream's own address and port 53 are sprayed over every port: each
    query hit moves to TCP instead of ending, and all 60 are answered with the real
    address; nothing forged is relayed or cached."""
    up = env.start_upstream()
    up.script["*"] = lambda wire, query: answer_a(
        "192.0.2." + query.question[0].name.labels[0].decode()[1:], delay=1.0)(wire, query)
    prepare_cached(env)
    proc = env.start_foreground()
    client = Client(env, env.wrong_ip)
    queries = {0x5a00 + n: raw_query(0x5a00 + n, f"s{n + 1}.spray.test", 1) for n in range(60)}
    for query in queries.values():
        client.send(query)
    deadline = time.monotonic() + 10
    while len(up.queries()) < 60:
        check(time.monotonic() < deadline, f"{len(up.queries())} of 60 forwarded")
        time.sleep(0.02)
    ports = sorted(sender[1] for _, sender in up.queries())
    # The forger knows the question and the upstream, not the ports nor the IDs.
    forged_template = reply_to(up.queries()[0][0], address="6.6.6.6")
    rng = __import__("random").Random(60)
    main = up.socks["main"]
    for port in range(1024, 65536):
        wire = struct.pack("!H", rng.randrange(65536)) + forged_template[2:]
        try:
            main.sendto(wire, (env.daemon_ip, port))
        except OSError:
            pass  # the kernel's send buffer: a few of the spray are lost, as on a link
    got = {}
    deadline = time.monotonic() + 15
    while len(got) < 60 and time.monotonic() < deadline:
        for wire in client.replies(0.2):
            got[struct.unpack("!H", wire[:2])[0]] = wire
    servfail = sorted(i for i, w in got.items() if w[3] & 0x0F != 0)
    print(f"near-miss spray: forwarded from ports {ports[0]}..{ports[-1]}; {len(got)} of 60 answered, "
          f"{len(servfail)} SERVFAIL; {env.log().count('asking again over TCP')} moved to TCP")
    check(len(got) == 60 and not servfail, f"{len(got)} of 60 answered, SERVFAIL for {servfail}")
    for qid, wire in got.items():
        n = qid - 0x5a00 + 1
        check(parse(wire, "answer").answer[0][0].address == f"192.0.2.{n}", f"s{n}: {hexdump(wire)}")
    check(env.log().count("asking again over TCP") > 0, "no query moved to TCP")
    check("6.6.6.6" not in env.read(env.cache), "a forged address was cached")
    env.stop(proc)


def test_fair_list(env):
    """One host floods 10,000 misses toward a silent upstream while another makes 100
    misses of names that are answered: all 100 are answered, none evicted, and hits are
    answered throughout."""
    up = env.start_upstream()

    def answered(wire, query):
        name = query.question[0].name.to_text(omit_final_dot=True).lower()
        return answer_a("192.0.2.33", delay=0.5)(wire, query) if name.endswith(".good.test") else []
    up.script["*"] = answered
    # The fake upstream reads the flood slower than it comes on a loaded machine: a socket
    # buffer of its default size would drop the good queries among it, which the daemon
    # forwarded once and would never ask again. 16 MB hold the whole flood (SO_RCVBUFFORCE,
    # as root, passes over rmem_max; SO_RCVBUF as far as rmem_max allows otherwise).
    try:
        up.socks["main"].setsockopt(socket.SOL_SOCKET, 33, 16 << 20)  # SO_RCVBUFFORCE
    except OSError:
        up.socks["main"].setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
    # No debug log while flooding: with 256 pending, every datagram would log the list.
    prepare_cached(env, debug_file="")
    started = env.nubrik("-c", env.conf)
    check(started.returncode == 0, f"start: {started.returncode} {started.stderr}")
    pid = env.namespace_pids()[0]
    flood = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    flood.bind((env.upstream_ip, 0))
    flood.setblocking(False)
    good = Client(env, env.wrong_ip)
    hits = Client(env, env.wrong_ip)
    got = {}
    sent_good = 0
    for start in range(0, 10000, 100):
        for qid in range(start, start + 100):
            flood.sendto(raw_query(qid, f"f{qid}.flood.test", 1), (env.daemon_ip, 53))
        if start % 1000 == 0:
            # Asked as a client asks: again after 2 s without a reply. On a loaded machine
            # (a sanitizer build) the flood can fill the daemon's socket buffer, and the
            # kernel drops what comes then, the hit too; the daemon answers what it reads.
            hit = raw_query(0xf000 + start // 100, "ftp.example.com", 1)
            reply = None
            for _ in range(10):
                hits.send(hit)
                # A late reply to an earlier hit (asked again) carries that hit's ID.
                deadline = time.monotonic() + 2.0
                while reply is None and time.monotonic() < deadline:
                    try:
                        wire = hits.receive(max(0.01, deadline - time.monotonic()))
                    except TestFailure:
                        break
                    if wire[:2] == hit[:2]:
                        reply = wire
                if reply is not None:
                    break
            check(reply is not None, f"no reply to the hit after {start} misses, asked 10 times")
            check_bytes(reply, answer_reply_a(hit, "10.0.0.1"), f"hit after {start} misses")
        if sent_good < 100:
            for qid in range(sent_good, sent_good + 2):
                good.send(raw_query(0x8000 + qid, f"g{qid}.good.test", 1))
            sent_good += 2
        for wire in good.replies(0.0):
            got[struct.unpack("!H", wire[:2])[0]] = wire
        try:
            while flood.recv(4096):
                pass
        except BlockingIOError:
            pass
        time.sleep(0.005)
    # A query the kernel dropped before the daemon read it (its socket buffer full of the
    # flood) is asked again, as a client would; an evicted one has its error reply already.
    # A minute: a loaded machine (the sanitizer build beside other suites) is slow to drain.
    deadline = time.monotonic() + 60
    resent = time.monotonic()
    while len(got) < 100 and time.monotonic() < deadline:
        for wire in good.replies(0.2):
            got[struct.unpack("!H", wire[:2])[0]] = wire
        if time.monotonic() - resent > 3:
            resent = time.monotonic()
            for qid in range(100):
                if 0x8000 + qid not in got:
                    good.send(raw_query(0x8000 + qid, f"g{qid}.good.test", 1))
    check(len(got) == 100, f"{len(got)} of 100 answered")
    rcodes = [wire[3] & 0x0F for wire in got.values()]
    check(rcodes.count(0) == 100, f"{rcodes.count(2)} of the 100 evicted")
    check_bytes(ask_until_answered(hits, FTP_QUERY, 30.0), FTP_ANSWER, "hit after the flood")
    env.stop(pid)


def start_second(env, ns, ip, name="second", **config):
    """A second daemon in namespace ns, serving on ip, with files of its own (in a directory
    called name); waits until it serves and returns (process, debug log path)."""
    d = os.path.join(env.dir, name)
    os.makedirs(d, exist_ok=True)
    paths = {k: os.path.join(d, k) for k in ("cache", "hosts", "ppp0.pid", "debug.log")}
    env.write(paths["hosts"], "")
    env.write(paths["cache"], "")
    conf = os.path.join(d, "nubrik.conf")
    settings = {"ppp_detect": "no", "purge_time": "172800", "cache_file": paths["cache"],
                "hosts_file": paths["hosts"], "ppp_dev": paths["ppp0.pid"], "debug_file": paths["debug.log"],
                "deny_file": os.path.join(d, "deny"), "dhcp_lease_file": os.path.join(d, "leases")}
    settings.update(config)
    env.write(conf, "".join(f"{k} = {v}\n" for k, v in settings.items()))
    proc = env.start_foreground(conf=conf, ns=ns, tag="-" + name)
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    deadline = time.monotonic() + 20
    while env.PROBE_LINE not in env.read(paths["debug.log"]):
        check(time.monotonic() < deadline, "the second daemon never served")
        probe.sendto(env.PROBE, (ip, 53))
        time.sleep(0.2)
    probe.close()
    return proc, paths["debug.log"]


def test_loops(env):
    """Two daemons forwarding to each other, over UDP and over TCP, and one forwarding to
    itself: one client query makes at most two forwards, the client gets SERVFAIL, and the
    log names the loop."""
    # The second daemon lives in the peer namespace, at the upstream's address: no fake
    # upstream there. It forwards to the first, which forwards to it.
    env.write(env.hosts, "")
    env.write_config(name_server=env.upstream_ip)
    proc = env.start_foreground()
    second, second_log = start_second(env, env.net.ns_peer, env.upstream_ip, name_server=env.daemon_ip)
    client = Client(env, env.wrong_ip)
    query = raw_query(0x0d01, "round.loop.test", 1)
    asked = time.monotonic()
    check_bytes(client.ask(query, timeout=10.0), error_reply(query), "the reply to a query that loops")
    took = time.monotonic() - asked
    time.sleep(1.0)
    logs = env.log() + env.read(second_log)
    forwards = logs.count("Forwarded with id: ")
    check(forwards <= 2, f"{forwards} forwards for one query")
    check("Forwarding loop: " in logs, f"no log line names the loop:\n{logs[-3000:]}")
    check(client.replies(0.5) == [], "a second reply")
    print(f"loops: two daemons: {forwards} forwards, SERVFAIL after {took:.2f} s")
    # The same over TCP: each daemon forwards a TCP query over TCP; the one that gets
    # back what it forwarded refuses it, and the exchange ends at once.
    tcp_query = raw_query(0x0d03, "tcp.loop.test", 1)
    tcp = TcpClient(env, source_ip=env.wrong_ip)
    asked = time.monotonic()
    check_bytes(tcp.ask(tcp_query), error_reply(tcp_query), "the TCP reply to a query that loops")
    took = time.monotonic() - asked
    tcp.close()
    time.sleep(1.0)
    logs = env.log() + env.read(second_log)
    tcp_forwards = logs.count("Forwarded over TCP with id: ")
    check(tcp_forwards <= 2, f"{tcp_forwards} TCP forwards for one query")
    print(f"loops: two daemons over TCP: {tcp_forwards} forwards, SERVFAIL after {took:.2f} s")
    env.stop(second)
    env.stop(proc)

    # One daemon forwarding to itself.
    env.write(env.debug, "")
    env.write_config(name_server=env.daemon_ip)
    proc = env.start_foreground()
    query = raw_query(0x0d02, "self.loop.test", 1)
    asked = time.monotonic()
    check_bytes(client.ask(query, timeout=10.0), error_reply(query), "the reply to a query to itself")
    took = time.monotonic() - asked
    time.sleep(1.0)
    forwards = env.log().count("Forwarded with id: ")
    # An upstream that is one of the machine's own addresses is refused outright: no
    # forward at all, and the log says why.
    check(forwards == 0, f"{forwards} forwards to itself for one query")
    check("Not forwarding: name_server refused" in env.log(), "the refused upstream is not named")
    print(f"loops: to itself: {forwards} forwards, SERVFAIL after {took:.2f} s")
    env.stop(proc)


def test_rings(env):
    """Three daemons round a ring, A forwarding to B, B to C and C to A, over UDP and over
    TCP: a client's query ends with SERVFAIL within a few seconds (a probe goes round once
    more and comes back to the one that sent it), each daemon forwards it at most twice,
    and the logs name the loop; a query of a name answered is still answered."""
    env.write(env.hosts, "")
    net = env.net
    # C in a namespace of its own, with a link to the peer's namespace (B's) and one to the
    # daemon's (A's), each a half of this run's 198.19.X/24: every daemon sees the one
    # before it on a prefix of the link it asks by.
    third = f"nbk-it-t-{env.pid}"
    nubrik_net.run(["ip", "netns", "add", third])
    net.made.append(third)
    b_side, c_from_b = net.far_host(1), net.far_host(2)
    a_side, c_from_a = net.far_host(129), net.far_host(130)
    nubrik_net.run(["ip", "-n", third, "link", "add", "vc1", "type", "veth", "peer", "name", "vp3", "netns", net.ns_peer])
    nubrik_net.run(["ip", "-n", third, "link", "add", "vc2", "type", "veth", "peer", "name", "vd3", "netns",
                    net.ns_daemon])
    nubrik_net.run(["ip", "-n", third, "addr", "add", f"{c_from_b}/25", "dev", "vc1"])
    nubrik_net.run(["ip", "-n", third, "addr", "add", f"{c_from_a}/25", "dev", "vc2"])
    net.ip("peer", "addr", "add", f"{b_side}/25", "dev", "vp3")
    net.ip("daemon", "addr", "add", f"{a_side}/25", "dev", "vd3")
    for dev in ("lo", "vc1", "vc2"):
        nubrik_net.run(["ip", "-n", third, "link", "set", dev, "up"])
    net.ip("peer", "link", "set", "vp3", "up")
    net.ip("daemon", "link", "set", "vd3", "up")

    env.write_config(name_server=env.upstream_ip)
    proc = env.start_foreground()
    b, b_log = start_second(env, net.ns_peer, env.upstream_ip, name="b", name_server=c_from_b)
    c, c_log = start_second(env, third, c_from_b, name="c", name_server=a_side)
    logs = [env.debug, b_log, c_log]
    client = Client(env, env.wrong_ip)

    query = raw_query(0x0e01, "round.ring.test", 1)
    asked = time.monotonic()
    check_bytes(client.ask(query, timeout=10.0), error_reply(query), "the reply to a query round the ring")
    took = time.monotonic() - asked
    check(took < 5.0, f"SERVFAIL after {took:.2f} s")
    time.sleep(1.5)
    forwards = [env.read(log).count("Forwarded with id: ") for log in logs]
    check(max(forwards) <= 2, f"forwards by A, B, C: {forwards}")
    text = "".join(env.read(log) for log in logs)
    check("round a ring of servers, refusing" in text, f"no log line names the ring:\n{text[-3000:]}")
    check(client.replies(0.5) == [], "a second reply")
    print(f"rings: three daemons over UDP: forwards {forwards}, SERVFAIL after {took:.2f} s")

    tcp_query = raw_query(0x0e02, "tcp.ring.test", 1)
    tcp = TcpClient(env, source_ip=env.wrong_ip)
    asked = time.monotonic()
    check_bytes(tcp.ask(tcp_query, timeout=10.0), error_reply(tcp_query), "the TCP reply to a query round the ring")
    took = time.monotonic() - asked
    tcp.close()
    time.sleep(1.5)
    tcp_forwards = [env.read(log).count("Forwarded over TCP with id: ") for log in logs]
    check(max(tcp_forwards) <= 2, f"TCP forwards by A, B, C: {tcp_forwards}")
    check(took < 5.0, f"TCP SERVFAIL after {took:.2f} s")
    print(f"rings: three daemons over TCP: forwards {tcp_forwards}, SERVFAIL after {took:.2f} s")
    for p in (c, b, proc):
        env.stop(p)


def test_few_descriptors(env):
    """Started with a hard limit of 256 descriptors: 1,000 misses from five hosts toward a
    silent upstream are all forwarded (the oldest evicted with the error reply, none
    refused; the bursts come 60 ms apart, so that the oldest pending is past the 200 ms a
    request is kept at least), then a cache file edit: hits are still answered."""
    up = env.start_upstream()
    prepare_cached(env, debug_file="")
    hosts = [env.upstream_ip, env.wrong_ip] + [env.net.host(h) for h in (4, 5, 6)]
    for ip in hosts[2:]:
        env.net.ip("peer", "addr", "add", f"{ip}/24", "dev", "vp")
    out = open(os.path.join(env.dir, "stdout"), "w")
    err = open(os.path.join(env.dir, "stderr"), "w")
    proc = subprocess.Popen(["ip", "netns", "exec", env.ns_daemon, "prlimit", "--nofile=256:256", env.binary, "-d",
                             "-c", env.conf], stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                            env=env.sanitizer_env())
    out.close()
    err.close()
    env.procs.append(proc)
    hits = Client(env, env.wrong_ip)
    deadline = time.monotonic() + 20
    while True:
        hits.send(FTP_QUERY)
        if hits.replies(0.3):
            break
        check(time.monotonic() < deadline, "never served")
    pid = env.namespace_pids()[0]
    clients = [Client(env, ip) for ip in hosts]
    for start in range(0, 1000, 50):
        for qid in range(start, start + 50):
            clients[qid % 5].send(raw_query(qid, f"d{qid}.fd.test", 1))
        deadline = time.monotonic() + 10
        while len(up.queries()) < start + 50 and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.06)
    check(len(up.queries()) == 1000, f"{len(up.queries())} of 1000 misses forwarded")
    fds = fd_count(pid)
    errors = {}
    for c in clients:
        for wire in c.replies(0.3):
            errors[struct.unpack("!H", wire[:2])[0]] = wire
    evicted = sorted(errors)
    check(all(w[3] & 0x0F == 2 for w in errors.values()), "a reply other than SERVFAIL")
    # The bound left room for the files: at least 1000 - 256 went, and they were the
    # oldest; the newest of every host are still pending.
    check(1000 - 256 <= len(evicted) < 1000 - 100 and evicted[-1] < 900,
          f"evicted {len(evicted)}: {evicted[:5]} ... {evicted[-5:]}")
    env.write(env.cache, env.read(env.cache) + f"new.fd.test 10.0.0.9 {int(time.time())}\n")
    hit = raw_query(0x0fd0, "new.fd.test", 1)
    check_bytes(hits.ask(hit), answer_reply_a(hit, "10.0.0.9"), "hit after the cache file changed")
    check_bytes(hits.ask(FTP_QUERY), FTP_ANSWER, "old hit after the cache file changed")
    print(f"few descriptors: {fds} open with 1000 misses, {len(evicted)} evicted")
    env.stop(pid)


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

    env = None
    try:
        env = Env(binary, name)
        TESTS[name](env)
    except Skip as exc:
        print(f"SKIP: {exc}")
        return SKIP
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
