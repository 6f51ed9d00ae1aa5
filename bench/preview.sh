#!/bin/sh
# Previews and the web-view error reporter in the real window, in one run against the project's
# update service on 127.0.0.1 (tools/update-server, started here over a folder in a temporary
# directory):
#   1. a preview link routed by the page (startPreviewSession, download, set) to the preview page's
#      load event, beside curl's download of the same archive from the same service plus one page
#      load of that bundle (unpacked by unzip) in a window opened the same way (goal <= 1.3);
#   2. a page load with the reporter's page script beside the same load without it, two web views
#      loading in turn (goal <= 1.05).
# ROUNDS rounds of each (7), ASSET_BYTES the size of the bundle's asset (2000000). Every figure is
# printed as min / median / max. Runs under Xvfb and a private D-Bus session when there is no display.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/service.sh"
serviceBench preview_bench preview

mkdir -p "$service/channels/production"
echo '{"version": "1.0.0"}' > "$service/channels/production/latest.json"
"$bench" prepare "$service" "$assetBytes"
checksum=$(sha256sum "$service/bundles/preview.zip" | cut -d' ' -f1)
startService "$service"

# The demo's bundle and identity with the bench's service; previews allowed, no automatic updates.
resources="$work/resources"
cp -r "$root/app" "$resources"
cat > "$resources/halvio.config.json" <<CONF
{"appId": "org.halvio.demo", "plugins": {"HalvioUpdater": {"updateUrl": "$base/updates", "statsUrl": "$base/stats",
 "channelUrl": "$base/channel_self", "autoUpdate": false, "allowPreview": true}}}
CONF

: > "$work/link"
i=0
while [ "$i" -lt "$rounds" ]; do
  rm -rf "$work/container"
  preview=$("$bench" link "$resources" "$work/container" "$base/bundles/preview.zip" "$checksum" 2>>"$work/bench.log") ||
    { tail -5 "$work/bench.log" >&2; exit 1; }
  floorRound "$base/bundles/preview.zip" "$resources"
  echo "$preview $floor" >> "$work/link"
  i=$((i + 1))
done
echo "preview link to the preview page's load event, $rounds rounds, asset $assetBytes bytes (min / median / max):"
besideFloor "$work/link" "preview from a link" preview

: > "$work/reporter"
i=0
while [ "$i" -lt "$rounds" ]; do
  "$bench" reporter "$work/unpacked" 15 >> "$work/reporter" 2>>"$work/bench.log" || { tail -5 "$work/bench.log" >&2; exit 1; }
  i=$((i + 1))
done
echo "page load with the error reporter's script beside without, $rounds runs of 15 loads each (medians; min / median / max):"
echo "  without the reporter ms:    $(awk '{ print $1 }' "$work/reporter" | stats)"
echo "  with the reporter ms:       $(awk '{ print $2 }' "$work/reporter" | stats)"
echo "  ratio with / without:       $(awk '{ print $2 / $1 }' "$work/reporter" | stats)   (goal <= 1.05)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
