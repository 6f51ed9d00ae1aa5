#!/bin/sh
# The file-system plugin from a page in the real window beside cat and the shell on the same files:
# a chunked read of a large file (FS_BENCH_MB, default 200) and 1,000 small files written and read.
# Starts a virtual display when there is none.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target filesystem_bench -j4
if [ -n "${DISPLAY:-}" ]; then
  exec "$build/bench/filesystem_bench"
fi
exec xvfb-run -a -s "-screen 0 1280x800x24" "$build/bench/filesystem_bench"
