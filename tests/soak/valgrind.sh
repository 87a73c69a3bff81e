#!/usr/bin/env bash
# Runs nubrik under valgrind memcheck with traffic through the main roads, as root:
#
#   tests/soak/valgrind.sh [NUBRIK] [SECONDS]      (defaults: build/nubrik, 120)
#
# The soak script provides the network namespaces, the fake upstream and the clients; with
# --valgrind it starts the daemon as
#   valgrind --leak-check=full --error-exitcode=1 nubrik -d -c CONF
# and sends the usual mix: cache hits (hosts file, earlier answers, a hand-written cache),
# misses forwarded and relayed, NXDOMAIN, answers over 512 bytes, duplicates, MX
# (forwarded), malformed datagrams, forged and garbage answers, link down, cache file
# deleted, replaced, unwritable and its tmpfs full, debug log directory gone, hang-up
# bursts, and a purge in every idle pass. The 240-pass time-out is not waited for (add
# --drain to the soak command line for that: 245 more quiet seconds).
#
# The daemon has no stop command. SIGTERM ends it without exit handlers, but valgrind
# still writes its heap and leak summary when the process dies of the signal; the soak
# reads that summary and fails on any memcheck error or on "definitely lost" or
# "indirectly lost" bytes. What the pending list holds at the signal is "still reachable"
# (the list head is a global). The full valgrind log is copied to $VALGRIND_LOG
# (default /tmp/valgrind-nubrik.log).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
nubrik="${1:-$here/../../build/nubrik}"
seconds="${2:-120}"
command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)"; exit 77; }
exec /usr/bin/python3 "$here/nubrik_soak.py" "$nubrik" --valgrind --duration "$seconds" --rate 15 \
    --valgrind-copy "${VALGRIND_LOG:-/tmp/valgrind-nubrik.log}"
