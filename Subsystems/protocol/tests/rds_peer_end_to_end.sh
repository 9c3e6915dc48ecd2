#!/bin/bash
# One rds-peer host against one rds-peer viewer, as two processes on a free loopback port: both must
# exit 0 and the viewer must report every frame intact.
set -u
PEER="$1"
FRAMES=12
HASH=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
TOKEN=end-to-end-token
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

coproc HOST { "$PEER" host --listen 127.0.0.1:0 --password-hash "$HASH" --token "$TOKEN" \
                --frames "$FRAMES" --frame-bytes 100000 2>&1; }
HOST_FD=${HOST[0]}
exec {IN}<&"$HOST_FD"
HOST_PROCESS=$HOST_PID
if ! read -r -t 30 -u "$IN" first; then echo "host did not start"; exit 1; fi
echo "$first"
PORT=${first##*:}
"$PEER" viewer --connect "127.0.0.1:$PORT" --password-hash "$HASH" --token "$TOKEN" --frames "$FRAMES" \
    >"$OUT/viewer" 2>&1
VIEWER_RC=$?
timeout 60 cat <&"$IN" >"$OUT/host"
wait "$HOST_PROCESS"
HOST_RC=$?
cat "$OUT/host" "$OUT/viewer"
OK=$(grep -c ' ok$' "$OUT/viewer")
echo "host $HOST_RC, viewer $VIEWER_RC, frames intact $OK of $FRAMES"
[ "$HOST_RC" -eq 0 ] && [ "$VIEWER_RC" -eq 0 ] && [ "$OK" -eq "$FRAMES" ]
