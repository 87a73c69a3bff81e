#!/usr/bin/env bash
# Builds nubrik three ways and runs every test: an optimised build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, and (with clang) the fuzz targets replaying their
# corpora. Installs the Debian packages listed in tests/deps.txt when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < tests/deps.txt
if ((${#missing[@]})); then
    sudo=""; [[ $(id -u) -ne 0 ]] && sudo="sudo"
    echo "installing: ${missing[*]}"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
status=0
run_build() {  # dir, cmake options...
    local dir=$1; shift
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
}
run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DNUBRIK_SANITIZE=ON -DNUBRIK_BENCH=OFF
if command -v clang++ >/dev/null; then
    run_build build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DNUBRIK_FUZZ=ON \
        -DNUBRIK_TESTS=OFF -DNUBRIK_BENCH=OFF
    ctest --test-dir build-fuzz --output-on-failure -j"$jobs" || status=1
fi
ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=1
# Last, so that its summary closes the run.
ctest --test-dir build --output-on-failure -j"$jobs" || status=1
exit $status
