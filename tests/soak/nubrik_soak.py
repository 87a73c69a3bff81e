#!/usr/bin/python3
"""Soak test of the nubrik daemon under faults.

Two network namespaces joined by a veth pair, addresses from 198.19.X.0/24
(tests/lib/nubrik_net.py):

    daemon namespace                  peer namespace (this process and its threads)
    nubrik on 198.19.X.1:53 <-veth->  198.19.X.2   fake upstream (:53, and :5353 for wrong-port answers)
                                      198.19.X.3   wrong-address answers (:53)
                                      198.19.X.4   clients

For --duration seconds the clients send a mix of cache hits (hosts names, names cached
earlier, names written into a hand-made cache file), misses (unique names, NXDOMAIN
names, answers over 512 bytes), duplicates (the same query twice while it is pending),
AAAA, PTR and MX queries (MX forwarded like a miss) and malformed datagrams (random bytes,
short datagrams, truncated headers, pointer loops, datagrams over 512 bytes). Traffic runs
in active phases separated by quiet ones, since only a one-second wait without any
datagram ages the pending requests and counts down to the periodic purge (purge_time 100
purges in every idle pass). Meanwhile faults are injected, one kind after the other in a
shuffled round: the upstream goes silent, slow, or answers garbage (with the forwarded
ID); forged answers (QR set, the marker address) come ahead of a real one: to the
request's port from 198.19.X.3:53 and 198.19.X.2:5353, from 198.19.X.2:53 with a wrong
ID and with another question, and to the daemon's port 53; the link file goes away; the cache file is deleted, replaced by a hand
written one, or made unwritable (chattr +i, which the tmpfs of kernels >= 6.0 supports;
otherwise the file is replaced by a directory); the tmpfs holding the cache fills up; the
debug log's directory disappears; hang-up signals come in bursts.

The debug log is rotated by this script (renamed, read and deleted every half second; the
daemon opens it for each line) so that it stays small; its lines give the appends made
(with their time within half a second), the failures logged, and, through the list dump
that every datagram causes, the exact pending list.

Checked at the end (exit 1 when any fails):
  - the daemon never died (its /proc entry checked after every fault);
  - every reply is a well-formed DNS message (dnspython), or the exact bytes of a garbage
    answer that the upstream sent (relayed unchanged but for the client's ID), and
    its ID is that of an unanswered query of the socket it came to; at most one reply per
    query (two for a duplicate pair); addresses in answers are the right ones, never the
    marker address of a wrong-source answer. Replies to malformed datagrams are only
    checked for their ID: they are the datagram sent, turned into an error reply;
  - MX replies carry the upstream's MX record; nothing the daemon forwards has QR set;
    forged answers reach a request's socket and are dropped there; no query of the
    soak's clients is refused as coming from outside the local networks;
  - every cache line is "name SP address SP digits LF" with no byte below 0x21 except
    the two spaces and the LF (checked at every quiet phase and strictly at the end);
  - no entry lost: each append that the log shows without a failure message after it,
    younger than purge_time and made after the last deletion or replacement of the file
    by this script, is in the cache file at the end. NXDOMAIN names, the marker address
    and the addresses of garbage answers' foreign records never are;
  - the final list dump holds only queries still unanswered, and every query unanswered
    is in it or asks what one in it asks (it joined that request); with --drain (after
    245 quiet seconds) it is empty and every query has had its reply;
  - memory: VmHWM below --max-mb, VmRSS not growing during the final quiet period (every
    idle pass purges there), and the descriptor count that after start-up plus one
    forwarding socket per request still pending;
  - no sanitizer report (the ASan build makes every error fatal).

Usage:
  nubrik_soak.py NUBRIK [--duration S] [--rate Q] [--drain] [--seed N] [--valgrind]
  CI:    nubrik_soak.py build/nubrik --duration 90
  long:  nubrik_soak.py build/nubrik --duration 3600 --drain
Exit status: 0 pass, 1 fail, 77 skipped (not root, no namespaces, no dnspython).
"""

import argparse
import collections
import errno
import os
import random
import re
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
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import nubrik_net  # noqa: E402

SKIP = 77
PURGE_TIME = 100           # 100 / 60 = 1: every idle pass purges
MARKER_IP = "198.19.255.66"  # address carried by wrong-source answers only
HOSTS = [(f"h{i}.hosts.soak", f"h{i}", f"198.19.250.{i + 1}") for i in range(20)]
HOSTS_NAMES = {n.encode() for full, alias, _ in HOSTS for n in (full, alias)}
CLIENT_IDS = range(0x0000, 0xC000)  # queries whose replies are accounted for
JUNK_IDS = range(0xC000, 0x10000)   # malformed datagrams

try:
    import dns.flags
    import dns.message
    import dns.name
    import dns.rcode
    import dns.rdatatype
    import dns.rrset
except ImportError:
    dns = None


def now():
    return time.monotonic()


def addr_of(name):
    """The address the fake upstream (and the hand-made cache) gives a name."""
    name = name.lower()
    for full, alias, ip in HOSTS:
        if name in (full, alias):
            return ip
    h = zlib.crc32(name.encode())
    return f"198.19.{128 + h % 120}.{(h >> 8) % 254 + 1}"


def mx_of(name):
    """The mail exchanger the fake upstream gives a name."""
    return "mx." + name.lower()


def encode_name(name):
    return b"".join(bytes([len(l)]) + l for l in name.encode().split(b".") if l) + b"\0"


def make_query(qid, name, qtype, extra=b"", arcount=0):
    return struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, arcount) + encode_name(name) + \
        struct.pack("!HH", qtype, 1) + extra


class Skip(Exception):
    pass


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.c = collections.Counter()
        self.failures = []

    def add(self, key, n=1):
        with self.lock:
            self.c[key] += n

    def fail(self, msg):
        with self.lock:
            if len(self.failures) < 200:
                self.failures.append(msg)
            self.c["failures"] += 1


STATS = Stats()


# ---------------------------------------------------------------------------------------
# Namespaces (tests/lib/nubrik_net.py)


class Net(nubrik_net.NamespacePair):
    def __init__(self):
        super().__init__("soak", "198.19", peer_hosts=(2, 3, 4))
        self.upstream_ip, self.wrong_ip, self.client_ip = self.peer_ips


# ---------------------------------------------------------------------------------------
# The fake upstream


class Upstream(nubrik_net.FakeUpstream):
    """Answers every *.soak A query with addr_of(name) (*.nx.soak: RCODE 3; *.big.soak:
    padded over 512 bytes; *.dup.soak: 0.4 s late), AAAA with an AAAA record, MX with an
    MX record and PTR with RCODE 3, each to the source address and port of the query.
    A datagram with QR set never reaches it (the daemon does not forward answers); one
    that does is a failure. `mode` is the fault: normal, silent, slow (0.3 to 2.5 s
    late) or garbage (with the query's ID)."""

    def __init__(self, net, rng, wrong_rate):
        self.rng = rng
        self.wrong_rate = wrong_rate
        self.mode = "normal"
        self.garbage = set()  # garbage datagrams sent, less their ID (a relay has the client's)
        # Names given a well-formed answer whose only A record has another owner: their
        # replies carry no address of theirs, and nothing of them may enter the cache.
        self.poisoned = set()
        super().__init__({"main": (net.upstream_ip, 53), "wrong_port": (net.upstream_ip, 5353),
                          "wrong_addr": (net.wrong_ip, 53)})

    def on_error(self, wire):
        STATS.add("upstream unparsable")

    def respond(self, wire, sender):
        STATS.add("upstream received")
        if len(wire) >= 4 and wire[2] & 0x80:
            STATS.add("upstream got QR datagram")
            STATS.fail(f"the upstream got a datagram with QR set from {sender}: {wire[:40].hex()}")
            return []
        query = dns.message.from_wire(wire)
        q = query.question[0]
        qname = q.name.to_text(omit_final_dot=True)
        mode = self.mode
        if mode == "silent":
            STATS.add("upstream silent drops")
            return []
        delay = self.rng.uniform(0.3, 2.5) if mode == "slow" else 0.0
        if qname.lower().endswith(".dup.soak"):
            delay = max(delay, 0.4)
        resp = dns.message.make_response(query)
        resp.flags &= ~dns.flags.RA
        if q.rdtype == dns.rdatatype.A and not qname.lower().endswith(".nx.soak"):
            resp.answer.append(dns.rrset.from_text(q.name, 300, "IN", "A", addr_of(qname)))
            if qname.lower().endswith(".big.soak"):
                extra = [f"198.19.251.{i}" for i in range(1, 50)]
                resp.additional.append(dns.rrset.from_text("pad.soak.", 300, "IN", "A", *extra))
        elif q.rdtype == dns.rdatatype.AAAA and not qname.lower().endswith(".nx.soak"):
            resp.answer.append(dns.rrset.from_text(q.name, 300, "IN", "AAAA", "2001:db8::53"))
        elif q.rdtype == dns.rdatatype.MX:
            resp.answer.append(dns.rrset.from_text(q.name, 300, "IN", "MX", f"10 {mx_of(qname)}."))
        else:
            resp.set_rcode(dns.rcode.NXDOMAIN)
        good = resp.to_wire()
        if mode == "garbage":
            data = self._garbage(query, good)
            with self.lock:
                self.garbage.add(data[2:])
            STATS.add("upstream garbage answers")
            return [(delay, "main", data)]
        out = []
        if self.rng.random() < self.wrong_rate:
            # Forged answers first (QR set, the marker address), the real one after them:
            # from another port and another address to the request's port (the kernel
            # drops them there), from the upstream's :53 with a wrong ID and with another
            # question, and to the daemon's port 53 with the forwarded ID.
            fake = dns.message.make_response(query)
            other = dns.message.make_query("x" + q.name.to_text(), q.rdtype)
            other.id = query.id
            other = dns.message.make_response(other)
            for m in (fake, other):
                if q.rdtype == dns.rdatatype.A:
                    m.answer.append(dns.rrset.from_text(m.question[0].name, 300, "IN", "A", MARKER_IP))
            fake_wire = fake.to_wire()
            wrong_id = struct.pack("!H", query.id ^ 0x5A5A) + fake_wire[2:]
            out += [(0.0, "wrong_port", fake_wire), (0.0, "wrong_addr", fake_wire), (0.0, "main", wrong_id),
                    (0.0, "main", other.to_wire()), (0.0, "wrong_addr", fake_wire, (sender[0], 53))]
            STATS.add("wrong-source answers sent", 5)
            delay = max(delay, 0.2)
        out.append((delay, "main", good))
        return out

    def _garbage(self, query, good):
        qid = struct.pack("!H", query.id)
        kind = self.rng.randrange(5)
        if kind == 0:  # random bytes behind the ID
            return qid + bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(0, 80)))
        if kind == 1:  # the right answer cut short
            return good[:self.rng.randrange(2, len(good))]
        if kind == 2:  # an answer record whose owner name points at itself
            header = struct.pack("!HHHHHH", query.id, 0x8180, 1, 1, 0, 0)
            question = good[12:12 + len(encode_name(query.question[0].name.to_text())) + 4]
            pos = 12 + len(question)
            return header + question + struct.pack("!H", 0xC000 | pos) + \
                struct.pack("!HHIH", 1, 1, 300, 4) + socket.inet_aton("198.19.251.1")
        if kind == 3:  # an answer record whose owner name the cache file could not carry
            with self.lock:
                self.poisoned.add(query.question[0].name.to_text(omit_final_dot=True).lower())
            hostile = dns.name.Name([b"bad name", b"with\ttab", b"ctl\x01\x7f", b"soak", b""])
            resp = dns.message.make_response(query)
            resp.answer.append(dns.rrset.from_text(hostile, 300, "IN", "A", "198.19.251.2"))
            return resp.to_wire()
        # random flags and counts over the right question
        return qid + bytes(self.rng.randrange(256) for _ in range(10)) + good[12:]



# ---------------------------------------------------------------------------------------
# The debug log reader


class LogReader:
    """Rotates the debug log every half second and digests what it held."""

    APPEND = re.compile(rb"Cache append: (.*?) ----> (.*?)\n")
    COUNTED = [
        ("forwarded", b"Adding to list-> id: "),
        ("relayed", b"Replying with answer from "),
        ("timed out", b"Request timed out\n"),
        ("duplicates", b"Duplicate query\n"),
        ("found in list", b"Found query in list\n"),
        ("cache hits", b"Cache hit\n"),
        ("link down replies", b"Not connected **\n"),
        ("unknown types", b"Unknown query type: "),
        ("purges", b"enter cache_purge()\n"),
        ("answers dropped", b"Dropping answer from "),
        ("answers to port 53 dropped", b"Dropping answer sent to port 53 from "),
        ("evictions", b"Pending list full, dropping the oldest request"),
        ("outside sources", b": not a local network\n"),
    ]
    FAILURE_TEXTS = [
        b"Could not open cache file '",
        b"Could not append to cache file",
        b"Could not open old cache file",
        b"Could not move cache file",
        b"Could not open new cache file",
        b"Could not write new cache file",
        b"Could not merge cache file",
        b"can not open 'hosts'-file ",
        b"Not caching",
        b"Could not send",
    ]

    def __init__(self, path):
        self.path = path
        self.counts = collections.Counter()
        self.failures = collections.Counter()
        self.appends = []      # [name, ip, earliest time, latest time, state, log text after it]
        self.carry = None      # an append whose next line is not read yet
        self.last_dump = None  # [(id, name)] of the newest complete list dump
        self.refreshed = set()  # names the daemon refreshed of its own (no client waits)
        self.peak_pending = 0
        self.last_read = now()
        self.gap = False       # the log's directory was away since the last read
        self.lock = threading.Lock()
        self.prefix = re.compile(rb"\[ \d+ \]: ")

    def poll(self):
        rotated = self.path + ".rot"
        start = self.last_read
        try:
            os.rename(self.path, rotated)
        except FileNotFoundError:
            self.last_read = now()
            return
        stamp = now()
        with open(rotated, "rb") as f:
            data = f.read()
            os.unlink(rotated)
            # A line the daemon was writing when the file was renamed lands in the same
            # file; it is read from the open descriptor a moment later.
            time.sleep(0.3)
            data += f.read()
        self.last_read = stamp
        self._digest(data, start, stamp)

    def _digest(self, data, start, stamp):
        with self.lock:
            for key, text in self.COUNTED:
                self.counts[key] += data.count(text)
            for text in self.FAILURE_TEXTS:
                self.failures[text.decode()] += data.count(text)
            if self.carry is not None:
                self._resolve(self.carry, data[self.prefix.match(data).end():] if self.prefix.match(data)
                              else b"", gap=self.gap)
                self.carry = None
            self.gap = False
            # The daemon's own queries (stale hits, the warm-up after the link came up)
            # are pending with an ID no client sent.
            for m in re.finditer(rb"Refreshing (\S+)\n", data):
                self.refreshed.add(m.group(1).lower())
            for m in self.APPEND.finditer(data):
                entry = [m.group(1), m.group(2), start, stamp, None, data[m.end():m.end() + 160]]
                rest = data[m.end():]
                p = self.prefix.match(rest)
                if p is None:
                    self.carry = entry
                else:
                    self._resolve(entry, rest[p.end():])
                self.appends.append(entry)
            dump = data.rfind(b"Dumping list:\n")
            if dump >= 0:
                entries = []
                complete = False
                for line in data[dump:].split(b"\n")[1:]:
                    line = self.prefix.sub(b"", line, count=1)
                    m = re.match(rb"    ID: (\d+) \.\.\. Name: (.*?) ---- IP:", line)
                    if m:
                        entries.append((int(m.group(1)), m.group(2)))
                    else:
                        complete = True
                        break
                if complete:
                    self.last_dump = entries
                    self.peak_pending = max(self.peak_pending, len(entries))

    @staticmethod
    def _resolve(entry, following, gap=False):
        """The daemon writes the appends of a batch of datagrams together once it has
        handled them, and one failure message then follows the whole batch: an append is
        refused when such a message comes after it, before the next idle pass's purge and
        within the next 64 appends."""
        if gap:
            entry[4] = "unknown"
            return
        window = following
        cut = window.find(b"enter cache_purge()")
        if cut >= 0:
            window = window[:cut]
        pos = 0
        for _ in range(64):
            pos = window.find(b"Cache append: ", pos)
            if pos < 0:
                break
            pos += 1
        if pos >= 0:
            window = window[:pos]
        failed = any(t in window for t in (b"Could not open cache file", b"Could not append to cache file",
                                           b"Not caching"))
        entry[4] = "refused" if failed else "ok"


# ---------------------------------------------------------------------------------------
# The soak


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.binary = os.path.abspath(args.nubrik)
        self.net = None
        self.upstream = None
        self.proc = None
        self.dir = tempfile.mkdtemp(prefix=f"nubrik-soak-{os.getpid()}-")
        self.cache_dir = os.path.join(self.dir, "cachefs")
        self.cache = os.path.join(self.cache_dir, "nubrik.cache")
        self.log_dir = os.path.join(self.dir, "log")
        self.debug = os.path.join(self.log_dir, "debug.log")
        self.link = os.path.join(self.dir, "ppp0.pid")
        self.hosts = os.path.join(self.dir, "hosts")
        self.conf = os.path.join(self.dir, "nubrik.conf")
        self.sanitizer = os.path.join(self.dir, "sanitizer")
        self.valgrind_log = os.path.join(self.dir, "valgrind.log")
        self.mounted = False
        self.immutable = False
        self.stop = threading.Event()
        self.quiet = threading.Event()   # set while the clients pause
        self.lock = threading.Lock()
        self.alive_lock = threading.Lock()
        self.log_mutex = threading.Lock()  # the log's directory is not moved during a read
        self.outstanding = {}            # id -> query record (client socket)
        self.answered = {}               # id -> (record, time) of recent replies
        self.junk_ids = {}               # id -> time sent (junk socket)
        self.probes = {}                 # id -> event set when the probe is answered
        self.fault_windows = []          # (kind, start, end)
        self.pending_after_traffic = 0
        self.peak_rss = 0  # VmHWM is kept lazily by the kernel: the sampled VmRSS counts too
        self.timeouts_after_traffic = 0
        self.expected = 0                # entry checks made, and the entries missing
        self.lost = []
        self.cached_pool = collections.deque(maxlen=400)  # (name, time appended)
        self.hand_names = []
        self.removal_times = []          # deletion/replacement of the cache by the soak
        self.faults = collections.Counter()
        self.restarts = 0
        self.t0 = now()
        self.deaths = []
        self.seq = 0
        self.log = None
        self.fd_baseline = None
        self.final_dump = None

    # -- set-up ---------------------------------------------------------------------
    def setup(self):
        self.net = Net()
        os.makedirs(self.cache_dir)
        os.makedirs(self.log_dir)
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0755", "tmpfs", self.cache_dir],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if mount.returncode != 0:
            raise Skip(f"cannot mount a tmpfs: {mount.stderr.strip()}")
        self.mounted = True
        with open(self.hosts, "w") as f:
            f.write("# hosts of the soak\n\n")
            for i, (full, alias, ip) in enumerate(HOSTS):
                sep = "\t" if i % 2 else " "
                f.write(f"{ip}{sep}{full}{sep}{alias}   # host {i}\n")
            f.write("198.19.250.200\n::1 localhost6.soak\n")
        open(self.link, "w").close()
        settings = {
            "name_server": self.net.upstream_ip,
            "ppp_detect": "yes",
            "purge_time": str(PURGE_TIME),
            "cache_file": self.cache,
            "hosts_file": self.hosts,
            "ppp_dev": self.link,
            "debug_file": self.debug,
            "deny_file": os.path.join(self.dir, "deny"),
            "dhcp_lease_file": os.path.join(self.dir, "leases"),
        }
        with open(self.conf, "w") as f:
            for key, value in settings.items():
                f.write(f"{key} = {value}\n")
        self.log = LogReader(self.debug)
        self.upstream = Upstream(self.net, random.Random(self.rng.random()), self.args.wrong_rate)
        self.cli = self._client_socket()
        self.junk = self._client_socket()
        self.sanitized = b"__asan_init" in open(self.binary, "rb").read()
        if self.args.max_mb is None:
            # ASan's shadow memory, redzones and quarantine (16 MB here) come on top.
            self.args.max_mb = 160 if self.sanitized else 64

    def _client_socket(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((self.net.client_ip, 0))
        s.setblocking(False)
        return s

    def start_daemon(self):
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = (f"log_path={self.sanitizer}:abort_on_error=1:halt_on_error=1:"
                               "detect_leaks=0:quarantine_size_mb=16")
        env["UBSAN_OPTIONS"] = f"log_path={self.sanitizer}:halt_on_error=1:print_stacktrace=1"
        cmd = [self.binary, "-d", "-c", self.conf]
        if self.args.valgrind:
            cmd = ["valgrind", "--leak-check=full", "--error-exitcode=1", "--track-fds=no",
                   f"--log-file={self.valgrind_log}"] + cmd
        err = open(os.path.join(self.dir, "stderr"), "ab")
        self.proc = subprocess.Popen(["ip", "netns", "exec", self.net.ns_daemon] + cmd,
                                     stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL,
                                     env=env)
        err.close()
        # Ready when a hosts name is answered.
        deadline = now() + (120 if self.args.valgrind else 20)
        probe = make_query(0xFFFF, HOSTS[0][0], 1)
        self.junk_ids[0xFFFF] = now()
        while now() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"nubrik exited at start with {self.proc.returncode}: "
                                   f"{self.tail('stderr')}")
            self.junk.sendto(probe, (self.net.daemon_ip, 53))
            end = now() + 0.5
            while now() < end:
                try:
                    data = self.junk.recv(4096)
                    if data[:2] == probe[:2]:
                        return
                except BlockingIOError:
                    time.sleep(0.02)
        raise RuntimeError("nubrik did not answer within the start-up time")

    def tail(self, name, n=2000):
        try:
            with open(os.path.join(self.dir, name), "rb") as f:
                return f.read()[-n:].decode(errors="replace")
        except OSError:
            return ""

    def status(self, key):
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith(key + ":"):
                        return line.split()[1]
        except OSError:
            return None
        return None

    def alive(self):
        return self.proc.poll() is None and self.status("State") not in (None, "Z")

    def check_alive(self, when):
        with self.alive_lock:
            if self.alive():
                return
            self._restart(when)

    def _restart(self, when):
        self.proc.wait()
        self.deaths.append(f"after {when}: status {self.proc.returncode}; stderr: {self.tail('stderr', 600)}")
        STATS.fail(f"daemon died after {when} (status {self.proc.returncode})")
        self.restarts += 1
        self.start_daemon()

    def fd_count(self):
        """Descriptors of the daemon, the lowest of a few looks (a cache or log file may be
        open for a moment)."""
        counts = []
        for _ in range(5):
            try:
                counts.append(len(os.listdir(f"/proc/{self.proc.pid}/fd")))
            except OSError:
                counts.append(-1)
            time.sleep(0.05)
        return min(counts)

    # -- clients --------------------------------------------------------------------
    def new_id(self, ids, taken):
        for _ in range(1000):
            qid = self.rng.choice(ids)
            if qid not in taken:
                return qid
        raise RuntimeError("no free query ID")

    def send_one(self):
        r = self.rng.random()
        daemon = (self.net.daemon_ip, 53)
        self.seq += 1
        seq = self.seq
        if r < 0.05:
            self.send_junk(daemon)
            return
        with self.lock:
            if r < 0.08:
                kind, qtype, name = "MX", 15, f"mx{seq}.soak"
            elif r < 0.38:
                kind, qtype = "hosts hit", 1
                full, alias, _ = self.rng.choice(HOSTS)
                name = self.rng.choice([full, alias, full.upper()])
            elif r < 0.58 and self.cached_pool:
                kind, qtype = "cached hit", 1
                name = self.rng.choice(self.cached_pool)[0]
            elif r < 0.62 and self.hand_names:
                kind, qtype = "hand-cache hit", 1
                name = self.rng.choice(self.hand_names)
            elif r < 0.80:
                kind, qtype, name = "miss", 1, f"m{seq}-{os.getpid()}.soak"
            elif r < 0.84:
                kind, qtype, name = "nxdomain miss", 1, f"n{seq}.nx.soak"
            elif r < 0.86:
                kind, qtype, name = "big answer", 1, f"b{seq}.big.soak"
            elif r < 0.90:
                kind, qtype = "AAAA", 28
                name = self.rng.choice([HOSTS[self.rng.randrange(len(HOSTS))][0], f"six{seq}.soak"])
            elif r < 0.94:
                kind, qtype = "PTR", 12
                ip = self.rng.choice([HOSTS[self.rng.randrange(len(HOSTS))][2], f"198.19.249.{seq % 250 + 1}"])
                name = ".".join(reversed(ip.split("."))) + ".in-addr.arpa"
            else:
                kind, qtype, name = "duplicate", 1, f"d{seq}.dup.soak"
            qid = self.new_id(CLIENT_IDS, self.outstanding.keys() | self.answered.keys())
            wire = make_query(qid, name, qtype)
            self.outstanding[qid] = {"kind": kind, "name": name, "qtype": qtype, "sent": now(), "replies": 0,
                                     "wire": wire}
        self.cli.sendto(wire, daemon)
        STATS.add(f"sent: {kind}")
        STATS.add("queries sent")
        if kind == "duplicate":
            time.sleep(0.005)
            self.cli.sendto(wire, daemon)
            STATS.add("queries sent")

    def send_junk(self, daemon):
        qid = self.new_id(JUNK_IDS, self.junk_ids)
        head = struct.pack("!H", qid)
        kind = self.rng.randrange(6)
        if kind == 0:
            data = head + bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(0, 120)))
            label = "random bytes"
        elif kind == 1:
            data = head + bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(0, 10)))
            label = "under 12 bytes"
        elif kind == 2:
            data = head + struct.pack("!HHHHH", 0x0100, 1, 0, 0, 0) + b"\x05abc"
            label = "truncated question"
        elif kind == 3:
            data = head + struct.pack("!HHHHH", 0x0100, 1, 0, 0, 0) + b"\xc0\x0c\x00\x01\x00\x01"
            label = "pointer loop"
        elif kind == 4:
            data = head + struct.pack("!HHHHH", 0x0100, 1, 0, 0, 0)[:self.rng.randrange(0, 10)]
            label = "truncated header"
        else:
            # A TXT record in the additional section takes the query past 512 bytes.
            text = bytes(self.rng.randrange(0x21, 0x7F) for _ in range(509))
            rdata = bytes([255]) + text[:255] + bytes([254]) + text[255:]
            rr = b"\x00" + struct.pack("!HHIH", 16, 1, 0, len(rdata)) + rdata
            data = make_query(qid, f"o{self.seq}.soak", 1, extra=rr, arcount=1)
            label = "over 512 bytes"
        with self.lock:
            self.junk_ids[qid] = now()
        self.junk.sendto(data, daemon)
        STATS.add(f"sent: malformed ({label})")
        STATS.add("malformed sent")

    def client_loop(self):
        interval = 1.0 / self.args.rate
        phase_end = now() + self.args.active
        while not self.stop.is_set():
            if now() >= phase_end:
                self.quiet.set()
                STATS.add("quiet phases")
                self.stop.wait(self.args.quiet)
                self.quiet.clear()
                phase_end = now() + self.args.active
                continue
            try:
                self.send_one()
            except OSError as exc:
                STATS.fail(f"client send failed: {exc}")
            time.sleep(interval * self.rng.uniform(0.5, 1.5))

    def receive_loop(self):
        import select
        socks = {self.cli: "cli", self.junk: "junk"}
        while not self.stop.is_set() or self.draining:
            ready, _, _ = select.select(list(socks), [], [], 0.2)
            for s in ready:
                try:
                    data = s.recv(65535)
                except BlockingIOError:
                    continue
                self.on_reply(socks[s], data)
            self.expire_answered()

    def expire_answered(self):
        with self.lock:
            limit = now() - 30
            for qid in [q for q, (_, t) in self.answered.items() if t < limit]:
                del self.answered[qid]
            # A malformed datagram that decoded as a query may wait its 241 idle passes.
            limit = now() - 1500
            for qid in [q for q, t in self.junk_ids.items() if t < limit]:
                del self.junk_ids[qid]

    def on_reply(self, where, data):
        STATS.add("replies received")
        if len(data) < 2:
            STATS.fail(f"reply of {len(data)} bytes")
            return
        qid = struct.unpack("!H", data[:2])[0]
        if where == "junk":
            with self.lock:
                known = qid in self.junk_ids
                if qid in self.probes:
                    self.probes[qid].set()
            if not known:
                STATS.fail(f"reply on the malformed-datagram socket with unknown ID {qid}")
            STATS.add("replies to malformed datagrams")
            return
        with self.lock:
            rec = self.outstanding.pop(qid, None)
            if rec is None and qid in self.answered:
                rec, _ = self.answered[qid]
                rec["replies"] += 1
                if rec["kind"] != "duplicate" or rec["replies"] > 2:
                    STATS.fail(f"extra reply for {rec['kind']} {rec['name']} (id {qid})")
                else:
                    STATS.add("second replies to duplicates")
                return
            if rec is None:
                STATS.fail(f"reply with an ID no query carries: {qid}")
                return
            rec["replies"] = 1
            self.answered[qid] = (rec, now())
        with self.upstream.lock:
            garbage = data[2:] in self.upstream.garbage
        if garbage:
            STATS.add("relayed garbage answers")
            return
        try:
            msg = dns.message.from_wire(data)
        except Exception as exc:  # noqa: BLE001 - any parse failure is a finding
            STATS.fail(f"unparsable reply to {rec['kind']} {rec['name']}: {exc}: {data.hex()}")
            return
        STATS.add(f"rcode {dns.rcode.to_text(msg.rcode())}")
        if not msg.flags & dns.flags.QR:
            STATS.fail(f"reply without QR to {rec['name']}")
        with self.upstream.lock:
            poisoned = rec["name"].lower() in self.upstream.poisoned
        for rrset in msg.answer if not poisoned else ():
            for rd in rrset:
                if rrset.rdtype == dns.rdatatype.A and \
                        rrset.name.to_text(omit_final_dot=True).lower() == rec["name"].lower():
                    got = rd.address
                    if got == MARKER_IP:
                        STATS.fail(f"wrong-source answer relayed for {rec['name']}")
                    elif rec["qtype"] == 1 and got != addr_of(rec["name"]):
                        STATS.fail(f"{rec['kind']} {rec['name']} answered {got}, want {addr_of(rec['name'])}")
                elif rrset.rdtype == dns.rdatatype.MX:
                    if rd.exchange.to_text(omit_final_dot=True) != mx_of(rec["name"]):
                        STATS.fail(f"MX {rec['name']} answered {rd.exchange}")
                elif rrset.rdtype == dns.rdatatype.PTR:
                    target = rd.target.to_text(omit_final_dot=True)
                    ip = ".".join(reversed(rec["name"].split(".")[:4]))
                    if addr_of(target) != ip:
                        STATS.fail(f"PTR {rec['name']} answered {target}")

    # -- faults ---------------------------------------------------------------------
    KINDS = ["upstream silent", "upstream slow", "upstream garbage", "link down", "cache deleted",
             "cache replaced", "cache unwritable", "cache dir full", "log dir gone", "hang-up burst"]

    def fault_loop(self):
        deck = []
        while not self.stop.is_set():
            if self.stop.wait(self.rng.uniform(1.0, 3.0)):
                return
            if not deck:
                deck = list(self.KINDS)
                self.rng.shuffle(deck)
            kind = deck.pop()
            try:
                self.inject(kind, self.rng.uniform(2.0, 5.0))
            except Exception as exc:  # noqa: BLE001 - the soak must go on and report
                STATS.fail(f"fault {kind} could not be injected: {exc!r}")
            self.faults[kind] += 1
            self.check_alive(kind)

    def inject(self, kind, length):
        began = now()
        try:
            self._inject(kind, length)
        finally:
            with self.lock:
                self.fault_windows.append((kind, began, now()))

    def _inject(self, kind, length):
        if kind.startswith("upstream"):
            self.upstream.mode = kind.split()[1]
            self.stop.wait(length)
            self.upstream.mode = "normal"
        elif kind == "link down":
            os.unlink(self.link)
            self.stop.wait(length)
            open(self.link, "w").close()
        elif kind == "cache deleted":
            self.checkpoint("before the cache file was deleted")
            with self.lock:
                self.removal_times.append(now())
                self.cached_pool.clear()
                self.hand_names = []
            try:
                os.unlink(self.cache)
            except FileNotFoundError:
                pass
        elif kind == "cache replaced":
            self.replace_cache()
        elif kind == "cache unwritable":
            self.make_unwritable(length)
        elif kind == "cache dir full":
            junk = os.path.join(self.cache_dir, "fill")
            try:
                with open(junk, "wb") as f:
                    while True:
                        f.write(b"\0" * 65536)
                        f.flush()
            except OSError as exc:
                if exc.errno != errno.ENOSPC:
                    raise
            self.stop.wait(length)
            os.unlink(junk)
        elif kind == "log dir gone":
            away = self.log_dir + ".away"
            with self.log_mutex:
                os.rename(self.log_dir, away)
                self.log.gap = True
            self.stop.wait(length)
            with self.log_mutex:
                os.rename(away, self.log_dir)
        elif kind == "hang-up burst":
            for _ in range(50):
                os.kill(self.proc.pid, signal.SIGHUP)
                time.sleep(0.001)
            self.check_alive("hang-up burst")

    def replace_cache(self):
        stamp = int(time.time())
        names = [f"hand{self.seq}-{i}.soak" for i in range(30)]
        lines = [f"{full} {ip} 0\n" for full, _, ip in HOSTS]
        lines += [f"{n} {addr_of(n)} {stamp - self.rng.randrange(0, 30)}\n" for n in names]
        tmp = os.path.join(self.cache_dir, "hand.tmp")
        with open(tmp, "w") as f:
            f.writelines(lines)
        self.checkpoint("before the cache file was replaced")
        with self.lock:
            self.removal_times.append(now())
            self.cached_pool.clear()
            os.rename(tmp, self.cache)
            self.hand_names = names

    def make_unwritable(self, length):
        if self.args.unwritable != "directory" and os.path.isfile(self.cache) and shutil.which("chattr") and \
                subprocess.run(["chattr", "+i", self.cache], stderr=subprocess.DEVNULL).returncode == 0:
            self.immutable = True
            self.stop.wait(length)
            subprocess.run(["chattr", "-i", self.cache], check=True)
            self.immutable = False
            STATS.add("unwritable: chattr +i")
            return
        # No immutable flag here: a directory in the file's place refuses every write.
        self.checkpoint("before the cache file was replaced by a directory")
        with self.lock:
            self.removal_times.append(now())
            self.cached_pool.clear()
        try:
            os.unlink(self.cache)
        except (FileNotFoundError, IsADirectoryError):
            pass
        os.makedirs(self.cache, exist_ok=True)
        self.stop.wait(length)
        shutil.rmtree(self.cache, ignore_errors=True)
        STATS.add("unwritable: directory")

    # -- log ------------------------------------------------------------------------
    def log_loop(self):
        seen = 0
        while not self.stop.is_set() or self.draining:
            try:
                with self.log_mutex:
                    self.log.poll()
            except OSError as exc:
                STATS.fail(f"debug log rotation failed: {exc}")
            with self.log.lock:
                new = self.log.appends[seen:]
                seen = len(self.log.appends)
            with self.lock:
                for name, _ip, _start, stamp, state, _following in new:
                    if state != "refused":
                        try:
                            text = name.decode("ascii")
                        except UnicodeDecodeError:
                            continue
                        if text.endswith(".soak") and not text.startswith(("d", "o")):
                            self.cached_pool.append((text, stamp))
            time.sleep(0.25)

    # -- checks ---------------------------------------------------------------------
    # An address line (a TTL optional), or a typed or negative line: a type word, a TTL and
    # what follows it (RDATA, a NODATA line's type and SOA), single spaces.
    LINE = re.compile(rb"[\x21-\xff]+ [\x21-\xff]+ [0-9]+( [1-9][0-9]*)?\n"
                      rb"|[\x21-\xff]+ [A-Z][A-Z0-9]* [0-9]+ [1-9][0-9]*( [\x21-\xff]+)+\n")

    def check_cache_lines(self, strict):
        try:
            with open(self.cache, "rb") as f:
                data = f.read()
        except (FileNotFoundError, IsADirectoryError):
            return 0
        return self.lines_malformed(data, strict)

    def lines_malformed(self, data, strict):
        if not data:
            return 0
        lines = data.split(b"\n")
        body = [l + b"\n" for l in lines[:-1]]
        if lines[-1] and strict:
            body.append(lines[-1])
        bad = [l for l in body if not self.LINE.fullmatch(l)]
        for l in bad[:5]:
            STATS.fail(f"malformed cache line: {l!r}")
        return len(bad)

    def watch_loop(self):
        was_quiet = False
        while not self.stop.is_set():
            time.sleep(0.5)
            if self.quiet.is_set() and not was_quiet:
                STATS.add("malformed cache lines", self.check_cache_lines(strict=False))
            was_quiet = self.quiet.is_set()
            self.check_alive("a check of the process")
            self.peak_rss = max(self.peak_rss, int(self.status("VmRSS") or 0))

    # -- run ------------------------------------------------------------------------
    draining = False

    def run(self):
        self.setup()
        self.start_daemon()
        time.sleep(1)
        self.fd_baseline = self.fd_count()
        threads = [threading.Thread(target=f, daemon=True) for f in
                   (self.client_loop, self.receive_loop, self.fault_loop, self.log_loop, self.watch_loop)]
        self.draining = True
        for t in threads:
            t.start()
        began = now()
        self.t0 = began
        mid_rss = None
        while now() - began < self.args.duration:
            time.sleep(1)
            if mid_rss is None and now() - began > self.args.duration / 2:
                mid_rss = self.status("VmRSS")
            if STATS.c["failures"] > 150:
                break
        self.stop.set()
        for t in threads[2:3] + threads[:1] + threads[4:]:
            t.join()
        if self.immutable:
            subprocess.run(["chattr", "-i", self.cache])
        self.check_alive("the end of the traffic")
        time.sleep(3)  # the last delayed upstream answers land
        snapshot = self.probe_snapshot(0xFFFE)
        time.sleep(1.2)  # the log reader takes in the probe's list dump
        with self.log.lock:
            self.pending_after_traffic = len(self.log.last_dump or [])
            self.timeouts_after_traffic = self.log.counts["timed out"]
        # Final quiet period: every idle pass purges (and, with --drain, every pending
        # request times out).
        rss_quiet_start = self.status("VmRSS")
        time.sleep(260 if self.args.drain else 4)
        rss_quiet_end = self.status("VmRSS")
        hwm = self.status("VmHWM")
        fds = self.fd_count()
        self.probe_snapshot(0xFFFD)  # its list dump shows what is still pending
        time.sleep(1.2)  # the log reader takes in the probe's list dump
        with self.log.lock:
            self.final_dump = list(self.log.last_dump or [])
        self.check_alive("the final probe")
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            STATS.fail("daemon did not end on SIGTERM")
        time.sleep(0.5)
        self.draining = False
        threads[1].join()
        threads[3].join()
        with self.log_mutex:
            self.log.poll()
        return self.report(began, snapshot, hwm, mid_rss, rss_quiet_start, rss_quiet_end, fds)

    def probe_snapshot(self, qid):
        """Sends a hosts query and, as soon as its answer is back, reads the cache file:
        the daemon is then waiting for a second before its next idle pass, so no purge is
        half done. Returns (cache bytes, time the probe was sent)."""
        event = threading.Event()
        with self.lock:
            self.junk_ids[qid] = now()
            self.probes[qid] = event
        sent = now()
        for _ in range(3):
            self.junk.sendto(make_query(qid, HOSTS[1][0], 1), (self.net.daemon_ip, 53))
            if event.wait(30 if self.args.valgrind else 5):
                break
        else:
            STATS.fail(f"probe {qid} got no answer")
        try:
            with open(self.cache, "rb") as f:
                data = f.read()
        except OSError:
            data = b""
        # Whatever the daemon logged before this time it had finished (it handles one
        # datagram at a time, and the probe's answer came after).
        return data, sent

    def checkpoint(self, label):
        """Before the soak removes entries itself: every entry that must be in the cache
        file is checked now (probe first, so that no purge is half done)."""
        if self.quiet.is_set():
            return
        data, when = self.probe_snapshot(0xFFFC)
        self.check_entries(data, when, label)

    def check_entries(self, cache, end, label):
        """Counts the appends that the log shows as done, made after the last removal of
        entries by the soak and younger than purge_time at `end`, and fails for each one
        missing from `cache`."""
        entries = {}
        for line in cache.split(b"\n"):
            f = line.split(b" ")
            if len(f) in (3, 4):
                entries.setdefault(f[0].lower(), set()).add(f[1])
        with self.lock:
            last_removal = max(self.removal_times, default=-1e9)
        with self.log.lock:
            appends = list(self.log.appends)
        for name, ip, start, stamp, state, following in appends:
            # Only appends known to be done before the file was read (the log that holds
            # them was taken before), after the last removal, and young enough.
            if state != "ok" or stamp >= end or start <= last_removal or end - start > PURGE_TIME - 5:
                continue
            # A name of the hosts file is the hosts file's: its cache lines go at the next
            # purge, which imports the hosts entries again. One is appended only while the
            # cache file is gone (a deletion until the next purge), so its loss is no fault.
            if name.lower() in HOSTS_NAMES:
                continue
            # A typed record ("MX 10 mx.name."): its line has RDATA, checked as a line only.
            if b" " in ip:
                continue
            self.expected += 1
            if ip not in entries.get(name.lower(), set()):
                self.lost.append((name, ip))
                with self.lock:
                    around = [f"{k} {a - self.t0:.1f}-{b - self.t0:.1f}s" for k, a, b in self.fault_windows
                              if a <= stamp + 1 and b >= start - 1]
                STATS.fail(f"entry lost {label} ({end - self.t0:.1f}s): {name!r} {ip!r}, appended "
                           f"{start - self.t0:.1f}-{stamp - self.t0:.1f}s, faults then: {around}, "
                           f"log after it: {following[:120]!r}")
        STATS.add("entry checkpoints")

    def report(self, began, snapshot, hwm, mid_rss, rss_quiet_start, rss_quiet_end, fds):
        cache, end = snapshot
        STATS.add("malformed cache lines", self.lines_malformed(cache, strict=True))
        STATS.add("malformed cache lines", self.check_cache_lines(strict=True))
        entries = {}
        for line in cache.split(b"\n"):
            f = line.split(b" ")
            if len(f) in (3, 4):
                entries.setdefault(f[0].lower(), set()).add(f[1])
        self.check_entries(cache, end, "at the end of the traffic")
        lost = self.lost
        expected = self.expected
        refused = sum(1 for a in self.log.appends if a[4] == "refused")
        unknown = sum(1 for a in self.log.appends if a[4] == "unknown")
        for name in entries:
            if name.endswith(b".nx.soak"):
                STATS.fail(f"NXDOMAIN name cached: {name!r}")
        if MARKER_IP.encode() in cache:
            STATS.fail("wrong-source answer cached")
        for ip in (b"198.19.251.1 ", b"198.19.251.2 "):
            if ip in cache:
                STATS.fail(f"the address of a garbage answer's foreign record is cached: {ip!r}")
        if os.path.exists(self.cache + ".old"):
            STATS.fail("a .old cache file is left behind")

        # Pending list against the replies still missing.
        dump = self.log.last_dump
        if dump is None:
            STATS.fail("no list dump seen in the debug log")
            dump = []
        with self.lock:
            missing = dict(self.outstanding)
            junk = set(self.junk_ids)
        for qid, name in dump:
            if qid not in missing and qid not in junk and name.lower() not in self.log.refreshed:
                STATS.fail(f"pending entry {qid} belongs to no unanswered query")
        pending_ids = {qid for qid, _ in dump}
        # A query the same as one pending (but for the ID) joined that request: the dump
        # shows the request once, with its first client's ID, and the name of an A or AAAA
        # question (an empty one for every other type).
        pending_names = {name.lower() for _, name in dump}

        def joined(r):
            shown = r["name"].encode().lower() if r["qtype"] in (1, 28) else b""
            return shown in pending_names

        never = [r for q, r in missing.items()
                 if q not in pending_ids and r["kind"] not in ("duplicate",) and not joined(r)]
        for r in never[:10]:
            STATS.fail(f"{r['kind']} {r['name']} has neither had a reply nor is it pending")
        if self.args.drain:
            if dump:
                STATS.fail(f"{len(dump)} requests still pending after the drain")
            if self.pending_after_traffic and self.log.counts["timed out"] == self.timeouts_after_traffic:
                STATS.fail("no request timed out in the drain")
            for r in list(missing.values())[:10]:
                STATS.fail(f"no reply at all for {r['kind']} {r['name']}")
        hwm_kb = max(int(hwm or 0), self.peak_rss)
        if not self.args.valgrind:
            if hwm_kb > self.args.max_mb * 1024:
                STATS.fail(f"VmHWM {hwm_kb} kB over {self.args.max_mb} MB")
            if rss_quiet_end and rss_quiet_start and int(rss_quiet_end) > int(rss_quiet_start) + 1024:
                STATS.fail(f"VmRSS grew during the quiet period: {rss_quiet_start} -> {rss_quiet_end} kB")
        # Each pending request holds its forwarding socket, and only those do.
        if fds != self.fd_baseline + len(self.final_dump or []):
            STATS.fail(f"descriptors: {self.fd_baseline} after start-up, {fds} at the end with "
                       f"{len(self.final_dump or [])} requests pending")
        if self.log.counts["outside sources"]:
            STATS.fail(f"{self.log.counts['outside sources']} queries of the soak's LAN clients refused as not local")
        if self.log.counts["answers dropped"] == 0 and self.upstream and STATS.c["wrong-source answers sent"]:
            STATS.fail("no forged answer reached a request's socket to be dropped")
        san = [f for f in os.listdir(self.dir) if f.startswith("sanitizer")]
        for f in san:
            STATS.fail(f"sanitizer report {f}: " + self.tail(f, 1500))
        vg = None
        if self.args.valgrind:
            vg = self.valgrind_summary()

        c = STATS.c
        print("=" * 72)
        print(f"nubrik soak: {end - began:.0f} s ({self.args.duration:.0f} s of traffic), seed {self.args.seed}, "
              f"{'ASan/UBSan build' if self.sanitized else 'plain build'}{', valgrind' if self.args.valgrind else ''}")
        print(f"queries sent                 {c['queries sent']} (+ {c['malformed sent']} malformed, "
              f"{c['sent: MX']} of them MX)")
        print(f"replies received             {c['replies received']} "
              f"({c['replies to malformed datagrams']} to malformed datagrams, "
              f"{c['relayed garbage answers']} relayed garbage, "
              f"{c['second replies to duplicates']} second replies to duplicates)")
        print(f"queries without reply        {len(missing)} at the end ({len(dump)} still pending in the daemon, "
              f"{len(never)} neither pending nor answered, duplicates excluded)")
        for k in sorted(k for k in c if k.startswith("sent: ")):
            print(f"  {k:34} {c[k]}")
        for k in sorted(k for k in c if k.startswith("rcode ")):
            print(f"  replies {k:26} {c[k]}")
        print(f"faults injected              {sum(self.faults.values())}")
        for k in self.KINDS:
            print(f"  {k:34} {self.faults[k]}")
        print(f"  {'wrong-source answers':34} {c['wrong-source answers sent']}")
        print(f"  {'unwritable by chattr +i / by dir':34} {c['unwritable: chattr +i']} / "
              f"{c['unwritable: directory']}")
        print(f"daemon restarts needed       {self.restarts}")
        for d in self.deaths:
            print(f"  {d}")
        print(f"peak memory (VmHWM)          {hwm_kb} kB (VmHWM {hwm} kB, highest VmRSS sampled {self.peak_rss} kB); VmRSS mid-run {mid_rss} kB, final quiet "
              f"{rss_quiet_start} -> {rss_quiet_end} kB; descriptors {self.fd_baseline} -> {fds}")
        print(f"pending list                 peak {self.log.peak_pending}, {self.pending_after_traffic} when the "
              f"traffic ended, {len(dump)} at the end; "
              f"{self.log.counts['timed out'] - self.timeouts_after_traffic} timed out in the final quiet period")
        print(f"malformed cache lines        {c['malformed cache lines']}")
        print(f"entries lost                 {len(lost)} of {expected} checks at {c['entry checkpoints']} points "
              f"({len(self.log.appends)} appends logged, {refused} refused with a message, {unknown} "
              f"not known because the log was away)")
        print(f"cache at the end             {len(cache.splitlines())} lines")
        lc = self.log.counts
        print("debug log                    " + ", ".join(f"{k} {lc[k]}" for k, _ in LogReader.COUNTED))
        print("  failures logged: " + ", ".join(f"{k!r} {v}" for k, v in self.log.failures.items() if v))
        print(f"upstream                     received {c['upstream received']}, silent drops "
              f"{c['upstream silent drops']}, garbage {c['upstream garbage answers']}, "
              f"QR datagrams {c['upstream got QR datagram']}, unparsable {c['upstream unparsable']}")
        stderr_text = self.tail("stderr", 10 ** 9)
        print(f"'Could not open log file' on stderr: {stderr_text.count('Could not open log file')}")
        if vg:
            print("valgrind: " + vg)
        print(f"failures                     {c['failures']}")
        for f in STATS.failures:
            print(f"  FAIL: {f}")
        print("=" * 72)
        return 1 if c["failures"] else 0

    def valgrind_summary(self):
        try:
            text = open(self.valgrind_log, errors="replace").read()
        except OSError:
            STATS.fail("no valgrind log")
            return None
        keep = [l for l in text.splitlines() if any(k in l for k in (
            "definitely lost", "indirectly lost", "possibly lost", "still reachable", "ERROR SUMMARY",
            "Process terminating"))]
        m = re.search(r"ERROR SUMMARY: (\d+) errors", text)
        if not m:
            STATS.fail("valgrind printed no ERROR SUMMARY")
        elif int(m.group(1)) != 0:
            STATS.fail(f"valgrind: {m.group(1)} errors")
            print(text[-6000:])
        d = re.search(r"definitely lost: ([\d,]+) bytes", text)
        if d and d.group(1) != "0":
            STATS.fail(f"valgrind: definitely lost {d.group(1)} bytes")
        i = re.search(r"indirectly lost: ([\d,]+) bytes", text)
        if i and i.group(1) != "0":
            STATS.fail(f"valgrind: indirectly lost {i.group(1)} bytes")
        shutil.copy(self.valgrind_log, self.args.valgrind_copy) if self.args.valgrind_copy else None
        return "\n  " + "\n  ".join(l.split("== ", 1)[-1] for l in keep)

    def close(self):
        self.stop.set()
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.upstream:
            self.upstream.close()
        if self.net:
            self.net.close()
        if self.immutable:
            subprocess.run(["chattr", "-i", self.cache], stderr=subprocess.DEVNULL)
        if self.mounted:
            subprocess.run(["umount", self.cache_dir], stderr=subprocess.DEVNULL)
        if self.args.keep:
            print(f"files kept in {self.dir}")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("nubrik")
    ap.add_argument("--duration", type=float, default=120)
    ap.add_argument("--rate", type=float, default=40, help="client datagrams per second while active")
    ap.add_argument("--active", type=float, default=6, help="seconds of traffic between quiet phases")
    ap.add_argument("--quiet", type=float, default=2.6, help="seconds of each quiet phase")
    ap.add_argument("--wrong-rate", type=float, default=0.1, help="share of answers preceded by wrong-source ones")
    ap.add_argument("--drain", action="store_true", help="end with 245 quiet seconds: every request times out")
    ap.add_argument("--max-mb", type=float, default=None,
                    help="bound of VmHWM (default 64, 160 for a sanitizer build)")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--valgrind", action="store_true", help="run the daemon under valgrind memcheck")
    ap.add_argument("--valgrind-copy", default=None, help="copy the valgrind log here")
    ap.add_argument("--unwritable", choices=("auto", "directory"), default="auto",
                    help="how the cache file is made unwritable: chattr +i where the file system "
                         "supports it (auto), or always a directory in its place")
    ap.add_argument("--keep", action="store_true", help="keep the temporary files")
    args = ap.parse_args()
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
    if os.geteuid() != 0:
        print("SKIP: the soak needs root (network namespaces, tmpfs, chattr)")
        return SKIP
    if dns is None:
        print("SKIP: dnspython (python3-dnspython) is not installed")
        return SKIP
    if not os.access(args.nubrik, os.X_OK):
        print(f"FAIL: {args.nubrik} is not an executable")
        return 1
    probe = subprocess.run(["ip", "netns", "add", f"nbk-soak-probe-{os.getpid()}"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if probe.returncode != 0:
        print(f"SKIP: network namespaces unavailable: {probe.stderr.decode().strip()}")
        return SKIP
    subprocess.run(["ip", "netns", "del", f"nbk-soak-probe-{os.getpid()}"])
    soak = Soak(args)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: sys.exit(1))
    try:
        return soak.run()
    except Skip as why:
        print(f"SKIP: {why}")
        return SKIP
    except Exception:  # noqa: BLE001 - reported, then cleaned up
        traceback.print_exc()
        return 1
    finally:
        soak.close()


if __name__ == "__main__":
    sys.exit(main())
