#!/usr/bin/env bash
# Two computers on one account: a second drive (its own container and mount) beside the first, both
# with the ordinary 20 s pass. Changes made on A (new file, edit, rename, delete; then a 64 MiB
# file) are timed from the moment the service commits them to the moment B's mount shows them,
# and from the operation on A, and then the same from B to A. Goals: p99 <= 2 s, median <= 1 s
# from the commit; the 64 MiB file visible with its bytes within 2 s of its commit.
# Usage: [PUSH_ROUNDS=50] bench/Volume/push.sh [build folder, default build/release]
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set /p' "$0" | sed -e '/^set /d' -e 's/^# \{0,1\}//'; exit 0 ;; esac

. "$(dirname "$0")/common.sh"

other="$work/Tandry-other"
ZARVO_CONTAINER="$work/container-other" ZARVO_MOUNT_POINT="$other" ZARVO_API="$url" "$zarvofs" \
  2>>"$work/zarvofs-other.log" &
other_pid=$!
also_on_exit+=("kill -TERM $other_pid 2>/dev/null; wait $other_pid 2>/dev/null")
for _ in $(seq 1 600); do
  grep -q "Tandry is mounted at" "$work/zarvofs-other.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "Tandry is mounted at" "$work/zarvofs-other.log" || { echo "bench: the second drive did not mount" >&2; exit 1; }

echo "change push benchmark, load average at start $(load)"
TANDRY_URL="$url" TANDRY_TOKEN="$token" python3 "$root/bench/Volume/push.py" "$mnt" "$other" "${PUSH_ROUNDS:-50}"
echo "load average at the end $(load)"
