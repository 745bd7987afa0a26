#!/usr/bin/env bash
# The file chooser of "Add Files…" (`tandry --choose-files`): with no desktop portal on the bus it
# is Qt's own dialog, in the app; with the XDG desktop portal and its GTK backend running, the call
# reaches the portal (org.freedesktop.portal.FileChooser.OpenFile, seen on the bus), the portal's
# chooser shows, and the file picked there comes back to the app.
#
# Usage: tests/Tandry/App/portal.sh BUILD_DIR OUT_DIR
# Needs Xvfb, openbox, xdotool, imagemagick, dbus, xdg-desktop-portal and xdg-desktop-portal-gtk; skips (77)
# without.
set -euo pipefail

build="$(cd "${1:?usage: portal.sh BUILD_DIR OUT_DIR}" && pwd)"
out="${2:?usage: portal.sh BUILD_DIR OUT_DIR}"

session=portal
. "$(dirname "$0")/session-common.sh"

if [ "${TANDRY_PORTAL_INNER:-}" != 1 ]; then
  require_tools xvfb-run Xvfb openbox xprop xdotool import dbus-run-session dbus-send dbus-monitor gsettings
  mkdir -p "$out"
  exec xvfb-run -a -s "-screen 0 1280x800x24" env TANDRY_PORTAL_INNER=1 dbus-run-session -- "$0" "$@"
fi

begin_session
rm -f "$out"/*.png
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
export XDG_RUNTIME_DIR="$work/run" ZARVO_CONTAINER="$work/container" ZARVO_MOUNT_POINT="$work/Tandry"
export QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
# No service answers: the app stays signed out; choosing files needs no drive.
export ZARVO_API="http://127.0.0.1:9/" ZARVO_WEB="http://127.0.0.1:9/"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$ZARVO_CONTAINER"
install -d -m 700 "$XDG_RUNTIME_DIR"
echo "a file to add" >"$HOME/notes.txt"
# A window manager, so that the chooser takes the keyboard as on a desktop.
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=("$!")
eventually 10 xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1 || fail "openbox did not start"

tandry="$build/Tandry/App/tandry"
title="Choose Files to Add to Tandry"
start_tandry() {
  "$tandry" >"$work/tandry.log" 2>&1 &
  app=$!
  pids+=("$app")
  eventually 30 grep -q "state: Signed out" "$work/tandry.log" || fail "the app did not start"
}
quit_tandry() {
  "$tandry" --quit
  eventually 30 bash -c "! kill -0 $app 2>/dev/null" || fail "tandry did not quit"
  wait "$app" || fail "tandry ended with status $?"
}
chooser() { xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1; }
chooser_shown() { [ -n "$(chooser)" ]; }
chooser_gone() { [ -z "$(chooser)" ]; }
chooser_is_the_apps() { [ "$(xdotool getwindowpid "$(chooser)" 2>/dev/null)" = "$app" ]; }
press_in_chooser() {
  xdotool windowactivate --sync "$(chooser)" 2>/dev/null || xdotool windowfocus --sync "$(chooser)"
  xdotool key "$1"
}
shot() { sleep 1; import -window root "$out/$1.png"; step "saved $1.png"; }

step "no portal: Qt's own dialog, in the app"
start_tandry
"$tandry" --choose-files
eventually 20 chooser_shown || fail "no file chooser"
chooser_is_the_apps || fail "the chooser is not the app's own dialog"
shot chooser-qt
press_in_chooser Escape
eventually 10 chooser_gone || fail "Escape did not close the chooser"
quit_tandry

step "the desktop portal: its chooser, and the file picked there"
start_portal default
dbus-monitor --session "type='method_call',interface='org.freedesktop.portal.FileChooser'" >"$work/monitor.log" 2>&1 &
pids+=("$!")
eventually 10 grep -q NameAcquired "$work/monitor.log" || fail "dbus-monitor did not start"
start_tandry
"$tandry" --choose-files
eventually 20 grep -q "member=OpenFile" "$work/monitor.log" || fail "the chooser call did not reach the portal"
eventually 30 chooser_shown || fail "the portal showed no chooser"
chooser_is_the_apps && fail "the app showed its own dialog beside the portal's"
grep -A 3 "member=OpenFile" "$work/monitor.log" | grep -qF "string \"$title\"" || fail "the portal was not asked with the title"
shot chooser-portal
# Typed as a person does: the location field, the file's path, Return. GTK's chooser may take
# the keyboard only after it shows, and nothing outside it tells when: keys that came too early
# leave it open, and are typed again.
picked() { grep -q "files chosen: 1$" "$work/tandry.log"; }
for try in 1 2 3; do
  chooser_shown || break
  press_in_chooser ctrl+l
  sleep 0.5
  xdotool key ctrl+a
  xdotool type --delay 20 "$HOME/notes.txt"
  xdotool key Return
  eventually 15 picked && break
done
picked || fail "the file picked in the portal's chooser did not reach the app"
eventually 10 chooser_gone || fail "the portal's chooser stayed"
quit_tandry
step "done"
