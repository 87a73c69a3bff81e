#!/usr/bin/python3
"""End-to-end tests of a nubrik that forwards over TLS (name_server = ADDRESS#NAME).

The namespaces, the daemon and the clients are those of nubrik_itest.py; the upstream is a
DNS-over-TLS server of the test's own on 198.18.X.2:853 (tests/lib/nubrik_tls.py), with
certificates the test makes, whose CA the daemon gets through tls_ca_file. Beside it a
plain fake upstream listens on 198.18.X.2:53, and a capture on the peer's end of the veth
pair records every frame, so a test can show that nothing went in plain text.

Usage: nubrik_tls_itest.py NUBRIK_BINARY TEST_NAME   (exit 0 pass, 1 fail, 77 skipped)
"""

import os
import shutil
import signal
import subprocess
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

try:
    import nubrik_tls  # needs python3-cryptography
except ImportError:
    nubrik_tls = None

SECRET = b"secret-tls"  # every name asked carries it, so the capture can look for it


def secret_name(i):
    return f"n{i}.secret-tls.test"


def setup(env, identity="good", mode="answer", batch=1, name="dns.test", pin=None, **config):
    """The certificates, the TLS upstream, the plain upstream, the capture and the
    configuration; returns (certs, tls upstream, plain upstream, capture)."""
    certs = nubrik_tls.Certificates(env.dir)
    certs.make("good", "dns.test")
    certs.make("other", "other.test")
    certs.make("expired", "dns.test", expired=True)
    certs.make("self", "dns.test", self_signed=True)
    server = nubrik_tls.TlsUpstream(env.upstream_ip, 853, certs.identities[identity], mode=mode, batch=batch)
    plain = env.upstream or env.start_upstream()  # one per run: its port 53 is not let go at once
    capture = nubrik_tls.Capture("vp")
    entry = env.upstream_ip + (f"#{name}" if name else "") + (f"^sha256/{certs.pins[pin]}" if pin else "")
    env.write_config(name_server=entry, tls_ca_file=certs.ca_file, **config)
    return certs, server, plain, capture


def forwarded_in_plain(env, capture):
    """What left the daemon in plain text: datagrams other than its replies from port 53,
    TCP to a port 53, any TCP payload that carries a name asked."""
    out = [f for f in capture.packets(proto=17, src=env.daemon_ip) if f["sport"] != 53]
    out += capture.packets(proto=6, src=env.daemon_ip, dport=53)
    out += [f for f in capture.packets(proto=6, src=env.daemon_ip) if f["sport"] != 53 and SECRET in f["payload"]]
    return out


def check_nothing_in_plain(env, capture, plain):
    frames = forwarded_in_plain(env, capture)
    check(not frames, f"sent in plain text: {frames[:3]}")
    check(plain.queries() == [], f"the plain upstream got {len(plain.queries())} queries")


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise TestFailure(f"never: {what}")


def answer_of(reply):
    msg = it.parse(reply, "reply")
    return [str(rr) for rrset in msg.answer for rr in rrset]


def test_tls_forward(env):
    """Misses from UDP and TCP clients go over one TLS connection, pipelined, and the
    server's answers given last first reach the right clients; answers are cached; nothing
    crosses the wire in plain text."""
    certs, server, plain, capture = setup(env, mode="reverse", batch=8)
    proc = env.start_foreground()
    client = Client(env)
    queries = [raw_query(0x100 + i, secret_name(i), 1) for i in range(8)]
    for q in queries:
        client.send(q)
    replies = {}
    deadline = time.monotonic() + 10
    while len(replies) < 8 and time.monotonic() < deadline:
        for wire in client.replies(0.5):
            replies[int.from_bytes(wire[:2], "big")] = wire
    check(len(replies) == 8, f"{len(replies)} of 8 answered; log:\n{env.log()[-2000:]}")
    for i, q in enumerate(queries):
        got = answer_of(replies[0x100 + i])
        check(got == ["192.0.2.1"] and it.parse(replies[0x100 + i], "r").question[0].name.to_text()
              == secret_name(i) + ".", f"answer {i}: {got}")
    # Over TCP (dig) as well, on the same connection.
    if shutil.which("dig"):
        out = it.dig_tcp(env, secret_name(20), "A", "+tcp")
        check("192.0.2.1" in out and "NOERROR" in out, f"dig +tcp over TLS: {out}")
    # A repeated name is a cache hit: the server reads nothing more.
    served = sum(c["queries"] for c in server.snapshot())
    check(answer_of(client.ask(raw_query(0x200, secret_name(3), 1))) != [], "cached answer")
    env.sync()
    check(sum(c["queries"] for c in server.snapshot()) == served, "a cached name was asked again")
    conns = server.snapshot()
    check(len(conns) == 1 and conns[0]["handshake"], f"connections: {conns}")
    check(capture.packets(proto=6, src=env.daemon_ip, dport=853), "no TLS traffic seen at all")
    check_nothing_in_plain(env, capture, plain)
    check("Forwarded over TLS with id:" in env.log(), "log lacks the TLS forward")
    # The statistics say what went over TLS.
    os.kill(proc.pid, signal.SIGUSR1)
    env.wait_for_log("statistics over TLS: connections 1 (verified 1, resumed 0, failed 0, closed idle 0), "
                     "queries 9, answers 9 (0 matching no query)")
    env.stop(proc)
    server.close()
    capture.close()


def test_tls_refused(env):
    """Another name, an expired or a self-signed certificate, or a key that is not the
    pinned one: the upstream is down (logged once), misses get SERVFAIL, and no query
    crosses the wire in plain text or reaches the server. The right pin is taken."""
    cases = [
        ("other", None, "certificate not accepted: hostname mismatch"),
        ("expired", None, "certificate not accepted: certificate has expired"),
        ("self", None, "certificate not accepted: self-signed certificate"),
        ("self", "good", "public key does not match the pin"),
    ]
    for identity, pin, logged in cases:
        certs, server, plain, capture = setup(env, identity=identity, pin=pin)
        env.write(env.debug, "")
        proc = env.start_foreground()
        client = Client(env)
        for i in range(3):
            q = raw_query(0x300 + i, secret_name(i), 1)
            it.check_bytes(client.ask(q, timeout=8), error_reply(q), f"{identity}: SERVFAIL")
        env.sync()
        log = env.log()
        check(log.count(logged) == 1, f"{identity}: {logged!r} x{log.count(logged)}; log:\n{log[-2000:]}")
        check(sum(c["queries"] for c in server.snapshot()) == 0, f"{identity}: the server read a query")
        check_nothing_in_plain(env, capture, plain)
        env.stop(proc)
        client.close()
        server.close()
        capture.close()
    # A self-signed server whose key is pinned is asked.
    certs, server, plain, capture = setup(env, identity="self", name=None, pin="self")
    proc = env.start_foreground()
    client = Client(env)
    check(answer_of(client.ask(raw_query(0x400, secret_name(9), 1), timeout=8)) == ["192.0.2.1"],
          "pinned self-signed server")
    check_nothing_in_plain(env, capture, plain)
    env.stop(proc)
    server.close()
    capture.close()


def test_tls_reconnect(env):
    """The server closes after each answer: the next query reconnects, resuming the TLS
    session; nothing is sent in plain text meanwhile."""
    certs, server, plain, capture = setup(env, mode="close_after", batch=1)
    proc = env.start_foreground()
    client = Client(env)
    for i in range(3):
        check(answer_of(client.ask(raw_query(0x500 + i, secret_name(i), 1), timeout=8)) == ["192.0.2.1"],
              f"answer {i}")
        wait_until(lambda: all(c["ended"] for c in server.snapshot()), 5, "the server's close")
    conns = server.snapshot()
    check(len(conns) == 3, f"connections: {conns}")
    check(not conns[0]["reused"] and conns[1]["reused"] and conns[2]["reused"], f"resumption: {conns}")
    lines = [line for line in env.log().splitlines() if "TLS upstream" in line]
    check(lines and all(line.endswith("connection closed by the server") for line in lines),
          f"a server's close is no failure: {lines}")
    check_nothing_in_plain(env, capture, plain)
    env.stop(proc)
    server.close()
    capture.close()


def test_tls_link(env):
    """The link goes down: the daemon closes its TLS connection, sends nothing while down
    (SERVFAIL), and when the link is back reconnects at the next miss, resuming."""
    env.write(env.link, "1\n")
    certs, server, plain, capture = setup(env, ppp_detect="yes")
    proc = env.start_foreground()
    client = Client(env)
    check(answer_of(client.ask(raw_query(0x600, secret_name(1), 1), timeout=8)) != [], "first answer")
    os.unlink(env.link)
    wait_until(lambda: server.snapshot()[0]["ended"], 5, "the connection closed once the link was down")
    capture.clear()
    q = raw_query(0x601, secret_name(2), 1)
    it.check_bytes(client.ask(q), error_reply(q), "SERVFAIL while the link is down")
    time.sleep(1.5)
    sent = [f for f in capture.packets(src=env.daemon_ip) if not (f["proto"] == 17 and f["sport"] == 53)]
    check(not sent, f"sent while the link was down: {sent[:3]}")
    env.write(env.link, "1\n")
    up_at = time.monotonic()
    check(answer_of(client.ask(raw_query(0x602, secret_name(3), 1), timeout=8)) != [], "answer after the link")
    took = time.monotonic() - up_at
    conns = server.snapshot()
    check(len(conns) == 2 and conns[1]["reused"], f"connections: {conns}")
    print(f"reconnect and answer after the link came back: {took * 1000:.1f} ms")
    check_nothing_in_plain(env, capture, plain)
    env.stop(proc)
    server.close()
    capture.close()


def test_tls_no_handshake(env):
    """A server that takes the TCP connection and never finishes the handshake: the miss
    gets SERVFAIL at the handshake time-out (3 s), the outage is logged once, and while the
    upstream is down further misses fail at once without a new connection."""
    certs, server, plain, capture = setup(env, mode="no_handshake")
    proc = env.start_foreground()
    client = Client(env)
    q = raw_query(0x700, secret_name(1), 1)
    began = time.monotonic()
    it.check_bytes(client.ask(q, timeout=10), error_reply(q), "SERVFAIL after the time-out")
    took = time.monotonic() - began
    check(2.5 <= took <= 6, f"SERVFAIL after {took:.1f} s")
    q = raw_query(0x701, secret_name(2), 1)
    began = time.monotonic()
    it.check_bytes(client.ask(q), error_reply(q), "SERVFAIL at once while down")
    check(time.monotonic() - began < 1, "a down upstream was waited for")
    env.sync()
    check(env.log().count(f"TLS upstream {env.upstream_ip}#dns.test: handshake timed out") == 1,
          "the time-out logged once: " + env.log()[-3000:])
    check(len(server.snapshot()) == 1, f"connections: {server.snapshot()}")
    check_nothing_in_plain(env, capture, plain)
    env.stop(proc)
    server.close()
    capture.close()


def test_tls_failover(env):
    """A TLS item that fails (the wrong certificate, a server that never handshakes) counts
    as down and the next item of the list answers; the TLS server never reads a query."""
    for n, (mode, identity) in enumerate((("answer", "other"), ("no_handshake", "good"))):
        certs, server, plain, capture = setup(env, identity=identity, mode=mode)
        plain.script["*"] = it.answer_a("192.0.2.1")
        env.write_config(name_server=f"{env.upstream_ip}#dns.test,{env.upstream_ip}", tls_ca_file=certs.ca_file)
        before = len(plain.queries())
        proc = env.start_foreground()
        client = Client(env)
        got = answer_of(client.ask(raw_query(0x800 + n, secret_name(n), 1), timeout=10))  # a name not cached
        check(got == ["192.0.2.1"], f"{mode}: the next server's answer: {got}; log:\n{env.log()[-2500:]}")
        check(len(plain.queries()) == before + 1, f"{mode}: the plain server was asked {len(plain.queries()) - before}")
        check(sum(c["queries"] for c in server.snapshot()) == 0, f"{mode}: the TLS server read a query")
        env.stop(proc)
        client.close()
        server.close()
        capture.close()


def test_tls_clients(env):
    """glibc (getent) and dig as clients of a nubrik that forwards over TLS."""
    certs, server, plain, capture = setup(env)
    proc = env.start_foreground()
    out = it.with_resolver(env, env.daemon_ip, ["getent", "ahostsv4", secret_name(5)])
    check("192.0.2.1" in out.stdout, f"getent: {out.stdout}")
    if shutil.which("dig"):
        out = it.dig(env, secret_name(6), "A")
        check("192.0.2.1" in out and "NOERROR" in out, f"dig: {out}")
    check_nothing_in_plain(env, capture, plain)
    env.stop(proc)
    server.close()
    capture.close()


TESTS = {name[len("test_"):]: fn for name, fn in list(globals().items()) if name.startswith("test_tls")}


def main(argv):
    if len(argv) != 3 or argv[2] not in TESTS:
        print(f"usage: {argv[0]} NUBRIK_BINARY {{{'|'.join(TESTS)}}}", file=sys.stderr)
        return 2
    binary, name = argv[1], argv[2]
    why = nubrik_net.unavailable()
    if why:
        print(f"SKIP: {why}")
        return it.SKIP
    if it.dns is None or nubrik_tls is None:
        print("SKIP: python3-dnspython and python3-cryptography are needed for /usr/bin/python3")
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
            env.close()
    print(f"PASS {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
