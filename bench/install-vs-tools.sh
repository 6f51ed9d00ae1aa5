#!/bin/sh
# Archive and manifest installs, each in a fresh process as an application makes it at launch,
# beside the plain tools on the same files in the same run, against a static nginx this script
# starts on 127.0.0.1 (its configuration, pid, logs and temporary files under the build folder).
# A manifest has two peers: curl alone, and the pipeline that does the install's work (that curl,
# then brotli -d, then sha256sum). Then the same installs inside one warm process (the second
# table), the load average at the start and the end, and last one line:
#   SUMMARY manifest_ratio=<median> manifest_cpu_ratio=<median> manifest_rss_mib=<max> archive_ratio=<median>
#           archive_rss_mib=<max> manifest200_ratio=<median> archive_small_ratio=<median>
#           manifest_pipeline_cpu_ratio=<median> cached_ratio=<mean>
# manifest_ratio, manifest_cpu_ratio and manifest_pipeline_cpu_ratio are those of the 2,000-file
# manifest (the first size when it is not measured), manifest200_ratio the 200-file manifest's
# beside curl, archive_small_ratio the 10 MB archive's (2000x5000); the memory figures are the
# largest over every size, archive_ratio the largest median over the archive sizes, cached_ratio
# the warm table's second install of a manifest from the cache against its first (left out with
# the table).
#
# ROUNDS pairs per size at least (11), then more until every median has settled, at most MAX_ROUNDS
# (41); MANIFEST_SIZES files per manifest ("200 2000 20000"), ARCHIVES entries x bytes per entry
# ("2000x5000 2000x50000 20000x5000"; 20000x50000 is the 1 GB archive), IN_PROCESS=0 leaves out the
# warm-process table. RUNS=3 runs the whole script three times and ends with each figure's median
# and range over the runs, size by size and for the SUMMARY line. Extra arguments go to the warm table's benchmark.
# A step that fails fails the script with its status; whatever the script started (nginx, the step
# under way and what it started) is stopped on every exit, a signal's included.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

# Whole runs one after another, then every figure of the RESULT lines (by size) and of the SUMMARY
# line as median (min-max) over them. A run that fails ends the script with its status.
if [ "${RUNS:-1}" -gt 1 ]; then
  summaries=$build/bench-install-summaries.txt
  runStatus=$build/bench-install-run.status
  runPid=$build/bench-install-run.pid
  # A run under way is ended with this script, and ends what it started (its own trap).
  stopRun() {
    if [ -f "$runPid" ]; then
      kill -TERM "$(cat "$runPid")" 2>/dev/null || true
      rm -f "$runPid"
    fi
  }
  trap stopRun EXIT
  trap 'stopRun; exit 130' INT
  trap 'stopRun; exit 143' TERM
  : >"$summaries"
  run=1
  while [ "$run" -le "$RUNS" ]; do
    echo "== run $run of $RUNS"
    # Each run's lines as they come, its figures kept aside (tee /dev/stderr would reopen, and so
    # truncate, a log file that standard error goes to). Waited for with `wait`, which a signal
    # interrupts.
    rm -f "$runStatus"
    {
      RUNS=1 sh "$0" "$@" &
      echo $! >"$runPid"
      status=0
      wait $! || status=$?
      echo "$status" >"$runStatus"
    } | awk -v kept="$summaries" '{ print; fflush() } /^(RESULT|SUMMARY) / { print >>kept; fflush(kept) }' &
    wait $! || true
    rm -f "$runPid"
    status=$(cat "$runStatus" 2>/dev/null || echo 1)
    if [ "$status" -ne 0 ]; then
      echo "install-vs-tools: run $run of $RUNS failed (exit status $status)" >&2
      exit "$status"
    fi
    run=$((run + 1))
  done
  echo "Over $RUNS runs, median (min-max):"
  awk '{
         group = $1 == "SUMMARY" ? "SUMMARY" : ""
         first = 2
         if ($1 == "RESULT") {
           for (i = 2; i <= NF && $i ~ /^(kind|files|entries|entry_bytes)=/; ++i) group = group (group == "" ? "" : " ") $i
           first = i
         }
         if (!(group in runs)) groups[++ng] = group
         r = ++runs[group]
         for (i = first; i <= NF; ++i) {
           split($i, kv, "=")
           if (!((group, kv[1]) in named)) { named[group, kv[1]] = 1; fields[group, ++nf[group]] = kv[1] }
           v[group, kv[1], r] = kv[2]
         }
       }
       END {
         for (g = 1; g <= ng; ++g) {
           group = groups[g]
           print "  " group
           for (f = 1; f <= nf[group]; ++f) {
             name = fields[group, f]
             m = 0; for (r = 1; r <= runs[group]; ++r) if ((group, name, r) in v) s[++m] = v[group, name, r] + 0
             for (a = 1; a <= m; ++a) for (b = a + 1; b <= m; ++b) if (s[b] < s[a]) { t = s[a]; s[a] = s[b]; s[b] = t }
             med = m % 2 ? s[(m + 1) / 2] : (s[m / 2] + s[m / 2 + 1]) / 2
             printf "    %-28s %.3f (%.3f-%.3f)\n", name, med, s[1], s[m]
           }
         }
       }' "$summaries"
  exit 0
fi

loadAverage() { cut -d" " -f1 /proc/loadavg; }
loadAtStart=$(loadAverage)
rounds=${ROUNDS:-11}-${MAX_ROUNDS:-41}
manifestSizes=${MANIFEST_SIZES:-200 2000 20000}
archives=${ARCHIVES:-2000x5000 2000x50000 20000x5000}

cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target install_bench -j4 >/dev/null
bench=$build/bench/install_bench
work=$build/bench-install
www=$work/www
mkdir -p "$www" "$work/tmp"
results=$work/results.txt
rm -f "$work/step.pid"  # a killed run's, naming a group that is no longer this script's

# What this script starts, the trap stops on every exit: nginx, and the step that runs (in a
# process group of its own, with what it started: the warm table's update service), whose
# temporary folders (TMPDIR) it removes.
. "$root/bench/nginx.sh"
stopStep() {
  if [ -f "$work/step.pid" ]; then
    group=$(cat "$work/step.pid")
    kill -TERM "-$group" 2>/dev/null || true
    # Until the group is gone (5 s at most), then what its benchmark left in its folder.
    tries=0
    while kill -0 "-$group" 2>/dev/null && [ "$tries" -lt 50 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    rm -f "$work/step.pid"
  fi
  rm -rf "$work/tmp/steps"
}
stopAll() { stopStep; stopNginx; }
trap stopAll EXIT
trap 'stopAll; exit 130' INT
trap 'stopAll; exit 143' TERM

# One step: install_bench with the arguments, its lines to the terminal and to the results; a
# step that fails ends the script with its status, and what it left running goes with it. The
# script waits with `wait`, which a signal interrupts, so the trap runs at once, not at the end.
step() {
  rm -f "$work/step.status"
  mkdir -p "$work/tmp/steps"
  {
    # The group's leader writes its own id: setsid may fork, so $! need not be it.
    TMPDIR=$work/tmp/steps setsid -w sh -c 'echo $$ >"$0"; exec "$@"' "$work/step.pid" "$@" &
    status=0
    wait $! || status=$?
    echo "$status" >"$work/step.status"
  } | tee -a "$results" &
  wait $! || true
  status=$(cat "$work/step.status" 2>/dev/null || echo 1)
  stopStep
  if [ "$status" -ne 0 ]; then
    echo "install-vs-tools: $(basename "$1") ${2:-} failed (exit status $status)" >&2
    exit "$status"
  fi
}

# The fixtures are made once per build folder and kept for later runs; a manifest made before its
# bundle had to hold index.html is made again.
for files in $manifestSizes; do
  if ! grep -q '^index.html	' "$www/m$files/manifest.tsv" 2>/dev/null; then
    rm -rf "$www/m$files"
    "$bench" --prepare-manifest "$www/m$files" "$files"
  fi
done
for archive in $archives; do
  [ -f "$www/a$archive/bundle.zip" ] || "$bench" --prepare-archive "$www/a$archive" "${archive%x*}" "${archive#*x}"
done

startNginx "$work" "$www"
base=http://127.0.0.1:$port

: >"$results"
for files in $manifestSizes; do
  step "$bench" --paired-manifest "$www/m$files/manifest.tsv" "$base/m$files/" "$rounds" "$work/scratch"
  echo
done
for archive in $archives; do
  step "$bench" --paired-archive "$base/a$archive/bundle.zip" "entries=${archive%x*} entry_bytes=${archive#*x}" \
    "$rounds" "$work/scratch"
  echo
done
stopNginx

if [ "${IN_PROCESS:-1}" != 0 ]; then
  echo "In one warm process, against the local update service:"
  INSTALL_BENCH_ROUNDS=${INSTALL_BENCH_ROUNDS:-3}
  export INSTALL_BENCH_ROUNDS
  step "$bench" "$@"
  echo
fi
echo "Load average (1 minute): $loadAtStart at the start, $(loadAverage) at the end"

awk '
  function field(name,   i) { for (i = 1; i <= NF; ++i) if (index($i, name "=") == 1) return substr($i, length(name) + 2); return "" }
  $1 == "RESULT" && $3 ~ /^files=/ {
    if (mr == "" || $3 == "files=2000") { mr = field("ratio"); mc = field("cpu_ratio"); mp = field("pipeline_cpu_ratio") }
    if ($3 == "files=200") m200 = field("ratio")
    if (field("rss_mib") + 0 > mm) mm = field("rss_mib") + 0
  }
  $1 == "RESULT" && $2 == "kind=archive" {
    if (field("ratio") + 0 > ar) ar = field("ratio") + 0
    if ($3 == "entries=2000" && $4 == "entry_bytes=5000") asmall = field("ratio")
    if (field("rss_mib") + 0 > am) am = field("rss_mib") + 0
  }
  /^cached manifest install \/ first install:/ { cached = $NF }
  END {
    printf "SUMMARY manifest_ratio=%s manifest_cpu_ratio=%s manifest_rss_mib=%.1f archive_ratio=%.3f archive_rss_mib=%.1f", mr, mc, mm, ar, am
    printf " manifest200_ratio=%s archive_small_ratio=%s manifest_pipeline_cpu_ratio=%s", m200, asmall, mp
    if (cached != "") printf " cached_ratio=%s", cached
    printf "\n"
  }
' "$results"
