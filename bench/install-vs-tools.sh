#!/bin/sh
# Archive and manifest installs from the local update service beside curl, sha256sum and unzip on
# the same files, in one run; prints the ratios at the end. Extra arguments go to the benchmark
# (INSTALL_BENCH_FILES=200 makes a quick run).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target install_bench -j4
exec "$build/bench/install_bench" "$@"
