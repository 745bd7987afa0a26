#!/usr/bin/env bash
# A folder of 100,000 files through the mount, against the local service:
#   - files made with touch (files/s), then the time until they are all on the service
#   - rm -rf of the folder (seconds), then the time until the service no longer has it
#   - the file list's journal meanwhile: its largest size and bytes per line (a line is one save:
#     it should hold what changed, not the length of a list)
# Every row prints its goal and the load average it ran under.
# Usage: [BENCH_FILES=100000] bench/Volume/big-folder.sh [build folder, default build/release]
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set /p' "$0" | sed -e '/^set /d' -e 's/^# \{0,1\}//'; exit 0 ;; esac

[ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm
. "$(dirname "$0")/common.sh"

files="${BENCH_FILES:-100000}"
# A hundred thousand uploads take longer than the usual five minutes of waiting.
export BENCH_WAIT_SECONDS="${BENCH_WAIT_SECONDS:-1800}"
journal="$work/container/Drive/tree.journal"
echo "big folder of ${files} files, load average at start $(load)"

# The journal's largest size while a phase runs, sampled every 0.2 s into $work/journal-peak.
watch_journal() {
  : >"$work/journal-peak"
  (peak=0
   while :; do
     size="$(stat -c %s "$journal" 2>/dev/null || echo 0)"
     [ "$size" -gt "$peak" ] && peak="$size" && echo "$peak" >"$work/journal-peak"
     sleep 0.2
   done) &
  watcher=$!
  also_on_exit+=("kill $watcher 2>/dev/null")
}
stop_watch() { kill "$watcher" 2>/dev/null || true; wait "$watcher" 2>/dev/null || true; }
journal_peak() { cat "$work/journal-peak" 2>/dev/null || echo 0; }
per_line() {
  local bytes lines
  bytes="$(stat -c %s "$journal" 2>/dev/null || echo 0)"
  lines="$(wc -l <"$journal" 2>/dev/null || echo 0)"
  [ "$lines" -gt 0 ] && echo "$((bytes / lines)) bytes a line over $lines lines" || echo "no lines"
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$drive_pid/stat"; }

# --- Create ------------------------------------------------------------------------------------------
mkdir "$mnt/big"
watch_journal
ticks="$(cpu_ticks)"
t="$(now)"
(cd "$mnt/big" && seq -f 'f%06g' 1 "$files" | xargs touch)
create_s="$(elapsed "$t")"
t="$(now)"
settled
create_settle_s="$(elapsed "$t")"
stop_watch
echo "create ${files} files: $(ratio "$files" "$create_s") files/s (goal >= 500), all on the service" \
  "${create_settle_s}s later; journal at most $(journal_peak) bytes, $(per_line);" \
  "zarvofs CPU $(ratio "$(($(cpu_ticks) - ticks))" "$(getconf CLK_TCK)")s (load $(load))"

# --- Remove ------------------------------------------------------------------------------------------
watch_journal
ticks="$(cpu_ticks)"
t="$(now)"
rm -rf "$mnt/big"
rm_s="$(elapsed "$t")"
t="$(now)"
wait_for gone big
gone_s="$(elapsed "$t")"
settled
settle_s="$(elapsed "$t")"
stop_watch
echo "rm -rf of ${files} files: ${rm_s}s (goal <= 30 s), off the service ${gone_s}s later, nothing pending" \
  "${settle_s}s later (goal <= 60 s); journal at most $(journal_peak) bytes, $(per_line);" \
  "zarvofs CPU $(ratio "$(($(cpu_ticks) - ticks))" "$(getconf CLK_TCK)")s (load $(load))"
