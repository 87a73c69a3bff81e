#!/bin/bash
# Installs the Debian packages the benchmark drives (dnsperf, dnsmasq, unbound) when they
# are missing, without letting Debian start their system services: a policy-rc.d that
# answers 101 ("action forbidden") is in place for the install, and the services are
# masked afterwards. dnsmasq comes from dnsmasq-base, which has no service at all.
# Afterwards it checks that no dnsmasq or unbound process of a service is running.
set -u

want=()
command -v dnsperf >/dev/null 2>&1 || want+=(dnsperf)
[ -x /usr/sbin/dnsmasq ] || want+=(dnsmasq-base)
[ -x /usr/sbin/unbound ] || want+=(unbound)
command -v taskset >/dev/null 2>&1 || want+=(util-linux)
[ -x /usr/bin/time ] || want+=(time)
command -v ip >/dev/null 2>&1 || want+=(iproute2)
command -v cmake >/dev/null 2>&1 || want+=(cmake)
[ -f /usr/include/benchmark/benchmark.h ] || want+=(libbenchmark-dev)
/usr/bin/python3 -c 'import dns.message' 2>/dev/null || want+=(python3-dnspython)  # bench/mix_bench.py

if [ ${#want[@]} -gt 0 ]; then
    policy=/usr/sbin/policy-rc.d
    saved=""
    if [ -e "$policy" ]; then
        saved=$(mktemp)
        cp -p "$policy" "$saved"
    fi
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    echo "installing: ${want[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${want[@]}" >&2
    status=$?
    if [ -n "$saved" ]; then
        cp -p "$saved" "$policy"
        rm -f "$saved"
    else
        rm -f "$policy"
    fi
    [ $status -eq 0 ] || { echo "apt-get install failed" >&2; exit 1; }
fi

# Keep the packaged services from ever starting on a later boot or reinstall.
if command -v systemctl >/dev/null 2>&1; then
    for unit in dnsmasq.service unbound.service unbound-resolvconf.service; do
        systemctl mask "$unit" >/dev/null 2>&1 || true
    done
fi
# unbound's package may drop a resolvconf hook and a default config that listens on
# localhost; we never use either (the benchmark passes its own -c file), but a running
# service would take port 53 of the host, so refuse to go on if one is there.
for prog in dnsmasq unbound; do
    for pid in $(pgrep -x "$prog" 2>/dev/null); do
        # Only processes in the host's network namespace count: the benchmark's own run
        # in namespaces of their own.
        if [ "$(readlink /proc/$pid/ns/net)" = "$(readlink /proc/self/ns/net)" ]; then
            echo "a $prog process (PID $pid) runs in the host namespace; stop it first" >&2
            exit 1
        fi
    done
done
exit 0
