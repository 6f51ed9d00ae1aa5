#!/bin/sh
# Automatic updates in the real window, in one run against the project's update service on
# 127.0.0.1 (tools/update-server, started here over a folder in a temporary directory):
#   1. from the service offering a new version to the window showing it in "always" mode (a return
#      to the foreground starts the run), beside curl's download of the same archive from the same
#      service plus one page load of that bundle (unpacked by unzip) in a window opened the same way
#      (goal <= 1.3);
#   2. start-up to the page's load event with automatic updates on (the service answers "no new
#      version") beside off, fresh processes alternating (goal <= 1.05).
# ROUNDS rounds of each (7), ASSET_BYTES the size of the bundle's asset (2000000). Every figure is
# printed as min / median / max. Runs under Xvfb and a private D-Bus session when there is no display.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/service.sh"
serviceBench autoupdate_bench autoupdate

latest="$service/channels/production/latest.json"
mkdir -p "$(dirname "$latest")"
"$bench" prepare "$service" 2.0.0 "$assetBytes"
startService "$service"

# The demo's bundle and identity with the bench's service; automatic updates as asked.
resources() {
  dir="$work/resources-$1"
  rm -rf "$dir"
  cp -r "$root/app" "$dir"
  cat > "$dir/halvio.config.json" <<CONF
{"appId": "org.halvio.demo", "plugins": {"HalvioUpdater": {"updateUrl": "$base/updates", "statsUrl": "$base/stats",
 "channelUrl": "$base/channel_self", "autoUpdate": $2}}}
CONF
  echo "$dir"
}
noNews() { echo '{"version": "1.0.0"}' > "$latest"; }

always=$(resources always '"always"')
: > "$work/offer"
i=0
while [ "$i" -lt "$rounds" ]; do
  noNews
  rm -rf "$work/container"
  update=$("$bench" offer "$always" "$work/container" "$latest" 2.0.0 2>>"$work/bench.log")
  noNews
  floorRound "$base/bundles/2.0.0.zip" "$always"
  echo "$update $floor" >> "$work/offer"
  i=$((i + 1))
done
echo "offered bundle to window, 'always' mode, $rounds rounds, asset $assetBytes bytes (min / median / max):"
besideFloor "$work/offer" "automatic update" update

on=$(resources on true)
off=$(resources off false)
noNews
: > "$work/startup"
i=0
while [ "$i" -lt "$rounds" ]; do
  for kind in off on; do
    dir=$on
    [ "$kind" = off ] && dir=$off
    rm -rf "$work/container-$kind"
    ms=$(HALVIO_BENCH_START_NS=$(date +%s%N) "$bench" startup "$dir" "$work/container-$kind" 2>/dev/null)
    echo "$kind $ms" >> "$work/startup"
  done
  i=$((i + 1))
done
echo "start-up to the load event, fresh processes, $rounds each, alternating (min / median / max):"
echo "  automatic updates off ms:   $(awk '$1 == "off" { print $2 }' "$work/startup" | stats)"
echo "  automatic updates on ms:    $(awk '$1 == "on" { print $2 }' "$work/startup" | stats)"
echo "  ratio on / off, pair by pair: $(awk '$1 == "off" { off = $2 } $1 == "on" { print $2 / off }' "$work/startup" | stats)   (goal <= 1.05)"
