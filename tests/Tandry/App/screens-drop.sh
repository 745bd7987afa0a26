#!/usr/bin/env bash
# Taking files in, as a person does it: `tandry` on a virtual display with a tray and a
# notification server, against the local service and a really mounted drive (a mount helper on a
# socket of this script's own). `tandry --add a.txt a.txt dir/ --into Photos` brings a.txt,
# "a 2.txt" and the folder to the service with the same bytes while the model counts them as
# arriving; a stop undone at once changes nothing; a stop left alone lands the file in
# ~/Downloads/Tandry stopped uploads (the drive takes it out, the app carries it on), and putting
# it back uploads it; a paused web upload seeded in the service is removed. Screenshots of the
# drop window (empty, counting the arriving files, with the stop's message) go to OUT_DIR.
#
# Usage: tests/Tandry/App/screens-drop.sh BUILD_DIR [OUT_DIR]
# TANDRY_SCREENS_LOOK (session-common.sh) takes them on a dark or light desktop; the drop window
# must be as dark or light as the desktop in each.
# Needs root (the mount helper), FUSE, Xvfb, trayer, dunst, gnome-keyring, imagemagick.
set -euo pipefail

build="$(cd "${1:?usage: screens-drop.sh BUILD_DIR [OUT_DIR]}" && pwd)"
out="${2:-$build/tandry-drop}"
session=drop
. "$(dirname "$0")/session-common.sh"

enter_root_session "$@"
begin_session
email=e2e@localhost password=e2e-password-1
start_root_desktop "$email" "$password" 1024x600
# A desktop that tells its colour scheme through its portal.
if look_has dark || look_has light; then start_portal "$(look_scheme)"; fi

step "a crash test leaves a crash record"
as_user "$bin/tandry" --crash-test >"$work/crash.log" 2>&1 && fail "the crash test did not crash"

export QT_QUICK_BACKEND=software ZARVO_LOG_PRIVATE=1
step "starting tandry and signing in"
start_app
eventually 30 grep -q "state: Signed out" "$work/tandry.log" || fail "tandry did not come up signed out"
if look_has dark; then
  eventually 10 grep -q "desktop colour scheme: dark" "$work/tandry.log" || fail "the app did not read the dark scheme"
fi
sign_in

# Whether the service holds the drive path $1 with the bytes of the local file $2.
on_service() {
  python3 - "$url" "$token" "$1" "$2" <<'PY'
import json, sys, urllib.request
base, token, path, local = sys.argv[1].rstrip("/"), sys.argv[2], sys.argv[3], sys.argv[4]
def get(u):
    r = urllib.request.Request(u, headers={"X-Tandry-Client": "private-files-1", "Authorization": "Bearer " + token})
    return urllib.request.urlopen(r, timeout=20).read()
item = "root"
for name in path.split("/"):
    found = [i for i in json.loads(get(f"{base}/items/{item}/children?limit=1000"))["items"] if i["name"] == name]
    if not found: sys.exit(1)
    item = found[0]["id"]
link = json.loads(get(f"{base}/items/{item}/download"))["url"]
sys.exit(0 if urllib.request.urlopen(link, timeout=20).read() == open(local, "rb").read() else 1)
PY
}
settings="$ZARVO_CONTAINER/upload-settings.json"
pause_uploads() { as_user sh -c "printf '{\"paused\":$1}' >'$settings'"; }
paused() { grep -q "\"uploadsPaused\":$1" "$ZARVO_CONTAINER/drive-status.json" 2>/dev/null; }
shot() { sleep 1; import -window root "$out/$1.png"; }
drop_window_id() { xdotool search --onlyvisible --name "^Add to Tandry$" 2>/dev/null | head -n 1; }
drop_window_shown() { [ -n "$(drop_window_id)" ]; }
# A shot of the screen in which the drop window must be as dark or light as the desktop.
drop_shot() {
  local wid
  eventually 10 drop_window_shown || fail "the drop window is not on screen for $1"
  wid="$(drop_window_id)"
  shot "$1"
  expect_look "$out/$1.png" "$(eval "$(xdotool getwindowgeometry --shell "$wid")" && echo "${WIDTH}x${HEIGHT}+${X}+${Y}")" \
    "the drop window in $1"
}

step "the drop window"
as_user "$bin/tandry" --drop
eventually 20 grep -q "drop window shown" "$work/tandry.log" || fail "no drop window"
drop_shot drop-window

src="$work/src"
install -d -o "$uid" -g "$gid" "$src" "$src/dir" "$src/drag"

step "dragging two files onto the drop window"
as_user sh -c "head -c 70000 /dev/urandom >'$src/drag/dragged one.txt'; head -c 90000 /dev/urandom >'$src/drag/dragged two.txt'"
install -m 755 "$build/tests/Tandry/App/DragSource/tandry-drag-source" "$bin/"
as_user "$bin/tandry-drag-source" "$src/drag/dragged one.txt" "$src/drag/dragged two.txt" \
  >"$work/drag.log" 2>&1 &
pids+=($!)
eventually 20 xdotool search --name "drag source" >/dev/null || fail "no drag source window"
sleep 1
# The drop window opens by the tray icon: aim at the middle of its target, wherever that is.
drop_window="$(drop_window_id)"
[ -n "$drop_window" ] || fail "the drop window is not on screen"
eval "$(xdotool getwindowgeometry --shell "$drop_window")"
tx=$((X + WIDTH / 2)) ty=$((Y + 60))
xdotool mousemove 500 340 mousedown 1
for step in 1 2 3 4 5; do
  sleep 0.3
  xdotool mousemove $((500 + (tx - 500) * step / 5)) $((340 + (ty - 340) * step / 5))
done
drop_shot drop-window-dragging
xdotool mouseup 1
for f in "dragged one.txt" "dragged two.txt"; do
  eventually 120 on_service "$f" "$src/drag/$f" || fail "$f did not reach the service"
done

step "choosing a file in the file chooser"
# The way in without dragging: the desktop's chooser (Qt's own where no portal runs, the portal's
# where a look started one), and the chosen file goes where dropped files go.
as_user sh -c "head -c 40000 /dev/urandom >'$src/chosen file.txt'"
as_user "$bin/tandry" --choose-files
eventually 20 grep -q "file chooser asked" "$work/tandry.log" || fail "no file chooser was asked for"
chooser() { xdotool search --onlyvisible --name "^Choose Files to Add to Tandry$" 2>/dev/null | tail -n 1; }
has_chooser() { test -n "$(chooser)"; }
eventually 20 has_chooser || fail "no file chooser window"
xdotool windowactivate --sync "$(chooser)" 2>/dev/null || true
shot file-chooser
chosen() { grep -q "files chosen: 1" "$work/tandry.log"; }
pick_in_chooser chooser "$src/chosen file.txt" chosen || fail "the chooser did not hand the file over"
eventually 120 on_service "chosen file.txt" "$src/chosen file.txt" || fail "the chosen file did not reach the service"

step "adding a.txt twice and a folder into Photos"
as_user sh -c "head -c 200000 /dev/urandom >'$src/a.txt'"
for f in one two three; do as_user sh -c "head -c 50000 /dev/urandom >'$src/dir/$f.bin'"; done
pause_uploads true
eventually 60 paused true || fail "the drive did not pause its uploads"
(cd "$src" && as_user "$bin/tandry" --add a.txt a.txt dir/ --into Photos)
eventually 30 grep -qE "uploads: arriving [0-9]+, pending 5;|uploads: arriving 5," "$work/tandry.log" ||
  fail "the model did not count the arriving files"
drop_shot drop-window-arriving
pause_uploads false
for pair in "Photos/a.txt:$src/a.txt" "Photos/a 2.txt:$src/a.txt" "Photos/dir/one.bin:$src/dir/one.bin" \
  "Photos/dir/two.bin:$src/dir/two.bin" "Photos/dir/three.bin:$src/dir/three.bin"; do
  eventually 120 on_service "${pair%%:*}" "${pair#*:}" || fail "${pair%%:*} did not reach the service with its bytes"
done

step "a stop undone within 5 s changes nothing"
pause_uploads true
eventually 60 paused true || fail "the drive did not pause its uploads"
as_user sh -c "head -c 300000 /dev/urandom >'$src/undo.bin'"
as_user cp "$src/undo.bin" "$ZARVO_MOUNT_POINT/undo.bin"
pending() { grep -q "\"pendingPaths\":\[[^]]*\"$1\"" "$ZARVO_CONTAINER/drive-status.json" 2>/dev/null; }
eventually 60 pending undo.bin || fail "undo.bin was not pending"
as_user "$bin/tandry" --stop undo.bin
eventually 10 grep -q "stop: Upload stopped" "$work/tandry.log" || fail "no stop notice"
as_user "$bin/tandry" --undo-stop
sleep 15 # past the drive's 10 s: an undone stop must not take the file out
as_user cmp -s "$src/undo.bin" "$ZARVO_MOUNT_POINT/undo.bin" || fail "the undone stop changed the file in the drive"
[ ! -e "$work/home/Downloads/Tandry stopped uploads/undo.bin" ] || fail "the undone stop reached Downloads"

step "a stop left alone lands the file in Downloads"
as_user sh -c "head -c 300000 /dev/urandom >'$src/stop.bin'"
as_user cp "$src/stop.bin" "$ZARVO_MOUNT_POINT/stop.bin"
eventually 60 pending stop.bin || fail "stop.bin was not pending"
as_user "$bin/tandry" --stop stop.bin
leftover="$work/home/Downloads/Tandry stopped uploads/stop.bin"
eventually 60 test -f "$leftover" || fail "the stopped file did not reach Downloads"
cmp -s "$src/stop.bin" "$leftover" || fail "the file in Downloads differs"
as_user test ! -e "$ZARVO_MOUNT_POINT/stop.bin" || fail "the stopped file stayed in the drive"
eventually 20 grep -q "message: Moved to Downloads › Tandry stopped uploads" "$work/tandry.log" ||
  fail "no message about the move"
drop_shot drop-window-stopped

step "putting it back uploads it"
pause_uploads false
eventually 60 paused false || fail "the drive did not resume its uploads"
eventually 60 on_service undo.bin "$src/undo.bin" || fail "undo.bin did not upload after the undo"
as_user "$bin/tandry" --put-back
eventually 120 on_service stop.bin "$src/stop.bin" || fail "the put-back file did not reach the service"
eventually 60 bash -c "! test -e '$leftover'" || fail "the put-back file stayed in Downloads"
eventually 30 grep -q "message: Your stopped uploads are back in Tandry" "$work/tandry.log" || fail "no put-back message"

step "a paused web upload can be removed"
curl -fsS -X POST -H "Content-Type: application/json" "$url/__test/web-uploads" \
  -d "{\"email\":\"$email\",\"id\":\"web-e2e\",\"device\":\"iPad\",\"files\":2,\"doneFiles\":0,\"loaded\":0,\"total\":100,\"state\":\"paused\"}" \
  >/dev/null || fail "could not seed a web upload"
eventually 60 grep -q "web uploads: web-e2e" "$work/tandry.log" || fail "the app did not list the web upload"
as_user "$bin/tandry" --remove-web-upload web-e2e
not_listed() {
  ! curl -fsS -H "X-Tandry-Client: private-files-1" -H "Authorization: Bearer $token" "$url/web-uploads" |
    grep -q web-e2e
}
eventually 30 not_listed || fail "the web upload is still listed on the service"

step "ordinary work logs no warnings"
# Uploads, drops, stops and state changes are information; a warning line stands for a fault. The
# one fault here is this script's own crash test, which the next start reports.
warnings() { grep '\] warning: ' "$work/tandry.log" | grep -v '\[Reports\] warning: the previous run ended with SIG'; }
if warnings >/dev/null; then
  warnings | sed 's/^[0-9-]* [0-9:.]* //' | sort | uniq -c | sort -rn | head -n 10 >&2
  fail "the app logged warnings for ordinary work"
fi

step "quitting"
as_user "$bin/tandry" --quit
eventually 35 bash -c "! kill -0 $app 2>/dev/null" || fail "tandry did not quit"
step "PASS (screenshots in $out)"
