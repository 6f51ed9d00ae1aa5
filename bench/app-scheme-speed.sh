#!/bin/sh
# The app scheme beside a static nginx on 127.0.0.1 and beside WebKit's own custom-scheme path (the
# same bytes from memory), in one run in one window: one file of MB MiB (64), then SMALL files (500)
# of SMALL_BYTES (5000) fetched WIDTH (16) at a time; RUNS rounds (7). Ends with
#   SUMMARY big_ratio=<app/nginx> small_ratio=<app/nginx> big_floor_ratio=<app/floor> rss_mib=<max growth>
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
nginxPid=$work/nginx.pid
stopNginx() { [ -f "$nginxPid" ] && kill "$(cat "$nginxPid")" 2>/dev/null; rm -rf "$work"; }
trap stopNginx EXIT INT TERM
"$bench" --prepare "$work" "$mb" "$small" "$smallBytes"
mkdir -p "$work/tmp"

# A port of its own: the first of a few random ones that nginx can listen on. The page is of
# app://localhost, so nginx allows it to read what it serves (CORS), as the floor's scheme does.
port=
for attempt in 1 2 3 4 5 6 7 8; do
  candidate=$(( 20000 + $(od -An -N2 -tu2 /dev/urandom) % 40000 ))
  cat >"$work/nginx.conf" <<CONF
worker_processes 2;
user root;
pid $nginxPid;
error_log $work/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$candidate;
    root $work/resources/public;
    add_header Access-Control-Allow-Origin * always;
  }
}
CONF
  if nginx -p "$work" -e "$work/error.log" -c "$work/nginx.conf" 2>>"$work/error.log"; then
    port=$candidate
    break
  fi
done
[ -n "$port" ] || { echo "nginx did not start; see $work/error.log" >&2; exit 1; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" "$work" "http://127.0.0.1:$port" "$runs" "$small" "$width" 2>"${BENCH_LOG:-/dev/null}"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
