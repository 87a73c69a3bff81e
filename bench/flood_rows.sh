# The workload of misses under a hit flood, sourced by bench/run.sh (its namespaces,
# servers, start_server and result table are used as they are):
#
#   missflood  one client address (198.19.S.10) floods A queries for the 1 000 cached
#              names at --flood-rate queries a second (dnsperf -Q, default 60 000) while
#              another (198.19.S.11) asks unique names, every one a miss, as fast as they
#              are answered (dnsperf -T 2 -c 8 -q 100): the misses answered per second
#              while the flood runs, the misses' latency, and the hit rate the flood
#              reached. The servers hold the 1 000 names as in a1k.

flood_rate=${flood_rate_opt:-60000}
declare -A flood_reached   # flood_reached[server] = hits a second the flood reached

# missflood_row SERVER: results under result[missflood,SERVER] (the misses' figures) and
# flood_reached[SERVER].
missflood_row() {
    local server=$1 data queries r qs=() ls=() rs=() lost=() oks=() fl=()
    need_hits 1000
    need_miss
    data=${data_dir[1000]}
    queries=$tmp/miss/q-miss
    cur_up=$up_ip
    cur_first=""
    deny_list=""
    for r in $(seq "$runs"); do
        if ! start_server "$server" "$data"; then stop_server; continue; fi
        local out=$tmp/dnsperf-missflood-$server-$r.txt fpid line flood rss
        in_cli taskset -c "$client_cpus" dnsperf -s "$srv_ip" -p 53 -a "${uplink_clients[0]}" -d "$data/q-a" \
            -l "$duration" -T 2 -c 8 -q 500 -Q "$flood_rate" -S 1 >"$out.flood" 2>&1 &
        fpid=$!
        started+=("$fpid")
        in_cli taskset -c "$client_cpus" dnsperf -s "$srv_ip" -p 53 -a "${uplink_clients[1]}" -d "$queries" \
            -l "$duration" -T 2 -c 8 -q 100 -S 1 >"$out" 2>&1
        wait "$fpid"
        forget_pid "$fpid"
        rss=$(peak_rss_kb "$server_pid")
        stop_server
        line=$(awk "$noerror_awk"'
             /Queries per second:/ {q=$4; ok=$4 * noerror / 100}
             /Average Latency \(s\):/ {l=$4 * 1e6}
             /Queries lost:/ {gsub(/[()%]/, "", $4); lost=$4}
             END {if (q == "") print "- - - -"; else printf "%.0f %.0f %s %.0f\n", q, l, lost, ok}' "$out")
        flood=$(awk "$noerror_awk"'/Queries per second:/ {printf "%.0f", $4 * noerror / 100}' "$out.flood")
        read -r q l lo ok <<<"$line"
        log "missflood $server run $r: misses $q q/s ($ok answered), $l us, lost $lo %; hit flood answered ${flood:--} q/s; peak RSS ${rss:-?} kB"
        qs+=("$q"); ls+=("$l"); rs+=("${rss:--}"); lost+=("$lo"); oks+=("$ok"); fl+=("${flood:--}")
    done
    result[missflood,$server]="$(printf '%s\n' "${qs[@]}" | median) $(printf '%s\n' "${ls[@]}" | median) $(printf '%s\n' "${rs[@]}" | median) $(printf '%s\n' "${lost[@]}" | median) $(printf '%s\n' "${oks[@]}" | median)"
    flood_reached[$server]=$(printf '%s\n' "${fl[@]}" | median)
}

# missflood_report: the hit rate each server's flood reached (its misses are in the table).
missflood_report() {
    [[ ",$only," == *,missflood,* ]] || return 0
    echo
    echo "missflood: misses answered per second (the table's row) while another client floods hits at up to $flood_rate q/s; the hits answered per second:"
    local s
    for s in "${server_list[@]}"; do
        [ -n "${flood_reached[$s]:-}" ] && echo "  $s: ${flood_reached[$s]} hits/s"
    done
    return 0
}
