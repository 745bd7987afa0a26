#!/usr/bin/env bash
# Two computers on one account: a second drive (its own container and mount) beside the first, both
# with the ordinary 20 s pass. Changes made on A (new file, edit, rename, delete; then a 64 MiB
# file) are timed from the moment the service commits them to the moment B's mount shows them,
# and from the operation on A, and then the same from B to A. Goals: p99 <= 2 s, median <= 1 s
# from the commit; the 64 MiB file visible with its bytes within 2 s of its commit.
# With PUSH_INSTANCES=2 the records live in a throwaway PostgreSQL cluster and B's drive talks to a
# second instance of the service: A's commits reach B's wait through the database's notifications.
# Usage: [PUSH_ROUNDS=50] [PUSH_INSTANCES=1|2] bench/Volume/push.sh [build folder, default build/release]
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set /p' "$0" | sed -e '/^set /d' -e 's/^# \{0,1\}//'; exit 0 ;; esac

instances="${PUSH_INSTANCES:-1}"
case "$instances" in 1|2) ;; *) echo "bench: PUSH_INSTANCES is 1 or 2" >&2; exit 2 ;; esac
[ "$instances" = 1 ] || bench_postgres=1
. "$(dirname "$0")/common.sh"

other_url="$url"
if [ "$instances" = 2 ]; then
  start_instance second
  also_on_exit+=("kill $instance_pid 2>/dev/null")
  other_url="$instance_url"
fi

other="$work/Tandry-other"
ZARVO_CONTAINER="$work/container-other" ZARVO_MOUNT_POINT="$other" ZARVO_API="$other_url" "$zarvofs" \
  2>>"$work/zarvofs-other.log" &
other_pid=$!
also_on_exit+=("kill -TERM $other_pid 2>/dev/null; wait $other_pid 2>/dev/null")
for _ in $(seq 1 600); do
  grep -q "Tandry is mounted at" "$work/zarvofs-other.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "Tandry is mounted at" "$work/zarvofs-other.log" || { echo "bench: the second drive did not mount" >&2; exit 1; }

echo "change push benchmark through $instances instance(s) of the service, load average at start $(load)"
TANDRY_URL="$url" TANDRY_TOKEN="$token" python3 "$root/bench/Volume/push.py" "$mnt" "$other" "${PUSH_ROUNDS:-50}"
echo "load average at the end $(load)"
