#!/usr/bin/env bash
# Builds nubrik (installing cmake, g++ and OpenSSL's headers when missing) and starts it
# with the given options, e.g.  sudo bash run.sh -c /etc/nubrik.conf   (add -d to stay in the foreground).
set -euo pipefail
cd "$(dirname "$0")"
sudo=""; [[ $(id -u) -ne 0 ]] && sudo="sudo"
missing=()
for pkg in cmake make g++ libssl-dev ca-certificates; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DNUBRIK_TESTS=OFF -DNUBRIK_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
exec $sudo ./build/nubrik "$@"
