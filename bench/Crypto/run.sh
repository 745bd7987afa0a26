#!/usr/bin/env bash
# Seals and opens private file contents (1 MiB pieces) and sets the throughput beside
# `openssl speed -evp aes-256-gcm` measured in the same run on the same machine.
# Usage: bench/Crypto/run.sh [build dir]   (default build/bench-release, an -O2 Release build)
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set /p' "$0" | sed -e '/^set /d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/bench-release}"
reps="${ZARVO_BENCH_REPS:-5}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DZARVO_SANITIZE=OFF -DZARVO_BUILD_TESTS=OFF -DZARVO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target bench_crypto >/dev/null

bench="$build/bench/Crypto/bench_crypto"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT

# One core each, pinned when taskset is there, so both sides get the same conditions.
pin=()
if command -v taskset >/dev/null; then pin=(taskset -c 0); fi

"${pin[@]}" "$bench" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$out"

# openssl speed, machine-readable: "+F:<n>:AES-256-GCM:<bytes/s per block size>..."
speed() {
  "${pin[@]}" openssl speed -evp aes-256-gcm -mr -seconds 2 "$@" 2>/dev/null | awk -F: '/^\+F:/ {print $NF}'
}
ssl_16k="$(speed)"
ssl_1m="$(speed -bytes 1048576)"

python3 - "$out" "$ssl_16k" "$ssl_1m" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
ssl16k, ssl1m = float(sys.argv[2]), float(sys.argv[3])
median = {b["run_name"].split("/")[0]: b["bytes_per_second"] for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
gb = lambda v: v / 1e9
print(f"openssl speed -evp aes-256-gcm: {gb(ssl16k):.2f} GB/s (16 KiB blocks), {gb(ssl1m):.2f} GB/s (1 MiB blocks)")
print(f"{'median of runs':28} {'GB/s':>6} {'vs 16 KiB':>10} {'vs 1 MiB':>9}")
for name in ("sealContent", "openContent", "sealContentAllocating", "openContentAllocating", "md5Content"):
    if name in median:
        v = median[name]
        print(f"{name:28} {gb(v):6.2f} {v / ssl16k:10.2f} {v / ssl1m:9.2f}")
worst = min(median["sealContent"], median["openContent"]) / ssl1m
print(f"content sealing and opening ratio (worst of the two, same block size): {worst:.2f} (goal 0.80)")
PY
