#!/usr/bin/env bash
# What an administrator sees of the packaged service in a booted systemd: the journal after
# start, a reload with a changed value and one with a broken value, SIGUSR1 after a known
# sequence of queries (the figures of its line), SIGUSR2, the loop configuration, a start
# with a silent upstream; then `apt-get purge` leaves no file of the package, the
# enablement link included. Run by hand (it boots a container and waits four minutes for
# the upstream's time-out):
#
#   tests/install/systemd_journal.sh BUILD_DIR [RUN_IN_SYSTEMD_ROOT]
#
# BUILD_DIR is a configured build tree (the package is made there with cpack); the second
# argument is the container tool (default: ../shared/tools/run-in-systemd-root beside the
# source tree). The container has loopback only; the upstreams live inside it: a second
# nubrik in a network namespace of its own answers from its hosts file (198.18.250.53),
# and 198.18.251.53 is routed onto that link, where no host has the address. Exit status 0
# when every check passed.
set -eu
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
tool=${2:-$source_dir/../shared/tools/run-in-systemd-root}
[ -x "$tool" ] || tool=/work/shared/tools/run-in-systemd-root
cmake --build "$build" --target nubrik nubrik-checkconf nubrik_example_conf -j2 >/dev/null
rm -f "$build"/nubrik_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$build"/nubrik_*.deb "$dir/"
cat >"$dir/inside.sh" <<'INSIDE'
set -u
failed=0
check() {  # check WHAT COMMAND...: runs COMMAND, says ok or FAIL
    local what=$1 out; shift
    if out=$("$@" 2>&1); then echo "ok: $what"; else echo "FAIL: $what"; echo "$out" | tail -n 5; failed=1; fi
}
journal_has() { journalctl -u nubrik -o cat --no-pager | grep -F -q -- "$1"; }
wait_journal() {  # wait_journal TEXT SECONDS
    local i
    for i in $(seq "$2"); do journal_has "$1" && return 0; sleep 1; done
    journal_has "$1"
}
set_key() { sed -i "s|^$1 = .*|$1 = $2|" /etc/nubrik.conf; }
ask() { dig +short +tries=1 +time=2 @127.0.0.1 "$@"; }

# The bare root has no /etc/hosts; every installed system has one.
[ -e /etc/hosts ] || printf '127.0.0.1\tlocalhost\n' >/etc/hosts
DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./nubrik_*.deb >/dev/null 2>&1
check "the package installs" dpkg -s nubrik
check "the packaged file passes the checker before the first start" nubrik-checkconf -q /etc/nubrik.conf

# The answering upstream: a second nubrik in a namespace of its own, serving known.test.
ip netns add up
ip link add vh type veth peer name vu netns up
ip addr add 198.18.250.1/24 dev vh && ip link set vh up
ip -n up addr add 198.18.250.53/24 dev vu && ip -n up link set vu up && ip -n up link set lo up
mkdir -p /root/up
echo "198.18.0.77 known.test" >/root/up/hosts
printf 'name_server = 198.18.250.99\nppp_detect = yes\nppp_dev = /root/up/no-link\ncache_file = /root/up/cache\nhosts_file = /root/up/hosts\n' >/root/up/nubrik.conf
ip netns exec up /usr/sbin/nubrik -c /root/up/nubrik.conf
# The silent one: routed onto the veth, where no host has the address.
ip route add 198.18.251.0/24 dev vh

set_key name_server 198.18.250.53
set_key ppp_detect no
systemctl start nubrik
check "the service starts" systemctl is-active nubrik
check "start-up line" wait_journal "started: upstream 198.18.250.53, link file /var/run/ppp0.pid (not tested: ppp_detect is off), cache /var/cache/nubrik/nubrik.cache with" 5
check "a miss is relayed" test "$(ask known.test)" = 198.18.0.77

set_key purge_time 3600
check "a reload with a changed value" systemctl reload nubrik
check "the reload line names the change" wait_journal "reloaded /etc/nubrik.conf: purge_time 172800 -> 3600" 5
set_key name_server dns.isp.example
check "a reload with a broken value fails" bash -c '! systemctl reload nubrik'
check "and the journal says why" wait_journal 'name_server: "dns.isp.example" is neither an IPv4 address in dotted-quad form nor an IPv6 address' 5
check "the daemon kept its configuration" test "$(ask known.test)" = 198.18.0.77
set_key name_server 198.18.250.53

# The statistics of a known sequence after a restart: known.test twice (hits: the cache
# file kept it), a hosts name (a hit), the PTR of known.test's address (a hit), an MX
# (forwarded, answered with a server failure by the upstream and relayed).
systemctl restart nubrik
ask known.test >/dev/null; ask known.test >/dev/null; ask localhost >/dev/null
ask -x 198.18.0.77 >/dev/null; ask known.test MX >/dev/null
systemctl kill -s USR1 nubrik
check "the statistics line" wait_journal "statistics: queries 5 (A 3, AAAA 0, PTR 1, other 1; UDP 5, TCP 0), hits 4, forwarded 1, relayed 1, refused 0 (link down 0, time-out 0, eviction 0, socket error 0, upstream refused 0)" 5
journalctl -u nubrik -o cat --no-pager | grep "statistics: "
systemctl kill -s USR2 nubrik
sleep 1
check "SIGUSR2 is ignored" systemctl is-active nubrik

# The loop: the checker refuses it before a start, and the journal says why.
set_key name_server 127.0.0.1
check "a start with the loop fails" bash -c '! systemctl restart nubrik'
check "the journal names the loop" wait_journal "name_server: 127.0.0.1 is an address of this machine: forwarding to it would loop" 5

# A start with the upstream silent: one line after the first time-out (240 s).
set_key name_server 198.18.251.53
systemctl restart nubrik
ask silent.test >/dev/null; ask silent2.test >/dev/null
check "the silent upstream is said once" wait_journal "upstream 198.18.251.53 does not answer" 260
check "once only" test "$(journalctl -u nubrik -o cat --no-pager | grep -c 'does not answer')" = 1

journalctl -u nubrik -o cat --no-pager | grep -v "^$" | tail -n 40

# The purge leaves nothing of the package behind.
systemctl enable nubrik >/dev/null 2>&1
systemctl stop nubrik
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q nubrik >/dev/null 2>&1
left=$(find / -xdev \( -path /proc -o -path /root -o -path /sys \) -prune -o -name '*nubrik*' -print 2>/dev/null)
check "apt-get purge leaves no file of the package: ${left:-none}" test -z "$left"
check "the enablement link is gone" test ! -L /etc/systemd/system/multi-user.target.wants/nubrik.service
[ "$failed" = 0 ] && echo "PASS systemd_journal" || echo "FAIL systemd_journal"
exit "$failed"
INSIDE
"$tool" "$dir" 'bash inside.sh'
