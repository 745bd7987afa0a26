#!/usr/bin/env bash
# The mounted drive against the local service: medians of 5 runs, each figure with its baseline
# measured in the same run.
#   - cold sequential read of a big file through the mount (dd bs=1M) vs curl of the same object
#   - warm re-read through the mount vs reading the same bytes from a local file, beside the same
#     re-read on a minimal FUSE file system (what the kernel allows any FUSE file system here)
#   - ls -l of a folder of 10,000 files
#   - 1,000 x 4 KiB files copied in with cp (files/s), and the time until all are on the service
#   - a big file copied in, until committed on the service
#   - resident memory of zarvofs, and its CPU time over an idle minute
# Every row prints its baseline from the same run, its goal, and the load average it ran under.
# BENCH_PEER=rclone runs the read, small-file and big-file rows through `rclone mount` of a loopback
# WebDAV remote too, in the same run (peer-rclone.sh); BENCH_LOAD=1 adds the cold read again with
# every core kept busy (stress-ng, or shell loops without it) beside the reads and their baselines.
# Needs root for the cold reads (the page cache is dropped between runs). Run from the repository:
# Usage: [BENCH_ONLY="list small"] [BENCH_PEER=rclone] [BENCH_LOAD=1] bench/Volume/run.sh [build folder, default build/release]
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set /p' "$0" | sed -e '/^set /d' -e 's/^# \{0,1\}//'; exit 0 ;; esac

. "$(dirname "$0")/common.sh"
peer=false
case "${BENCH_PEER:-}" in
  "") ;;
  rclone) peer=true; . "$(dirname "$0")/peer-rclone.sh" ;;
  *) echo "bench: BENCH_PEER knows only rclone" >&2; exit 2 ;;
esac

# BENCH_ONLY="list small" runs only those rows (read list small big memory); the small-file row
# runs over the 10,000 files of the listing row when both run.
want() { [ -z "${BENCH_ONLY:-}" ] || [[ " $BENCH_ONLY " == *" $1 "* ]]; }
echo "volume benchmark, load average at start $(load)"

can_drop=false
[ -w /proc/sys/vm/drop_caches ] && can_drop=true
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }

# --- Reads -------------------------------------------------------------------------------------------
head -c "$((big_mib * 1048576))" /dev/urandom >"$work/big.local"
# Every core busy: what the reads meet on a loaded machine.
load_pids=()
start_load() {
  if ! command -v stress-ng >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y stress-ng >/dev/null 2>&1 || true
  fi
  if command -v stress-ng >/dev/null; then
    stress-ng --cpu "$(nproc)" --quiet &
    load_pids+=($!)
  else
    for _ in $(seq 1 "$(nproc)"); do (while :; do :; done) & load_pids+=($!); done
  fi
}
stop_load() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  load_pids=()
}
also_on_exit+=("stop_load")

# Cold sequential reads through the mount against curl of the same object (and the peer's read
# against curl of its object); prints one row headed $1.
cold_reads() {
  local cold=() curl_times=() peer_cold=() peer_curl=() t
  for _ in $(seq 1 "$runs"); do
    t="$(now)"; curl -fsS -o /dev/null "$link"; curl_times+=("$(elapsed "$t")")
    stop_drive; rm -rf "$work/container/Drive/Cache"; start_drive; drop_caches
    t="$(now)"; dd if="$mnt/big.bin" of=/dev/null bs=1M status=none; cold+=("$(elapsed "$t")")
    if $peer; then
      t="$(now)"; curl -fsS -o /dev/null "$peer_url/big.bin"; peer_curl+=("$(elapsed "$t")")
      stop_peer; rm -rf "$peer_cache"; start_peer; drop_caches
      t="$(now)"; dd if="$peer_mnt/big.bin" of=/dev/null bs=1M status=none; peer_cold+=("$(elapsed "$t")")
    fi
  done
  local curl_s cold_s
  curl_s="$(printf '%s\n' "${curl_times[@]}" | median)"
  cold_s="$(printf '%s\n' "${cold[@]}" | median)"
  echo "$1: cold through the mount ${cold_s}s, curl ${curl_s}s: speed ratio to curl $(ratio "$curl_s" "$cold_s")" \
    "(goal >= 0.9; load $(load))"
  if $peer; then
    curl_s="$(printf '%s\n' "${peer_curl[@]}" | median)"
    cold_s="$(printf '%s\n' "${peer_cold[@]}" | median)"
    echo "  rclone: cold through its mount ${cold_s}s, curl of its WebDAV object ${curl_s}s:" \
      "speed ratio $(ratio "$curl_s" "$cold_s")"
  fi
}

if want read; then
cp "$work/big.local" "$mnt/big.bin"
id="$(on_service big.bin "$((big_mib * 1048576))")"
link="$(api -X POST -H 'Content-Type: application/json' -d "{\"ids\":[\"$id\"]}" "$url/items/content-urls" |
  python3 -c "import json, sys; print(json.load(sys.stdin)['urls'][0]['url'])")"
$peer && cp "$work/big.local" "$peer_root/big.bin"

start_minimal
warm=() local_times=() minimal_times=()
for _ in $(seq 1 "$runs"); do
  dd if="$mnt/big.bin" of=/dev/null bs=1M status=none
  t="$(now)"; dd if="$mnt/big.bin" of=/dev/null bs=1M status=none; warm+=("$(elapsed "$t")")
  cat "$work/big.local" >/dev/null
  t="$(now)"; dd if="$work/big.local" of=/dev/null bs=1M status=none; local_times+=("$(elapsed "$t")")
  cat "$minimal/big" >/dev/null
  t="$(now)"; dd if="$minimal/big" of=/dev/null bs=1M status=none; minimal_times+=("$(elapsed "$t")")
done
warm_s="$(printf '%s\n' "${warm[@]}" | median)"
local_s="$(printf '%s\n' "${local_times[@]}" | median)"
minimal_s="$(printf '%s\n' "${minimal_times[@]}" | median)"
if $can_drop; then
  cold_reads "read ${big_mib} MiB"
  if [ "${BENCH_LOAD:-0}" = 1 ]; then
    start_load
    cold_reads "read ${big_mib} MiB with all $(nproc) cores busy"
    stop_load
  fi
else
  echo "read ${big_mib} MiB: cold reads skipped: dropping the page cache needs root"
fi
echo "  warm re-read ${warm_s}s vs local file ${local_s}s: speed ratio $(ratio "$local_s" "$warm_s") (goal >= 0.9;" \
  "load $(load))"
echo "  warm re-read on a minimal FUSE file system ${minimal_s}s: speed ratio $(ratio "$local_s" "$minimal_s")" \
  "to the local file, the drive's $(ratio "$minimal_s" "$warm_s") of it"
fi

# --- Listing a big folder ----------------------------------------------------------------------------
if want list; then
mkdir -p "$work/many" && (cd "$work/many" && seq 1 10000 | sed 's/^/f/' | xargs touch)
cp -r "$work/many" "$mnt/many"
settled  # the listing is timed on a quiet drive, not while 10,000 uploads run
ls_times=() local_ls=()
for _ in $(seq 1 "$runs"); do
  $can_drop && drop_caches
  t="$(now)"; ls -l "$mnt/many" >/dev/null; ls_times+=("$(elapsed "$t")")
  $can_drop && drop_caches
  t="$(now)"; ls -l "$work/many" >/dev/null; local_ls+=("$(elapsed "$t")")
done
echo "ls -l of 10,000 files: $(printf '%s\n' "${ls_times[@]}" | median)s," \
  "a local folder $(printf '%s\n' "${local_ls[@]}" | median)s (goal <= 0.2 s; load $(load))"
fi

# --- Small files in ----------------------------------------------------------------------------------
if want small; then
mkdir -p "$work/small" && for i in $(seq 1 1000); do head -c 4096 /dev/urandom >"$work/small/s$i"; done
rates=() settle=() local_in=() peer_copy=() peer_settle=()
for run in $(seq 1 "$runs"); do
  t="$(now)"; cp -r "$work/small" "$work/small-copy-$run"; sync -f "$work/small-copy-$run"; local_in+=("$(elapsed "$t")")
  t="$(now)"; cp -r "$work/small" "$mnt/small-$run"; copy="$(elapsed "$t")"
  rates+=("$(ratio 1000 "$copy")")
  t="$(now)"
  count_reaches "small-$run" 1000
  settle+=("$(elapsed "$t")")
  if $peer; then
    t="$(now)"; cp -r "$work/small" "$peer_mnt/small-$run"; peer_copy+=("$(elapsed "$t")")
    t="$(now)"; peer_has_files "small-$run" 1000 4096; peer_settle+=("$(elapsed "$t")")
  fi
done
echo "1,000 x 4 KiB with cp: $(printf '%s\n' "${rates[@]}" | median) files/s (goal >= 500)," \
  "all on the service $(printf '%s\n' "${settle[@]}" | median)s after the last close" \
  "over $(find "$mnt" | wc -l) items (goal <= 4 s); a local copy and sync $(printf '%s\n' "${local_in[@]}" | median)s" \
  "(load $(load))"
if $peer; then
  echo "  rclone: cp $(ratio 1000 "$(printf '%s\n' "${peer_copy[@]}" | median)") files/s," \
    "all on its service $(printf '%s\n' "${peer_settle[@]}" | median)s after the last close"
fi
fi

# --- A big file in -----------------------------------------------------------------------------------
if want big; then
# The baseline: curl uploading the same bytes as a client must (reserve, the pieces four at a time
# with their digests, complete, commit).
curl_upload() {
  local name="$1" size="$((big_mib * 1048576))" reply key part count
  reply="$(api -X POST -H 'Content-Type: application/json' -d "{\"size\":$size,\"parts\":true}" "$url/uploads")"
  read -r key part count < <(python3 -c "import json, sys; r = json.load(sys.stdin); print(r['blobKey'], r['partSize'], r['partCount'])" <<<"$reply")
  numbers="$(seq -s, 1 "$count")"
  api -X POST -H 'Content-Type: application/json' -d "{\"blobKey\":\"$key\",\"partNumbers\":[$numbers]}" "$url/uploads/parts" |
    python3 -c "import json, sys; [print(n, u) for n, u in json.load(sys.stdin)['urls'].items()]" >"$work/parts.txt"
  # shellcheck disable=SC2016
  awk -v f="$work/big.local" -v p="$part" '{ print $1, $2, f, p }' "$work/parts.txt" |
    xargs -P 4 -L 1 sh -c 'e="$(dd if="$2" bs="$3" skip="$(($0 - 1))" count=1 status=none |
      curl -fsS -o /dev/null -w "%header{etag}" -X PUT --data-binary @- "$1")" && echo "$0 $e"' >"$work/etags.txt"
  parts="$(python3 -c "
import json, sys
print(json.dumps([{'partNumber': int(n), 'etag': e} for n, e in (l.split() for l in open(sys.argv[1]))]))" "$work/etags.txt")"
  api -X POST -H 'Content-Type: application/json' -d "{\"blobKey\":\"$key\",\"parts\":$parts}" "$url/uploads/complete" >/dev/null
  api -X POST -H 'Content-Type: application/json' \
    -d "{\"parentId\":\"root\",\"kind\":\"file\",\"blobKey\":\"$key\",\"name\":\"$name\",\"clientId\":\"$name\"}" "$url/items" >/dev/null
}
curl_up=()
for run in $(seq 1 "$runs"); do
  t="$(now)"; curl_upload "curl-$run.bin"; curl_up+=("$(elapsed "$t")")
done
curl_up_s="$(printf '%s\n' "${curl_up[@]}" | median)"
big_in=() peer_in=()
for run in $(seq 1 "$runs"); do
  t="$(now)"; cp "$work/big.local" "$mnt/in-$run.bin"
  on_service "in-$run.bin" "$((big_mib * 1048576))" >/dev/null
  big_in+=("$(elapsed "$t")")
  if $peer; then
    t="$(now)"; cp "$work/big.local" "$peer_mnt/in-$run.bin"
    peer_has_file "in-$run.bin" "$((big_mib * 1048576))"
    peer_in+=("$(elapsed "$t")")
  fi
done
big_in_s="$(printf '%s\n' "${big_in[@]}" | median)"
echo "${big_mib} MiB copied in until committed: ${big_in_s}s;" \
  "curl uploading the same bytes ${curl_up_s}s: ratio $(ratio "$big_in_s" "$curl_up_s") (goal <= 1.2; load $(load))"
if $peer; then
  peer_in_s="$(printf '%s\n' "${peer_in[@]}" | median)"
  echo "  rclone: copied in until on its service ${peer_in_s}s; the drive's time $(ratio "$big_in_s" "$peer_in_s") of it"
fi
fi

# --- Memory and idle CPU -----------------------------------------------------------------------------
if want memory; then
rss="$(awk '/VmRSS/ { print $2 }' "/proc/$drive_pid/status")"
ticks() { awk '{ print $14 + $15 }' "/proc/$drive_pid/stat"; }
before="$(ticks)"; sleep 60; after="$(ticks)"
items="$(find "$mnt" | wc -l)"
echo "zarvofs: resident $((rss / 1024)) MiB over ${items} items, of which the file list at 200 bytes an item" \
  "$((items * 200 / 1048576)) MiB (goal <= 80 MiB at 100,000 items);" \
  "CPU over an idle minute $(ratio "$((after - before))" "$(getconf CLK_TCK)")s (goal about 0)"
fi
if want big-folder; then "$root/bench/Volume/big-folder.sh" "$build"; "$root/bench/Volume/idle.sh" "$build"; fi
