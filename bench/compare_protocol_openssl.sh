#!/usr/bin/env bash
# Runs the protocol benchmarks and prints each throughput as a ratio to `openssl speed -evp aes-256-cbc`
# on 4128-byte blocks on this machine.
#   bench/compare_protocol_openssl.sh [build folder]
# then the encrypted-video bench (bench_protocol_video) against the same figure.
set -euo pipefail
BUILD=${1:-build}
BENCH="$BUILD/bench/bench_protocol_crypto"
[ -x "$BENCH" ] || { echo "compare_protocol_openssl: $BENCH not built" >&2; exit 1; }

# openssl speed prints "AES-256-CBC  <thousands of bytes per second>k" for the custom block size.
OPENSSL_KBPS=$(openssl speed -evp aes-256-cbc -bytes 4128 -seconds 2 2>/dev/null |
  awk 'tolower($1) == "aes-256-cbc" { v=$NF; sub(/k$/, "", v); print v }')
OPENSSL_BPS=$(awk -v k="$OPENSSL_KBPS" 'BEGIN { printf "%.0f", k * 1000 }')

"$BENCH" --benchmark_format=json --benchmark_min_time=1 2>/dev/null |
  python3 -c '
import json, sys
ref = float(sys.argv[1])
data = json.load(sys.stdin)
print("openssl speed -evp aes-256-cbc (4128-byte blocks): %.1f MB/s" % (ref / 1e6))
for b in data["benchmarks"]:
    bps = b.get("bytes_per_second", 0.0)
    print("%-28s %8.1f MB/s   ratio %.2f" % (b["name"], bps / 1e6, bps / ref))
' "$OPENSSL_BPS"

# Encrypted 100 KB video frames host to viewer on loopback, in the same run: the frame rate as a share of
# openssl's single-core rate at 16 KB blocks, and the median time per frame (goal: >= 0.5 and < 300 us).
VIDEO="$BUILD/bench/bench_protocol_video"
if [ -x "$VIDEO" ]; then
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  OPENSSL_BPS=$(openssl speed -evp aes-256-cbc -bytes 16384 -seconds 2 2>/dev/null |
    awk 'tolower($1) == "aes-256-cbc" { v=$NF; sub(/k$/, "", v); printf "%.0f", v * 1000 }')
  echo "openssl speed -evp aes-256-cbc (16384-byte blocks): $(awk -v b="$OPENSSL_BPS" 'BEGIN { printf "%.1f", b / 1e6 }') MB/s"
  "$VIDEO" --benchmark_format=json 2>/dev/null |
    python3 -c '
import json, sys
ref = float(sys.argv[1])
for b in json.load(sys.stdin)["benchmarks"]:
    bps = b.get("bytes_per_second", 0.0)
    print("%-44s %8.1f MB/s   ratio %.2f   median %.0f us   p99 %.0f us%s" % (b["name"], bps / 1e6, bps / ref,
          b.get("median_us", 0), b.get("p99_us", 0),
          ("   host send %.0f us" % b["send_median_us"]) if "send_median_us" in b else ""))
' "$OPENSSL_BPS"
fi
