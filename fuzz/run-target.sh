#!/usr/bin/env bash
# Runs one libFuzzer target for ctest, in one of two modes:
#
#   run-target.sh replay <fuzzer> <dir>...
#       Executes every file in the given directories once (directories that do not exist
#       are skipped) and fails if any input crashes. Nothing is written anywhere.
#   run-target.sh run <fuzzer> <seconds> <workdir> <seed-dir> <runs>
#       Fuzzes on a fresh copy of the seeds in <workdir>/corpus, so the seeds in the source
#       tree never change; findings go to <workdir>/. The run is the same on every machine:
#       a fixed random seed and a fixed number of inputs (<runs>), so that a test run can
#       fail only on what every run finds. <seconds> only bounds a slow machine, which then
#       tries the first part of the same inputs.
set -euo pipefail

mode=$1 fuzzer=$2
shift 2
case $mode in
replay)
    inputs=()
    for dir in "$@"; do
        [[ -d $dir ]] || continue
        while IFS= read -r -d '' file; do inputs+=("$file"); done < <(find "$dir" -type f -print0 | sort -z)
    done
    if ((${#inputs[@]} == 0)); then
        echo "no inputs to replay in: $*" >&2
        exit 1
    fi
    # Given files instead of directories, libFuzzer runs each of them once and exits.
    exec "$fuzzer" "${inputs[@]}"
    ;;
run)
    seconds=$1 workdir=$2 seeds=$3 runs=$4
    rm -rf "$workdir"
    mkdir -p "$workdir/corpus"
    cp -R "$seeds"/. "$workdir/corpus/"
    cd "$workdir"
    # A fixed seed and a fixed number of inputs: a run tries the same inputs every time
    # (NUBRIK_FUZZ_SEED for another seed).
    exec "$fuzzer" -seed="${NUBRIK_FUZZ_SEED:-1}" -runs="$runs" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$workdir/" "$workdir/corpus"
    ;;
*)
    echo "usage: $0 replay <fuzzer> <dir>... | run <fuzzer> <seconds> <workdir> <seed-dir> <runs>" >&2
    exit 2
    ;;
esac
