#!/bin/bash
# The nubrik benchmark: nubrik against a bare UDP echo (the ceiling), dnsmasq and unbound
# with one thread, each pinned to one core and driven by dnsperf from another network
# namespace, with the same data for every server. Run as root from anywhere:
#
#   bench/run.sh                          every workload, every server, 10 s runs
#   bench/run.sh --quick                  3 s runs
#   bench/run.sh --runs 3                 medians of 3 runs
#   bench/run.sh --only a1k --servers nubrik      one workload, one server
#   bench/run.sh --only a1k --servers nubrik --profile   plus a perf profile of nubrik
#
# Workloads (--only, comma-separated):  a1k a1kdeny a100k ptr1k miss miss2 uplink20 uplink600 tcp1k aaaa1k miss6 startup
#                                       denyload mx1k nx1k rss100k mix [micro] [tls]
#   a1k, a100k  A queries for cached names, 1 000 and 100 000 entries
#   a1kdeny     a1k's queries with a deny list of 1 000 000 names in force (nubrik and
#               --before only; none of the names asked is blocked): compare its row with
#               a1k's of the same run for what the list costs the hit path
#   ptr1k       PTR queries for cached addresses, 1 000 entries
#   miss        A queries for unique names, forwarded to the benchmark's fake upstream
#               (every query a miss: no name repeats within a run)
#   miss2       the same misses with two upstreams of which the first never answers
#               (nubrik: name_server SILENT,UPSTREAM; dnsmasq: --strict-order with both;
#               unbound: both as forward-addr): what failing over costs
#   uplink20, uplink600  the same misses toward a fake upstream that answers after 20 ms
#               (a real uplink) or 600 ms (a satellite link), from four client addresses
#               with 4 x 1 000 queries outstanding (--uplink-queue N: 4 x N): the
#               servers' limits on pending queries, not the CPU, set the rate (the echo
#               does not forward: no row);
#               the "answered" column (NOERROR replies per second) is what the ratios of
#               these rows compare, as evicted or refused queries also count in q/s
#   missflood   misses answered per second while another client floods hits at
#               --flood-rate N q/s (default 60 000): bench/flood_rows.sh says how
#   tcp1k       a1k's queries over TCP (dnsperf -m tcp, each client one connection,
#               queries pipelined on it); the echo serves no TCP, so it is not run and
#               the base client setting is used
#   aaaa1k      AAAA queries over IPv6 (to the server's ULA address) for 1 000 cached names
#               that have an IPv4 and an IPv6 entry each
#   miss6       miss's queries over IPv6 (forwarded to the same IPv4 upstream)
#   startup     time from exec until the server is ready, 100 000 entries
#   denyload    the program nubrik_bench_deny: a 1 000 000-name deny list read and built
#               (ms), its bytes per name, the RSS it adds, and the cost of one check
#   mx1k, nx1k, rss100k, mix   MX hits, NXDOMAIN hits, peak RSS with 100 000 names of both
#               families and a negative entry each, and what a metered link pays for a
#               mix of today's clients' queries (bench/cache_rows.sh says how)
#   micro       (only when named) the Google Benchmark program nubrik_bench_query: decode,
#               lookup and reply build per query, no network, on the server's core
#   tls         (only when named) DNS over TLS, bench/tls_bench.py: bytes on the wire per
#               query between nubrik and its upstream over TLS against plain UDP (the same
#               answers), the first answer after a link flap (session resumed) against a
#               fresh daemon's, and misses answered per second over the one TLS connection
#               beside unbound forwarding over TLS to the same test server (a Python one)
# Servers (--servers, comma-separated): echo nubrik dnsmasq unbound
#
# Other options: --duration S (dnsperf -l, default 10), --server-cpu N, --upstream-cpu N,
# --client-cpus LIST (default: the least busy cores over one second, the server's first,
# then the upstream's, then one per dnsperf thread), --threads N (dnsperf -T, default 4),
# --uplink-queue N (queries outstanding per client address in uplink20 and uplink600,
# default 1000), --flood-rate N (missflood's hit flood, q/s), --clients N --queue N (the base client setting: dnsperf -c, default 8, and -q, default
# 100), --more-clients N --more-queue N (the larger setting, default -c 64 -q 500), --keep
# (keep the temp dir), --no-build, --before BIN (another nubrik binary, e.g. a build of an
# earlier commit, run as the server "before" exactly as nubrik is: --servers nubrik,before
# compares the two in one run).
#
# The client must not be the bottleneck. For every throughput workload the echo is driven
# first with both client settings (same threads, same cores); when the larger one raises
# the echo's rate by more than 5 %, the base setting was holding the client back and the
# larger one is used, else more clients no longer raise the rate and the base one is used.
# Every server of that workload is then driven with the chosen setting, and both echo
# figures are reported. The echo always runs, also when --servers leaves it out.
#
# Layout: two namespaces joined by a veth pair, 198.19.S.0/24 with S free at start-up (and
# fd00:198:19:S::/64 for the IPv6 workloads: the server ::1, dnsperf ::2):
#   server namespace  198.19.S.1  the server under test (port 53)
#   client namespace  198.19.S.2  dnsperf and the probes
#                     198.19.S.3  the fake upstream (port 53) every server forwards to
#                     198.19.S.4  the same answering after 20 ms, S.5 after 600 ms
#                     198.19.S.6  an upstream that never answers (miss2's first)
#                     198.19.S.10-13  the four client addresses of the uplink workloads
#                                     (missflood: S.10 floods hits, S.11 asks the misses)
# Everything is removed at exit. The benchmark reports figures; it never fails on them.
set -u
set -o pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build-bench"
py=/usr/bin/python3

duration=10
runs=1
only="a1k,a1kdeny,a100k,ptr1k,miss,miss2,uplink20,uplink600,missflood,tcp1k,aaaa1k,miss6,startup,denyload,mx1k,nx1k,rss100k,mix"
servers="echo,nubrik,dnsmasq,unbound"
server_cpu=""
upstream_cpu=""
client_cpus=""
threads=4
clients=8
queue=100
more_clients=64
more_queue=500
uplink_queue=1000
profile=0
keep=0
do_build=1
before=""
miss_names=3000000

while [ $# -gt 0 ]; do
    case "$1" in
        --quick) duration=3 ;;
        --duration) duration=$2; shift ;;
        --runs) runs=$2; shift ;;
        --only) only=$2; shift ;;
        --servers) servers=$2; shift ;;
        --server-cpu) server_cpu=$2; shift ;;
        --upstream-cpu) upstream_cpu=$2; shift ;;
        --client-cpus) client_cpus=$2; shift ;;
        --threads) threads=$2; shift ;;
        --clients) clients=$2; shift ;;
        --queue) queue=$2; shift ;;
        --more-clients) more_clients=$2; shift ;;
        --more-queue) more_queue=$2; shift ;;
        --uplink-queue) uplink_queue=$2; shift ;;
        --flood-rate) flood_rate_opt=$2; shift ;;
        --profile) profile=1 ;;
        --keep) keep=1 ;;
        --no-build) do_build=0 ;;
        --before) before=$(readlink -f "$2"); shift ;;
        -h|--help) sed -n '2,80p' "$0"; exit 0 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

[ "$(id -u)" -eq 0 ] || { echo "run as root (network namespaces, port 53)" >&2; exit 1; }

log() { echo "[bench] $*" >&2; }

# ---------------------------------------------------------------- tools and build
bash "$here/install-deps.sh" || exit 1
if [ $do_build -eq 1 ]; then
    log "building a Release binary in $build"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNUBRIK_TESTS=OFF >/dev/null &&
        cmake --build "$build" -j4 --target nubrik nubrik_udp_responder nubrik_bench_deny >/dev/null ||
        { echo "build failed" >&2; exit 1; }
fi
nubrik="$build/nubrik"
responder="$build/bench/nubrik_udp_responder"
[ -x "$nubrik" ] && [ -x "$responder" ] || { echo "missing $nubrik or $responder" >&2; exit 1; }

# ---------------------------------------------------------------- cores
# The cores sorted from the least busy to the busiest over one second (the machine may be
# shared); cores given on the command line are kept.
idle_cores() {
    local a b
    a=$(grep -E '^cpu[0-9]+ ' /proc/stat)
    sleep 1
    b=$(grep -E '^cpu[0-9]+ ' /proc/stat)
    paste <(echo "$a") <(echo "$b") | awk '{n = NF / 2; busy = 0; for (i = 2; i <= n; i++) if (i != 5 && i != 6) busy += $(n + i) - $i; print busy, substr($1, 4)}' |
        sort -n | awk '{print $2}'
}
if [ -z "$server_cpu" ] || [ -z "$upstream_cpu" ] || [ -z "$client_cpus" ]; then
    mapfile -t free_cores < <(idle_cores)
    for c in $server_cpu $upstream_cpu; do
        mapfile -t free_cores < <(printf '%s\n' "${free_cores[@]}" | grep -vx "$c")
    done
    next=0
    [ -n "$server_cpu" ] || { server_cpu=${free_cores[$next]}; next=$((next + 1)); }
    [ -n "$upstream_cpu" ] || { upstream_cpu=${free_cores[$next]}; next=$((next + 1)); }
    if [ -z "$client_cpus" ]; then
        client_cpus=$(printf '%s\n' "${free_cores[@]:$next:$threads}" | paste -sd,)
    fi
fi
log "server on CPU $server_cpu, upstream on CPU $upstream_cpu, dnsperf on CPUs $client_cpus"

# ---------------------------------------------------------------- namespaces
tmp=$(mktemp -d /tmp/nubrik-bench.XXXXXX)
ns_srv="nbench-s-$$"
ns_cli="nbench-c-$$"
lockdir=/tmp/nubrik-bench-subnets
subnet=""
started=()    # PIDs of every process this script started and has not ended yet

stop_pid() {
    local pid=$1
    kill "$pid" 2>/dev/null || return 0
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null
}

cleanup() {
    for pid in "${started[@]}"; do stop_pid "$pid"; done
    # Anything still inside the benchmark's namespaces was started by it (the detached
    # nubrik daemon among them).
    for ns in "$ns_srv" "$ns_cli"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do stop_pid "$pid"; done
    done
    ip netns del "$ns_srv" 2>/dev/null
    ip netns del "$ns_cli" 2>/dev/null
    [ -n "$subnet" ] && rmdir "$lockdir/$subnet" 2>/dev/null
    if [ $keep -eq 1 ]; then log "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$lockdir"
for s in $(seq 10 250); do
    if mkdir "$lockdir/$s" 2>/dev/null; then subnet=$s; break; fi
done
[ -n "$subnet" ] || { echo "no free subnet in $lockdir" >&2; exit 1; }
srv_ip=198.19.$subnet.1
cli_ip=198.19.$subnet.2
up_ip=198.19.$subnet.3
srv_ip6=fd00:198:19:$(printf %x "$subnet")::1
cli_ip6=fd00:198:19:$(printf %x "$subnet")::2
up20_ip=198.19.$subnet.4
up600_ip=198.19.$subnet.5
silent_ip=198.19.$subnet.6
uplink_clients=(198.19.$subnet.10 198.19.$subnet.11 198.19.$subnet.12 198.19.$subnet.13)
cur_up=$up_ip   # the upstream the next server forwards to
cur_first=""    # a server asked before it (miss2: the silent one), or none

ip netns add "$ns_srv" && ip netns add "$ns_cli" || exit 1
ip link add "nbs$$" type veth peer name "nbc$$" || exit 1
ip link set "nbs$$" netns "$ns_srv"
ip link set "nbc$$" netns "$ns_cli"
ip -n "$ns_srv" addr add "$srv_ip/24" dev "nbs$$"
ip -n "$ns_cli" addr add "$cli_ip/24" dev "nbc$$"
ip -n "$ns_cli" addr add "$up_ip/24" dev "nbc$$"
ip -n "$ns_srv" addr add "$srv_ip6/64" dev "nbs$$" nodad
ip -n "$ns_cli" addr add "$cli_ip6/64" dev "nbc$$" nodad
for a in "$up20_ip" "$up600_ip" "$silent_ip" "${uplink_clients[@]}"; do ip -n "$ns_cli" addr add "$a/24" dev "nbc$$"; done
for ns in "$ns_srv" "$ns_cli"; do ip -n "$ns" link set lo up; done
ip -n "$ns_srv" link set "nbs$$" up
ip -n "$ns_cli" link set "nbc$$" up

in_srv() { ip netns exec "$ns_srv" "$@"; }
in_cli() { ip netns exec "$ns_cli" "$@"; }

# The fake upstream, for the whole run.
ip netns exec "$ns_cli" taskset -c "$upstream_cpu" "$responder" answer "$up_ip" 53 \
    >"$tmp/upstream.log" 2>&1 &
upstream_pid=$!
started+=("$upstream_pid")
for d in 20 600; do
    a=up${d}_ip
    ip netns exec "$ns_cli" taskset -c "$upstream_cpu" "$responder" delay "${!a}" 53 "$d" \
        >"$tmp/upstream-$d.log" 2>&1 &
    started+=("$!")
done
# The silent one: answers an hour late, so never within a run (and its port is open: no
# ICMP error tells the servers it is not there).
ip netns exec "$ns_cli" taskset -c "$upstream_cpu" "$responder" delay "$silent_ip" 53 3600000 \
    >"$tmp/upstream-silent.log" 2>&1 &
started+=("$!")

probe() {  # probe NAME MS: 0 once the server answers NAME (or anything, for "-")
    in_cli "$responder" probe "$srv_ip" 53 "$1" "$2"
}

# ---------------------------------------------------------------- data
declare -A data_dir
need_hits6() {  # need_hits6 N: the data set of N names with both families, generated once
    local n=$1
    if [ -z "${data_dir[6-$n]:-}" ]; then
        data_dir[6-$n]="$tmp/data6-$n"
        log "generating $n entries of both families"
        $py "$here/gen_data.py" hits6 "${data_dir[6-$n]}" "$n" || exit 1
    fi
}
need_hits() {  # need_hits N: the data set of N entries, generated once
    local n=$1
    if [ -z "${data_dir[$n]:-}" ]; then
        data_dir[$n]="$tmp/data-$n"
        log "generating $n entries"
        $py "$here/gen_data.py" hits "${data_dir[$n]}" "$n" || exit 1
    fi
}
need_deny() {  # the deny list of 1 000 000 names, generated once
    if [ ! -f "$tmp/deny-1m" ]; then
        log "generating a deny list of 1000000 names"
        "$build/bench/nubrik_bench_deny" --write "$tmp/deny-1m" 1000000 || exit 1
    fi
}
need_miss() {
    if [ ! -f "$tmp/miss/q-miss" ]; then
        log "generating $miss_names unique names"
        $py "$here/gen_data.py" miss "$tmp/miss" "$miss_names" || exit 1
    fi
}

# ---------------------------------------------------------------- servers
server_pid=""
echo_addr=0.0.0.0  # where the echo listens: "::" (both families) for the IPv6 workloads
run_dir=""

# start_server SERVER DATADIR: starts SERVER on the server core with the data of DATADIR
# ("" for an empty cache), sets server_pid; returns non-zero when it did not come up.
start_server() {
    local server=$1 data=$2
    run_dir=$(mktemp -d "$tmp/run.XXXXXX")
    case "$server" in
        echo)
            ip netns exec "$ns_srv" taskset -c "$server_cpu" "$responder" echo "$echo_addr" 53 \
                >"$run_dir/server.log" 2>&1 &
            server_pid=$!
            ;;
        nubrik|before)
            write_nubrik_conf "$data"
            # Detached, as in production (in the foreground the debug log would go to
            # stderr). The parent exits 0 once the socket is bound and the cache purged;
            # the daemon is then the only nubrik in the server namespace.
            in_srv taskset -c "$server_cpu" "$(nubrik_bin)" -c "$run_dir/nubrik.conf" ||
                { log "nubrik did not start"; return 1; }
            server_pid=$(nubrik_pid)
            [ -n "$server_pid" ] || { log "nubrik daemon not found"; return 1; }
            ;;
        dnsmasq)
            ip netns exec "$ns_srv" taskset -c "$server_cpu" /usr/sbin/dnsmasq $(dnsmasq_args "$data") \
                >"$run_dir/server.log" 2>&1 &
            server_pid=$!
            ;;
        unbound)
            write_unbound_conf "$data"
            ip netns exec "$ns_srv" taskset -c "$server_cpu" /usr/sbin/unbound -d -c "$run_dir/unbound.conf" \
                >"$run_dir/server.log" 2>&1 &
            server_pid=$!
            ;;
    esac
    started+=("$server_pid")
    # Ready when it answers a cached name (a forwarded one for an empty cache).
    local name="-"
    if [ "$server" != echo ]; then
        if [ -n "$data" ]; then name=host0.bench.example; else name=ready.probe.example; fi
    fi
    probe "$name" 60000 || { log "$server did not answer"; return 1; }
}

forget_pid() {  # forget_pid PID: PID has ended, cleanup need not stop it
    local kept=() pid
    for pid in "${started[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
    started=("${kept[@]}")
}

stop_server() {
    [ -n "$server_pid" ] || return 0
    stop_pid "$server_pid"
    forget_pid "$server_pid"
    server_pid=""
}

nubrik_bin() {  # the binary of the server being run: this build's, or --before's
    if [ "$server" = before ]; then echo "$before"; else echo "$nubrik"; fi
}

nubrik_pid() {  # the nubrik daemon (this build's or --before's) in the server namespace
    local pid bin
    bin=$(nubrik_bin)
    for pid in $(ip netns pids "$ns_srv"); do
        [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$bin" ] && { echo "$pid"; return; }
    done
}

write_nubrik_conf() {
    local data=$1
    if [ -n "$data" ]; then cp "$data/cache" "$run_dir/cache"; else : >"$run_dir/cache"; fi
    : >"$run_dir/hosts"
    cat >"$run_dir/nubrik.conf" <<EOF
name_server ${cur_first:+$cur_first,}$cur_up
ppp_detect no
ppp_dev $run_dir/ppp.pid
purge_time 31536000
cache_file $run_dir/cache
hosts_file $run_dir/hosts
deny_file ${deny_list:-$run_dir/deny}
dhcp_lease_file $run_dir/leases
EOF
}

dnsmasq_args() {
    local data=$1
    # No config file, no /etc/hosts, no resolv.conf: only what is given here. Listens on
    # the server namespace's address only; forwards to the fake upstream; default cache.
    echo --conf-file=/dev/null --keep-in-foreground --no-hosts --no-resolv --no-poll \
        --user=root --group=root --pid-file="$run_dir/dnsmasq.pid" \
        --listen-address="$srv_ip" --listen-address="$srv_ip6" --bind-interfaces --port=53 \
        ${cur_first:+--strict-order --server=$cur_first} --server="$cur_up" --log-facility="$run_dir/dnsmasq.log" \
        ${dnsmasq_extra:-}
    if [ -n "$data" ]; then echo --addn-hosts="$data/hosts"; fi
}

write_unbound_conf() {
    local data=$1
    cat >"$run_dir/unbound.conf" <<EOF
server:
  num-threads: 1
  interface: $srv_ip
  interface: $srv_ip6
  port: 53
  do-ip6: yes
  access-control: 198.18.0.0/15 allow
  access-control: fd00::/8 allow
  do-not-query-localhost: no
  username: ""
  chroot: ""
  directory: "$run_dir"
  pidfile: "$run_dir/unbound.pid"
  use-syslog: no
  logfile: ""
  verbosity: 0
  do-daemonize: no
  module-config: "iterator"
  prefetch: no
  qname-minimisation: no
  so-reuseport: no
EOF
    [ -n "$data" ] && echo "include: \"$data/unbound.conf\"" >>"$run_dir/unbound.conf"
    cat >>"$run_dir/unbound.conf" <<EOF
forward-zone:
  name: "."
${cur_first:+  forward-addr: $cur_first
}  forward-addr: $cur_up
remote-control:
  control-enable: no
EOF
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
peak_rss_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null; }

# ---------------------------------------------------------------- measurements
# The two client settings: dnsperf clients (-c) and queries outstanding (-q).
declare -A setting_clients=([base]=$clients [more]=$more_clients)
declare -A setting_queue=([base]=$queue [more]=$more_queue)
declare -A chosen   # chosen[workload] = base or more, from the echo's two rates
setting_text() { echo "-T $threads -c ${setting_clients[$1]} -q ${setting_queue[$1]}"; }

# The share of NOERROR replies (in %) of a dnsperf report's "Response codes:" line, which
# precedes its "Queries per second:": an error reply (an evicted or refused query) counts
# in q/s but is no answer.
noerror_awk='/Response codes:/ {noerror = 0; for (i = 1; i < NF; i++) if ($i == "NOERROR") {v = $(i + 2); gsub(/[(),%]/, "", v); noerror = v}}'

# drive QUERYFILE OUTFILE SETTING [MODE]: one dnsperf run against the server; prints
# "qps latency_us lost% answered_qps" (answered: NOERROR replies per second)
drive() {
    local queries=$1 out=$2 setting=$3 mode=${4:-udp} target=${5:-$srv_ip}
    in_cli taskset -c "$client_cpus" dnsperf -m "$mode" -s "$target" -p 53 -d "$queries" -l "$duration" \
        -T "$threads" -c "${setting_clients[$setting]}" -q "${setting_queue[$setting]}" -S 1 >"$out" 2>&1
    awk "$noerror_awk"'
         /Queries per second:/ {q=$4; ok=$4 * noerror / 100}
         /Average Latency \(s\):/ {l=$4 * 1e6}
         /Queries lost:/ {gsub(/[()%]/, "", $4); lost=$4}
         END {if (q == "") print "- - - -"; else printf "%.0f %.0f %s %.0f\n", q, l, lost, ok}' "$out"
}

# drive_uplink QUERYFILE OUTFILE: four dnsperf runs at once, one per client address (one
# thread, 16 clients, $uplink_queue queries outstanding, 2 s time-out each), the query file split
# between them; prints "qps latency_us lost% answered_qps" of the four together.
drive_uplink() {
    local queries=$1 out=$2 i pids=()
    for i in 0 1 2 3; do
        awk -v i="$i" 'NR % 4 == i' "$queries" >"$out.q$i"
        in_cli taskset -c "$client_cpus" dnsperf -s "$srv_ip" -p 53 -a "${uplink_clients[$i]}" -d "$out.q$i" \
            -l "$duration" -T 1 -c 16 -q "$uplink_queue" -t 2 -S 1 >"$out.$i" 2>&1 &
        pids+=("$!")
    done
    for i in "${pids[@]}"; do wait "$i"; done
    cat "$out".[0-3] >"$out"
    rm -f "$out".q[0-3]
    awk "$noerror_awk"'
         /Queries per second:/ {q += $4; ok += $4 * noerror / 100; n++}
         /Average Latency \(s\):/ {l += $4 * 1e6}
         /Queries sent:/ {sent += $3}
         /Queries lost:/ {lost += $3}
         END {if (n < 4) print "- - - -"; else printf "%.0f %.0f %.2f %.0f\n", q, l / n, sent ? 100 * lost / sent : 0, ok}' "$out"
}

declare -A result   # result[workload,server] = "qps latency rss lost answered_qps" (medians)
median() { grep -v '^$' | sort -n | awk '{v[NR]=$1} END {if (NR == 0) print "-"; else print v[int((NR + 1) / 2)]}'; }

throughput() {  # throughput WORKLOAD SERVER SETTING: results under result[WORKLOAD,SERVER]
    local workload=$1 server=$2 setting=$3 data="" queries mode=udp target=$srv_ip
    echo_addr=0.0.0.0
    deny_list=""
    case "$workload" in
        a1k) need_hits 1000; data=${data_dir[1000]}; queries=$data/q-a ;;
        a1kdeny) need_hits 1000; need_deny; data=${data_dir[1000]}; queries=$data/q-a; deny_list=$tmp/deny-1m ;;
        tcp1k) need_hits 1000; data=${data_dir[1000]}; queries=$data/q-a; mode=tcp ;;
        a100k) need_hits 100000; data=${data_dir[100000]}; queries=$data/q-a ;;
        ptr1k) need_hits 1000; data=${data_dir[1000]}; queries=$data/q-ptr ;;
        miss|miss2) need_miss; queries=$tmp/miss/q-miss ;;
        uplink20|uplink600) need_miss; queries=$tmp/miss/q-miss ;;
        aaaa1k) need_hits6 1000; data=${data_dir[6-1000]}; queries=$data/q-aaaa; target=$srv_ip6; echo_addr=:: ;;
        miss6) need_miss; queries=$tmp/miss/q-miss; target=$srv_ip6; echo_addr=:: ;;
        mx1k|nx1k) need_learned; queries=$cache_rows_dir/q-$workload ;;
    esac
    case "$workload" in
        uplink20) cur_up=$up20_ip ;;
        uplink600) cur_up=$up600_ip ;;
        *) cur_up=$up_ip ;;
    esac
    cur_first=""
    [ "$workload" = miss2 ] && cur_first=$silent_ip
    local qs=() ls=() rs=() lost=() oks=() r
    for r in $(seq "$runs"); do
        [[ $workload == [mn]x1k ]] && dnsmasq_extra="--cache-size=10000"
        if ! start_server "$server" "$data"; then stop_server; continue; fi
        # MX and NXDOMAIN hits: every server first learns the answers from the upstream.
        [[ $workload == [mn]x1k && $server != echo ]] && log "$workload $server: learned $(learn "$queries") answers"
        dnsmasq_extra=""
        local prof_pid=""
        if [ $profile -eq 1 ] && [ "$server" = nubrik ]; then
            perf record -g -o "$tmp/perf-$workload.data" -p "$server_pid" -- \
                sleep "$(( duration > 2 ? duration - 1 : duration ))" >/dev/null 2>&1 &
            prof_pid=$!
            started+=("$prof_pid")
        fi
        local line ticks0 ticks1 rss busy
        ticks0=$(cpu_ticks "$server_pid")
        if [ "$setting" = uplink ]; then
            line=$(drive_uplink "$queries" "$tmp/dnsperf-$workload-$server-$r.txt")
        else
            line=$(drive "$queries" "$tmp/dnsperf-$workload-$server-$r.txt" "$setting" "$mode" "$target")
        fi
        ticks1=$(cpu_ticks "$server_pid")
        rss=$(peak_rss_kb "$server_pid")
        # Share of its core the server used during the run: near 100 % means the server,
        # not the clients or the network, set the rate.
        busy=$(awk -v t=$((ticks1 - ticks0)) -v hz="$(getconf CLK_TCK)" -v d="$duration" \
            'BEGIN {printf "%.0f", 100 * t / hz / d}')
        if [ -n "$prof_pid" ]; then
            wait "$prof_pid"
            forget_pid "$prof_pid"
            log "perf profile of nubrik ($workload):"
            perf report -i "$tmp/perf-$workload.data" --stdio --no-children --percent-limit 0.5 \
                --sort symbol -g none 2>/dev/null | grep -E '^ +[0-9]' | sed -E 's/( +-)+ *$//' | head -25 >&2
        fi
        stop_server
        read -r q l lo ok <<<"$line"
        # The answers must be real ones: the response codes and the reply size show it.
        log "$workload $server: $(grep -E 'Response codes:|Average packet size:' \
            "$tmp/dnsperf-$workload-$server-$r.txt" | sed -E 's/^ +//; s/ +/ /g' | paste -sd';')"
        if [ "$workload" = miss ] || [ "$workload" = miss2 ] || [ "$workload" = miss6 ]; then
            # Every miss grows the cache: the rate of the first and the last full second
            # shows whether the server slows down as it grows.
            log "miss $server per-second q/s: $(awk '/^[0-9]+\.[0-9]+: [0-9.]+$/ {r[++n] = $2}
                END {if (n >= 2) printf "first %.0f, last %.0f", r[1], r[n]; else print "-"}' \
                "$tmp/dnsperf-$workload-$server-$r.txt")"
        fi
        local shown
        if [ "$setting" = uplink ]; then shown="4 x dnsperf -T 1 -c 16 -q $uplink_queue -t 2"; else shown=$(setting_text "$setting"); fi
        log "$workload $server ($shown) run $r: $q q/s ($ok answered), $l us, lost $lo %, peak RSS ${rss:-?} kB, server CPU $busy %"
        qs+=("$q"); ls+=("$l"); rs+=("${rss:--}"); lost+=("$lo"); oks+=("$ok")
    done
    result[$workload,$server]="$(printf '%s\n' "${qs[@]}" | median) $(printf '%s\n' "${ls[@]}" | median) $(printf '%s\n' "${rs[@]}" | median) $(printf '%s\n' "${lost[@]}" | median) $(printf '%s\n' "${oks[@]}" | median)"
}

now_ns() { date +%s%N; }

# Start-up with 100 000 entries. Two times from exec: until ready, which for nubrik is the
# parent's exit with status 0 (socket bound, cache purged, daemon detached) and which the
# peers do not signal; and until the first answer to a query for the last name of the
# data, which every server gives and which the ratios compare.
startup() {  # startup SERVER
    deny_list=""
    local server=$1 ready=() first=() r
    need_hits 100000
    local data=${data_dir[100000]}
    for r in $(seq "$runs"); do
        run_dir=$(mktemp -d "$tmp/run.XXXXXX")
        local t0 t1 t2
        case "$server" in
            nubrik|before)
                write_nubrik_conf "$data"
                t0=$(now_ns)
                in_srv taskset -c "$server_cpu" "$(nubrik_bin)" -c "$run_dir/nubrik.conf" ||
                    { log "nubrik did not start"; continue; }
                t1=$(now_ns)
                server_pid=$(nubrik_pid)
                started+=("$server_pid")
                ;;
            dnsmasq|unbound)
                [ "$server" = unbound ] && write_unbound_conf "$data"
                t0=$(now_ns)
                if [ "$server" = dnsmasq ]; then
                    ip netns exec "$ns_srv" taskset -c "$server_cpu" /usr/sbin/dnsmasq $(dnsmasq_args "$data") \
                        >"$run_dir/server.log" 2>&1 &
                else
                    ip netns exec "$ns_srv" taskset -c "$server_cpu" /usr/sbin/unbound -d -c "$run_dir/unbound.conf" \
                        >"$run_dir/server.log" 2>&1 &
                fi
                server_pid=$!
                started+=("$server_pid")
                t1=""
                ;;
            *) return ;;
        esac
        local answered="?"
        if probe host99999.bench.example 60000; then
            t2=$(now_ns)
            answered=$(( (t2 - t0) / 1000000 ))
            first+=("$answered")
        else
            log "$server did not answer"
        fi
        [ -n "$t1" ] && ready+=("$(( (t1 - t0) / 1000000 ))")
        log "$server start-up run $r: ${t1:+parent exit after $(( (t1 - t0) / 1000000 )) ms, }first answer after $answered ms, peak RSS $(peak_rss_kb "$server_pid") kB"
        stop_server
    done
    result[startup,$server]="$(printf '%s\n' "${ready[@]}" | median) $(printf '%s\n' "${first[@]}" | median)"
}

IFS=, read -r -a workload_list <<<"$only"
IFS=, read -r -a server_list <<<"$servers"
for s in "${server_list[@]}"; do
    case "$s" in
        echo|nubrik|dnsmasq|unbound) ;;
        before) [ -x "${before:-}" ] || { echo "server before needs --before BIN" >&2; exit 2; } ;;
        *) echo "unknown server $s" >&2; exit 2 ;;
    esac
done
# calibrate WORKLOAD: the echo with both client settings; sets chosen[WORKLOAD] and
# result[WORKLOAD,echo] (the chosen setting's figures).
calibrate() {
    local w=$1 base more
    throughput "$w" echo base
    result[$w,echo-base]=${result[$w,echo]:-}
    throughput "$w" echo more
    result[$w,echo-more]=${result[$w,echo]:-}
    base=$(field "$w,echo-base" 1)
    more=$(field "$w,echo-more" 1)
    chosen[$w]=$(awk -v b="$base" -v m="$more" 'BEGIN {print (b == "-" || (m != "-" && m > 1.05 * b)) ? "more" : "base"}')
    result[$w,echo]=${result[$w,echo-${chosen[$w]}]}
    log "$w echo: $base q/s with $(setting_text base), $more q/s with $(setting_text more); using $(setting_text "${chosen[$w]}")"
}

source "$here/cache_rows.sh"
source "$here/flood_rows.sh"
field() { local v=${result[$1]:-}; [ -n "$v" ] || { echo "-"; return; }; echo "$v" | awk -v i="$2" '{print $i}'; }

for w in "${workload_list[@]}"; do
    case "$w" in
        a1k|a100k|ptr1k|miss|aaaa1k|miss6|mx1k|nx1k) calibrate "$w" ;;
        miss2) chosen[$w]=${chosen[miss]:-base} ;;
        tcp1k) chosen[$w]=base ;;
        a1kdeny) chosen[$w]=${chosen[a1k]:-base} ;;
    esac
    for s in "${server_list[@]}"; do
        case "$w" in
            startup) startup "$s" ;;
            uplink20|uplink600) [ "$s" = echo ] || throughput "$w" "$s" uplink ;;
            missflood) [ "$s" = echo ] || missflood_row "$s" ;;
            a1k|a100k|ptr1k|miss|miss2|tcp1k|aaaa1k|miss6|mx1k|nx1k) [ "$s" = echo ] || throughput "$w" "$s" "${chosen[$w]}" ;;
            rss100k) cache_rss "$s" ;;
            mix) mix_row "$s" ;;
            a1kdeny) if [ "$s" = nubrik ] || [ "$s" = before ]; then throughput "$w" "$s" "${chosen[$w]}"; fi ;;
            micro|denyload|tls) ;;
            *) echo "unknown workload $w" >&2; exit 2 ;;
        esac
    done
done

if [[ ",$only," == *,micro,* ]]; then
    if [ $do_build -eq 1 ]; then
        cmake --build "$build" -j4 --target nubrik_bench_query >/dev/null ||
            log "nubrik_bench_query not built (Google Benchmark missing?)"
    fi
    if [ -x "$build/bench/nubrik_bench_query" ]; then
        taskset -c "$server_cpu" "$build/bench/nubrik_bench_query" 2>&1 | grep -E '^(BM_|---|Benchmark)'
    fi
fi

if [[ ",$only," == *,denyload,* ]] && [ -x "$build/bench/nubrik_bench_deny" ]; then
    denyload_out=$(taskset -c "$server_cpu" "$build/bench/nubrik_bench_deny" 1000000 2>&1)
fi
if [[ ",$only," == *,tls,* ]]; then
    $py "$here/tls_bench.py" "$nubrik" --duration "$duration"
fi

# ---------------------------------------------------------------- report
ratio() {  # ratio A B: A / B with two decimals, "-" when either is missing
    awk -v a="$1" -v b="$2" 'BEGIN {if (a == "-" || b == "-" || a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b}'
}
echo
echo "nubrik benchmark: ${duration} s dnsperf runs on CPUs $client_cpus, server on CPU $server_cpu, upstream on CPU $upstream_cpu, median of $runs"
if [[ ",$only," =~ ,(a1k|a1kdeny|a100k|ptr1k|miss|miss2|uplink20|uplink600|missflood|tcp1k|aaaa1k|miss6|mx1k|nx1k), ]]; then
    echo "client settings: base $(setting_text base), more $(setting_text more); per workload the echo's rate with each, and the one every server was driven with:"
    printf '%-8s %12s %12s %8s\n' workload echo_base echo_more used
    for w in "${workload_list[@]}"; do
        [ -n "${chosen[$w]:-}" ] || continue
        printf '%-8s %12s %12s %8s\n' "$w" "$(field "$w,echo-base" 1)" "$(field "$w,echo-more" 1)" "${chosen[$w]}"
    done
    echo
    printf '%-9s %-8s %10s %10s %10s %10s %7s %9s %9s %9s\n' workload server "q/s" "answered" "avg_us" "peakRSS_kB" "lost%" "x_echo" "x_dnsmasq" "x_unbound"
fi
for w in "${workload_list[@]}"; do
    [ "$w" = startup ] || [ "$w" = micro ] || [ "$w" = denyload ] || [ "$w" = tls ] || [ "$w" = rss100k ] || [ "$w" = mix ] && continue
    # The echo first (it always runs), then the other servers in their order.
    for s in echo $(printf '%s\n' "${server_list[@]}" | grep -vx echo); do
        [[ ( $w == uplink* || $w == missflood ) && $s == echo ]] && continue
        [[ $w == a1kdeny && $s != nubrik && $s != before ]] && continue
        q=$(field "$w,$s" 1)
        # Behind a slow uplink the answers count: the ratios compare answered queries there.
        c=1
        [[ $w == uplink* || $w == missflood ]] && c=5
        printf "%-9s %-8s %10s %10s %10s %10s %7s %9s %9s %9s\n" "$w" "$s" "$q" "$(field "$w,$s" 5)" "$(field "$w,$s" 2)" \
            "$(field "$w,$s" 3)" "$(field "$w,$s" 4)" "$(ratio "$(field "$w,$s" $c)" "$(field "$w,echo" $c)")" \
            "$(ratio "$(field "$w,$s" $c)" "$(field "$w,dnsmasq" $c)")" "$(ratio "$(field "$w,$s" $c)" "$(field "$w,unbound" $c)")"
    done
done
if [[ ",$only," == *,startup,* ]]; then
    echo
    echo "start-up with 100000 entries, ms from exec (ready: nubrik's parent exits 0; first answer: for the last name)"
    printf '%-8s %8s %13s %9s %9s\n' server ready first_answer x_dnsmasq x_unbound
    for s in "${server_list[@]}"; do
        [ "$s" = echo ] && continue
        t=$(field "startup,$s" 2)
        printf '%-8s %8s %13s %9s %9s\n' "$s" "$(field "startup,$s" 1)" "$t" \
            "$(ratio "$t" "$(field startup,dnsmasq 2)")" "$(ratio "$t" "$(field startup,unbound 2)")"
    done
    echo "(x_ columns: start-up time relative to the peer's; below 1 is faster)"
fi
if [[ ",$only," == *,a1kdeny,* ]] && [[ ",$only," == *,a1k,* ]]; then
    echo
    echo "hit path with a 1000000-name deny list (a1kdeny) against without (a1k), same run:"
    for s in nubrik before; do
        [ -n "${result[a1kdeny,$s]:-}" ] || continue
        echo "$s: $(field "a1kdeny,$s" 1) q/s, $(field "a1kdeny,$s" 2) us with the list; $(field "a1k,$s" 1) q/s, $(field "a1k,$s" 2) us without; ratio $(ratio "$(field "a1kdeny,$s" 1)" "$(field "a1k,$s" 1)"); peak RSS $(field "a1kdeny,$s" 3) kB against $(field "a1k,$s" 3) kB"
    done
fi
if [ -n "${denyload_out:-}" ]; then
    echo
    echo "deny list of 1000000 names (nubrik_bench_deny, on the server's core):"
    echo "$denyload_out"
fi
cache_rows_report
missflood_report
