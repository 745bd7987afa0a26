#!/usr/bin/env bash
# Screenshots of the search panel (recent files, results, a kind chip, the drive-not-connected
# notice) and of every Settings tab, from `tandry` on a virtual display over a small file list:
# signed out first, then signed in to the local service (through the browser step) with an upload
# waiting and encryption being turned off, where the Encryption tab shows and Settings refuses
# the sign-out. It also prints how long the hot key takes to bring up the panel with its field
# focused.
#
# Usage: tests/Tandry/App/screens-search.sh BUILD_DIR OUT_DIR
# TANDRY_SCREENS_LOOK (session-common.sh) takes them on a dark or light desktop, or at 2× scale.
# Needs Xvfb, xdotool, imagemagick, dbus, gnome-keyring and python3; exits 77 when one
# is missing.
set -euo pipefail

build="$(cd "${1:?usage: screens-search.sh BUILD_DIR OUT_DIR}" && pwd)"
out="${2:?usage: screens-search.sh BUILD_DIR OUT_DIR}"

session=screens-search
. "$(dirname "$0")/session-common.sh"
# Places in windows, in Qt's units: pixels on the screen at the look's scale.
zoom="${QT_SCALE_FACTOR:-1}"

require_tools xdotool import dbus-daemon dbus-send gnome-keyring-daemon python3
on_virtual_display "$((1280 * zoom))x$((800 * zoom))" "$@"

begin_session
use_work_home
# No service answers here: the app stays signed out, and search works from the file list alone.
export ZARVO_API="http://127.0.0.1:9/" QT_QUICK_BACKEND=software ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
mkdir -p "$ZARVO_CONTAINER/Drive"
"$build/tests/Tandry/Search/write-sample-list" "$ZARVO_CONTAINER/Drive/tree.json" || fail "no sample list"

# An unlocked keyring for the sign-in later, before anything asks the bus for one.
start_keyring tandry-screens
# A desktop that tells its colour scheme through its portal.
if look_has dark || look_has light; then start_portal "$(look_scheme)"; fi

tandry="$build/Tandry/App/tandry"
"$tandry" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
eventually 30 grep -q "state: Signed out" "$work/app.log" || fail "the app did not start"
if look_has dark; then
  eventually 10 grep -q "desktop colour scheme: dark" "$work/app.log" || fail "the app did not read the dark scheme"
fi

shot() { sleep 0.5; import -window root "$out/$1.png"; echo "screens-search: $out/$1.png"; }
panel() { xdotool search --onlyvisible --name "^Tandry Search$" 2>/dev/null | head -n 1; }
# The place of a window on the screen, WIDTHxHEIGHT+X+Y.
region_of() { (eval "$(xdotool getwindowgeometry --shell "$1")" && echo "${WIDTH}x${HEIGHT}+${X}+${Y}"); }
# A shot of the search panel, which must be as dark or light as the desktop.
panel_shot() {
  shot "$1"
  expect_look "$out/$1.png" "$(region_of "$(panel)")" "the search panel in $1"
}
focused_count() { grep -c "search field focused" "$work/app.log" || true; }
# Conditions, evaluated anew at each try.
panel_shown() { [ -n "$(panel)" ]; }
panel_hidden() { [ -z "$(panel)" ]; }
focused_since() { [ "$(focused_count)" -gt "$1" ]; }

# The hot key, as a person presses it; the figure is the time to a focused field.
before=$(focused_count)
sent=$(date +%s%6N)
xdotool key ctrl+alt+o
eventually 10 focused_since "$before" || fail "the hot key did not bring up the search field"
line=$(grep "search field focused" "$work/app.log" | tail -n 1)
focused=$(echo "$line" | sed 's/.*focused at \([0-9]*\) us.*/\1/')
echo "screens-search: hot key to a focused search field (first show): $(( (focused - sent) / 1000 )) ms from xdotool's start, $(echo "$line" | sed -n 's/.*(\([0-9.]*\) ms after the key).*/\1/p') ms from the key event"
eventually 10 panel_shown || fail "no search panel"
# The rows come with the file list, read off the main thread after the panel shows; the panel
# grows to them, and is taken once its size has settled.
list_read() { grep -q "the file list was read" "$work/app.log"; }
eventually 30 list_read || fail "the search panel never read the file list"
last_region=""
panel_settled() {
  local now
  now="$(region_of "$(panel)")"
  [ "$now" = "$last_region" ] && return 0
  last_region="$now"
  return 1
}
eventually 10 panel_settled || fail "the search panel kept changing its size"
panel_shot search-recent

xdotool type --delay 40 "report"
panel_shot search-results

# The chips: Photos, third from the left.
geometry=$(xdotool getwindowgeometry --shell "$(panel)")
eval "$geometry"
xdotool mousemove $((X + 190 * zoom)) $((Y + 71 * zoom)) click 1
xdotool key ctrl+a BackSpace
panel_shot search-kind-photos

# Opening while the drive is not connected: the notice, and the panel stays.
xdotool key Return
panel_shot search-not-connected

# Escape hides it; the hot key again brings it back empty.
xdotool key Escape
eventually 10 panel_hidden || fail "Escape did not hide the panel"
"$tandry" --toggle-search
eventually 10 panel_shown || fail "--toggle-search did not show the panel"
"$tandry" --toggle-search
eventually 10 panel_hidden || fail "--toggle-search did not hide the panel"

# Settings, tab by tab.
"$tandry" --settings
settings() { xdotool search --onlyvisible --name "^Settings$" 2>/dev/null | head -n 1; }
settings_shown() { [ -n "$(settings)" ]; }
eventually 10 settings_shown || fail "no settings window"
shot settings-general
expect_look "$out/settings-general.png" "$(region_of "$(settings)")" "Settings"
eval "$(xdotool getwindowgeometry --shell "$(settings)")"
xdotool mousemove $((X + 240 * zoom)) $((Y + 10 * zoom)) click 1
shot settings-storage
xdotool mousemove $((X + 400 * zoom)) $((Y + 10 * zoom)) click 1
shot settings-account
grep -q '"settingsTab":"account"' "$XDG_CONFIG_HOME/Tandry/settings.json" || fail "the tab was not kept"
kill "$app_pid"; wait "$app_pid" || true

# ---- Signed in to the local service ----
email=screens@localhost password=screens-password-1
start_service "$email" "$password"
# No mount helper answers here: the drive stays unmounted, the account is there.
export ZARVO_API="$url" ZARVO_WEB="$url" ZARVO_HELPER_SOCKET="$work/no-helper.sock"
# One upload waits, and the drive is turning encryption off.
"$build/tests/Tandry/Search/write-sample-list" --status "$ZARVO_CONTAINER/drive-status.json" || fail "no status"
write_browser "$tandry" "$email" "$password"
"$tandry" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
eventually 30 grep -q "state: Signed out" "$work/app.log" || fail "the app did not start"
"$tandry" --sign-in
signed_in_from_browser "$work/app.log"
sleep 2
# Without a tray the panel opened as a window at the start, signed out; signed in, it has grown by
# the account's rows and buttons, and must still lie inside the screen, in the look's colours.
tray_panel() {
  local w
  for w in $(xdotool search --onlyvisible --name '^Tandry$' 2>/dev/null); do
    (eval "$(xdotool getwindowgeometry --shell "$w")" && [ "$WIDTH" = $((244 * zoom)) ]) && echo "$w" && return
  done
}
[ -n "$(tray_panel)" ] || fail "no panel window without a tray"
region="$(region_of "$(tray_panel)")"
read -r screen_width screen_height <<<"$(xdotool getdisplaygeometry)"
python3 - "$region" "$screen_width" "$screen_height" <<'PY' || fail "the signed-in panel ($region) is not inside the ${screen_width}x${screen_height} screen"
import re, sys
w, h, x, y = map(int, re.match(r"(\d+)x(\d+)\+(-?\d+)\+(-?\d+)$", sys.argv[1]).groups())
sys.exit(0 if x >= 0 and y >= 0 and x + w <= int(sys.argv[2]) and y + h <= int(sys.argv[3]) else 1)
PY
# In front of the main window (there is no window manager to raise it), to be seen.
xdotool windowraise "$(tray_panel)"
shot panel-signed-in
expect_look "$out/panel-signed-in.png" "$region" "the signed-in panel"

"$tandry" --settings
eventually 10 settings_shown || fail "no settings window"
eval "$(xdotool getwindowgeometry --shell "$(settings)")"
# Four tabs now: General, Storage, Encryption, Account.
xdotool mousemove $((X + 300 * zoom)) $((Y + 10 * zoom)) click 1
shot settings-encryption
xdotool mousemove $((X + 60 * zoom)) $((Y + 10 * zoom)) click 1
xdotool mousemove $((X + 180 * zoom)) $((Y + 10 * zoom)) click 1
shot settings-storage-signed-in
xdotool mousemove $((X + 420 * zoom)) $((Y + 10 * zoom)) click 1
shot settings-account-signed-in
# Sign Out of This Computer…, then the confirmation's Sign Out: refused while the upload waits.
# The window may have moved with its page, so its place is read again before each try.
refused() { grep -q "still uploading 1 file" "$work/app.log"; }
for try in 1 2 3; do
  eval "$(xdotool getwindowgeometry --shell "$(settings)")"
  xdotool mousemove $((X + 113 * zoom)) $((Y + 222 * zoom)) click 1
  [ "$try" -gt 1 ] || shot settings-sign-out-confirm
  xdotool mousemove $((X + 297 * zoom)) $((Y + 223 * zoom)) click 1
  eventually 20 refused && break
done
refused || fail "the sign-out confirmation was not reached, or signing out was not refused"
shot settings-sign-out-refused
# The Encryption switch goes through the private-files model: with the account's encryption off,
# flipping it starts turning encryption on, whose first step opens in the main window.
xdotool mousemove $((X + 300 * zoom)) $((Y + 10 * zoom)) click 1
xdotool mousemove $((X + 427 * zoom)) $((Y + 52 * zoom)) click 1
sleep 3
shot settings-encryption-turned-on
echo "screens-search: done"
