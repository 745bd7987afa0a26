#!/usr/bin/env bash
# Dropping files on the app against `cp -r`, both into the same mounted drive: 1,000 small files
# (4 KiB each) and one big file (BENCH_BIG_MIB, default 1024 MiB), copied by the app's drop copy
# (bench_Drop: its plan and copy) and by cp, 3 rounds each, taking turns at going first. Uploads
# are paused meanwhile, so that neither copy shares the disk with the other's upload. Prints the
# medians and the ratio cp time / drop time (1.0: as fast as cp; the bar is 0.8).
# Usage: bench/Drop/drop-vs-cp.sh [build folder, default build/release]
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set /p' "$0" | sed -e '/^set /d' -e 's/^# \{0,1\}//'; exit 0 ;; esac

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../Volume/common.sh"
drop="$build/bench/Drop/bench_Drop"
[ -x "$drop" ] || { echo "bench: build bench_Drop in $build first (-DZARVO_BUILD_BENCH=ON)" >&2; exit 2; }
big_mib="${BENCH_BIG_MIB:-1024}"
rounds="${BENCH_ROUNDS:-3}"

src="$work/src"
mkdir -p "$src/small"
for i in $(seq 1 1000); do head -c 4096 /dev/urandom >"$src/small/f$i.txt"; done
head -c "$((big_mib << 20))" /dev/urandom >"$src/big.bin"
echo "load before: $(load); big file: $big_mib MiB" >&2

printf '{"paused":true}' >"$work/container/upload-settings.json"
for _ in $(seq 1 100); do
  grep -q '"uploadsPaused":true' "$work/container/drive-status.json" 2>/dev/null && break
  sleep 0.2
done

cp_times=() drop_times=()
copy_cp() {
  sync
  local start
  start=$(now)
  cp -r "$src/small" "$src/big.bin" "$mnt/cp-$1/"
  cp_times+=("$(elapsed "$start")")
}
copy_drop() {
  sync
  drop_times+=("$("$drop" "$mnt/drop-$1" "$src/small" "$src/big.bin")")
}
for round in $(seq 1 "$rounds"); do
  mkdir -p "$mnt/cp-$round" "$mnt/drop-$round"
  if [ $((round % 2)) -eq 1 ]; then copy_cp "$round"; copy_drop "$round"; else copy_drop "$round"; copy_cp "$round"; fi
  cmp -s "$src/big.bin" "$mnt/drop-$round/big.bin" || { echo "bench: the dropped copy differs" >&2; exit 1; }
  [ "$(ls "$mnt/drop-$round/small" | wc -l)" -eq 1000 ] || { echo "bench: small files missing" >&2; exit 1; }
  rm -rf "$mnt/cp-$round" "$mnt/drop-$round"
done
cp_s="$(printf '%s\n' "${cp_times[@]}" | median)"
drop_s="$(printf '%s\n' "${drop_times[@]}" | median)"
echo "cp -r: ${cp_s} s (runs: ${cp_times[*]})"
echo "drop:  ${drop_s} s (runs: ${drop_times[*]})"
echo "load after: $(load)" >&2
echo "ratio (cp time / drop time): $(ratio "$cp_s" "$drop_s")"
