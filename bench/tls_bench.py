#!/usr/bin/python3
"""DNS over TLS figures of nubrik (the "tls" workload of bench/run.sh).

Namespaces as the integration tests make them (tests/lib/nubrik_net.py), in 198.19.X:

    daemon namespace                   peer namespace
    nubrik (or unbound) on .1:53  <->  .2:853 the DNS-over-TLS test server, .2:53 a plain
                                       UDP upstream with the same answers; .3 the client

and a capture on the peer's end of the veth pair. Printed:

  bytes     bytes on the wire (Ethernet frames, both directions) between the server and the
            upstream per query, over UDP and over TLS: the first query (with the TCP and
            TLS handshakes), and each further one on the kept connection, queries asked one
            at a time (the least favourable case for TLS: no record or ACK shared);
  flap      with 10 ms of delay each way (tc netem on both ends, a 20 ms round trip; none
            when the kernel has no netem): the
            first answer of a fresh daemon (full handshake), and the first answer after the
            link file went away and came back (resumed session), in ms and bytes;
  misses    misses answered per second over the one TLS connection, 100 unique names in
            flight from one client for the run's duration, beside unbound 1.17 forwarding
            over TLS (forward-tls-upstream) to the same test server when unbound is
            installed; the test server is a Python one, the same for both.

Usage: tls_bench.py NUBRIK_BINARY [--duration S]
"""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import nubrik_net  # noqa: E402
import nubrik_tls  # noqa: E402

import dns.message  # noqa: E402


def query(qid, name):
    """A query for name, type A, RD set, without dnspython (the client must stay cheap)."""
    wire = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        wire += bytes([len(label)]) + label.encode()
    return wire + b"\x00\x00\x01\x00\x01"


class Plain(nubrik_net.FakeUpstream):
    def respond(self, wire, sender):
        return [(0.0, "main", nubrik_tls.default_answer(wire))]


class Bench:
    def __init__(self, binary, duration):
        self.binary = binary
        self.duration = duration
        self.dir = tempfile.mkdtemp(prefix="nubrik-tlsbench-")
        self.net = nubrik_net.NamespacePair("tb", "198.19", peer_hosts=(2, 3))
        self.up_ip, self.client_ip = self.net.peer_ips
        self.certs = nubrik_tls.Certificates(self.dir)
        self.certs.make("good", "dns.test")
        self.server = nubrik_tls.TlsUpstream(self.up_ip, 853, self.certs.identities["good"])
        self.plain = Plain({"main": (self.up_ip, 53)})
        self.link = os.path.join(self.dir, "link")
        self.proc = None  # unbound
        self.pid = None   # nubrik, detached
        self.serial = 0

    def close(self):
        self.stop()
        self.server.close()
        self.plain.close()
        self.net.close()
        subprocess.run(["rm", "-rf", self.dir])

    # -- the daemon ------------------------------------------------------------------
    def start(self, tls, ppp_detect="no"):
        conf = os.path.join(self.dir, "nubrik.conf")
        with open(conf, "w") as f:
            f.write(f"name_server = {self.up_ip}{'#dns.test' if tls else ''}\n"
                    f"tls_ca_file = {self.certs.ca_file}\nppp_detect = {ppp_detect}\nppp_dev = {self.link}\n"
                    f"cache_file = {self.dir}/cache\nhosts_file = {self.dir}/hosts\n")
        with open(os.path.join(self.dir, "cache"), "w"):
            pass
        # Detached, as it runs in service: no debug log at all.
        subprocess.run(["ip", "netns", "exec", self.net.ns_daemon, self.binary, "-c", conf], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_serving()
        pids = self.net.daemon_pids()
        self.pid = pids[0] if pids else None

    def start_unbound(self):
        conf = os.path.join(self.dir, "unbound.conf")
        with open(conf, "w") as f:
            f.write(f"""server:
  interface: {self.net.daemon_ip}
  port: 53
  access-control: 198.19.0.0/16 allow
  do-daemonize: no
  num-threads: 1
  username: ""
  chroot: ""
  directory: "{self.dir}"
  pidfile: "{self.dir}/unbound.pid"
  use-syslog: no
  logfile: ""
  verbosity: 1
  tls-cert-bundle: "{self.certs.ca_file}"
  outgoing-num-tcp: 1
  incoming-num-tcp: 10
  msg-cache-size: 4m
  rrset-cache-size: 4m
forward-zone:
  name: "."
  forward-tls-upstream: yes
  forward-addr: {self.up_ip}@853#dns.test
""")
        self.proc = subprocess.Popen(["ip", "netns", "exec", self.net.ns_daemon, "/usr/sbin/unbound", "-d", "-c",
                                      conf], stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir, "unbound.err"), "w"))
        self.wait_serving()

    def wait_serving(self):
        s = self.client()
        deadline = time.monotonic() + 20
        try:
            while time.monotonic() < deadline:
                s.sendto(b"\xff\xfe\x01\x00", (self.net.daemon_ip, 53))  # too short: dropped, never forwarded
                try:
                    s.settimeout(0.2)
                    s.recvfrom(4096)
                except socket.timeout:
                    pass
                if self.listening():
                    return
                time.sleep(0.05)
        finally:
            s.close()
        raise RuntimeError("the server never listened")

    def listening(self):
        out = subprocess.run(["ip", "netns", "exec", self.net.ns_daemon, "ss", "-uln"], stdout=subprocess.PIPE,
                             text=True).stdout
        return f"{self.net.daemon_ip}:53" in out or "0.0.0.0:53" in out

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc = None
        if self.pid is not None:
            os.kill(self.pid, 15)
            deadline = time.monotonic() + 10
            while os.path.exists(f"/proc/{self.pid}") and time.monotonic() < deadline:
                time.sleep(0.02)
            self.pid = None

    # -- clients ---------------------------------------------------------------------
    def client(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((self.client_ip, 0))
        return s

    def name(self):
        self.serial += 1
        return f"q{self.serial}.bench.example.org"  # not under test.: unbound answers that itself

    def ask(self, s, timeout=5.0):
        wire = query(self.serial & 0xFFFF, self.name())
        began = time.monotonic()
        s.sendto(wire, (self.net.daemon_ip, 53))
        s.settimeout(timeout)
        s.recvfrom(65535)
        return time.monotonic() - began

    def upstream_bytes(self, capture):
        frames = [f for f in capture.packets() if {f["src"], f["dst"]} == {self.net.daemon_ip, self.up_ip}]
        return sum(f["size"] for f in frames), len(frames)

    # -- the figures -----------------------------------------------------------------
    def bytes_per_query(self, tls, n=200):
        self.start(tls)
        capture = nubrik_tls.Capture("vp")
        s = self.client()
        self.ask(s)
        time.sleep(0.3)  # the last ACKs and session tickets
        first, _ = self.upstream_bytes(capture)
        capture.clear()
        for _ in range(n):
            self.ask(s)
        time.sleep(0.3)
        more, frames = self.upstream_bytes(capture)
        s.close()
        capture.close()
        self.stop()
        return first, more / n, frames / n

    def flap(self):
        """(fresh s, fresh bytes, again s, again bytes, resumed, delayed): delayed tells
        whether netem could add the 10 ms each way (the kernel may lack sch_netem)."""
        delayed = True
        for dev, ns in (("vd", "daemon"), ("vp", "peer")):
            made = subprocess.run(["ip", "netns", "exec", self.net.ns_daemon if ns == "daemon" else self.net.ns_peer,
                                   "tc", "qdisc", "add", "dev", dev, "root", "netem", "delay", "10ms"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            delayed = delayed and made.returncode == 0
        try:
            with open(self.link, "w") as f:
                f.write("1\n")
            self.start(True, ppp_detect="yes")
            capture = nubrik_tls.Capture("vp")
            s = self.client()
            fresh = self.ask(s)
            time.sleep(0.3)
            fresh_bytes, _ = self.upstream_bytes(capture)
            before = len(self.server.snapshot())
            os.unlink(self.link)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and not all(c["ended"] for c in self.server.snapshot()):
                time.sleep(0.02)
            capture.clear()
            with open(self.link, "w") as f:
                f.write("1\n")
            again = self.ask(s)
            time.sleep(0.3)
            again_bytes, _ = self.upstream_bytes(capture)
            conns = self.server.snapshot()
            resumed = len(conns) > before and conns[-1]["reused"]
            s.close()
            capture.close()
            self.stop()
            return fresh, fresh_bytes, again, again_bytes, resumed, delayed
        finally:
            for dev, ns in (("vd", "daemon"), ("vp", "peer")):
                subprocess.run(["ip", "netns", "exec", self.net.ns_daemon if ns == "daemon" else self.net.ns_peer,
                                "tc", "qdisc", "del", "dev", dev, "root"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def misses_per_second(self, window=100):
        """Unique names, `window` in flight, for the run's duration; answers per second."""
        s = self.client()
        s.settimeout(2.0)
        answered = failed = 0
        inflight = 0
        qid = 0
        self.ask(s)  # the connection is up before the clock starts
        end = time.monotonic() + self.duration
        began = time.monotonic()
        while time.monotonic() < end:
            while inflight < window:
                qid = (qid + 1) & 0xFFFF
                s.sendto(query(qid, self.name()), (self.net.daemon_ip, 53))
                inflight += 1
            try:
                wire, _ = s.recvfrom(65535)
                inflight -= 1
                if len(wire) > 3 and wire[3] & 0x0F == 0:  # NOERROR
                    answered += 1
                else:
                    failed += 1
            except socket.timeout:
                inflight = 0  # lost: start the window again
        took = time.monotonic() - began
        s.close()
        if failed:
            print(f"  ({failed} replies were not NOERROR)")
        return answered / took


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    duration = 10
    if "--duration" in argv:
        duration = float(argv[argv.index("--duration") + 1])
    why = nubrik_net.unavailable()
    if why:
        print(f"tls: skipped: {why}")
        return 0
    b = Bench(os.path.abspath(argv[1]), duration)
    try:
        udp_first, udp_each, udp_frames = b.bytes_per_query(False)
        tls_first, tls_each, tls_frames = b.bytes_per_query(True)
        print("tls bytes on the wire between server and upstream, per query (frames both ways):")
        print(f"  UDP: first {udp_first} B, then {udp_each:.0f} B ({udp_frames:.1f} frames)")
        print(f"  TLS: first {tls_first} B (TCP and TLS handshakes), then {tls_each:.0f} B ({tls_frames:.1f} frames),"
              f" x{tls_each / udp_each:.2f} of UDP")
        fresh, fresh_bytes, again, again_bytes, resumed, delayed = b.flap()
        print("tls reconnect " + ("with a 20 ms round trip (netem 10 ms each way):" if delayed
                                  else "on the bare veth pair (no netem in this kernel: no added delay):"))
        print(f"  fresh daemon, full handshake: first answer {fresh * 1000:.1f} ms, {fresh_bytes} B")
        print(f"  after the link flapped: first answer {again * 1000:.1f} ms, {again_bytes} B,"
              f" session {'resumed' if resumed else 'NOT resumed'}")
        b.start(True)
        nubrik_rate = b.misses_per_second()
        b.stop()
        b.start(False)
        udp_rate = b.misses_per_second()
        b.stop()
        unbound_rate = None
        if os.path.exists("/usr/sbin/unbound"):
            b.start_unbound()
            unbound_rate = b.misses_per_second()
            b.stop()
            if unbound_rate == 0:
                print("  unbound answered nothing; its log:\n" + open(os.path.join(b.dir, "unbound.err")).read()[-3000:])
                unbound_rate = -1
        conns = b.server.snapshot()
        print(f"tls misses answered per second, {duration:g} s, 100 in flight, one client:")
        print(f"  nubrik over TLS: {nubrik_rate:.0f}/s   (nubrik over UDP to the plain upstream: {udp_rate:.0f}/s)")
        if unbound_rate is not None and unbound_rate > 0:
            print(f"  unbound 1.17 over TLS: {unbound_rate:.0f}/s   nubrik x{nubrik_rate / unbound_rate:.2f}")
        elif unbound_rate is None:
            print("  unbound: not installed (bench/install-deps.sh installs it)")
        print(f"  TLS connections the test server saw over the whole run: {len(conns)}")
    finally:
        b.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
