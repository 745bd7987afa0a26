#!/usr/bin/env bash
# CPU time of a resting zarvofs: the drive mounts over the local service (with BENCH_IDLE_ITEMS
# empty files made through the mount first, and settled), rests BENCH_IDLE_REST seconds, and its
# user and system time over the next BENCH_IDLE_SECONDS (300) print beside the goal, with its
# wake-ups (voluntary context switches) over the same time.
# Usage: [BENCH_IDLE_SECONDS=300 BENCH_IDLE_REST=10 BENCH_IDLE_ITEMS=0] bench/Volume/idle.sh [build folder, default build/release]
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set /p' "$0" | sed -e '/^set /d' -e 's/^# \{0,1\}//'; exit 0 ;; esac

. "$(dirname "$0")/common.sh"

seconds="${BENCH_IDLE_SECONDS:-300}"
rest="${BENCH_IDLE_REST:-10}"
items="${BENCH_IDLE_ITEMS:-0}"
export BENCH_WAIT_SECONDS="${BENCH_WAIT_SECONDS:-1800}"

if [ "$items" -gt 0 ]; then
  mkdir "$mnt/resting"
  (cd "$mnt/resting" && seq -f 'r%06g' 1 "$items" | xargs touch)
  settled
fi
sleep "$rest"

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$drive_pid/stat"; }
# Summed over the drive's threads.
switches() {
  cat /proc/"$drive_pid"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'
}
ticks="$(cpu_ticks)" woke="$(switches)"
sleep "$seconds"
used="$(ratio "$(($(cpu_ticks) - ticks))" "$(getconf CLK_TCK)")"
per_minute="$(echo "scale=3; $used * 60 / $seconds" | bc -l)"
echo "zarvofs at rest over ${seconds}s with $(find "$mnt" | wc -l) items: CPU ${used}s, ${per_minute}s a minute" \
  "(goal <= 0.05 s a minute), $(($(switches) - woke)) wake-ups (load $(load))"
