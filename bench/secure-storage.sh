#!/bin/sh
# The page's secret store at 1,000 and 10,000 keys (or the sizes given) on a secret service of its
# own: gnome-keyring in a private D-Bus session, items in its in-memory session collection as in the
# tests (SECURE_STORAGE_COLLECTION=default uses a login collection in a temporary folder instead).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target secure_storage_bench -j4
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "${SECURE_STORAGE_COLLECTION:-session}" = default ]; then
  exec "$root/platform/keychain/testing/with-login-keyring" "$build/bench/secure_storage_bench" "$@"
fi
# The keyring's own files go to a temporary folder, not the user's.
dir=$(mktemp -d "${TMPDIR:-/tmp}/halvio-secure-storage-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir -m 700 "$dir/run"
export HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache"
export XDG_RUNTIME_DIR="$dir/run" HALVIO_KEYCHAIN_COLLECTION=session
dbus-run-session -- sh -c '
  echo -n "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  exec "$@"
' sh "$build/bench/secure_storage_bench" "$@"

