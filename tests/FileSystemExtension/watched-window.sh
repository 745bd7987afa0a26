#!/usr/bin/env bash
# A Files window open on the second computer's drive shows a file made on the first without a
# refresh. Two drives on one account, each with its own container and mount (as
# bench/Volume/push.sh runs them), the second one's folder open in Nautilus on a virtual display;
# a file made on the first drive must change that window's picture (nothing else moves there),
# and the window is kept before and after: look at after.png for the new file.
# Usage: tests/FileSystemExtension/watched-window.sh [build folder, default build/release] [screenshot folder]
# Exits 77 (skipped) without Nautilus, Xvfb, xdotool or ImageMagick's import.
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set /p' "$0" | sed -e '/^set /d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
for tool in nautilus Xvfb xdotool import compare; do
  command -v "$tool" >/dev/null || { echo "watched-window: SKIP: $tool is missing" >&2; exit 77; }
done
[ -c /dev/fuse ] || { echo "watched-window: SKIP: no /dev/fuse" >&2; exit 77; }
shots="$(realpath -m "${2:-$PWD/watched-window}")"
mkdir -p "$shots"

. "$(dirname "$0")/../../bench/Volume/common.sh"

# Waits up to $1 seconds for the command to succeed.
eventually() {
  local end=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.2
  done
}

other="$work/Tandry-other"
ZARVO_CONTAINER="$work/container-other" ZARVO_MOUNT_POINT="$other" ZARVO_POLL_SECONDS=3600 ZARVO_API="$url" \
  "$zarvofs" 2>>"$work/zarvofs-other.log" &
other_pid=$!
also_on_exit+=("kill -TERM $other_pid 2>/dev/null; wait $other_pid 2>/dev/null")
eventually 60 grep -q "Tandry is mounted at" "$work/zarvofs-other.log" || { echo "watched-window: the second drive did not mount" >&2; exit 1; }

mkdir "$mnt/Made on A"
printf 'there before the window opened\n' >"$mnt/Made on A/Already there.txt"
eventually 60 test -f "$other/Made on A/Already there.txt" || { echo "watched-window: the folder never reached the second drive" >&2; exit 1; }

display=":$((50 + RANDOM % 200))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
also_on_exit+=("kill $! 2>/dev/null")
export DISPLAY="$display"
eventually 20 xdotool getdisplaygeometry >/dev/null 2>&1 || { echo "watched-window: no display" >&2; exit 1; }

# Nautilus of its own: its own settings in memory, no other instance on this bus.
GDK_BACKEND=x11 GSK_RENDERER=cairo GSETTINGS_BACKEND=memory GTK_A11Y=atspi \
  nautilus --new-window "$other/Made on A" >"$work/nautilus.log" 2>&1 &
nautilus_pid=$!
also_on_exit+=("kill $nautilus_pid 2>/dev/null")
window() { xdotool search --onlyvisible --name "^Made on A\$" 2>/dev/null | head -n 1 | grep .; }
eventually 120 window >/dev/null || { echo "watched-window: Nautilus showed no window" >&2; cat "$work/nautilus.log" >&2; exit 1; }
w="$(window)"
xdotool windowsize "$w" 900 560 windowmove "$w" 40 40 2>/dev/null || true
# The window's picture: it changes only when the window draws something new.
picture() { import -window "$w" "$1" 2>/dev/null; }
differs() { [ "$(compare -metric AE -fuzz 3% "$1" "$2" null: 2>&1 | cut -d' ' -f1)" != 0 ]; }
# Settled: two pictures in a row are the same (the first listing and its icons are drawn).
settled() {
  picture "$work/a.png"
  sleep 0.5
  picture "$work/b.png"
  ! differs "$work/a.png" "$work/b.png"
}
eventually 60 settled || { echo "watched-window: the window never settled" >&2; exit 1; }
cp "$work/b.png" "$shots/before.png"

started="$(now)"
printf 'made on the first computer while the window was open\n' >"$mnt/Made on A/New from A.txt"
redrawn() { picture "$work/now.png" && differs "$shots/before.png" "$work/now.png"; }
if eventually 60 redrawn; then
  echo "watched-window: the window changed $(elapsed "$started") s after the file was written on the first drive"
  eventually 10 settled || true
  cp "$work/b.png" "$shots/after.png"
  echo "watched-window: screenshots in $shots (before.png, after.png)"
else
  picture "$shots/after.png"
  echo "watched-window: FAIL: the window never showed the new file (screenshots in $shots)" >&2
  exit 1
fi
