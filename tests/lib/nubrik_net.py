"""Network set-up shared by the Python harnesses (integration tests and soak).

A run gets a pair of network namespaces joined by a veth pair and a /24 of its own:

    daemon namespace                      peer namespace (the calling process moves here)
    nubrik on PREFIX.X.1  <--veth vd/vp-->  PREFIX.X.2, .3, ...  fake upstream, clients

X comes from one lock directory for every harness, so parallel runs never share a subnet,
and PREFIX.X never meets another run's addresses even across harnesses (198.18.X for the
integration tests, 198.19.X for the soak, 198.19.X again as the "far" range that an
integration test routes through the peer namespace). The calling thread moves into the
peer namespace (setns), so every socket it opens later, every thread and every child
(dig) live there; the daemon is started in the other namespace with `ip netns exec`.

FakeUpstream is the name server the daemon forwards to: it records every datagram that
reaches its main socket and answers the source address and port of each one, from any of
its sockets, after a delay, as the harness's `respond` decides.
"""

import ctypes
import os
import signal
import socket
import subprocess
import threading

CLONE_NEWNET = 0x40000000
LOCK_DIR = "/tmp/nubrik-test-subnets"

_LIBC = ctypes.CDLL("libc.so.6", use_errno=True)


def run(cmd):
    """Runs a command to completion; fails (CalledProcessError) on a non-zero status."""
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def setns(path):
    """Moves the calling thread into the network namespace at `path`."""
    fd = os.open(path, os.O_RDONLY)
    try:
        if _LIBC.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, f"setns {path}: {os.strerror(err)}")
    finally:
        os.close(fd)


def netns_path(name):
    return f"/var/run/netns/{name}"


def unavailable():
    """Why namespaced tests cannot run here (None when they can)."""
    if os.geteuid() != 0:
        return "needs root to create network namespaces"
    if subprocess.run(["which", "ip"], stdout=subprocess.DEVNULL).returncode != 0:
        return "iproute2 (ip) is not installed"
    probe = f"nbk-probe-{os.getpid()}"
    made = subprocess.run(["ip", "netns", "add", probe], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)
    if made.returncode != 0:
        return f"network namespaces are not available here: {made.stderr.strip()}"
    subprocess.run(["ip", "netns", "del", probe])
    return None


def allocate_subnet(lock_dir=LOCK_DIR):
    """Returns X in 1..250, held by this process until release_subnet(X); a lock left by a
    run that died (its process is gone) is taken over."""
    os.makedirs(lock_dir, exist_ok=True)
    start = os.getpid() % 250
    for i in range(250):
        x = (start + i) % 250 + 1
        path = os.path.join(lock_dir, str(x))
        try:
            fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        except FileExistsError:
            try:
                with open(path) as f:
                    owner = int(f.read().strip() or "0")
                if owner and os.path.exists(f"/proc/{owner}"):
                    continue
                os.unlink(path)
                fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
            except (OSError, ValueError):
                continue
        os.write(fd, str(os.getpid()).encode())
        os.close(fd)
        return x
    raise RuntimeError("no free subnet: every lock in " + lock_dir + " is held")


def release_subnet(x, lock_dir=LOCK_DIR):
    try:
        os.unlink(os.path.join(lock_dir, str(x)))
    except OSError:
        pass


class NamespacePair:
    """The daemon and peer namespaces of one run, joined by veth vd (daemon) / vp (peer).

    `prefix` is "198.18" or "198.19"; the daemon gets PREFIX.X.1/24, the peer
    PREFIX.X.H/24 for every H in `peer_hosts`. On return the calling thread is in the
    peer namespace; close() brings it back, ends every process left in the namespaces
    (all started by this run) and removes them."""

    def __init__(self, tag, prefix="198.18", peer_hosts=(2, 3)):
        self.pid = os.getpid()
        self.x = allocate_subnet()
        self.prefix = prefix
        self.daemon_ip = self.host(1)
        self.peer_ips = [self.host(h) for h in peer_hosts]
        self.ns_daemon = f"nbk-{tag}-d-{self.pid}"
        self.ns_peer = f"nbk-{tag}-p-{self.pid}"
        self.made = []
        self.root_ns = None
        try:
            for ns in (self.ns_daemon, self.ns_peer):
                run(["ip", "netns", "add", ns])
                self.made.append(ns)
            run(["ip", "-n", self.ns_daemon, "link", "add", "vd", "type", "veth", "peer", "name", "vp",
                 "netns", self.ns_peer])
            run(["ip", "-n", self.ns_daemon, "addr", "add", f"{self.daemon_ip}/24", "dev", "vd"])
            for ip in self.peer_ips:
                run(["ip", "-n", self.ns_peer, "addr", "add", f"{ip}/24", "dev", "vp"])
            for ns, dev in ((self.ns_daemon, "vd"), (self.ns_peer, "vp")):
                run(["ip", "-n", ns, "link", "set", "lo", "up"])
                run(["ip", "-n", ns, "link", "set", dev, "up"])
            self.root_ns = os.open("/proc/self/ns/net", os.O_RDONLY)
            setns(netns_path(self.ns_peer))
        except BaseException:
            self.close()
            raise

    def host(self, h, prefix=None):
        return f"{prefix or self.prefix}.{self.x}.{h}"

    def far_host(self, h):
        """An address of the other 198.18.0.0/15 half, in this run's X (never local)."""
        other = "198.19" if self.prefix == "198.18" else "198.18"
        return self.host(h, other)

    def ip(self, ns, *args):
        """Runs `ip -n NS ARGS...` (ns is "daemon" or "peer")."""
        return run(["ip", "-n", self.ns_daemon if ns == "daemon" else self.ns_peer, *args])

    def in_daemon_ns(self, fn):
        """Runs fn() with this thread in the daemon's namespace (sockets made there stay there)."""
        setns(netns_path(self.ns_daemon))
        try:
            return fn()
        finally:
            setns(netns_path(self.ns_peer))

    def daemon_pids(self):
        return self._pids(self.ns_daemon)

    @staticmethod
    def _pids(ns):
        out = subprocess.run(["ip", "netns", "pids", ns], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True).stdout
        return [int(p) for p in out.split() if p.isdigit()]

    def close(self):
        if self.root_ns is not None:
            _LIBC.setns(self.root_ns, CLONE_NEWNET)
            os.close(self.root_ns)
            self.root_ns = None
        for ns in self.made:
            # Only this run's processes live in its namespaces: the daemons it started.
            for pid in self._pids(ns):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        self.made = []
        if self.x is not None:
            release_subnet(self.x)
            self.x = None


class FakeUpstream:
    """A name server in the peer namespace.

    `sockets` maps a source name to (address, port); the one named "main" is served: each
    datagram it receives is recorded as (wire, sender) and handed to respond(wire,
    sender), which returns a list of (delay seconds, source name, wire) to send back to
    the sender (the source address and port of that query) or of (delay, source name,
    wire, destination) to send elsewhere. Each datagram sent is recorded as (source name,
    wire, destination) before it leaves."""

    def __init__(self, sockets):
        self.socks = {name: self._bind(addr, port) for name, (addr, port) in sockets.items()}
        self.received = []
        self.sent = []
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def _bind(addr, port):
        if ":" in addr:  # IPv6, "fe80::1%dev" with its interface
            s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            s.bind(socket.getaddrinfo(addr, port, socket.AF_INET6, socket.SOCK_DGRAM)[0][4])
        else:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((addr, port))
        s.settimeout(0.1)
        return s

    def respond(self, wire, sender):  # overridden by each harness
        return []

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
                out = self.respond(wire, sender)
            except Exception:  # noqa: BLE001 - an odd datagram is only recorded
                self.on_error(wire)
                continue
            for item in out or ():
                delay, source, reply = item[:3]
                dest = item[3] if len(item) > 3 else sender
                self.send_later(delay, source, reply, dest)

    def on_error(self, wire):
        """Called for a datagram that respond() could not handle."""

    def send_later(self, delay, source, wire, dest):
        """Sends `wire` from socket `source` to `dest` after `delay` seconds."""
        if delay <= 0:
            self._send(source, wire, dest)
        else:
            threading.Timer(delay, self._send, (source, wire, dest)).start()

    def _send(self, source, wire, dest):
        try:
            if not self.stopping:
                with self.lock:
                    self.sent.append((source, wire, dest))
                self.socks[source].sendto(wire, dest)
        except OSError:
            pass  # closed while the run ends

    def queries(self):
        with self.lock:
            return list(self.received)

    def close(self):
        self.stopping = True
        self.thread.join()
        for s in self.socks.values():
            s.close()
