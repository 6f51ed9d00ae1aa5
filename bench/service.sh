# Sourced by the benches that run against the project's update service on 127.0.0.1
# (tools/update-server); root is set by the bench. Their shared knobs: BUILD_DIR the build folder
# (build), ROUNDS rounds of each figure (7), ASSET_BYTES the size of the bundle's asset (2000000).
. "$root/bench/session.sh"
build=${BUILD_DIR:-$root/build}
rounds=${ROUNDS:-7}
assetBytes=${ASSET_BYTES:-2000000}

# serviceBench TARGET NAME: enters the bench's session (session.sh), builds TARGET and the update
# service, sets bench to TARGET's executable, work to a fresh temporary folder
# halvio-NAME-bench-XXXXXX, which goes with the service on exit, and service to a folder in it.
serviceBench() {
  enterSession "$0"
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target "$1" update-server -j4 >/dev/null
  bench="$build/bench/$1"
  work=$(mktemp -d "${TMPDIR:-/tmp}/halvio-$2-bench-XXXXXX")
  server=
  trap serviceCleanup EXIT INT TERM
  service="$work/service"
}
serviceCleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"; }

# startService FOLDER: serves FOLDER and sets base to the service's address once it listens.
startService() {
  "$build/tools/update-server/update-server" --root "$1" > "$work/server.out" 2>&1 &
  server=$!
  port=
  for i in $(seq 1 100); do
    port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/server.out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "the update service did not start" >&2; exit 1; }
  base="http://127.0.0.1:$port"
}

# floorRound URL RESOURCES: one round of the floor: URL downloaded by curl into $work/bundle.zip and
# unpacked by unzip into a fresh $work/unpacked, then one page load of that bundle by the bench's
# load command in a window opened with RESOURCES; sets floor to "load-ms download-us".
floorRound() {
  rm -rf "$work/container" "$work/unpacked"
  t0=$(date +%s%N)
  curl -s -o "$work/bundle.zip" "$1"
  t1=$(date +%s%N)
  unzip -q "$work/bundle.zip" -d "$work/unpacked"
  reload=$("$bench" load "$2" "$work/container" "$work/unpacked" 2>>"$work/bench.log") || { tail -5 "$work/bench.log" >&2; exit 1; }
  floor="$reload $(( (t1 - t0) / 1000 ))"
}

stats() {  # min / median / max of the numbers on standard input
  sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
    printf "%.3f / %.3f / %.3f", v[1], m, v[NR] }'
}

# besideFloor FILE LABEL NAME: the figures of FILE, whose lines are "ours-ms $floor", as LABEL beside
# curl's download and one page load, and the ratio NAME / (curl + load).
besideFloor() {
  printf '  %-28s%s\n' "$2 ms:" "$(awk '{ print $1 }' "$1" | stats)"
  echo "  curl download ms:           $(awk '{ print $3 / 1000 }' "$1" | stats)"
  echo "  one page load ms:           $(awk '{ print $2 }' "$1" | stats)"
  echo "  ratio $3 / (curl + load): $(awk '{ print $1 / ($3 / 1000 + $2) }' "$1" | stats)   (goal <= 1.3)"
}
