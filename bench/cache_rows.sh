# The cache's workloads beyond addresses, sourced by bench/run.sh (its namespaces, servers,
# start_server, drive and result table are used as they are):
#
#   mx1k     MX queries for 1 000 names, after one pass over them (dnsperf -n 1) taught
#            every server the answers of the fake upstream: MX hits
#   nx1k     A queries for 1 000 names the upstream says do not exist (NXDOMAIN with an
#            SOA, TTL 3600), learned the same way: negative hits
#   rss100k  100 000 names with both families and a negative entry each (A, AAAA and
#            the NXDOMAIN of nx<i>.neg.bench.example: 300 000 answers) learned from the
#            upstream in one pass; the server's peak RSS then, beside dnsmasq's with the
#            same answers in its cache (--cache-size=400000); for nubrik also after a
#            restart with the cache file it wrote
#   mix      what a metered link pays (bench/mix_bench.py): a mix of what today's clients
#            ask (about 20 000 queries over about 2 700 names), replayed twice against an
#            empty cache, the link up, toward the mix's own upstream (198.19.S.7, which
#            counts); upstream queries and bytes per 1 000 client queries per pass, and
#            the answers that miss addresses or give a wrong PTR
#
# dnsmasq keeps what it learns in its cache: these rows give it --cache-size=10000 (the
# mix, mx1k, nx1k) or 400000 (rss100k) instead of the default 150 names.

cache_rows_dir=""
mix_ip=""
declare -A rss_result   # rss_result[server] = "answers_learned peak_kB restart_kB cache_lines"
declare -A mix_result   # mix_result[server] = the replay's lines, one per pass

need_learned() {  # the query files of mx1k, nx1k and rss100k, generated once
    [ -n "$cache_rows_dir" ] && return
    cache_rows_dir=$tmp/cache-rows
    mkdir -p "$cache_rows_dir"
    awk 'BEGIN {for (i = 0; i < 1000; i++) print "mail" i ".bench.example MX"}' >"$cache_rows_dir/q-mx1k"
    awk 'BEGIN {for (i = 0; i < 1000; i++) print "nx" i ".neg.bench.example A"}' >"$cache_rows_dir/q-nx1k"
    awk 'BEGIN {for (i = 0; i < 100000; i++) {print "host" i ".bench.example A"; print "host" i ".bench.example AAAA";
                 print "nx" i ".neg.bench.example A"}}' >"$cache_rows_dir/q-learn100k"
}

# learn QUERYFILE: asks the running server every query of the file once (so that it learns
# the upstream's answers); prints dnsperf's count of completed queries
learn() {
    in_cli taskset -c "$client_cpus" dnsperf -s "$srv_ip" -p 53 -d "$1" -n 1 -T 1 -c 8 -q 100 -t 5 -S 0 \
        >"$run_dir/learn.txt" 2>&1
    awk '/Queries completed:/ {print $3}' "$run_dir/learn.txt"
}

# cache_rss SERVER: rss100k for one server (nubrik, before or dnsmasq)
cache_rss() {
    local server=$1 learned peak restart="-" lines="-" saved
    case "$server" in nubrik|before|dnsmasq) ;; *) return ;; esac
    need_learned
    cur_up=$up_ip cur_first="" deny_list=""
    dnsmasq_extra="--cache-size=400000"
    if ! start_server "$server" ""; then stop_server; dnsmasq_extra=""; return; fi
    learned=$(learn "$cache_rows_dir/q-learn100k")
    peak=$(peak_rss_kb "$server_pid")
    log "rss100k $server: $learned of 300000 answers learned, peak RSS $peak kB"
    if [ "$server" != dnsmasq ]; then
        saved=$tmp/rss100k-$server
        mkdir -p "$saved"
        stop_server  # SIGTERM: the cache file is complete on the disk
        cp "$run_dir/cache" "$saved/cache"
        lines=$(wc -l <"$saved/cache")
        if start_server "$server" "$saved"; then
            restart=$(peak_rss_kb "$server_pid")
            log "rss100k $server: restarted with its $lines-line cache file, peak RSS $restart kB"
        fi
    fi
    stop_server
    dnsmasq_extra=""
    rss_result[$server]="$learned $peak $restart $lines"
}

start_mix_upstream() {  # the mix's upstream on 198.19.S.7, once for the run
    [ -n "$mix_ip" ] && return
    mix_ip=198.19.$subnet.7
    ip -n "$ns_cli" addr add "$mix_ip/24" dev "nbc$$"
    ip netns exec "$ns_cli" taskset -c "$upstream_cpu" $py "$here/mix_bench.py" upstream "$mix_ip" \
        >"$tmp/upstream-mix.log" 2>&1 &
    started+=("$!")
    # Ready before any server forwards to it (a lost first query would wait on a server's
    # pending list).
    in_cli $py "$here/mix_bench.py" stats "$mix_ip" >/dev/null || log "the mix upstream does not answer"
}

# mix_row SERVER: the mix replayed twice against SERVER with an empty cache
mix_row() {
    local server=$1
    [ "$server" = echo ] && return
    start_mix_upstream
    cur_up=$mix_ip cur_first="" deny_list=""
    dnsmasq_extra="--cache-size=10000"
    if start_server "$server" ""; then
        mix_result[$server]=$(in_cli taskset -c "$client_cpus" $py "$here/mix_bench.py" replay "$srv_ip" "$mix_ip" \
            --label "$server")
        log "mix $server: $(echo "${mix_result[$server]}" | paste -sd';')"
    fi
    stop_server
    dnsmasq_extra=""
    cur_up=$up_ip
}

cache_rows_report() {
    local s
    if [ -n "${!rss_result[*]}" ]; then
        echo
        echo "rss100k: 100000 names, A + AAAA + one NXDOMAIN each (300000 answers) learned from the upstream in one pass"
        printf '%-8s %9s %14s %17s %12s\n' server learned peakRSS_kB restart_RSS_kB cache_lines
        for s in "${server_list[@]}"; do
            [ -n "${rss_result[$s]:-}" ] || continue
            read -r a b c d <<<"${rss_result[$s]}"
            printf '%-8s %9s %14s %17s %12s\n' "$s" "$a" "$b" "$c" "$d"
        done
    fi
    if [ -n "${!mix_result[*]}" ]; then
        echo
        echo "metered-link mix ($($py "$here/mix_bench.py" describe)), replayed twice, empty cache at the start;"
        echo "upstream queries and bytes (IP and UDP headers, both directions) per 1000 client queries:"
        printf '%-8s %4s %8s %10s %10s %8s %9s %6s %10s %7s\n' server pass queries up_q/1k up_B/1k partial wrong_ptr wrong unanswered seconds
        for s in "${server_list[@]}"; do
            [ -n "${mix_result[$s]:-}" ] || continue
            echo "${mix_result[$s]}" | awk '{printf "%-8s %4s %8s %10s %10s %8s %9s %6s %10s %7s\n", $1, $2, $3, $4, $5, $6, $7, $8, $9, $10}'
        done
    fi
}
