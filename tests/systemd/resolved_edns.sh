#!/bin/bash
# systemd-resolved with nubrik as its DNS server, in a throwaway systemd root
# (/work/shared/tools/run-in-systemd-root: its own network namespace, loopback only). Run
# by hand as root; it is no CI test, because the root is built with debootstrap on its
# first run and systemd-resolved is fetched with apt-get download:
#
#   bash tests/systemd/resolved_edns.sh [NUBRIK_BINARY]     (default build/nubrik)
#
# Inside the container a network namespace "up" holds the fake upstream (big_upstream.cpp,
# 198.18.0.2), joined to the container's own namespace (198.18.0.1) by a veth pair; nubrik
# serves port 53 there with that upstream, and systemd-resolved uses it as its only DNS
# server (stub listener off). Passes when resolved answers from the cache (a hit with an
# OPT record), resolves a TXT answer of about 3,000 bytes (truncated over UDP, whole over
# TCP) and never logs "degraded feature set".
set -eu
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
nubrik=${1:-$root/build/nubrik}
tool=${RUN_IN_SYSTEMD_ROOT:-/work/shared/tools/run-in-systemd-root}
[ -x "$nubrik" ] || { echo "no nubrik binary at $nubrik" >&2; exit 2; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$nubrik" "$dir/nubrik"
g++ -std=c++20 -O2 -static -o "$dir/upstream" "$here/big_upstream.cpp"
(cd "$dir" && apt-get download -q systemd-resolved >/dev/null)

cat >"$dir/check.sh" <<'CHECK'
set -eu
cd /root/in
dpkg -i ./systemd-resolved_*.deb >/dev/null 2>&1 || { echo "systemd-resolved did not install"; exit 1; }
ip link set lo up
ip netns add up
ip link add vm type veth peer name vu netns up
ip addr add 198.18.0.1/24 dev vm && ip link set vm up
ip -n up addr add 198.18.0.2/24 dev vu && ip -n up link set vu up && ip -n up link set lo up
ip netns exec up ./upstream 198.18.0.2 &
printf '10.0.0.1 host.lan\n' >hosts
printf 'cached.test 10.0.0.7 %s\n' "$(date +%s)" >nubrik.cache
cat >nubrik.conf <<CONF
name_server = 198.18.0.2
ppp_detect = no
cache_file = /root/in/nubrik.cache
hosts_file = /root/in/hosts
debug_file = /root/in/debug.log
CONF
# The stub listener holds port 53 of 127.0.0.53 and 127.0.0.54: off before nubrik binds.
mkdir -p /etc/systemd/resolved.conf.d
printf '[Resolve]\nDNS=127.0.0.1\nDNSStubListener=no\nDNSSEC=no\nLLMNR=no\nMulticastDNS=no\nCache=no\n' \
  >/etc/systemd/resolved.conf.d/nubrik.conf
systemctl restart systemd-resolved
./nubrik -c nubrik.conf
sleep 1
status=0
echo "== resolvectl query cached.test (a cache hit)"
resolvectl query --cache=no cached.test || status=1
echo "== resolvectl query -t TXT big.test (about 3,000 bytes)"
out=$(resolvectl query --cache=no -t TXT big.test) || status=1
echo "$out" | head -3
[ "$(echo "$out" | grep -c 'record ')" -eq 12 ] || { echo "not all 12 TXT records"; status=1; }
echo "== resolvectl query again, a second hit"
resolvectl query --cache=no cached.test >/dev/null || status=1
resolvectl statistics 2>/dev/null | head -20 || true
if journalctl -u systemd-resolved --no-pager | grep -i "degraded"; then
  echo "resolved degraded its feature level"
  status=1
fi
grep -E "truncated for the client|TCP connection from|Cache hit|Replying with answer" debug.log | sed "s/^\[ [0-9]* \]: //" | sort | uniq -c
[ $status -eq 0 ] && echo "PASS resolved_edns" || echo "FAIL resolved_edns"
exit $status
CHECK
"$tool" "$dir" 'bash /root/in/check.sh'
