#!/usr/bin/env bash
# Screenshots of the main window's screens in order (welcome, sign-in, each set-up step, home;
# private-files introduction, recovery key, type back, let-in, unlock, lost-key alert), of the
# allow-device window and of the feedback window, taken from two "computers" (each its own home,
# container, session bus and keyring) against one local service. It also checks that the saved
# recovery-key PDF holds the key and today's date, that Allow lets the second computer in, and
# that the feedback reached the service with its technical details.
#
# Each window is checked whole on the screen, title bar included, under openbox; the feedback
# message takes what is typed as soon as its window shows, and Tab leaves it.
#
# Usage: tests/Tandry/App/screens-windows.sh BUILD_DIR OUT_DIR [WIDTHxHEIGHT]
# TANDRY_SCREENS_LOOK (session-common.sh) takes them on a dark or light desktop, or at 2x; each
# of the app's own windows must be as dark or light as the desktop.
# Needs Xvfb, openbox, xdotool, imagemagick, poppler-utils, gnome-keyring, dbus; skips (77) without.
set -euo pipefail

build="$(cd "${1:?usage: screens-windows.sh BUILD_DIR OUT_DIR}" && pwd)"
out="${2:?usage: screens-windows.sh BUILD_DIR OUT_DIR}"
here="$(cd "$(dirname "$0")" && pwd)"

session=screens
. "$here/session-common.sh"
require_tools Xvfb openbox xdotool xwininfo xprop import pdftotext pdfinfo pdftoppm gnome-keyring-daemon dbus-daemon dbus-send python3

begin_session
rm -f "$out"/*.png "$out"/*.pdf

email=screens@localhost password=screens-password-1
start_service "$email" "$password"
# TANDRY_SCREENS_LOOK=scale2 (session-common.sh): everything at twice the size, on a screen twice
# as large; places in windows are given at 1x and scaled.
zoom="${QT_SCALE_FACTOR:-1}"
size="${3:-1280x800}"
size="$((${size%x*} * zoom))x$((${size#*x} * zoom))"
start_display "$size"
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
eventually 10 xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1 || fail "openbox did not start"
# The browser hands its answer to a second start of the same computer's tandry (the caller's
# environment names the computer).
write_browser "$build/Tandry/App/tandry" "$email" "$password"

# A computer: its own home, container, runtime folder (the app's instance socket), and a session
# bus with an unlocked keyring of its own, in which `run NAME COMMAND...` runs commands.
computer() {
  local name=$1 root="$work/$1"
  mkdir -p "$root/home/config" "$root/home/data" "$root/run" "$root/container" "$root/Volumes"
  chmod 700 "$root/run"
  cat >"$root/env" <<EOF
export HOME="$root/home" XDG_CONFIG_HOME="$root/home/config" XDG_DATA_HOME="$root/home/data"
export XDG_RUNTIME_DIR="$root/run" ZARVO_CONTAINER="$root/container" ZARVO_MOUNT_POINT="$root/Volumes/Tandry"
export ZARVO_HELPER_SOCKET="$root/helper.sock" ZARVO_FS_PROGRAM="$root/zarvofs"
export ZARVO_API="$url" ZARVO_WEB="$url" TANDRY_BROWSER="$work/browser"
export QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software LANG=en_US.UTF-8 LC_ALL=C.UTF-8
EOF
  # The computer's session, ended with the run: its bus address lands in a file for later commands.
  local caller_bus="${DBUS_SESSION_BUS_ADDRESS-unset}"
  dev_session_as=(in_env "$root/env")
  start_keyring screens
  echo "$DBUS_SESSION_BUS_ADDRESS" >"$root/bus"
  # A desktop that tells its colour scheme through its portal.
  if look_has dark || look_has light; then start_portal "$(look_scheme)" "$name-portal"; fi
  dev_session_as=()
  if [ "$caller_bus" = unset ]; then unset DBUS_SESSION_BUS_ADDRESS; else export DBUS_SESSION_BUS_ADDRESS="$caller_bus"; fi
}
in_env() { ( . "$1" && shift && "$@" ); }
run() {
  local name=$1
  shift
  ( . "$work/$name/env"; DBUS_SESSION_BUS_ADDRESS="$(cat "$work/$name/bus")"; export DBUS_SESSION_BUS_ADDRESS; "$@" )
}
start_app() {
  local name=$1
  run "$name" "$build/Tandry/App/tandry" >"$work/$name-tandry.log" 2>&1 &
  pids+=($!)
  eval "app_$name=$!"
}
screen_is() { grep -q "screen: $2\$" "$work/$1-tandry.log"; }
last_screen_is() { [ "$(grep -o 'screen: [a-zA-Z]*' "$work/$1-tandry.log" | tail -n 1)" = "screen: $2" ]; }
# The visible window of a computer's app with this exact title.
window_of() {
  local pid
  pid="$(eval echo "\$app_$1")"
  # The widest of them: without a tray the panel opens as a window titled as the main one.
  local id best="" most=0 w
  # The app may run as a child of the shell that started it.
  for id in $(for p in $pid $(pgrep -P "$pid"); do xdotool search --onlyvisible --pid "$p" 2>/dev/null; done); do
    [ "$(xdotool getwindowname "$id" 2>/dev/null)" = "$2" ] || continue
    w="$(xwininfo -id "$id" 2>/dev/null | awk '/^ *Width:/ { print $NF }')"
    [ "${w:-0}" -gt "$most" ] && most=$w best=$id
  done
  # The key's file chooser, where a desktop portal runs (see start_portal), is the portal's window.
  if [ -z "$best" ] && [ "$2" = "Tandry Recovery Key" ] && { look_has dark || look_has light; }; then
    best="$(xdotool search --onlyvisible --name "^$2\$" 2>/dev/null | head -n 1)"
  fi
  echo "$best"
}
# The window's frame (with the decoration the window manager put around it) lies on the screen.
whole_on_screen() {
  local wid=$1 name=$2 l r t b x y w h sw sh
  read -r l r t b <<<"$(xprop -id "$wid" _NET_FRAME_EXTENTS | sed -n 's/.*= *//p' | tr -d ',')"
  read -r x y w h <<<"$(xwininfo -id "$wid" | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
    /^ *Width:/ { w = $NF } /^ *Height:/ { h = $NF } END { print x, y, w, h }')"
  read -r sw sh <<<"${size/x/ }"
  [ $((x - ${l:-0})) -ge 0 ] && [ $((y - ${t:-0})) -ge 0 ] && [ $((x + w + ${r:-0})) -le "$sw" ] &&
    [ $((y + h + ${b:-0})) -le "$sh" ] || fail "$name is not whole on the $size screen: ${w}x${h} at $x,$y, frame $l $r $t $b"
}
has_window() { test -n "$(window_of "$1" "$2")"; }
count=0
shot() {
  local name=$1 who=$2 title=$3 wid=""
  eventually 20 has_window "$who" "$title" || fail "no window \"$title\" of $who for $name"
  wid="$(window_of "$who" "$title")"
  sleep 1.2 # the fade-in and the software renderer's first frames
  whole_on_screen "$wid" "$name"
  count=$((count + 1))
  import -window "$wid" "$out/$(printf %02d "$count")-$name.png"
  # The file chooser is the desktop's (the portal's, where one runs), not the app's.
  [ "$name" = save-dialog ] || expect_look "$out/$(printf %02d "$count")-$name.png" "" "$name"
  step "saved $(printf %02d "$count")-$name.png"
}
# Clicks at a point of a window (its own coordinates).
click() {
  local wid
  wid="$(window_of "$1" "$2")"
  xdotool mousemove --window "$wid" "$(($3 * zoom))" "$(($4 * zoom))" click 1
  sleep 0.4
}
press() {
  local wid
  wid="$(window_of "$1" "$2")"
  # In front, as a person has it, and the key through the server.
  xdotool windowactivate --sync "$wid" 2>/dev/null || xdotool windowfocus --sync "$wid" 2>/dev/null || true
  xdotool key "$3"
  sleep 0.4
}
type_into() {
  local wid
  wid="$(window_of "$1" "$2")"
  xdotool windowactivate --sync "$wid" 2>/dev/null || xdotool windowfocus --sync "$wid" 2>/dev/null || true
  xdotool type --delay 5 "$3"
  sleep 0.4
}

step "computer A: first start, signed out"
computer a
start_app a
eventually 60 screen_is a welcome || fail "no welcome screen"
shot welcome a Tandry

step "computer A: get started, then sign in"
press a Tandry Return
eventually 20 last_screen_is a signIn || fail "no sign-in screen"
shot sign-in a Tandry
press a Tandry Return
eventually 60 screen_is a setup || fail "no set-up screen after signing in"
eventually 20 grep -q "set-up step: 2$" "$work/a-tandry.log" || fail "the helper step is not active"
shot setup-helper a Tandry

step "computer A: the mount helper answers; the drive program is missing"
# A helper that answers nothing: each call ends at once, so the drive stays unmounted.
python3 -c "import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(8)
while True: s.accept()[0].close()" \
  "$work/a/helper.sock" >"$work/a-helper.log" 2>&1 &
pids+=($!)
eventually 60 grep -q "set-up step: 3$" "$work/a-tandry.log" || fail "the drive step did not become active"
shot setup-drive a Tandry

step "computer A: the drive program is there; the helper never mounts: home"
printf '#!/bin/sh\nexit 1\n' >"$work/a/zarvofs"
chmod 755 "$work/a/zarvofs"
eventually 90 last_screen_is a home || fail "no home screen"
shot home a Tandry

step "computer A: turning private files on"
run a "$build/Tandry/App/tandry" --turn-on-private-files
eventually 60 last_screen_is a privateIntro || fail "no private-files introduction"
shot private-intro a Tandry
press a Tandry Return
eventually 60 last_screen_is a recoveryKey || fail "no recovery-key screen"
shot recovery-key a Tandry

step "computer A: the key saved as a PDF, copied, confirmed"
click a Tandry 249 292 # Save as PDF…
eventually 20 has_window a 'Tandry Recovery Key' || fail "no save dialog"
shot save-dialog a "Tandry Recovery Key"
press a "Tandry Recovery Key" ctrl+a
type_into a "Tandry Recovery Key" "$out/a-key.pdf"
press a "Tandry Recovery Key" Return
eventually 20 test -s "$out/a-key.pdf" || fail "no PDF written"
[ "$(stat -c %a "$out/a-key.pdf")" = 600 ] || fail "the recovery-key PDF is readable by others"
pdftotext "$out/a-key.pdf" "$work/key.txt"
[ "$(pdfinfo "$out/a-key.pdf" | sed -n 's/^Pages: *//p')" = 1 ] || fail "the PDF has more than one page"
# The key's 52 letters and digits, on the lines between the title and the date (a line may end
# after one of its dashes, which pdftotext drops).
key="$(sed -n '2,3p' "$work/key.txt" | tr -d ' \n-' | grep -oE '^[0-9A-Z]{52}' || true)"
[ -n "$key" ] || fail "the PDF holds no recovery key: $(cat "$work/key.txt")"
today="$(LC_ALL=C date '+%B %-d, %Y')"
grep -qF "$today" "$work/key.txt" || grep -qF "$(date '+%-d %B %Y')" "$work/key.txt" ||
  fail "the PDF does not show today's date ($today): $(cat "$work/key.txt")"
grep -q "Tandry Recovery Key" "$work/key.txt" || fail "the PDF has no title"
pdftoppm -png -r 50 -singlefile "$out/a-key.pdf" "$out/key-page" || fail "the PDF does not render"
click a Tandry 112 292 # Copy Key
shot recovery-key-copied a Tandry
click a Tandry 45 373 # the checkbox, one line lower now
press a Tandry Return
eventually 20 last_screen_is a typeBack || fail "no type-back screen"
type_into a Tandry "AAAA-BBBB"
press a Tandry Return
eventually 30 grep -q "view: typeBack error$" "$work/a-tandry.log" || fail "no error for a wrong key"
shot type-back-wrong a Tandry
press a Tandry ctrl+a
type_into a Tandry "$(echo "$key" | tr 'A-Z' 'a-z' | sed 's/..../& /g')"
shot type-back a Tandry
press a Tandry Return
eventually 60 last_screen_is a home || fail "the typed-back key did not turn private files on"
on_service() {
  python3 -c "import sqlite3,sys; r=sqlite3.connect(sys.argv[1]).execute(\"SELECT private_files FROM accounts\").fetchone()[0]; sys.exit(0 if r=='on' else 1)" \
    "$work/service/service.db"
}
eventually 20 on_service || fail "private files are not on at the service"

step "computer B: signs in and has no key: it asks to be let in"
computer b
start_app b
eventually 60 screen_is b welcome || fail "no welcome screen on B"
press b Tandry Return
eventually 20 last_screen_is b signIn || fail "no sign-in screen on B"
press b Tandry Return
eventually 60 last_screen_is b letIn || fail "no let-in screen on B"
eventually 30 grep -q "view: letIn code$" "$work/b-tandry.log" || fail "no match code on B"
shot let-in b Tandry

step "computer B: the recovery key instead, a wrong one, and the lost-key alert"
click b Tandry 249 335
eventually 20 last_screen_is b unlock || fail "no unlock screen on B"
shot unlock b Tandry
# One character off: a key that already starts with Z gets a Y instead.
type_into b Tandry "$(echo "$key" | sed 's/^Z/Y/; t; s/^./Z/')"
press b Tandry Return
eventually 30 grep -q "view: unlock error" "$work/b-tandry.log" || fail "no error for a wrong key on B"
shot unlock-wrong-key b Tandry
click b Tandry 238 365 # Lost Your Key?
eventually 30 grep -q "view: unlock alert" "$work/b-tandry.log" || fail "no lost-key alert on B"
shot lost-key-alert b Tandry
press b Tandry Escape
click b Tandry 160 365 # Back

step "computer A: the allow-device window shows B's request; Allow lets B in"
# A posts a notification for the waiting device (a click on it opens the window); the script
# opens the window as that click does, once A has seen the request.
allow_window() {
  run a "$build/Tandry/App/tandry" --allow-device
  sleep 1
  test -n "$(window_of a 'Allow Device')"
}
eventually 90 allow_window || fail "no allow-device window on A"
shot allow-device a "Allow Device"
press a "Allow Device" Return
eventually 60 last_screen_is b setup || eventually 5 last_screen_is b home || fail "B was not let in"
shot after-let-in b Tandry

step "computer A: feedback with its technical details"
run a "$build/Tandry/App/tandry" --feedback
eventually 20 has_window a 'Send Feedback' || fail "no feedback window"
# No click first: the message has the keyboard as the window shows. Tab leaves it, so what is
# typed next goes to the details box (Space would tick it), not into the message.
type_into a "Send Feedback" "The drive is lovely."
press a "Send Feedback" Tab
type_into a "Send Feedback" "x"
shot feedback a "Send Feedback"
press a "Send Feedback" ctrl+Return
eventually 30 grep -q "feedback: sent$" "$work/a-tandry.log" || fail "the feedback was not sent"
shot feedback-sent a "Send Feedback"
python3 - "$work/service/service.db" <<'PY' || fail "the feedback did not arrive with its details"
import json, sqlite3, sys
rows = sqlite3.connect(sys.argv[1]).execute("SELECT message, details FROM feedback").fetchall()
assert rows and rows[-1][0] == "The drive is lovely.", rows
keys = sorted(json.loads(rows[-1][1]))
assert keys == ["appVersion", "drive", "macOS", "offline", "pendingUploads", "quotaBytes", "usedBytes"], keys
PY
step "done: $count screenshots in $out"
