#!/bin/sh
# The page's preferences on the disk of the temporary folder: 200 awaited sets one after another and
# 1,000 sets sent at once (or the counts given), each with how many answered values were on the disk
# at the answer. BUILD_DIR picks the build (a build of another commit compares).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target preferences_bench -j4
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); temporary folder on $(df -P "${TMPDIR:-/tmp}" | awk 'NR==2 {print $1}')"
exec "$build/bench/preferences_bench" "$@"
