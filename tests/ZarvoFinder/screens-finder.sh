#!/usr/bin/env bash
# Nautilus itself with the extension over a mounted drive: the drive mounted against the local
# service, the agent answering, the module in the folder Nautilus loads extensions from (bound
# over it in a mount namespace of this script's own), one file uploaded and one waiting. Saves
# screenshots of the window with its emblems, of the context menu of a file and of the window's
# background menu.
#
# Usage: tests/ZarvoFinder/screens-finder.sh BUILD_DIR [OUT_DIR]
# Needs root, FUSE, Xvfb, nautilus, xdotool, imagemagick, gnome-keyring; skips (77) otherwise.
set -euo pipefail

build="$(cd "${1:?usage: screens-finder.sh BUILD_DIR [OUT_DIR]}" && pwd)"
out="${2:-$build/finder-screens}"
extensions=/usr/lib/x86_64-linux-gnu/nautilus/extensions-4

if [ "${ZARVO_SCREENS_INNER:-}" != 1 ]; then
  for tool in Xvfb nautilus xdotool import gnome-keyring-daemon dbus-daemon dbus-send unshare; do
    if ! command -v "$tool" >/dev/null; then echo "screens-finder: SKIP: $tool is missing" >&2; exit 77; fi
  done
  if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/fuse ]; then echo "screens-finder: SKIP: needs root and /dev/fuse" >&2; exit 77; fi
  if [ ! -d "$extensions" ]; then echo "screens-finder: SKIP: no $extensions" >&2; exit 77; fi
  if [ ! -f "$build/ZarvoFinder/Nautilus/libzarvo-finder.so" ] && [ ! -f "$build/ZarvoFinder/Nautilus/libzarvo-finder-plain.so" ]; then
    echo "screens-finder: SKIP: the module was not built" >&2; exit 77
  fi
  exec unshare --mount --propagation private env ZARVO_SCREENS_INNER=1 "$0" "$@"
fi

. "$(dirname "$0")/../../scripts/lib/dev-session.sh"
dev_session_init "$build"
mkdir -p "$out"
work="$(mktemp -d /tmp/finder-screens.XXXXXX)"
pids=()
step() { echo "screens-finder: $*" >&2; }
fail() {
  echo "screens-finder: FAIL: $*" >&2
  [ -n "${DISPLAY:-}" ] && import -window root "$out/failed.png" 2>/dev/null
  for f in "$work"/*.log; do echo "---- $f" >&2; tail -n 30 "$f" >&2 || true; done
  exit 1
}
cleanup() {
  set +e
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null; done
  sleep 0.5
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  dev_session_stop
  umount -l "$work/Tandry" 2>/dev/null
  umount -l "$extensions" 2>/dev/null
  cp "$work"/*.log "$out"/ 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
eventually() {
  local limit=$1
  shift
  local end=$(($(date +%s) + limit))
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.2
  done
}

# A session as a desktop login has: runtime folder, session bus, unlocked keyring.
export XDG_RUNTIME_DIR="$work/run" HOME="$work/home"
export XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$work/container" "$work/Tandry"
chmod 700 "$XDG_RUNTIME_DIR"
dev_session_bus "unix:path=$XDG_RUNTIME_DIR/bus" || fail "no session bus"
dev_session_keyring tandry-screens || fail "no keyring on the session bus"

step "the local service, signed in"
email=finder@localhost password=finder-password-1
dev_session_add_account "$email" "$password" --data "$work/service"
dev_session_start_service "$work/service.log" --port 0 --data "$work/service" 2>>"$work/service.log" ||
  fail "the service did not listen"
dev_session_sign_in "$email" "$password" || fail "sign-in failed"
dev_session_store_token || fail "the keyring did not take the token"
export ZARVO_API="$url" ZARVO_CONTAINER="$work/container" ZARVO_MOUNT_POINT="$work/Tandry"
export ZARVO_FINDER_SOCKET="$work/finder.sock"

# A sanitizer build makes a plain module too: the file manager can't load a sanitized one.
module="$build/ZarvoFinder/Nautilus/libzarvo-finder-plain.so"
[ -f "$module" ] || module="$build/ZarvoFinder/Nautilus/libzarvo-finder.so"

step "mounting the drive"
"$build/FileSystemExtension/Program/zarvofs" >"$work/zarvofs.log" 2>&1 &
pids+=($!)
mounted() { grep -q " $ZARVO_MOUNT_POINT " /proc/self/mountinfo; }
eventually 60 mounted || fail "the drive was not mounted"
"$build/ZarvoFinder/Agent/zarvo-finder-agent" >"$work/agent.log" 2>&1 &
pids+=($!)
eventually 10 test -S "$ZARVO_FINDER_SOCKET" || fail "the agent did not listen"

step "one file uploaded, one waiting"
mkdir "$ZARVO_MOUNT_POINT/Shared with clients"
head -c 120000 /dev/urandom >"$ZARVO_MOUNT_POINT/Quarterly report.pdf"
uploaded() { grep -q '"path":"Quarterly report.pdf"' "$ZARVO_CONTAINER/drive-status.json" 2>/dev/null &&
             ! grep -q '"pendingPaths":\[[^]]*Quarterly' "$ZARVO_CONTAINER/drive-status.json"; }
eventually 60 uploaded || fail "the file did not upload"
printf '{"paused":true}' >"$ZARVO_CONTAINER/upload-settings.json"
eventually 30 grep -q '"uploadsPaused":true' "$ZARVO_CONTAINER/drive-status.json" || fail "uploads did not pause"
head -c 90000 /dev/urandom >"$ZARVO_MOUNT_POINT/Interview draft.mov"
eventually 30 grep -q '"pendingPaths":\[[^]]*Interview draft.mov' "$ZARVO_CONTAINER/drive-status.json" ||
  fail "the second file is not waiting"

step "the module where Nautilus loads extensions, the emblems in the icon theme"
mkdir -p "$work/extensions" "$XDG_DATA_HOME/icons/hicolor/scalable/emblems"
cp "$module" "$work/extensions/libzarvo-finder.so"
mount --bind "$work/extensions" "$extensions"
cp "$(dirname "$0")/../../ZarvoFinder/emblems/"*.svg "$XDG_DATA_HOME/icons/hicolor/scalable/emblems/"
cp /usr/share/icons/hicolor/index.theme "$XDG_DATA_HOME/icons/hicolor/"

step "Nautilus on a virtual display"
display=:$((90 + $$ % 9))
Xvfb "$display" -screen 0 1200x760x24 -nolisten tcp -ac >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY="$display" GDK_BACKEND=x11 GSK_RENDERER=cairo NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
eventually 10 xdotool getdisplaygeometry >/dev/null 2>&1 || fail "no display"
nautilus --new-window "$ZARVO_MOUNT_POINT" >"$work/nautilus.log" 2>&1 &
pids+=($!)
window() { xdotool search --name "^Tandry$" 2>/dev/null | tail -n 1; }
has_window() { test -n "$(window)"; }
eventually 60 has_window || fail "Nautilus showed no window"
win="$(window)"
xdotool windowsize "$win" 1100 700 windowmove "$win" 40 30 windowactivate --sync "$win" 2>/dev/null || true
sleep 4  # the badges arrive with the extension's next tick
import -window root "$out/finder-badges.png"

# Grid view, the window at (40, 30): the items sit in one row from the left.
report_at=(545 160) background_at=(800 550)

step "the context menu of the uploaded file"
xdotool mousemove "${report_at[@]}" click 1
sleep 1
xdotool click 3
sleep 2
import -window root "$out/finder-file-menu.png"
xdotool key Escape
sleep 1

step "the background menu of the drive's window"
xdotool mousemove "${background_at[@]}" click 1
sleep 1
xdotool click 3
sleep 2
import -window root "$out/finder-background-menu.png"
xdotool key Escape
sleep 1

step "kept on this computer: the menu shows it"
# Asked of the agent as the menu item does, over its socket.
python3 - "$ZARVO_FINDER_SOCKET" "$ZARVO_MOUNT_POINT/Quarterly report.pdf" <<'PY' || fail "the agent did not keep the file"
import json, socket, struct, sys
request = json.dumps({"op": "run", "action": "toggleKeep", "items": [{"path": sys.argv[2], "folder": False}]}).encode()
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(struct.pack(">I", len(request)) + request)
size = struct.unpack(">I", s.recv(4, socket.MSG_WAITALL))[0]
reply = json.loads(s.recv(size, socket.MSG_WAITALL))
sys.exit(1 if reply.get("problems") or reply.get("error") else 0)
PY
grep -q '"ids":\[' "$ZARVO_CONTAINER/keep-on-this-mac.json" || fail "keep did not reach the keep list"
xdotool mousemove "${report_at[@]}" click 1
sleep 1
xdotool click 3
sleep 2
import -window root "$out/finder-kept-menu.png"
xdotool key Escape
step "screenshots in $out"
