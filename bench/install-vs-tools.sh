#!/bin/sh
# Archive and manifest installs, each in a fresh process as an application makes it at launch,
# beside the plain tools on the same files in the same run, against a static nginx this script
# starts on 127.0.0.1 (its configuration, pid, logs and temporary files under the build folder).
# Then the same installs inside one warm process (the second table), and last one line:
#   SUMMARY manifest_ratio=<median> manifest_cpu_ratio=<median> manifest_rss_mib=<max> archive_ratio=<median> archive_rss_mib=<max>
# manifest_ratio and manifest_cpu_ratio are those of the 2,000-file manifest (the first size when it
# is not measured); the memory figures are the largest over every size, archive_ratio the largest
# median over the archive sizes.
#
# ROUNDS pairs per size (7), MANIFEST_SIZES files per manifest ("200 2000 20000"), ARCHIVES entries
# x bytes per entry ("2000x5000 2000x50000 20000x5000"; 20000x50000 is the 1 GB archive),
# IN_PROCESS=0 leaves out the warm-process table. Extra arguments go to that table's benchmark.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
rounds=${ROUNDS:-7}
manifestSizes=${MANIFEST_SIZES:-200 2000 20000}
archives=${ARCHIVES:-2000x5000 2000x50000 20000x5000}

cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target install_bench -j4 >/dev/null
bench=$build/bench/install_bench
work=$build/bench-install
www=$work/www
mkdir -p "$www" "$work/tmp"

# The fixtures are made once per build folder and kept for later runs.
for files in $manifestSizes; do
  [ -f "$www/m$files/manifest.tsv" ] || "$bench" --prepare-manifest "$www/m$files" "$files"
done
for archive in $archives; do
  [ -f "$www/a$archive/bundle.zip" ] || "$bench" --prepare-archive "$www/a$archive" "${archive%x*}" "${archive#*x}"
done

# A port of its own: the first of a few random ones that nginx can listen on.
nginxPid=$work/nginx.pid
stopNginx() { [ -f "$nginxPid" ] && kill "$(cat "$nginxPid")" 2>/dev/null; rm -f "$nginxPid"; }
trap stopNginx EXIT INT TERM
port=
for attempt in 1 2 3 4 5 6 7 8; do
  candidate=$(( 20000 + $(od -An -N2 -tu2 /dev/urandom) % 40000 ))
  cat >"$work/nginx.conf" <<CONF
worker_processes 4;
user root;
pid $nginxPid;
error_log $work/error.log warn;
events { worker_connections 4096; }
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
    root $www;
  }
}
CONF
  if nginx -p "$work" -e "$work/error.log" -c "$work/nginx.conf" 2>>"$work/error.log"; then
    port=$candidate
    break
  fi
done
[ -n "$port" ] || { echo "nginx did not start; see $work/error.log" >&2; exit 1; }
base=http://127.0.0.1:$port

results=$work/results.txt
: >"$results"
for files in $manifestSizes; do
  "$bench" --paired-manifest "$www/m$files/manifest.tsv" "$base/m$files/" "$rounds" "$work/scratch" | tee -a "$results"
  echo
done
for archive in $archives; do
  "$bench" --paired-archive "$base/a$archive/bundle.zip" "entries=${archive%x*} entry_bytes=${archive#*x}" "$rounds" \
    "$work/scratch" | tee -a "$results"
  echo
done
stopNginx

if [ "${IN_PROCESS:-1}" != 0 ]; then
  echo "In one warm process, against the local update service:"
  INSTALL_BENCH_ROUNDS=${INSTALL_BENCH_ROUNDS:-3} "$bench" "$@"
  echo
fi

awk '
  function field(name,   i) { for (i = 1; i <= NF; ++i) if (index($i, name "=") == 1) return substr($i, length(name) + 2); return "" }
  $1 == "RESULT" && $3 ~ /^files=/ {
    if (mr == "" || $3 == "files=2000") { mr = field("ratio"); mc = field("cpu_ratio") }
    if (field("rss_mib") + 0 > mm) mm = field("rss_mib") + 0
  }
  $1 == "RESULT" && $2 == "kind=archive" {
    if (field("ratio") + 0 > ar) ar = field("ratio") + 0
    if (field("rss_mib") + 0 > am) am = field("rss_mib") + 0
  }
  END { printf "SUMMARY manifest_ratio=%s manifest_cpu_ratio=%s manifest_rss_mib=%.1f archive_ratio=%.3f archive_rss_mib=%.1f\n", mr, mc, mm, ar, am }
' "$results"
