#!/usr/bin/env bash
# Checks the replay runner (fuzz/replay_main.cpp) with one of its programs:
#
#   replay-check.sh <replay-program> <scratch-dir>
#
# A missing path and an empty directory must fail before any input runs; files given one by
# one and files found below a directory (in subdirectories too) must all run and be counted.
set -euo pipefail

program=$1 scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/empty" "$scratch/tree/sub"
printf 'purge_time 5\n' >"$scratch/tree/a"
printf 'name_server 192.0.2.1\n' >"$scratch/tree/sub/b"
: >"$scratch/tree/sub/c"
printf 'ppp_detect no\n' >"$scratch/single"
failures=0

expect() {  # description, wanted status (0 or fail), text wanted in stderr, args...
    local what=$1 want=$2 text=$3 status=0
    shift 3
    "$program" "$@" >"$scratch/out" 2>"$scratch/err" || status=$?
    if [[ $want == 0 && $status != 0 ]] || [[ $want == fail && $status == 0 ]]; then
        echo "FAIL $what: exit status $status" >&2
        failures=$((failures + 1))
    elif ! grep -qF -- "$text" "$scratch/err"; then
        echo "FAIL $what: stderr lacks \"$text\":" >&2
        cat "$scratch/err" >&2
        failures=$((failures + 1))
    fi
    if [[ $want == fail ]] && grep -q '^replay: ran ' "$scratch/err"; then
        echo "FAIL $what: inputs ran although the command line was refused" >&2
        failures=$((failures + 1))
    fi
}

expect "no arguments" fail "usage:"
expect "missing path" fail "$scratch/missing: No such file or directory" "$scratch/tree" "$scratch/missing"
expect "empty directory" fail "$scratch/empty: no inputs in this directory" "$scratch/tree" "$scratch/empty"
expect "directory tree and a file" 0 "replay: ran 4 inputs" "$scratch/tree" "$scratch/single"
expect "inputs in name order" 0 "replay: $scratch/tree/sub/c (0 bytes)" "$scratch/tree"
if ((failures == 0)); then
    order=$(sed -n 's/^replay: \(.*\) ([0-9]* bytes)$/\1/p' "$scratch/err" | tr '\n' ' ')
    if [[ $order != "$scratch/tree/a $scratch/tree/sub/b $scratch/tree/sub/c " ]]; then
        echo "FAIL inputs in name order: ran $order" >&2
        failures=$((failures + 1))
    fi
fi
rm -rf "$scratch"
exit $((failures > 0))
