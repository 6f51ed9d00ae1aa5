#!/bin/sh
# The bridge beside the web view's own cost, in one run in one window: the floor (a bare script
# message and its reply) and the bridge's calls side by side, sequential and in bursts, and a
# chunked read through the "Filesystem" plugin beside the same chunks evaluated into the page with
# no plugin and beside cat. RUNS rounds (default 5), COUNT sequential calls (5,000), BURST
# concurrent calls (20,000), a file of MB MiB (200). Runs under Xvfb and a private D-Bus session
# (the keychain) when there is no display.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
runs=${RUNS:-5}
count=${COUNT:-5000}
burst=${BURST:-20000}
mb=${MB:-200}

. "$root/bench/session.sh"
enterSession "$0"

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target bridge_speed_bench -j4 >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/halvio-bridge-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/bridge_speed_bench" "$root/app" "$work" "$runs" "$count" "$burst" "$mb" 2>"${BENCH_LOG:-/dev/null}"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
