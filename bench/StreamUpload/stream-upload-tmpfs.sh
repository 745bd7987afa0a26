#!/bin/sh
# The stream benchmark with the staging folder on a 512 MiB tmpfs this script mounts (root), a
# 2 GiB source on the scratch disk. Usage: stream-upload-tmpfs.sh BUILD_DIR [SIZE_MIB]
set -eu
case "${1:-}" in -h|--help) sed -n '2,/^set /p' "$0" | sed -e '/^set /d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
BUILD=${1:?build folder}
SIZE=${2:-2048}
BENCH="$BUILD/bench/StreamUpload/bench_StreamUpload"
[ -x "$BENCH" ] || { echo "build bench_StreamUpload first"; exit 2; }
if [ "$(id -u)" != 0 ]; then echo "skipped: mounting the tmpfs needs root"; exit 0; fi
STAGING=$(mktemp -d)
trap 'umount "$STAGING" 2>/dev/null || true; rmdir "$STAGING"' EXIT INT TERM
mount -t tmpfs -o size=512m tmpfs "$STAGING"
"$BENCH" "$STAGING" "$SIZE" "${TMPDIR:-/tmp}"
