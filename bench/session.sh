# Sourced by the benches. enterSession SCRIPT: with no display, runs SCRIPT again inside a private
# D-Bus session with an unlocked keyring (the keychain) and a virtual display; with one, returns.
enterSession() {
  if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${HALVIO_BENCH_INNER:-}" ]; then
    export HALVIO_KEYCHAIN_COLLECTION=session GTK_A11Y=none NO_AT_BRIDGE=1 HALVIO_BENCH_INNER=1
    exec dbus-run-session -- sh -c '
      echo -n "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
      exec xvfb-run -a -s "-screen 0 1280x800x24" "$0"
    ' "$1"
  fi
}
