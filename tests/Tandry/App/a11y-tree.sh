#!/usr/bin/env bash
# Every window of the app, its panel and its search read as a screen reader reads them: first from
# a fresh, signed-out app with an empty container, then from one signed in to the local service
# with a file list and a drive status in its container. Assistive technology is turned on only
# after the app started, as a person turns a screen reader on (the accessibility bus of
# at-spi2-core runs from the start, switched off, as on a desktop).
#
# It fails when the app never shows on the accessibility bus, on any button, switch, combo box,
# field, tab or link without a name, any label that takes the focus, any combo box named by the
# value it shows, and when the main window's status or the panel's status is not there to read.
# Each step's tree is kept in OUT_DIR.
#
# Usage: tests/Tandry/App/a11y-tree.sh BUILD_DIR OUT_DIR
# Needs Xvfb, xdotool, dbus, gnome-keyring, at-spi2-core and python3-pyatspi; skips (77) without.
set -euo pipefail

build="$(cd "${1:?usage: a11y-tree.sh BUILD_DIR OUT_DIR}" && pwd)"
out="${2:?usage: a11y-tree.sh BUILD_DIR OUT_DIR}"
here="$(cd "$(dirname "$0")" && pwd)"

session=a11y-tree
. "$here/session-common.sh"

require_tools xdotool dbus-daemon dbus-send gnome-keyring-daemon
[ -x /usr/libexec/at-spi-bus-launcher ] || skip "at-spi2-core is missing"
/usr/bin/python3 -c "import pyatspi" 2>/dev/null || skip "python3-pyatspi is missing"
on_virtual_display 1280x800 "$@"

begin_session
rm -f "$out"/*.txt
a11y() { /usr/bin/python3 "$here/walk-a11y.py" "$@"; }
faults=()
fault() {
  echo "$session: FAULT: $*" >&2
  faults+=("$*")
}

use_work_home
export QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software GSETTINGS_BACKEND=memory
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
unset QT_LINUX_ACCESSIBILITY_ALWAYS_ON QT_ACCESSIBILITY NO_AT_BRIDGE AT_SPI_BUS_ADDRESS
start_keyring tandry-a11y

# The accessibility bus, switched off. Started without the display, so that the bus's address is
# found over the session bus alone, never on the screen's root window.
bus_has() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true"
}
a11y_switch() {
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
    string:org.a11y.Status string:IsEnabled "variant:boolean:$1" >/dev/null
}
a11y_is_on() {
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Get \
    string:org.a11y.Status string:IsEnabled | grep -q "boolean true"
}
env -u DISPLAY /usr/libexec/at-spi-bus-launcher >"$work/a11y-bus.log" 2>&1 &
pids+=("$!")
eventually 20 bus_has org.a11y.Bus || fail "the accessibility bus did not start"
a11y_switch false
! a11y_is_on || fail "assistive technology could not be switched off"

tandry="$build/Tandry/App/tandry"
on_bus() { a11y dump "$app" >/dev/null 2>&1; }
# Starts the app with assistive technology off and turns it on once the app runs.
start_and_turn_on() {
  a11y_switch false
  "$tandry" >"$work/app.log" 2>&1 &
  app=$!
  pids+=("$app")
  eventually 60 grep -q "state: " "$work/app.log" || fail "the app did not start"
  a11y_switch true
  eventually 30 on_bus || fail "the app did not join the accessibility bus when assistive technology turned on"
}
quit_app() {
  "$tandry" --quit
  eventually 40 bash -c "! kill -0 $app 2>/dev/null" || fail "tandry did not quit"
}

# Checks what shows now; `step NAME` keeps the tree as NAME.txt.
step() {
  local name=$1 found
  a11y dump "$app" >"$out/$name.txt" 2>&1 || true
  if ! found="$(a11y check "$app")"; then
    while IFS= read -r line; do fault "$name: $line"; done <<<"$found"
  fi
}
shows() { a11y find "$app" "$@" >/dev/null 2>&1; }
window_shows() { xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }
close_window() {
  local w
  for w in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do xdotool windowclose "$w" 2>/dev/null || true; done
  eventually 10 bash -c "! xdotool search --onlyvisible --name '^$1\$' >/dev/null 2>&1" || true
}
tab_checked() { a11y state "$app" "$1" "page tab" checked; }
# Every tab of the Settings window, each pressed through its accessible action.
settings_tabs() {
  "$tandry" --settings
  eventually 20 window_shows Settings || { fault "$1: no Settings window"; return; }
  eventually 20 shows "General" "page tab" || fault "$1: the Settings tabs are not there to read"
  local tab
  while IFS= read -r tab; do
    xy="$(a11y find "$app" "$tab" "page tab")" || { fault "$1: the tab \"$tab\" is not there to read"; continue; }
    xdotool mousemove $xy click 1
    eventually 10 tab_checked "$tab" || fault "$1: the tab \"$tab\" does not read as chosen once pressed"
    step "$1-settings-$(tr 'A-Z ' 'a-z-' <<<"$tab")"
  done < <(a11y dump "$app" | sed -n "s/^ *page tab '\([^']*\)'.*/\1/p")
  close_window Settings
}
panel_and_search() {
  "$tandry" --panel
  eventually 20 shows "Quit Tandry" "push button" || fault "$1: the panel's buttons are not there to read"
  step "$1-panel"
  xdotool key Escape
  "$tandry" --toggle-search
  eventually 20 window_shows "Tandry Search" || fault "$1: no search panel"
  step "$1-search"
  "$tandry" --toggle-search
  "$tandry" --feedback
  eventually 20 window_shows "Send Feedback" || fault "$1: no feedback window"
  step "$1-feedback"
  close_window "Send Feedback"
  "$tandry" --drop
  eventually 20 grep -q "drop window shown" "$work/app.log" || fault "$1: no drop window"
  step "$1-drop"
}

# ---- Fresh and signed out: no service answers ----
export ZARVO_API="http://127.0.0.1:9/" ZARVO_WEB="http://127.0.0.1:9/"
start_and_turn_on
"$tandry" --main
eventually 20 window_shows Tandry || fail "no main window"
eventually 20 shows "Get Started" "push button" || fault "signed-out: the welcome screen's button is not there to read"
step signed-out-welcome
close_window Tandry
settings_tabs signed-out
panel_and_search signed-out
quit_app

# ---- Signed in, with a file list and a drive status ----
email=a11y@localhost password=a11y-password-1
start_service "$email" "$password"
# No mount helper answers here: the drive stays unmounted, the account is there.
export ZARVO_API="$url" ZARVO_WEB="$url" ZARVO_HELPER_SOCKET="$work/no-helper.sock"
mkdir -p "$ZARVO_CONTAINER/Drive"
"$build/tests/Tandry/Search/write-sample-list" "$ZARVO_CONTAINER/Drive/tree.json" || fail "no sample list"
"$build/tests/Tandry/Search/write-sample-list" --status "$ZARVO_CONTAINER/drive-status.json" || fail "no status"
write_browser "$tandry" "$email" "$password"
start_and_turn_on
# The panel stays open through the sign-in; what it says of the new state is heard.
"$tandry" --panel
eventually 20 shows "Quit Tandry" "push button" || fault "signed-in: the panel's buttons are not there to read"
/usr/bin/python3 "$here/walk-a11y.py" listen "$app" 400 >"$work/heard.txt" 2>&1 &
pids+=("$!")
eventually 20 grep -q "^listening" "$work/heard.txt" || fail "nothing listens on the accessibility bus"
"$tandry" --sign-in
signed_in_from_browser "$work/app.log"
state="$(grep "state: " "$work/app.log" | tail -n 1 | sed 's/.*state: //; s/ \/ .*//')"
# The state the app shows last is the one heard last (it may pass through others on the way).
last_state() { grep "state: " "$work/app.log" | tail -n 1 | sed 's/.*state: //; s/ \/ .*//'; }
announced() {
  [ "$(grep "^object:state-changed:showing|notification|" "$work/heard.txt" | tail -n 1)" = \
    "object:state-changed:showing|notification|$(last_state)" ]
}
eventually 60 announced || fault "signed-in: the new state \"$(last_state)\" was not announced (heard: $(tr '\n' ';' <"$work/heard.txt"))"
state="$(last_state)"
cp "$work/heard.txt" "$out/heard.txt"
xdotool key Escape
"$tandry" --main
eventually 20 window_shows Tandry || fail "no main window"
eventually 20 shows "$state" || fault "signed-in: the main window's status \"$state\" is not there to read"
step signed-in-main
close_window Tandry
settings_tabs signed-in
panel_and_search signed-in

quit_app

if [ "${#faults[@]}" -gt 0 ]; then
  echo "$session: ${#faults[@]} fault(s); the trees are in $out:" >&2
  printf '  %s\n' "${faults[@]}" >&2
  exit 1
fi
echo "$session: PASS (trees in $out)"
