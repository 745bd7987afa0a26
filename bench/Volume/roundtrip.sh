#!/usr/bin/env bash
# The cost of one FUSE round trip through the mounted drive: getxattr of an absent "user." name
# on a file, in microseconds per call (median of 7 rounds), beside the same call on a minimal
# low-level FUSE file system compiled here and served in the same run. The difference is what
# the drive adds to a request that needs nothing but memory.
# Usage: bench/Volume/roundtrip.sh [build folder, default build/release]
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set /p' "$0" | sed -e '/^set /d' -e 's/^# \{0,1\}//'; exit 0 ;; esac

. "$(dirname "$0")/common.sh"

calls="${BENCH_CALLS:-20000}"
here="$(cd "$(dirname "$0")" && pwd)"
cc -O2 -o "$work/xattr-loop" "$here/xattr-loop.c"
start_minimal

: >"$mnt/file"
settled
minimal_us="$("$work/xattr-loop" "$minimal/file" "$calls")"
drive_us="$("$work/xattr-loop" "$mnt/file" "$calls")"
echo "getxattr of an absent name: drive ${drive_us} µs, minimal FUSE file system ${minimal_us} µs:" \
  "ratio $(ratio "$drive_us" "$minimal_us") (load average $(cut -d' ' -f1 /proc/loadavg))"
