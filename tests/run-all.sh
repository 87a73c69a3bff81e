#!/usr/bin/env bash
# Builds nubrik three ways and runs every test: an optimised build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build (both also replay the fuzz targets' seeds and regressions
# through fuzz/replay_main.cpp), and (with clang) the libFuzzer targets replaying and fuzzing
# their corpora. Installs the Debian packages listed in tests/deps.txt when they are missing.
#
# The build directories are this script's own (build-test, build-test-asan, build-test-fuzz;
# run.sh keeps build/), and every option that decides what is built is given on each run,
# so nothing configured before, by hand or by run.sh, can leave a test out. The run fails
# when a test program was not built or a build ran no test at all.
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
# Every program the build must hold: the daemon, the checker, one test program per module
# of tests/CMakeLists.txt with sources and one replay program per fuzz/fuzz_*.cpp; or one
# fuzz target per fuzz/fuzz_*.cpp.
expect_programs() {  # dir, kind (tests or fuzz)
    local dir=$1 kind=$2 want=() lost=()
    if [[ $kind == tests ]]; then
        want=(nubrik nubrik-checkconf)
        # The module list of tests/CMakeLists.txt (tests/support is a library, not a module).
        for module in $(sed -n 's/^foreach(module \(.*\))$/\1/p' tests/CMakeLists.txt); do
            compgen -G "tests/$module/*.cpp" >/dev/null && want+=("tests/test_$module")
        done
        for source in fuzz/fuzz_*.cpp; do
            target=$(basename "$source" .cpp)
            want+=("fuzz/replay_${target#fuzz_}")
        done
    else
        for source in fuzz/fuzz_*.cpp; do want+=("fuzz/$(basename "$source" .cpp)"); done
    fi
    for program in "${want[@]}"; do [[ -x "$dir/$program" ]] || lost+=("$dir/$program"); done
    if ((${#lost[@]})); then
        echo "not built: ${lost[*]}" >&2
        status=1
    fi
}
run_tests() {  # dir
    ctest --test-dir "$1" --output-on-failure --no-tests=error -j"$jobs" || status=1
}
tests_on=(-DNUBRIK_TESTS=ON -DNUBRIK_FUZZ=OFF)
run_build build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests_on[@]}" -DNUBRIK_SANITIZE=OFF -DNUBRIK_BENCH=ON
expect_programs build-test tests
run_build build-test-asan -DCMAKE_BUILD_TYPE=Debug "${tests_on[@]}" -DNUBRIK_SANITIZE=ON -DNUBRIK_BENCH=OFF
expect_programs build-test-asan tests
if command -v clang++ >/dev/null; then
    run_build build-test-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DNUBRIK_FUZZ=ON \
        -DNUBRIK_TESTS=OFF -DNUBRIK_SANITIZE=OFF -DNUBRIK_BENCH=OFF
    expect_programs build-test-fuzz fuzz
    run_tests build-test-fuzz
else
    echo "clang++ is missing: the fuzz targets were not built" >&2
    status=1
fi
run_tests build-test-asan
# Last, so that its summary closes the run.
run_tests build-test
exit $status
