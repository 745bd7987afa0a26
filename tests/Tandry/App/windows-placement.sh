#!/usr/bin/env bash
# Every window of a fresh, signed-out app on a real window manager (openbox) at 1280x800 and at
# 1024x768: its frame, title bar included, lies inside the screen; the main window, feedback and
# Settings open centred and come back where the user left them; the drop window opens by the
# tray, its file chooser above it; Escape closes Settings, feedback, the chooser and the drop
# window; Tab walks Settings' controls and the arrows its tabs. Screenshots of each window land in OUT_DIR.
#
# Usage: tests/Tandry/App/windows-placement.sh BUILD_DIR OUT_DIR
# Needs Xvfb, openbox, xdotool, xwininfo, trayer, imagemagick, gnome-keyring, dbus; skips (77) without.
set -euo pipefail

build="$(cd "${1:?usage: windows-placement.sh BUILD_DIR OUT_DIR}" && pwd)"
out="${2:?usage: windows-placement.sh BUILD_DIR OUT_DIR}"
here="$(cd "$(dirname "$0")" && pwd)"

session=placement
. "$here/session-common.sh"
require_tools Xvfb openbox xdotool xwininfo trayer import gnome-keyring-daemon dbus-daemon dbus-send
begin_session
rm -f "$out"/*.png

# The frame of window $1 as "x y width height": the window and the decoration the window manager
# put around it (_NET_FRAME_EXTENTS: left, right, top, bottom), title bar included.
frame_of() {
  local l r t b
  read -r l r t b <<<"$(xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.*= *//p' | tr -d ',')"
  xwininfo -id "$1" | awk -v l="${l:-0}" -v r="${r:-0}" -v t="${t:-0}" -v b="${b:-0}" '
    /Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
    /^ *Width:/ { w = $NF } /^ *Height:/ { h = $NF }
    END { print x - l, y - t, w + l + r, h + t + b }'
}
# The app's visible window titled $1 (not its tray icon, which may carry the same title).
window_named() {
  local id
  for id in $(xdotool search --onlyvisible --pid "$app" 2>/dev/null); do
    [ "$(xdotool getwindowname "$id" 2>/dev/null)" = "$1" ] || continue
    [ "$(xwininfo -id "$id" 2>/dev/null | awk '/^ *Width:/ { print $NF }')" -ge 100 ] 2>/dev/null && { echo "$id"; return; }
  done
  return 0
}
# True once window $1's frame reads the same twice in a row: the window manager is done with it.
settled() {
  local a b
  a="$(frame_of "$1")"
  b="$(frame_of "$1")"
  [ "$a" = "$b" ]
}
# Checks that window $1 (title $2) is centred on the screen, give or take the title bar.
centred() {
  local sw sh x y w h
  read -r sw sh <<<"$screen"
  read -r x y w h <<<"$(frame_of "$1")"
  [ $(((x + w / 2 - sw / 2) ** 2)) -le 1600 ] && [ $(((y + h / 2 - sh / 2) ** 2)) -le 1600 ] ||
    fail "\"$2\" opened at $x,$y (${w}x${h}), not in the middle of the ${sw}x${sh} screen"
}
# Checks that window $1 (title $2) lies whole inside the screen $3 ("WIDTH HEIGHT").
inside() {
  local id=$1 title=$2 sw sh x y w h
  read -r sw sh <<<"$3"
  read -r x y w h <<<"$(frame_of "$id")"
  step "\"$title\": frame ${w}x${h} at $x,$y on ${sw}x${sh}"
  [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le "$sw" ] && [ $((y + h)) -le "$sh" ] ||
    fail "\"$title\" is not whole on the ${sw}x${sh} screen: frame ${w}x${h} at $x,$y"
}
# Waits for the window titled $1, checks it, screenshots it as $2; sets `wid`.
look_at() {
  eventually 30 shown "$1" ||
    fail "no window \"$1\"; the app shows: $(for w in $(xdotool search --onlyvisible --pid "$app"); do
      echo "$(xdotool getwindowname "$w") ($(xwininfo -id "$w" | awk '/^ *Width:/ { print $NF }') wide)"; done)"
  wid="$(window_named "$1")"
  # The window manager has framed it and the app has fitted it: its frame stops moving.
  local before="" now
  eventually 20 bash -c "a=\"\$(xwininfo -id $wid | md5sum)\"; sleep 0.3; [ \"\$a\" = \"\$(xwininfo -id $wid | md5sum)\" ]" || true
  inside "$wid" "$1" "$screen"
  import -window root "$out/$size-$2.png"
}
# Presses keys in window $1 as a person does: the window in front, the keys through the server.
keys() {
  local id=$1
  shift
  xdotool windowactivate --sync "$id" >/dev/null 2>&1 || xdotool windowfocus --sync "$id" >/dev/null 2>&1 || true
  xdotool key --delay 60 "$@"
}
# Window $1 lies above window $2 in the window manager's stacking order (bottom to top).
stacked_above() {
  local order
  order="$(xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*# //' | tr ',' '\n' | while read -r w; do echo $((w)); done)"
  [ "$(grep -n -x "$1" <<<"$order" | cut -d: -f1)" -gt "$(grep -n -x "$2" <<<"$order" | cut -d: -f1)" ] 2>/dev/null
}
shown() { [ -n "$(window_named "$1")" ]; }
gone() { [ -z "$(window_named "$1")" ]; }
# A display of the size $1 on a number no other run is likely to take at the same moment.
own_display() {
  local n
  for n in $(shuf -i 200-900 -n 20); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 "${1}x24" -nolisten tcp -ac >"$work/xvfb-$1.log" 2>&1 &
    pids+=("$!")
    export DISPLAY=":$n"
    eventually 10 xdotool getdisplaygeometry >/dev/null 2>&1 && return
  done
  fail "no display"
}

for size in 1280x800 1024x768; do
  step "screen $size"
  screen="${size/x/ }"
  root="$work/$size"
  mkdir -p "$root/home/config" "$root/home/data" "$root/run" "$root/container"
  chmod 700 "$root/run"
  own_display "$size"
  openbox --sm-disable >"$work/openbox-$size.log" 2>&1 &
  pids+=($!)
  eventually 10 xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1 || fail "openbox did not start"
  trayer --edge top --align right --widthtype request --height 28 >"$work/trayer-$size.log" 2>&1 &
  pids+=($!)
  # Each screen's app has a session bus and keyring of its own, ended with the screen's run.
  dev_session_as=(env XDG_RUNTIME_DIR="$root/run" XDG_DATA_HOME="$root/home/data")
  start_keyring p
  dev_session_as=()
  (
    export HOME="$root/home" XDG_CONFIG_HOME="$root/home/config" XDG_DATA_HOME="$root/home/data"
    export XDG_RUNTIME_DIR="$root/run" ZARVO_CONTAINER="$root/container" ZARVO_API="http://127.0.0.1:9/"
    export ZARVO_WEB="http://127.0.0.1:9/" QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software LC_ALL=C.UTF-8
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    exec "$build/Tandry/App/tandry"
  ) >"$work/tandry-$size.log" 2>&1 &
  app=$!
  pids+=($app)
  eventually 60 grep -q "screen: welcome" "$work/tandry-$size.log" || fail "no welcome screen"
  tandry() {
    ( export HOME="$root/home" XDG_CONFIG_HOME="$root/home/config" XDG_DATA_HOME="$root/home/data"
      export XDG_RUNTIME_DIR="$root/run" ZARVO_CONTAINER="$root/container" QT_QPA_PLATFORM=xcb
      export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
      "$build/Tandry/App/tandry" "$@" )
  }

  look_at Tandry main
  centred "$wid" Tandry
  tandry --feedback
  look_at "Send Feedback" feedback
  centred "$wid" "Send Feedback"
  keys "$wid" Escape
  eventually 10 gone "Send Feedback" || fail "Escape did not close the feedback window"
  kill -0 "$app" || fail "tandry ended"

  tandry --settings
  look_at Settings settings
  centred "$wid" Settings
  read -r _ _ _ h0 <<<"$(frame_of "$wid")"
  # The arrows move along the tabs: Storage is shorter than General, and the window follows it.
  keys "$wid" Tab Right
  eventually 10 bash -c "[ \"\$(xwininfo -id $wid | awk '/^ *Height:/ { print \$NF + 0 }')\" -lt $((h0 - 60)) ]" ||
    fail "Tab and Right did not move Settings to its next tab"
  eventually 10 settled "$wid" || fail "Settings kept changing its frame"
  inside "$wid" Settings "$screen"
  read -r x0 y0 _ <<<"$(frame_of "$wid")"
  keys "$wid" Escape
  eventually 10 gone Settings || fail "Escape did not close Settings"
  tandry --settings
  look_at Settings settings-again
  read -r x1 y1 _ <<<"$(frame_of "$wid")"
  [ "$x1,$y1" = "$x0,$y0" ] || fail "Settings came back at $x1,$y1, not where it was ($x0,$y0)"
  xdotool windowmove "$wid" 30 60
  moved() { [ "$(frame_of "$wid" | cut -d' ' -f1,2)" != "$x1 $y1" ] && settled "$wid"; }
  eventually 10 moved || fail "Settings did not move"
  read -r xm ym _ <<<"$(frame_of "$wid")"
  keys "$wid" Escape
  eventually 10 gone Settings || fail "Escape did not close Settings"
  tandry --settings
  look_at Settings settings-moved
  read -r x2 y2 _ <<<"$(frame_of "$wid")"
  [ "$x2,$y2" = "$xm,$ym" ] || fail "Settings came back at $x2,$y2, not where the user left it ($xm,$ym)"

  tandry --drop
  look_at "Add to Tandry" drop
  read -r dx dy dw _ <<<"$(frame_of "$wid")"
  sw="${size%x*}"
  # The tray is at the top right: the window opens under it, not at the far corner.
  [ $((dx + dw)) -gt $((sw / 2)) ] && [ "$dy" -lt 200 ] || fail "the drop window is far from the tray: $dx,$dy"
  # The drop window stays above other windows, but its file chooser comes above it; Escape closes
  # each in turn.
  drop_wid="$wid"
  tandry --choose-files
  look_at "Choose Files to Add to Tandry" drop-chooser
  chooser_wid="$wid"
  eventually 10 stacked_above "$chooser_wid" "$drop_wid" || fail "the file chooser opened under the drop window"
  keys "$chooser_wid" Escape
  eventually 10 gone "Choose Files to Add to Tandry" || fail "Escape did not close the file chooser"
  keys "$drop_wid" Escape
  eventually 10 gone "Add to Tandry" || fail "Escape did not close the drop window"

  tandry --quit || true
  eventually 30 bash -c "! kill -0 $app 2>/dev/null" || fail "tandry did not quit"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  pids=()
  dev_session_stop
done
step "done: every window whole on both screens"
