#!/usr/bin/python3
"""End-to-end tests of the names nubrik answers itself: DHCP leases, blocked names and the
local domain, with dig, glibc (getent) and dnspython as clients. The namespaces, the fake
upstream and the daemon's files are those of nubrik_itest.py, whose harness this uses.

Usage: local_itest.py NUBRIK_BINARY TEST_NAME   (exit 0 pass, 1 fail, 77 skipped)
"""

import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nubrik_itest as it  # noqa: E402
from nubrik_itest import Client, TestFailure, answer_a, answer_records, check, parse, raw_query  # noqa: E402

A, AAAA, PTR, MX = 1, 28, 12, 15


def names_asked(up):
    """The question names (lower case) of every datagram the upstream received."""
    out = []
    for wire, _sender in up.queries():
        try:
            out.append(parse(wire, "forwarded").question[0].name.to_text(omit_final_dot=True).lower())
        except TestFailure:
            out.append("?")
    return out


def rrs(msg, rdtype):
    """The rdata texts of the answer records of a type."""
    return [rd.to_text() for rrset in msg.answer if rrset.rdtype == rdtype for rd in rrset]


def ask(client, qid, name, qtype):
    msg = parse(client.ask(raw_query(qid, name, qtype)), f"reply for {name}")
    return msg


def dig(env, name, qtype, *extra):
    return subprocess.run(["dig", f"@{env.daemon_ip}", "-b", env.upstream_ip, "+tries=1", "+time=3", *extra,
                           name, qtype], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout


def getent(env, *args, search=None):
    """glibc's resolver (getent) with a resolv.conf naming only the daemon."""
    conf = os.path.join(env.dir, "resolv.conf")
    env.write(conf, f"nameserver {env.daemon_ip}\n" + (f"search {search}\n" if search else "") +
              "options timeout:3 attempts:1\n")
    script = 'mount --bind "$0" /etc/resolv.conf && exec "$@"'
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, conf, "getent",
                           *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)


def statistics(env, proc):
    before = env.log().count("statistics: ")
    os.kill(proc.pid, signal.SIGUSR1)
    env.wait_for_log("statistics: ", count=before + 1)
    return it.statistics_line(env.log())


def stderr_of(env):
    return env.read(os.path.join(env.dir, "stderr"))


def wait_answered(fn, timeout, what):
    """Calls fn() until it returns true; the seconds it took, or a failure after timeout."""
    start = time.monotonic()
    while True:
        if fn():
            return time.monotonic() - start
        check(time.monotonic() - start < timeout, f"{what} not within {timeout} s; log:\n")
        time.sleep(0.1)


def test_local_leases(env):
    """A lease written to the file is answered within 2 s without a reload (A, AAAA, PTR,
    name.domain), by dig, getent and dnspython; when it ends it is no longer answered; the
    hosts file wins over a lease and a lease over a learned entry; nothing goes upstream."""
    if not shutil.which("dig"):
        raise TestFailure("dig is not installed (bind9-dnsutils)")
    up = env.start_upstream()
    up.script["*"] = answer_a("192.0.2.99")
    leases = os.path.join(env.dir, "leases")
    now = int(time.time())
    env.write(leases, f"{now + 3600} 00:11:22:33:44:55 192.168.7.10 laptop *\n"
                      f"{now + 3600} 00:11:22:33:44:56 192.168.7.11 printer *\n"
                      f"{now + 3600} 00:11:22:33:44:57 192.168.7.12 bad_name! *\n")
    env.write(env.hosts, "10.0.0.5 printer\n")
    # A learned entry for the lease's name: the lease wins over it.
    env.write(env.cache, f"laptop.lan 192.0.2.50 {now} 3600\n")
    env.write_config(domain="lan")
    proc = env.start_foreground()
    client = Client(env)

    msg = ask(client, 0x5101, "laptop", A)
    check(rrs(msg, A) == ["192.168.7.10"], f"laptop A: {msg}")
    check(0 < msg.answer[0].ttl <= 300, f"lease TTL {msg.answer[0].ttl}")
    check(rrs(ask(client, 0x5102, "Laptop.LAN", A), A) == ["192.168.7.10"], "laptop.lan A (the lease, not the cache)")
    check(rrs(ask(client, 0x5103, it.ptr_name("192.168.7.10"), PTR), PTR) == ["laptop.lan."], "PTR of the lease")
    check(rrs(ask(client, 0x5104, "printer", A), A) == ["10.0.0.5"], "the hosts file wins over the lease")
    out = dig(env, "laptop.lan", "A")
    check("status: NOERROR" in out and "192.168.7.10" in out, f"dig laptop.lan:\n{out}")
    got = getent(env, "ahostsv4", "laptop", search="lan")
    check("192.168.7.10" in got.stdout, f"getent ahostsv4 laptop (search lan):\n{got.stdout}")
    check("lease host name \"bad_name!\" is no valid DNS name: skipped" in stderr_of(env), "invalid name not logged")
    check(" 2 leases" in stderr_of(env), f"start-up line without the leases:\n{stderr_of(env)[-2000:]}")

    # A new lease, IPv4 and IPv6, ending in a few seconds: answered without a reload.
    with open(leases, "a") as f:
        f.write(f"{now + 6} 00:11:22:33:44:58 192.168.7.20 desk *\n"
                f"duid 00:01:00:01:2a:2b:2c:2d\n{now + 6} 77 fd00:7::20 desk *\n")
    took = wait_answered(lambda: rrs(parse(client.ask(raw_query(0x5110, "desk.lan", A)), "desk"), A) == ["192.168.7.20"],
                         4.0, "the new lease")
    print(f"new lease answered after {took:.2f} s")
    # Nominally under 2 s (a check a second, read at the first check that finds it unchanged);
    # the margin is for a loaded machine.
    check(took <= 3.0, f"the new lease took {took:.2f} s")
    check(rrs(ask(client, 0x5111, "desk", AAAA), AAAA) == ["fd00:7::20"], "desk AAAA")
    check(rrs(ask(client, 0x5112, it.ip6_arpa("fd00:7::20"), PTR), PTR) == ["desk.lan."], "desk PTR (IPv6)")
    # It ends: no longer answered (the domain makes it NXDOMAIN, not a forward).
    time.sleep(max(0.0, now + 6 - time.time()) + 0.2)
    msg = ask(client, 0x5113, "desk.lan", A)
    check(msg.rcode() == it.dns.rcode.NXDOMAIN and not msg.answer, f"ended lease still answered: {msg}")
    check(not rrs(ask(client, 0x5114, it.ptr_name("192.168.7.20"), PTR), PTR), "ended lease's PTR answered")
    check(not [n for n in names_asked(up) if "laptop" in n or "desk" in n or "printer" in n],
          f"the LAN's names went upstream: {names_asked(up)}")
    line = statistics(env, proc)
    check(", local names " in line and ", local names 0," not in line, f"statistics: {line}")
    env.stop(proc)


def test_local_blocked(env):
    """Blocked names and every name under them are answered here, link up and down, with no
    upstream datagram; an upstream CNAME to a blocked name is blocked and not cached; a
    changed deny file takes over whole; dig and dnspython agree."""
    if not shutil.which("dig"):
        raise TestFailure("dig is not installed (bind9-dnsutils)")
    up = env.start_upstream()
    up.script["*"] = answer_a("192.0.2.99")
    up.script["www.shop.example"] = answer_records((None, "CNAME", "x.track.example."), ("x.track.example", "A", "192.0.2.7"))
    deny = os.path.join(env.dir, "deny")
    env.write(deny, "# list\r\n127.0.0.1 localhost\r\n0.0.0.0 ads.example\r\n0.0.0.0 track.example # cname target\r\n"
                    "bad line here\r\n||adblock.example^\r\n")
    env.write(env.link, "1\n")
    # Learned before the list named its CNAME's target, and stale: its refresh ends it.
    up.script["cloaked.example"] = answer_records((None, "CNAME", "c.track.example."), ("c.track.example", "A", "192.0.2.8"))
    env.write(env.cache, f"cloaked.example 192.0.2.8 {int(time.time()) - 7200} 60\n")
    env.write_config(ppp_detect="yes")
    proc = env.start_foreground()
    client = Client(env)
    check("3 names blocked" in stderr_of(env), f"no count of blocked names:\n{stderr_of(env)[-2000:]}")
    check("1 invalid lines skipped (the first: line 5)" in stderr_of(env), "invalid lines not logged")

    for link in ("up", "down"):
        if link == "down":
            os.unlink(env.link)
        for qid, name, qtype, want in ((0x5201, "ads.example", A, ["0.0.0.0"]), (0x5202, "WWW.Ads.Example", AAAA, ["::"]),
                                       (0x5203, "a.b.adblock.example", A, ["0.0.0.0"]), (0x5204, "ads.example", MX, [])):
            msg = ask(client, qid, name, qtype)
            check(msg.rcode() == 0 and rrs(msg, qtype) == want, f"{name} {qtype} link {link}: {msg}")
            check(not msg.answer or msg.answer[0].ttl == 60, f"blocked TTL: {msg}")
        out = dig(env, "sub.ads.example", "A")
        check("status: NOERROR" in out and "0.0.0.0" in out, f"dig sub.ads.example, link {link}:\n{out}")
    check(not [n for n in names_asked(up) if "ads" in n], f"blocked names went upstream: {names_asked(up)}")

    env.write(env.link, "1\n")
    # A name that only ends the same way is not blocked.
    check(rrs(ask(client, 0x5210, "badads.example", A), A) == ["192.0.2.99"], "badads.example blocked")
    # The upstream's CNAME leads to a blocked name: blocked, and not cached.
    msg = ask(client, 0x5211, "www.shop.example", A)
    check(rrs(msg, A) == ["0.0.0.0"], f"CNAME to a blocked name: {msg}")
    # The stale entry is served once more (and refreshed behind); the refresh's CNAME is
    # blocked and ends the entry, so the next query is blocked.
    check(rrs(ask(client, 0x5212, "cloaked.example", A), A) == ["192.0.2.8"], "the stale entry")
    wait_answered(lambda: "cloaked.example -" in env.read(env.cache), 5.0, "the entry's end")
    check(rrs(ask(client, 0x5213, "cloaked.example", A), A) == ["0.0.0.0"], "cloaked.example after the refresh")
    # The same over TCP (its own answer path).
    out = dig(env, "www.shop.example", "A", "+tcp")
    check("status: NOERROR" in out and "0.0.0.0" in out and "192.0.2.7" not in out, f"dig +tcp, CNAME:\n{out}")
    env.sync()
    check("www.shop.example" not in it.cache_names(env), "the blocked answer was cached")

    # The list changes: the new one takes over whole, without a reload.
    env.write(deny, "new.example\n")
    took = wait_answered(lambda: rrs(parse(client.ask(raw_query(0x5220, "new.example", A)), "new"), A) == ["0.0.0.0"],
                         5.0, "the new deny list")
    print(f"new deny list in force after {took:.2f} s")
    check(rrs(ask(client, 0x5221, "ads.example", A), A) == ["192.0.2.99"], "the old list still blocks")
    line = statistics(env, proc)
    check(", blocked " in line and ", blocked 0," not in line, f"statistics: {line}")
    env.stop(proc)


def test_local_domain(env):
    """With a domain: hosts names without a dot answer as name.domain; single-label names
    and names under the domain that nothing gives are NXDOMAIN at once (NODATA for a known
    name in another type); nothing of it goes upstream; other names are forwarded; glibc's
    search list and dnspython as clients."""
    up = env.start_upstream()
    up.script["*"] = answer_a("192.0.2.99")
    env.write(env.hosts, "10.0.0.5 printer\n10.0.0.6 nas.lan\n")
    env.write_config(domain="lan")
    proc = env.start_foreground()
    client = Client(env)
    cases = ((0x5301, "printer.lan", A, 0, ["10.0.0.5"]), (0x5302, "printer", A, 0, ["10.0.0.5"]),
             (0x5303, "nas.lan", A, 0, ["10.0.0.6"]), (0x5304, "printer.lan", MX, 0, []),
             (0x5305, "mistyped", A, 3, []), (0x5306, "nobody.lan", AAAA, 3, []), (0x5307, "a.b.lan", A, 3, []),
             (0x5308, "lan", 6, 3, []))
    for qid, name, qtype, rcode, want in cases:
        msg = ask(client, qid, name, qtype)
        check(msg.rcode() == rcode and rrs(msg, qtype) == want, f"{name} type {qtype}: {msg}")
    check(names_asked(up) == [], f"local names went upstream: {names_asked(up)}")
    check(rrs(ask(client, 0x5310, "www.example.com", A), A) == ["192.0.2.99"], "a public name not forwarded")
    check(names_asked(up) == ["www.example.com"], f"upstream got {names_asked(up)}")
    import dns.query  # noqa: E402 - dnspython's own client
    reply = dns.query.udp(it.dns.message.make_query("printer.lan", "A"), env.daemon_ip, timeout=3,
                          source=env.upstream_ip)
    check(rrs(reply, A) == ["10.0.0.5"], f"dnspython printer.lan: {reply}")
    reply = dns.query.udp(it.dns.message.make_query("gone.lan", "A"), env.daemon_ip, timeout=3, source=env.upstream_ip)
    check(reply.rcode() == it.dns.rcode.NXDOMAIN, f"dnspython gone.lan: {reply}")
    got = getent(env, "ahostsv4", "printer", search="lan")
    check("10.0.0.5" in got.stdout, f"getent ahostsv4 printer:\n{got.stdout}")
    got = getent(env, "ahostsv4", "nosuchhost", search="lan")
    check(got.returncode != 0 and "nosuchhost" not in " ".join(names_asked(up)),
          f"getent nosuchhost: {got.returncode} {got.stdout} {names_asked(up)}")
    env.stop(proc)


TESTS = {name[len("test_"):]: fn for name, fn in globals().items() if name.startswith("test_")}

if __name__ == "__main__":
    it.TESTS.clear()
    it.TESTS.update(TESTS)
    sys.exit(it.main(sys.argv))
