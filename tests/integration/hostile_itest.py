#!/usr/bin/python3
"""Hostile answers never reach the cache file beyond the question they answer.

The namespaces, the daemon and its files are those of nubrik_itest.py's Env. The upstream
answers every query of the run with hand-built wire: records for other names, compression
loops, RDATA lengths that lie, counts that lie, wrong questions and classes, and RDATA
(TXT, CAA, MX) that carries line feeds, carriage returns, NUL bytes and whole cache lines
at every offset a line could be cut at; question names hold spaces, control bytes,
quotes, backslashes and '#'. Whatever the daemon relays or drops, afterwards:

- every line of the cache file is printable text of at least three fields with a numeric
  time, and names one of the questions asked (or the hosts file's name);
- no line names the victim that the answers try to plant;
- after a restart (the start purge rewrites the file) with the link down, every name the
  file holds is answered from it for the type it was asked, and no line is passed over.

Usage: hostile_itest.py NUBRIK_BINARY answers   (exit 0 pass, 1 fail, 77 skipped)
"""

import os
import socket
import struct
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nubrik_itest as it  # noqa: E402
from nubrik_itest import Client, TestFailure, check, wire_name  # noqa: E402

nubrik_net = it.nubrik_net
dns = it.dns

SKIP = 77
ZONE = ["hz", "test"]
VICTIM = "victim"
TYPES = {"A": 1, "CNAME": 5, "MX": 15, "TXT": 16, "AAAA": 28, "CAA": 257}


def header(qid, ancount, qdcount=1):
    return struct.pack("!HHHHHH", qid, 0x8180, qdcount, ancount, 0, 0)


def question_of(query):
    """The question section of a one-question query (name, type, class)."""
    at = 12
    while query[at] != 0:
        at += query[at] + 1
    return query[12:at + 5]


def record(owner, rtype, rdata, rclass=1, ttl=300, rdlength=None):
    return owner + struct.pack("!HHIH", rtype, rclass, ttl, len(rdata) if rdlength is None else rdlength) + rdata


def strings(*texts):
    """Character-strings: each text (bytes) with its length byte."""
    return b"".join(bytes([len(t)]) + t for t in texts)


HERE = b"\xc0\x0c"  # a pointer to the question's name


class Hostile:
    """The run's cases: (labels of the question name, type) -> build(query) giving the
    upstream's answer bytes."""

    def __init__(self, x):
        self.v4 = f"198.18.{x}."
        now = int(time.time())
        self.line = f"{VICTIM}.hz.test {self.v4}66 {now} 300".encode()
        self.cases = {}
        victim = wire_name([VICTIM] + ZONE)
        addr = self.addr

        def simple(tag, rtype, body):
            self.add([tag] + ZONE, rtype, lambda q: header(q[0], body[0]) + question_of(q[1]) + body[1](q[1]))

        simple("other-owner", "A", (2, lambda q: record(HERE, 1, addr(1)) + record(victim, 1, addr(2))))
        simple("only-other", "A", (1, lambda q: record(victim, 1, addr(3))))
        simple("pointer-loop", "A", (1, lambda q: record(struct.pack("!H", 0xC000 | (12 + len(question_of(q)))), 1,
                                                         addr(4))))
        simple("pointer-past-end", "A", (1, lambda q: record(b"\xc3\xff", 1, addr(5))))
        simple("short-rdata", "A", (1, lambda q: record(HERE, 1, addr(6)[:2], rdlength=4)))
        simple("long-a", "A", (1, lambda q: record(HERE, 1, addr(7) + b"\x01\x02")))
        simple("count-lies", "A", (3, lambda q: record(HERE, 1, addr(8))))
        simple("aaaa-for-a", "A", (1, lambda q: record(HERE, 28, socket.inet_pton(socket.AF_INET6, "fd00::9"))))
        simple("class-ch", "A", (1, lambda q: record(HERE, 1, addr(10), rclass=3)))
        line_target = wire_name([b"evil\n" + self.line + b"\n"] + ZONE)
        simple("cname-lf", "A", (2, lambda q: record(HERE, 5, line_target) + record(line_target, 1, addr(11))))
        payload = b"\n" + self.line + b"\r\n"
        simple("txt-lines", "TXT", (2, lambda q: record(HERE, 16, strings(b"a" + payload, b"nul\0" + self.line))
                                    + record(HERE, 16, strings(b'q"uo\\te ' + self.line))))
        simple("caa-line", "CAA", (1, lambda q: record(HERE, 257, b"\x00\x05issue" + b"ca.example" + payload)))
        simple("mx-label-lf", "MX", (1, lambda q: record(HERE, 15, struct.pack("!H", 10)
                                                          + wire_name([b"mail" + payload] + ZONE))))
        # A cache line planted at every offset a reader with a line limit could cut at.
        for k in range(12):
            pad = b"x" * (200 + 9 * k)
            simple(f"long-caa-{k}", "CAA", (1, lambda q, pad=pad: record(HERE, 257, b"\x00\x05issue" + pad + b" "
                                                                          + self.line)))
            simple(f"long-txt-{k}", "TXT", (1, lambda q, pad=pad: record(HERE, 16, strings(pad[:200], pad[200:] + b" "
                                                                                           + self.line))))
        # Question names with bytes a text line cannot carry as they are: the upstream
        # answers each with a plain A.
        for i, label in enumerate((b"sp ace", b"l\nf", b"c\rr", b"t\tab", b'q"uote', b"b\\s", b"#hash", b"semi;colon")):
            self.add([label] + ZONE, "A", lambda q, i=i: header(q[0], 1) + question_of(q[1]) + record(HERE, 1, addr(20 + i)))
        # A well-formed case, so the run shows the cache takes answers at all.
        self.add(["plain"] + ZONE, "A", lambda q: header(q[0], 1) + question_of(q[1]) + record(HERE, 1, addr(30)))

    def addr(self, n):
        return socket.inet_aton(self.v4 + str(100 + n))

    def add(self, labels, rtype, build):
        labels = [label.encode() if isinstance(label, str) else label for label in labels]
        self.cases[(tuple(labels), rtype)] = build

    def respond(self, wire):
        """The answer to a forwarded query: the case its question names, with its ID."""
        qid = struct.unpack("!H", wire[:2])[0]
        labels, at = [], 12
        while wire[at] != 0:
            labels.append(wire[at + 1:at + 1 + wire[at]])
            at += wire[at] + 1
        rtype = struct.unpack("!H", wire[at + 1:at + 3])[0]
        for (case_labels, type_text), build in self.cases.items():
            if TYPES[type_text] == rtype and [l.lower() for l in case_labels] == [l.lower() for l in labels]:
                return build((qid, wire))
        return None


class HostileUpstream(it.Upstream):
    def __init__(self, env, hostile):
        super().__init__(env, main=env.upstream_ip)
        self.hostile = hostile

    def respond(self, wire, sender):
        answer = self.hostile.respond(wire)
        return [(0.0, "main", answer)] if answer else []


def query(qid, labels, rtype):
    return struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + wire_name(list(labels)) + struct.pack("!HH", rtype, 1)


def check_file(env, asked, what):
    """Every line: printable, at least three fields, a numeric time, the name of a question
    asked (any letter case) or of the hosts file; no victim."""
    data = open(env.cache, "rb").read() if os.path.exists(env.cache) else b""
    check(data == b"" or data.endswith(b"\n"), f"{what}: the cache file does not end with a line feed: {data[-80:]!r}")
    allowed = {name.lower() for name in asked} | {b"host.lan"}
    names = []
    for number, line in enumerate(data.split(b"\n")[:-1], start=1):
        check(all(0x20 <= b < 0x7F for b in line), f"{what}: line {number} holds a control byte: {line!r}")
        fields = line.split()
        check(len(fields) >= 3 and fields[2].isdigit(), f"{what}: line {number} is no entry: {line!r}")
        check(fields[0].lower() in allowed, f"{what}: line {number} names no question asked: {line!r}")
        check(VICTIM.encode() not in fields[0].lower(), f"{what}: line {number} plants the victim: {line!r}")
        names.append(fields[0].lower())
    return names


def test_answers(env):
    hostile = Hostile(env.net.x)
    env.upstream = HostileUpstream(env, hostile)
    env.write(env.hosts, "10.0.0.1 host.lan\n")
    env.write(env.link, "1\n")
    env.write_config(ppp_detect="yes")
    proc = env.start_foreground()
    # The relayed answers are the upstream's bytes, which no parser need take: a plain
    # socket sends the queries and takes whatever comes back.
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((env.upstream_ip, 0))
    sock.settimeout(0.05)
    asked = {}
    for qid, (labels, type_text) in enumerate(hostile.cases, start=0x2000):
        sock.sendto(query(qid, labels, TYPES[type_text]), (env.daemon_ip, 53))
        try:
            sock.recv(65535)
        except socket.timeout:
            pass  # dropped: the upstream's answer was no answer
        asked[b".".join(labels)] = (labels, type_text)
    sock.close()
    env.sync()
    names = check_file(env, asked, "after the answers")
    check(b"plain.hz.test" in names, f"the well-formed answer was not cached: {names}")

    # The file as the next start reads and rewrites it, and what it answers.
    env.stop(proc)
    os.unlink(env.link)
    proc = env.start_foreground()
    client = Client(env)
    names = check_file(env, asked, "after the start purge")
    check("passed over" not in env.log(), "lines passed over:\n"
          + "\n".join(line for line in env.log().splitlines() if "passed over" in line))
    for qid, name in enumerate(sorted(set(names) - {b"host.lan"}), start=0x3000):
        labels, type_text = asked[name]
        reply = dns.message.from_wire(client.ask(query(qid, labels, TYPES[type_text])))
        check(reply.rcode() == 0 and reply.answer, f"{name!r} {type_text} with the link down: {reply}")
    client.close()
    env.stop(proc)


TESTS = {"answers": test_answers}


def main(argv):
    if len(argv) != 3 or argv[2] not in TESTS:
        print(f"usage: {argv[0]} NUBRIK_BINARY {{{'|'.join(TESTS)}}}", file=sys.stderr)
        return 2
    why = nubrik_net.unavailable()
    if why:
        print(f"SKIP: {why}")
        return SKIP
    if dns is None:
        print("SKIP: python3-dnspython is not installed for /usr/bin/python3")
        return SKIP
    env = None
    try:
        env = it.Env(argv[1], f"hostile-{argv[2]}")
        TESTS[argv[2]](env)
    except TestFailure as exc:
        print(f"FAIL {argv[2]}: {exc}")
        return 1
    except Exception:  # noqa: BLE001 - a harness error fails the test with its trace
        traceback.print_exc()
        return 1
    finally:
        if env:
            env.close()
    print(f"PASS {argv[2]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
