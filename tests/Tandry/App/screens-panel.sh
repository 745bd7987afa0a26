#!/usr/bin/env bash
# Screenshots of the tray icon and its panel as a person sees them: drive-status.json files played
# into a container (idle, 3 pending, the ring advancing, one finished, offline, all done, idle
# again), then every panel row on and off (almost full, private-files progress, stopped uploads,
# failed copies, web uploads, the card's controls under the pointer and from the keys, the paused
# card, a waiting file reached by Tab, the stop flow), then files dragged over the open
# panel: its drop targets, and a drop on a folder's target. The app model is the real one; the
# service and the drive are seeded stand-ins (tandry-panel-screens, the drive a plain folder).
# Also checks that "Pause for 1 Hour" writes pausedUntil into upload-settings.json, "Stop" writes
# stopped-uploads.json and the dropped file lands in that folder of the drive.
#
# Usage: tests/Tandry/App/screens-panel.sh PANEL_SCREENS_PROGRAM OUT_DIR DRAG_SOURCE_PROGRAM
set -euo pipefail

usage="usage: screens-panel.sh PANEL_SCREENS_PROGRAM OUT_DIR DRAG_SOURCE_PROGRAM"
program="$(realpath "${1:?$usage}")"
out="$(mkdir -p "${2:?$usage}" && cd "$2" && pwd)"
drag_source="$(realpath "${3:?$usage}")"

session=screens-panel
. "$(dirname "$0")/session-common.sh"

if [ "${PANEL_SCREENS_INNER:-}" != 1 ]; then
  require_tools xvfb-run dbus-daemon dbus-send trayer import convert xdotool python3
  exec env PANEL_SCREENS_INNER=1 xvfb-run -a -s "-screen 0 1024x700x24" "$0" "$@"
fi

begin_session
before_session_end() { exec 3>&- 2>/dev/null; }

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_RUNTIME_DIR="$work/run" ZARVO_CONTAINER="$work/container" PANEL_SEED="$work/seed" PANEL_DRIVE="$work/drive"
export XDG_DOWNLOAD_DIR="$work/home/Downloads"
export QT_QUICK_BACKEND=software ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
mkdir -p "$HOME/Downloads" "$XDG_RUNTIME_DIR" "$ZARVO_CONTAINER" "$PANEL_SEED" "$PANEL_DRIVE/Photos" "$PANEL_DRIVE/Work"
chmod 700 "$XDG_RUNTIME_DIR"
dev_session_bus || fail "no session bus"
rm -f "$out"/*.png
# A desktop that tells its colour scheme through its portal: the panel follows it.
if look_has dark || look_has light; then start_portal "$(look_scheme)"; fi

# A light tray at the top right (a dark one for TANDRY_SCREENS_LOOK=dark, see session-common.sh).
tint=0xe8e8e8
if look_has dark; then tint=0x2b2b2e; fi
trayer --edge top --align right --widthtype request --height 24 --tint "$tint" --transparent true --alpha 0 \
  >"$work/trayer.log" 2>&1 &
tray_pid=$!
pids+=($tray_pid)
eventually 20 xdotool search --class trayer >/dev/null || fail "no tray"

# drive-status.json as the drive writes it: the given fields over an idle status.
# Finish times count from `started`, so that one upload reads the same in every status.
started=$(date +%s)
status() {
  python3 - "$ZARVO_CONTAINER/drive-status.json" "$1" "$started" <<'PY'
import json, os, sys, time
ref = lambda t: t - 978307200
now = float(sys.argv[3])
s = {"pendingUploads": 0, "pendingChanges": 0, "offline": False, "usedBytes": 0, "quotaBytes": 0,
     "cacheBytes": 0, "uploadsPaused": False, "keptFiles": 0, "keptBytes": 0, "keptDownloadedBytes": 0,
     "keepWaitingForSpace": False, "currentSent": 0, "bytesPerSecond": 0, "waiting": [], "bytesLeft": 0,
     "pendingPaths": [], "finished": [], "stoppablePaths": [], "uploadsGentle": False, "lowDataMode": False,
     "bigFilesWaiting": False, "expensiveNetwork": False, "driveVersion": "1.0 (1)"}
extra = json.loads(sys.argv[2])
def f(name, size, new=True): return {"name": name, "path": "/Photos/" + name, "size": size, "isNew": new}
for item in extra.pop("finishedNames", []):
    s["finished"].append({"file": f(item[0], item[1]), "at": ref(now - item[2])})
for c in extra.pop("failed", []):
    s["failedCopies"] = s.get("failedCopies", []) + [{"path": c, "at": ref(now - 60)}]
if "current" in extra: extra["current"] = f(*extra["current"])
if "waiting" in extra: extra["waiting"] = [f(*w) for w in extra["waiting"]]
if "privacy" in extra:
    p = {"target": "on", "doneBytes": 0, "totalBytes": 0, "doneItems": 0, "totalItems": 0, "waitingForSpace": 0,
         "waitingForStorage": 0, "later": 0, "changed": 0, "needsKeys": False, "finished": False, "ended": False}
    p.update(extra["privacy"]); extra["privacy"] = p
s.update(extra)
tmp = sys.argv[1] + ".tmp"
open(tmp, "w").write(json.dumps(s))
os.replace(tmp, sys.argv[1])
PY
}

# The tray's bar (the widest trayer window): sets X, Y, WIDTH, HEIGHT.
traygeometry() {
  local best=0 w
  for w in $(xdotool search --class trayer); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if [ "$WIDTH" -gt "$best" ]; then best=$WIDTH; bar="$(xdotool getwindowgeometry --shell "$w")"; fi
  done
  eval "$bar"
}
# The open panel's window (sets X, Y, WIDTH, HEIGHT).
panelgeometry() {
  local w
  for w in $(xdotool search --onlyvisible --name '^Tandry$'); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    [ "$WIDTH" = 244 ] && return 0
  done
  return 1
}

# ---- A newcomer's first click: signed out, an empty container, the panel never opened ----
# It must open at the size of its three buttons (not an empty strip) and draw them; the keys mark
# the button they are on.
PANEL_SIGNED_OUT=1 "$program" </dev/null >"$work/signed-out.answers" 2>"$work/signed-out.log" &
newcomer=$!
pids+=($newcomer)
eventually 20 bash -c "$(declare -f traygeometry); traygeometry; [ \$WIDTH -ge 16 ]" || fail "no icon in the tray signed out"
traygeometry
xdotool mousemove $((X + WIDTH - 12)) $((Y + HEIGHT / 2)) click 1
eventually 10 panelgeometry || fail "the first click opened no panel"
# The screen once it stops changing: the panel drawn and the tray repainted.
still_screen() {
  import -window root "$work/root.png"
  local a b
  a="$(convert "$work/root.png" rgba:- | md5sum)"
  import -window root "$work/root-again.png"
  b="$(convert "$work/root-again.png" rgba:- | md5sum)"
  [ "$a" = "$b" ]
}
eventually 10 still_screen || fail "the screen never settled after the first click"
convert "$work/root.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out/00-signed-out-first-click.png"
convert "$work/root.png" -crop 300x560+724+0 +repage "$out/00-signed-out-first-click-panel.png"
[ "$HEIGHT" -ge 90 ] || fail "the first panel is a ${WIDTH}x${HEIGHT} strip, not its three buttons"
ink=$(convert "$out/00-signed-out-first-click.png" -colorspace gray -format '%[fx:standard_deviation]' info:)
python3 -c "import sys; sys.exit(0 if float('$ink') > 0.02 else 1)" || fail "the first panel draws nothing (deviation $ink)"
expect_look "$out/00-signed-out-first-click.png" "" "the first panel"
xdotool key Tab Down
eventually 10 still_screen || fail "the screen never settled after the keys"
convert "$work/root.png" -crop 300x560+724+0 +repage "$out/00-signed-out-keys.png"
echo "screens-panel: 00-signed-out-first-click: ${WIDTH}x${HEIGHT}" >&2
kill "$newcomer"
wait "$newcomer" 2>/dev/null || true
rm -rf "$ZARVO_CONTAINER" && mkdir -p "$ZARVO_CONTAINER"
started=$(date +%s)

status '{}'
mkfifo "$work/commands"
"$program" <"$work/commands" >"$work/answers" 2>"$work/app.log" &
panel_pid=$!
pids+=($panel_pid)
exec 3>"$work/commands"

# Sends one command and waits for the harness to answer it.
sent=0
send() {
  echo "$*" >&3
  sent=$((sent + 1))
  eventually 30 bash -c "[ \$(grep -c '^ok ' '$work/answers') -ge $sent ]" || fail "no answer to: $*"
}
# The account and web uploads are fetched off the app's main thread: give the answer time to land.
refreshed() {
  send refresh
  sleep 1.5
  send read
}
look() { grep '^ok ' "$work/answers" | tail -n 1 | sed 's/.* look=//'; }
focus() { grep '^ok focused' "$work/answers" | tail -n 1 | sed 's/.* focus=//'; }
# Presses Tab in the panel and waits until the keys have moved (the key reaches the app after
# the script's next command may have).
tab() {
  local was i
  was="$(focus)"
  xdotool key Tab
  for ((i = 0; i < 50; i++)); do
    send focused
    [ "$(focus)" != "$was" ] && return 0
  done
  return 1
}
# Presses Tab until the item so named has the keys; at most 20 times.
tab_to() {
  local i
  for ((i = 0; i < 20; i++)); do
    [ "$(focus)" = "$1" ] && return 0
    tab || return 1
  done
  return 1
}
rows() { grep '^ok ' "$work/answers" | tail -n 1 | sed 's/.* rows=\([^ ]*\) look=.*/\1/'; }
# Waits until the panel shows (on) or leaves out (off) a row of the kind; work off the main thread
# (a scan of Downloads) may take a moment.
expectrow() {
  local kind=$1 want=$2 have end=$(($(date +%s) + 20))
  while :; do
    case ",$(rows)," in *",$kind,"*) have=on ;; *) have=off ;; esac
    [ "$have" = "$want" ] && return 0
    [ "$(date +%s)" -lt "$end" ] || fail "the $kind row is not $want: $(rows)"
    sleep 0.3
    send look
  done
}


# The tray icon (zoomed four times) and the screen with the panel open.
shot() {
  local name=$1
  sleep 0.6  # the panel lays out and the tray repaints
  import -window root "$work/root.png"
  convert "$work/root.png" -crop 300x560+724+0 +repage "$out/$name-panel.png"
  # The open panel is as dark or light as the desktop.
  if panelgeometry; then expect_look "$work/root.png" "${WIDTH}x${HEIGHT}+${X}+${Y}" "the panel in $name"; fi
  traygeometry
  convert "$work/root.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage -filter point -resize 400% "$out/$name-tray.png"
  # The icon stands out from the tray's background, light or dark.
  spread="$(convert "$out/$name-tray.png" -colorspace Gray -format '%[fx:standard_deviation]' info:)"
  python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) > 0.1 else 1)" "$spread" ||
    fail "the tray icon hardly shows on the tray in $name (spread $spread)"
  echo "screens-panel: $name: $(look)" >&2
}

send read

# ---- The run of uploads ----
# Opened with a click on the icon, as a person does.
eventually 20 bash -c "$(declare -f traygeometry); traygeometry; [ \$WIDTH -ge 16 ]" || fail "no icon in the tray"
traygeometry
xdotool mousemove $((X + WIDTH - 12)) $((Y + HEIGHT / 2)) click 1
sleep 1
send read
shot 01-idle
[ "$(look)" = "MenuBarIcon ring=0.00" ] || fail "idle is not the plain look: $(look)"

# The batch begins here: finishes are placed after this moment (the app counts only those in its
# batch), however long the start took on a busy machine.
started=$(date +%s)
status '{"pendingUploads": 3, "current": ["beach.jpg", 4000000], "currentSent": 400000,
         "waiting": [["beach.jpg", 4000000], ["dunes.jpg", 3000000], ["tide.mov", 3000000]],
         "bytesLeft": 9600000, "bytesPerSecond": 250000,
         "stoppablePaths": ["/Photos/beach.jpg", "/Photos/dunes.jpg", "/Photos/tide.mov"]}'
send read
shot 02-three-pending
[ "$(look)" = "MenuBarIconBusy ring=0.00" ] || fail "not busy: $(look)"

status '{"pendingUploads": 3, "current": ["beach.jpg", 4000000], "currentSent": 3000000,
         "waiting": [["dunes.jpg", 3000000], ["tide.mov", 3000000]],
         "bytesLeft": 7000000, "bytesPerSecond": 250000,
         "stoppablePaths": ["/Photos/beach.jpg", "/Photos/dunes.jpg", "/Photos/tide.mov"]}'
send read
shot 03-ring-advancing
[ "$(look)" = "MenuBarIconBusy ring=0.30" ] || fail "the ring did not advance: $(look)"

status '{"pendingUploads": 2, "current": ["dunes.jpg", 3000000], "currentSent": 1500000,
         "waiting": [["tide.mov", 3000000]], "bytesLeft": 4500000, "bytesPerSecond": 250000,
         "finishedNames": [["beach.jpg", 4000000, -20]],
         "stoppablePaths": ["/Photos/dunes.jpg", "/Photos/tide.mov"]}'
send read
shot 04-one-finished
[ "$(look)" = "MenuBarIconBusy ring=0.55" ] || fail "after one finished: $(look)"

status '{"pendingUploads": 2, "offline": true, "current": ["dunes.jpg", 3000000], "currentSent": 1500000,
         "waiting": [["tide.mov", 3000000]], "bytesLeft": 4500000,
         "finishedNames": [["beach.jpg", 4000000, -20]]}'
send read
shot 05-offline
[ "$(look)" = "MenuBarIconSleepy ring=0.00" ] || fail "offline is not sleepy: $(look)"

status '{"finishedNames": [["beach.jpg", 4000000, -20], ["dunes.jpg", 3000000, -25], ["tide.mov", 3000000, -26]]}'
send read
shot 06-all-done
[ "$(look)" = "MenuBarIconHappy ring=0.00" ] || fail "all done is not happy: $(look)"
sleep 4.5
send read
shot 07-idle-again
[ "$(look)" = "MenuBarIcon ring=0.00" ] || fail "not plain after the done moment: $(look)"
send close

# ---- Rows on and off ----
echo '{"usedBytes": 9200000000, "quotaBytes": 10000000000}' >"$PANEL_SEED/account.json"
refreshed
send open
expectrow almostFull on
shot 10-almost-full-on
echo '{"usedBytes": 1000000000, "quotaBytes": 10000000000}' >"$PANEL_SEED/account.json"
refreshed
expectrow almostFull off
shot 11-almost-full-off

status '{"privacy": {"doneBytes": 120000000, "totalBytes": 480000000, "doneItems": 40, "totalItems": 160}}'
send read
expectrow privacyProgress on
shot 12-private-files-progress-on
status '{}'
send read
expectrow privacyProgress off
shot 13-private-files-progress-off

mkdir -p "$HOME/Downloads/Tandry stopped uploads/Photos"
head -c 1500000 /dev/zero >"$HOME/Downloads/Tandry stopped uploads/Photos/tide.mov"
send close
send open
expectrow stoppedLeftovers on
shot 14-stopped-uploads-on
rm -rf "$HOME/Downloads/Tandry stopped uploads"
send close
send open
expectrow stoppedLeftovers off
shot 15-stopped-uploads-off

status '{"failed": ["/Photos/raw/IMG_0042.dng", "/Photos/raw/IMG_0043.dng"]}'
send read
expectrow failedCopies on
shot 16-failed-copies-on
send trigger ok
expectrow failedCopies off
shot 17-failed-copies-off

cat >"$PANEL_SEED/web-uploads.json" <<'JSON'
[{"id": "w1", "device": "iPhone", "files": 4, "doneFiles": 1, "loaded": 6000000, "total": 20000000, "secondsLeft": 95, "state": "adding"},
 {"id": "w2", "device": "browser", "files": 1, "doneFiles": 0, "loaded": 2000000, "total": 9000000, "state": "paused"},
 {"id": "w3", "device": "Android tablet", "files": 2, "doneFiles": 2, "loaded": 5000000, "total": 5000000, "state": "done"}]
JSON
refreshed
expectrow webUpload on
shot 18-web-uploads-on
[ "$(look)" = "MenuBarIconBusy ring=0.30" ] || fail "an adding web upload is not busy at 0.30: $(look)"
send hover web:w2
shot 19-web-upload-paused-hovered
# Its remove button: the card leaves at once, and the service forgets it.
python3 - "$PANEL_SEED/web-uploads.json" <<'PY'
import json, sys
uploads = [u for u in json.load(open(sys.argv[1])) if u["id"] != "w2"]
json.dump(uploads, open(sys.argv[1], "w"))
PY
send trigger removeWebUpload w2
[ "$(rows | tr ',' '\n' | grep -c '^webUpload$')" = 2 ] || fail "the paused web upload was not removed: $(rows)"
send unhover web:w2
shot 19-web-upload-removed
echo '[]' >"$PANEL_SEED/web-uploads.json"
refreshed
expectrow webUpload off
shot 20-web-uploads-off

# ---- The upload card's pause and stop ----
status '{"pendingUploads": 3, "current": ["beach.jpg", 4000000], "currentSent": 1000000,
         "waiting": [["dunes.jpg", 3000000], ["tide.mov", 3000000]], "bytesLeft": 9000000,
         "bytesPerSecond": 250000, "stoppablePaths": ["/Photos/beach.jpg", "/Photos/dunes.jpg", "/Photos/tide.mov"]}'
send read
expectrow uploadCard on
send hover uploadCard
shot 21-card-hover-controls
send unhover uploadCard
# The same controls from the keys alone: Tab onto the card shows them with a ring, Tab goes on to
# Pause. The pointer stays away from the panel.
xdotool mousemove 2 $(($(xdotool getdisplaygeometry | cut -d' ' -f2) - 2))
send focused
tab_to uploadCard || fail "Tab does not reach the upload card ($(focus))"
shot 21-card-key-focus
tab
[ "$(focus)" = control:pause ] || fail "Tab from the card does not reach its Pause ($(focus))"
shot 21-card-key-pause
send trigger pauseHour
python3 - "$ZARVO_CONTAINER/upload-settings.json" <<'PY' || fail "Pause for 1 Hour did not write pausedUntil"
import json, sys
s = json.load(open(sys.argv[1]))
assert s.get("pausedUntil"), s
PY
shot 22-paused-card
send trigger resume
shot 23-resumed-card
send trigger toggleMore
shot 24-waiting-list-open
tab_to waiting:dunes.jpg || fail "Tab does not reach a waiting file ($(focus))"
shot 24-waiting-key-focus
send trigger toggleMore
send trigger stopAsk
shot 25-stop-confirmation
send trigger stop
python3 - "$ZARVO_CONTAINER/stopped-uploads.json" <<'PY' || fail "Stop did not write stopped-uploads.json"
import json, sys
s = json.load(open(sys.argv[1]))
assert "/Photos/beach.jpg" in json.dumps(s), s
PY
expectrow stopNotice on
shot 26-stop-notice-on
send trigger undo
expectrow stopNotice off
python3 - "$ZARVO_CONTAINER/stopped-uploads.json" <<'PY' || fail "Undo left the stop in stopped-uploads.json"
import json, sys
s = json.load(open(sys.argv[1]))
assert "/Photos/beach.jpg" not in json.dumps(s), s
PY
shot 27-stop-notice-off
status '{}'
send read
send close

# ---- Files dragged over the open panel ----
# A file manager's drag, made by the drag source; xdotool holds the button and moves the pointer.
mkdir -p "$work/src"
head -c 40000 /dev/urandom >"$work/src/harbour.jpg"
head -c 30000 /dev/urandom >"$work/src/notes.txt"
"$drag_source" "$work/src/harbour.jpg" "$work/src/notes.txt" >"$work/drag.log" 2>&1 &
drag_pid=$!
pids+=($drag_pid)
eventually 20 xdotool search --name "drag source" >/dev/null || fail "no drag source window"
send open
eventually 10 panelgeometry || fail "the panel is not open"
# Where the drop target is on the screen (sets TX, TY); fails while it is not shown.
target() {
  send target "$1"
  local at
  at=$(grep '^ok ' "$work/answers" | tail -n 1 | sed -n 's/.* at=\([0-9]*,[0-9]*\)$/\1/p')
  [ -n "$at" ] || return 1
  TX=${at%,*} TY=${at#*,}
}
# Moves the held pointer to $1 $2 in a few steps, as a hand does.
glide() {
  local from_x from_y i
  eval "$(xdotool getmouselocation --shell)"
  from_x=$X from_y=$Y
  for i in 1 2 3 4; do
    sleep 0.15
    xdotool mousemove $((from_x + ($1 - from_x) * i / 4)) $((from_y + ($2 - from_y) * i / 4))
  done
}
send read
case ",$(rows)," in *,dropTargets,*) fail "drop targets before the drag" ;; esac
xdotool mousemove 500 340 mousedown 1
sleep 0.3
panelgeometry || fail "the panel closed when the drag began"
glide $((X + WIDTH / 2)) $((Y + 60))
expectrow dropTargets on
eventually 10 target Work || fail "no target for the folder Work"
target drive || fail "no target for the whole drive"
glide "$TX" "$TY"
shot 40-drop-targets-drive
target Photos || fail "no target for the folder Photos"
glide "$TX" "$TY"
shot 41-drop-targets-folder
xdotool mouseup 1
expectrow dropTargets off
for f in harbour.jpg notes.txt; do
  eventually 20 cmp -s "$work/src/$f" "$PANEL_DRIVE/Photos/$f" || fail "$f did not land in the drive's Photos folder"
  [ ! -e "$PANEL_DRIVE/$f" ] || fail "$f landed at the top of the drive as well"
done
shot 42-dropped
# A drag that passes over the panel and goes on takes the targets away and adds nothing; let go
# elsewhere, the user has turned away and the panel closes.
xdotool mousemove 500 340 mousedown 1
sleep 0.3
panelgeometry || fail "the panel closed when the second drag began"
glide $((X + WIDTH / 2)) $((Y + 60))
expectrow dropTargets on
glide 300 550
expectrow dropTargets off
panelgeometry || fail "the panel closed before the drag was let go"
xdotool mouseup 1
closed() { ! panelgeometry; }
eventually 5 closed || fail "the panel stayed open after a drag let go elsewhere"
[ "$(ls -A "$PANEL_DRIVE/Photos" | wc -l)" = 2 ] || fail "a drag that went on added something: $(ls -A "$PANEL_DRIVE/Photos")"
[ "$(ls -A "$PANEL_DRIVE" | sort | tr '\n' ' ')" = "Photos Work " ] || fail "a drag that went on added something: $(ls -A "$PANEL_DRIVE")"
kill "$drag_pid" 2>/dev/null || true

send quit
wait "$panel_pid" 2>/dev/null || true

# ---- No tray: the panel as an ordinary window ----
kill "$tray_pid"
eventually 20 bash -c "! xdotool search --class trayer >/dev/null" || fail "the tray did not go"
exec 3>&-
rm -f "$work/commands" "$work/answers"
mkfifo "$work/commands"
"$program" <"$work/commands" >"$work/answers" 2>>"$work/app.log" &
pids+=($!)
exec 3>"$work/commands"
sent=0
send read
eventually 20 xdotool search --name '^Tandry$' >/dev/null || fail "no panel window without a tray"
sleep 1
import -window root "$out/30-no-tray-window.png"
echo "screens-panel: 30-no-tray-window" >&2
send quit
echo "screens-panel: screenshots in $out" >&2
