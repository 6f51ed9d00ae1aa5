#!/bin/sh
# The app scheme beside a static nginx on 127.0.0.1 and beside WebKit's own custom-scheme path (the
# same bytes from memory), in one run in one window: one file of MB MiB (64), then SMALL files (500)
# of SMALL_BYTES (5000) fetched WIDTH (16) at a time, then the big file with its pages dropped from
# the page cache (the bench's own file only); RUNS rounds (7). Ends with
#   SUMMARY big_ratio=<app/nginx> small_ratio=<app/nginx> big_floor_ratio=<app/floor>
#           cold_ratio=<app/nginx, cold> rss_mib=<max growth>
# (medians of the round-by-round ratios). Files, nginx's configuration, pid and logs live in a
# temporary folder. Runs under Xvfb and a private D-Bus session when there is no display.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
runs=${RUNS:-7}
mb=${MB:-64}
small=${SMALL:-500}
smallBytes=${SMALL_BYTES:-5000}
width=${WIDTH:-16}

. "$root/bench/session.sh"
enterSession "$0"

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target app_scheme_bench -j4 >/dev/null
bench=$build/bench/app_scheme_bench
work=$(mktemp -d "${TMPDIR:-/tmp}/halvio-scheme-bench-XXXXXX")
. "$root/bench/nginx.sh"
cleanUp() { stopNginx; rm -rf "$work"; }
trap cleanUp EXIT INT TERM
"$bench" --prepare "$work" "$mb" "$small" "$smallBytes"
# The page is of app://localhost: nginx lets it read what it serves (CORS), as the floor's scheme does.
startNginx "$work" "$work/resources/public" "add_header Access-Control-Allow-Origin * always;"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" "$work" "http://127.0.0.1:$port" "$runs" "$small" "$width" 2>"${BENCH_LOG:-/dev/null}"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
