#!/bin/sh
# The updater plugin's cost in the real window, in one run: start-up to the page's load event with
# the plugin beside the shell with no plugins (same demo bundle, RUNS launches each, alternating),
# and COUNT `current` calls from the page beside COUNT calls of an empty plugin method. Runs under
# Xvfb and a private D-Bus session (the keychain) when there is no display.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
runs=${RUNS:-7}
count=${COUNT:-10000}

. "$root/bench/session.sh"
enterSession "$0"

cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target updater_plugin_bench -j4 >/dev/null
bench="$build/bench/updater_plugin_bench"
work=$(mktemp -d "${TMPDIR:-/tmp}/halvio-updater-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

measure() {
  : > "$work/startup"
  i=0
  while [ "$i" -lt "$runs" ]; do
    for kind in bare plugin; do
      rm -rf "$work/container-$kind"
      ms=$(HALVIO_BENCH_START_NS=$(date +%s%N) "$bench" startup --$kind "$root/app" "$work/container-$kind" 2>/dev/null)
      echo "$kind $ms" >> "$work/startup"
    done
    i=$((i + 1))
  done
  rm -rf "$work/container-calls"
  calls=$("$bench" calls "$root/app" "$work/container-calls" "$count" 2>/dev/null)
  awk -v runs="$runs" '{ sum[$1] += $2 } END {
    bare = sum["bare"] / runs; plugin = sum["plugin"] / runs
    printf "start-up to the load event (mean of %d): bare shell %.1f ms, with the updater plugin %.1f ms, ratio %.3f (goal <= 1.10)\n", runs, bare, plugin, plugin / bare
  }' "$work/startup"
  echo "$calls" | awk -v count="$count" '{
    printf "%d page calls: current %.1f ms, empty method %.1f ms, ratio %.3f (goal <= 1.5)\n", count, $1, $2, $1 / $2
  }'
}
measure
