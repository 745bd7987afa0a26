#!/usr/bin/env bash
# The file chooser of "Add Files…" (`tandry --choose-files`): with no desktop portal on the bus it
# is Qt's own dialog, in the app; with the XDG desktop portal and its GTK backend running, the call
# reaches the portal (org.freedesktop.portal.FileChooser.OpenFile, seen on the bus), the portal's
# chooser shows, and the file picked there comes back to the app.
#
# Then the recovery key's "Save as PDF…" and "Print…" through the same portal, signed in to the
# local service with private files being turned on: SaveFile's chooser names the place and the
# page lands there, whole and readable by its owner only; PreparePrint's dialog cancelled leaves
# the app working, and printed to a file it hands the page over with Print.
#
# Usage: tests/Tandry/App/portal.sh BUILD_DIR OUT_DIR
# Needs Xvfb, openbox, xdotool, imagemagick, dbus, gnome-keyring, xdg-desktop-portal and
# xdg-desktop-portal-gtk; skips (77) without. With poppler-utils it reads the saved page's text.
set -euo pipefail

build="$(cd "${1:?usage: portal.sh BUILD_DIR OUT_DIR}" && pwd)"
out="${2:?usage: portal.sh BUILD_DIR OUT_DIR}"

session=portal
. "$(dirname "$0")/session-common.sh"

if [ "${TANDRY_PORTAL_INNER:-}" != 1 ]; then
  require_tools xvfb-run Xvfb openbox xprop xdotool xwininfo import dbus-run-session dbus-send dbus-monitor gsettings \
    gnome-keyring-daemon python3
  mkdir -p "$out"
  exec xvfb-run -a -s "-screen 0 1280x800x24" env TANDRY_PORTAL_INNER=1 dbus-run-session -- "$0" "$@"
fi

begin_session
# Whole, as the script moves to the home folder later.
out="$(cd "$out" && pwd)"
rm -f "$out"/*.png
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
export XDG_RUNTIME_DIR="$work/run" ZARVO_CONTAINER="$work/container" ZARVO_MOUNT_POINT="$work/Tandry"
export QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
# No service answers: the app stays signed out; choosing files needs no drive.
export ZARVO_API="http://127.0.0.1:9/" ZARVO_WEB="http://127.0.0.1:9/"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$ZARVO_CONTAINER"
install -d -m 700 "$XDG_RUNTIME_DIR"
# An unlocked keyring for the sign-in later, before anything asks the bus for one (the bus would
# start a locked one).
dev_session_keyring tandry-portal || fail "no keyring on the session bus"
echo "a file to add" >"$HOME/notes.txt"
# A window manager, so that the chooser takes the keyboard as on a desktop.
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=("$!")
eventually 10 xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1 || fail "openbox did not start"

tandry="$build/Tandry/App/tandry"
title="Choose Files to Add to Tandry"
# Starts the app, with more environment (NAME=VALUE) from the arguments, and waits for its first
# state.
start_tandry() {
  # Emptied here, not by the background start: a wait that follows must not read the last run's log.
  : >"$work/tandry.log"
  env "$@" "$tandry" >>"$work/tandry.log" 2>&1 &
  app=$!
  pids+=("$app")
  eventually 30 grep -q "state: " "$work/tandry.log" || fail "the app did not start"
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
eventually 30 grep -q "state: Signed out" "$work/tandry.log" || fail "the app did not start signed out"
"$tandry" --choose-files
eventually 20 chooser_shown || fail "no file chooser"
chooser_is_the_apps || fail "the chooser is not the app's own dialog"
shot chooser-qt
press_in_chooser Escape
eventually 10 chooser_gone || fail "Escape did not close the chooser"
quit_tandry

step "the desktop portal: its chooser, and the file picked there"
# Started from the home folder: GTK prints to a file in the folder it started in (there is no
# Documents folder here).
cd "$HOME"
start_portal default
dbus-monitor --session "type='method_call',interface='org.freedesktop.portal.FileChooser'" \
  "type='method_call',interface='org.freedesktop.portal.Print'" >"$work/monitor.log" 2>&1 &
pids+=("$!")
eventually 10 grep -q NameAcquired "$work/monitor.log" || fail "dbus-monitor did not start"
start_tandry
eventually 30 grep -q "state: Signed out" "$work/tandry.log" || fail "the app did not start signed out"
"$tandry" --choose-files
eventually 20 grep -q "member=OpenFile" "$work/monitor.log" || fail "the chooser call did not reach the portal"
eventually 30 chooser_shown || fail "the portal showed no chooser"
chooser_is_the_apps && fail "the app showed its own dialog beside the portal's"
grep -A 3 "member=OpenFile" "$work/monitor.log" | grep -qF "string \"$title\"" || fail "the portal was not asked with the title"
shot chooser-portal
picked() { grep -q "files chosen: 1$" "$work/tandry.log"; }
pick_in_chooser chooser "$HOME/notes.txt" picked || fail "the file picked in the portal's chooser did not reach the app"
eventually 10 chooser_gone || fail "the portal's chooser stayed"
quit_tandry

step "the recovery key: signed in, private files being turned on"
email=portal@localhost password=portal-password-1
start_service "$email" "$password"
dev_session_sign_in "$email" "$password" || fail "no sign-in at the service"
dev_session_store_token || fail "the token was not kept in the keyring"
# A mount helper that takes each call and hangs up, and a drive program that fails: the drive
# stays unmounted and the app comes to its home screen.
python3 -c "import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(8)
while True: s.accept()[0].close()" "$work/helper.sock" >"$work/helper.log" 2>&1 &
pids+=("$!")
printf '#!/bin/sh\nexit 1\n' >"$work/zarvofs"
chmod 755 "$work/zarvofs"
start_tandry ZARVO_API="$url" ZARVO_WEB="$url" ZARVO_HELPER_SOCKET="$work/helper.sock" ZARVO_FS_PROGRAM="$work/zarvofs"
screen_is() { [ "$(grep -o 'screen: [a-zA-Z]*' "$work/tandry.log" | tail -n 1)" = "screen: $1" ]; }
eventually 120 screen_is home || fail "no home screen"
"$tandry" --turn-on-private-files
eventually 60 screen_is privateIntro || fail "no private-files introduction"
# The main window: the widest of the app's windows titled so (with no tray, the panel is one too).
main_window() {
  local id best="" most=0 w
  for id in $(xdotool search --onlyvisible --pid "$app" 2>/dev/null); do
    [ "$(xdotool getwindowname "$id" 2>/dev/null)" = Tandry ] || continue
    w="$(xwininfo -id "$id" 2>/dev/null | awk '/^ *Width:/ { print $NF }')"
    [ "${w:-0}" -gt "$most" ] && most=$w best=$id
  done
  echo "$best"
}
main_shown() { [ -n "$(main_window)" ]; }
eventually 20 main_shown || fail "no main window"
# Return turns them on. The screen takes keys once it has drawn, which nothing outside tells: a
# key that came too early leaves it, and is pressed again.
for try in 1 2 3; do
  xdotool windowactivate --sync "$(main_window)" 2>/dev/null || xdotool windowfocus --sync "$(main_window)"
  xdotool key Return
  eventually 30 screen_is recoveryKey && break
done
screen_is recoveryKey || fail "no recovery-key screen"
# A button of the recovery-key screen, by its place in the window.
press_key_button() {
  xdotool mousemove --window "$(main_window)" "$1" "$2" click 1
}
save_button="249 292" print_button="386 292"
title="Tandry Recovery Key"

step "Save as PDF…: the portal's chooser, and the page where it says"
mkdir -m 700 "$HOME/Keys"
saved="$HOME/Keys/saved key.pdf"
eventually 10 main_shown || fail "the main window went"
# A click before the screen's first frame lands on the last screen's place.
eventually 20 grep -q "screen drawn: recoveryKey" "$work/tandry.log" || fail "the recovery-key screen was not drawn"
press_key_button $save_button
eventually 20 grep -q "member=SaveFile" "$work/monitor.log" || fail "Save as PDF… did not reach the portal"
grep -A 3 "member=SaveFile" "$work/monitor.log" | grep -qF "string \"$title\"" ||
  fail "the portal was not asked with the key's title"
eventually 30 chooser_shown || fail "the portal showed no chooser for the key"
chooser_is_the_apps && fail "the app showed its own dialog beside the portal's"
shot key-save-portal
# The name field has the keyboard, the proposed name in it: replaced by a whole path.
for try in 1 2 3; do
  chooser_shown || break
  press_in_chooser ctrl+a
  xdotool type --delay 20 "$saved"
  xdotool key Return
  eventually 15 test -s "$saved" && break
done
eventually 15 test -s "$saved" || fail "the page was not saved where the portal's chooser said"
eventually 10 chooser_gone || fail "the portal's chooser stayed"
[ "$(head -c 5 "$saved")" = "%PDF-" ] || fail "what was saved is no PDF: $(head -c 40 "$saved" | od -c | head -n 2)"
[ "$(stat -c %a "$saved")" = 600 ] || fail "the saved key is readable by others: mode $(stat -c %a "$saved")"
# The page reads as the key's: its title and the 52 letters and digits of the key (a line may
# end after one of its dashes, which pdftotext drops).
page_key() {
  pdftotext "$1" - | sed -n '2,3p' | tr -d ' \n-' | grep -oE '^[0-9A-Z]{52}'
}
if command -v pdftotext >/dev/null; then
  pdftotext "$saved" - | grep -qF "$title" || fail "the saved page has no title"
  key="$(page_key "$saved")" || fail "the saved page holds no key: $(pdftotext "$saved" -)"
else
  step "pdftotext is missing (poppler-utils): the saved page's text is not read"
fi
shot key-saved

step "Print…: the portal's print dialog, cancelled"
print_dialog() { xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1; }
print_dialog_shown() { [ -n "$(print_dialog)" ]; }
print_dialog_gone() { [ -z "$(print_dialog)" ]; }
# Whether the portal was asked to prepare a print at least $1 times.
prepared() { [ "$(grep -c "member=PreparePrint$" "$work/monitor.log")" -ge "$1" ]; }
press_key_button $print_button
eventually 20 prepared 1 || fail "Print… did not reach the portal"
eventually 30 print_dialog_shown || fail "the portal showed no print dialog"
shot key-print-dialog
xdotool windowactivate --sync "$(print_dialog)" 2>/dev/null || xdotool windowfocus --sync "$(print_dialog)"
xdotool key Escape
eventually 10 print_dialog_gone || fail "Escape did not close the print dialog"
kill -0 "$app" 2>/dev/null || fail "the app ended when printing was cancelled"

step "Print…: printed to a file from the portal's print dialog"
press_key_button $print_button
eventually 20 prepared 2 || fail "Print… after a cancelled one did not reach the portal"
eventually 30 print_dialog_shown || fail "the portal showed no print dialog the second time"
# The printers are GTK's own: with no print server, "Print to File" (its first row) alone, which
# prints as it is opened; to output.pdf in the portal's folder by default.
printed="$HOME/output.pdf"
for try in 1 2 3; do
  print_dialog_shown || break
  xdotool mousemove --window "$(print_dialog)" 82 86 click --repeat 2 1
  eventually 15 grep -q "member=Print$" "$work/monitor.log" && break
done
eventually 15 grep -q "member=Print$" "$work/monitor.log" || fail "the printed page did not reach the portal"
eventually 30 test -s "$printed" || fail "nothing was printed to $printed"
[ "$(head -c 5 "$printed")" = "%PDF-" ] || fail "what was printed is no PDF"
if command -v pdftotext >/dev/null; then
  [ "$(page_key "$printed")" = "$key" ] || fail "the printed page does not hold the saved key: $(pdftotext "$printed" -)"
fi
shot key-printed
quit_tandry
step "done"
