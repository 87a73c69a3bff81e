#!/usr/bin/python3
"""Writes the data of one benchmark workload, the same names and addresses for every server.

    gen_data.py hits DIR N      N entries "host<i>.bench.example" -> distinct addresses:
        DIR/cache        nubrik's cache file, "name addr time" with a fresh time
        DIR/hosts        dnsmasq's --addn-hosts file, "addr name"
        DIR/unbound.conf unbound's local-data (A) and local-data-ptr (PTR) records
        DIR/q-a          dnsperf queries "name A", every name once, in a shuffled order
        DIR/q-ptr        dnsperf queries "d.c.b.a.in-addr.arpa PTR", every address once
    gen_data.py hits6 DIR N     the same N names with an IPv6 address each as well
                                (fd00:198:19::<i>), the IPv4 entry of a name first:
        DIR/cache, DIR/hosts, DIR/unbound.conf   as above, both families (AAAA records)
        DIR/q-aaaa       dnsperf queries "name AAAA", every name once, shuffled
    gen_data.py miss DIR M      M unique names that no server holds:
        DIR/q-miss       dnsperf queries "m<i>.miss.example A"

The addresses are only data in the files and in the answers (198.18.0.0/15 and fd00::/8
text, so no answer ever points outside the test ranges); nothing is sent to them.
"""

import os
import random
import sys
import time


def address(i):
    return f"198.{18 + ((i >> 16) & 1)}.{(i >> 8) & 255}.{i & 255}"


def reverse(i):
    return f"{i & 255}.{(i >> 8) & 255}.{18 + ((i >> 16) & 1)}.198.in-addr.arpa"


def write(path, lines):
    with open(path, "w", encoding="ascii") as out:
        out.writelines(lines)


def hits(directory, n):
    if n > 1 << 17:
        sys.exit("at most 131072 distinct addresses")
    now = int(time.time())
    names = [f"host{i}.bench.example" for i in range(n)]
    write(os.path.join(directory, "cache"), (f"{names[i]} {address(i)} {now}\n" for i in range(n)))
    write(os.path.join(directory, "hosts"), (f"{address(i)} {names[i]}\n" for i in range(n)))
    with open(os.path.join(directory, "unbound.conf"), "w", encoding="ascii") as out:
        out.write("server:\n")
        for i in range(n):
            out.write(f'  local-data: "{names[i]}. 10000 IN A {address(i)}"\n')
            out.write(f'  local-data-ptr: "{address(i)} 10000 {names[i]}."\n')
    order = list(range(n))
    random.Random(n).shuffle(order)
    write(os.path.join(directory, "q-a"), (f"{names[i]} A\n" for i in order))
    write(os.path.join(directory, "q-ptr"), (f"{reverse(i)} PTR\n" for i in order))


def address6(i):
    return f"fd00:198:19::{i:x}"


def hits6(directory, n):
    now = int(time.time())
    names = [f"host{i}.bench.example" for i in range(n)]
    write(os.path.join(directory, "cache"),
          (f"{names[i]} {address(i)} {now}\n{names[i]} {address6(i)} {now}\n" for i in range(n)))
    write(os.path.join(directory, "hosts"),
          (f"{address(i)} {names[i]}\n{address6(i)} {names[i]}\n" for i in range(n)))
    with open(os.path.join(directory, "unbound.conf"), "w", encoding="ascii") as out:
        out.write("server:\n")
        for i in range(n):
            out.write(f'  local-data: "{names[i]}. 10000 IN A {address(i)}"\n')
            out.write(f'  local-data: "{names[i]}. 10000 IN AAAA {address6(i)}"\n')
    order = list(range(n))
    random.Random(n).shuffle(order)
    write(os.path.join(directory, "q-aaaa"), (f"{names[i]} AAAA\n" for i in order))


def miss(directory, m):
    write(os.path.join(directory, "q-miss"), (f"m{i}.miss.example A\n" for i in range(m)))


def main():
    modes = {"hits": hits, "hits6": hits6, "miss": miss}
    if len(sys.argv) != 4 or sys.argv[1] not in modes:
        sys.exit(__doc__)
    directory, count = sys.argv[2], int(sys.argv[3])
    os.makedirs(directory, exist_ok=True)
    modes[sys.argv[1]](directory, count)


if __name__ == "__main__":
    main()
