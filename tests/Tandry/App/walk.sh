#!/usr/bin/env bash
# The walk a newcomer takes, from a fresh, signed-out app with an empty container: `tandry` on a
# virtual display with a window manager (openbox), a tray and a notification server, against the
# local service and a mount helper on a socket of this script's own. It opens the first panel from
# the tray icon, looks at Settings signed out, passes the welcome screen, signs in through the
# browser step, follows the set-up screens to the home window, watches the panel idle, uploading,
# paused and stopped (with its undo) while files are copied into the mounted drive, goes through
# every Settings tab signed in, opens search, the drop window and its file chooser, turns private
# files on through the recovery-key screens, sends feedback, opens Nautilus's menus on the drive
# (a folder's and the background's, with "Request Files…") and quits.
#
# In "mouse" mode every control is clicked; in "keys" mode nothing is clicked after the first
# click on the tray icon: controls are reached with Tab and the arrows and worked with Return,
# space, Escape, Ctrl+W, Ctrl+, and Ctrl+Q, and the control that has the focus is followed as a
# screen reader follows it: by what the app says on the accessibility bus as the focus moves. A
# screenshot of each step lands in OUT_DIR, and after each one every window of the app must lie
# fully inside the screen's work area (the screen less the tray's bar).
#
# A fault the walk finds is reported as a line "FAIL: <what a person meets> (<screenshot>)" and the
# walk goes on where it can (by the app's command line instead of the control it could not work);
# the script fails at the end when any was found. With WALK_BENCH=1 it also prints the app's
# memory, its idle CPU over a minute and each window's time to its first correct frame.
#
# Usage: tests/Tandry/App/walk.sh BUILD_DIR OUT_DIR mouse|keys WIDTHxHEIGHT
# Needs root (the mount helper), FUSE, Xvfb, openbox, trayer, dunst, xdotool, x11-utils,
# imagemagick, poppler-utils, gnome-keyring and python3-pyatspi; skips (77) without.
set -euo pipefail

usage="usage: walk.sh BUILD_DIR OUT_DIR mouse|keys WIDTHxHEIGHT"
build="$(cd "${1:?$usage}" && pwd)"
out="${2:?$usage}"
mode="${3:?$usage}"
size="${4:?$usage}"
here="$(cd "$(dirname "$0")" && pwd)"
case "$mode" in mouse | keys) ;; *) echo "$usage" >&2; exit 2 ;; esac
session="walk-$mode-$size"
. "$here/session-common.sh"

if [ "${TANDRY_SESSION_INNER:-}" != 1 ]; then
  require_tools openbox xwininfo xprop pdftotext compare
  /usr/bin/python3 -c 'import pyatspi' 2>/dev/null || skip "python3-pyatspi is missing"
fi
enter_root_session "$@"
# Each step with the time it starts, to see where a slow run spends it.
walk_step="starting"
step() {
  case "$*" in saved* | "first correct frame"*) ;; *) walk_step="$*" ;; esac
  echo "$session: $(date +%T) $*" >&2
}
# A command that fails where nothing checks it ends the walk: said loudly, with the step, the
# line, the command and the functions it ran in, never a bare exit status.
walk_died() {
  local status=$1 line=$2 command=$3 i
  [ "$BASH_SUBSHELL" -eq 0 ] || return 0
  echo "$session: FAIL: the walk stopped in the step \"$walk_step\": \"$command\" failed (status $status) at line $line (last screenshot ${last_shot:-none})" >&2
  for ((i = 1; i < ${#FUNCNAME[@]} - 1; i++)); do
    echo "$session:   in ${FUNCNAME[$i]}, called at line ${BASH_LINENO[$i]}" >&2
  done
}
set -E
trap 'walk_died $? $LINENO "$BASH_COMMAND"' ERR
# Faults found before the walk ended early are listed too, so that none is lost.
before_session_end() {
  trap - ERR
  [ "${faults_reported:-0}" = 1 ] || [ "${#faults[@]}" -eq 0 ] && return 0
  echo "$session: ${#faults[@]} fault(s) found before the walk ended:" >&2
  printf '  %s\n' "${faults[@]}" >&2
}
faults=()
begin_session
mkdir -p "$out"
rm -f "$out"/*.png "$out"/*.pdf
email=walk@localhost password=walk-password-1
start_root_desktop "$email" "$password" "$size"
install -m 755 "$here/walk-a11y.py" "$bin/"
start_window_manager
eventually 20 xdotool search --class trayer >/dev/null || fail "no tray"

# ---- Faults, screenshots, windows ----

last_shot="none"
# A fault a person meets: reported, kept, and the walk goes on.
fault() {
  echo "$session: FAIL: $1 ($last_shot)" >&2
  faults+=("$1 ($last_shot)")
}
shots=0
# The whole screen once the window $2 (or the screen) stops changing, then the geometry check.
shot() {
  [ -n "${2:-}" ] && settled "$2"
  snap "$1"
  windows_on_screen
}
# The whole screen now, the geometry check left to the caller.
snap() {
  shots=$((shots + 1))
  last_shot="$(printf %02d "$shots")-$1.png"
  import -window root "$out/$last_shot"
  step "saved $last_shot"
}
# Waits until two captures of the window, taken one after the other, are the same (the fade-in and
# the renderer's first frames are over); at most 10 s (a spinner never settles).
settled() {
  local wid=$1 before="" now end=$(($(date +%s) + 10))
  while [ "$(date +%s)" -lt "$end" ]; do
    now="$(import -window "$wid" rgb:- 2>/dev/null | md5sum)" || return 0
    [ "$now" = "$before" ] && return 0
    before=$now
    sleep 0.1
  done
}

# The window is the app's own (xdotool's search by pid also lists windows that name none). Its
# conditions are or'ed unless --all is given: a search by pid and name alone lists every window of
# the app, whatever its name.
own() { xprop -id "$1" _NET_WM_PID 2>/dev/null | grep -q "= $tpid\$"; }
# The app's visible top-level windows (the tray icon inside the tray's bar left out).
app_windows() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$tpid" 2>/dev/null); do
    own "$w" || continue
    frame_of "$w" || continue
    [ "$fw" -le 48 ] && [ "$fh" -le 48 ] && continue
    echo "$w"
  done
}
# The frame of a window as the window manager draws it: sets fx fy fw fh (and cx cy cw ch, the
# window's own area).
frame_of() {
  local info l r t b
  info="$(xwininfo -id "$1" 2>/dev/null)" || return 1
  cx="$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")"
  cy="$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")"
  cw="$(sed -n 's/.*Width: *//p' <<<"$info")"
  ch="$(sed -n 's/.*Height: *//p' <<<"$info")"
  read -r l r t b <<<"$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= //p' | tr -d ',')"
  fx=$((cx - ${l:-0})) fy=$((cy - ${t:-0})) fw=$((cw + ${l:-0} + ${r:-0})) fh=$((ch + ${t:-0} + ${b:-0}))
}
# The screen less the tray's bar along its top edge: sets ax ay aw ah.
work_area() {
  local w bar=0
  read -r aw ah <<<"$(xdotool getdisplaygeometry)"
  for w in $(xdotool search --onlyvisible --class trayer 2>/dev/null); do
    frame_of "$w" || continue
    [ "$cy" -le 0 ] && [ "$ch" -gt "$bar" ] && [ "$ch" -lt 100 ] && bar=$ch
  done
  ax=0 ay=$bar ah=$((ah - bar))
}
windows_on_screen() {
  local w name
  work_area
  for w in $(app_windows); do
    # A window that went between the listing and this look is no window to check.
    frame_of "$w" || continue
    name="$(xdotool getwindowname "$w" 2>/dev/null)"
    if [ "$fx" -lt "$ax" ] || [ "$fy" -lt "$ay" ] || [ $((fx + fw)) -gt $((ax + aw)) ] || [ $((fy + fh)) -gt $((ay + ah)) ]; then
      fault "the window \"$name\" (${fw}x${fh} at $fx,$fy) is not fully inside the screen's work area (${aw}x${ah} at $ax,$ay)"
    fi
  done
}
# The visible window of the app with this exact title and, optionally, this width.
window_named() {
  local w
  for w in $(xdotool search --all --onlyvisible --pid "$tpid" --name "^$1\$" 2>/dev/null); do
    own "$w" || continue
    frame_of "$w" || continue
    [ "$cw" -le 48 ] && [ "$ch" -le 48 ] && continue # the tray icon
    if [ -n "${2:-}" ]; then [ "$cw" -eq "$2" ] || continue; else [ "$cw" -eq 244 ] && continue; fi
    echo "$w"
    return 0
  done
  return 1
}
has_window() { window_named "$@" >/dev/null; }
# Window $1 lies above window $2 in the window manager's stacking order (bottom to top).
stacked_above() {
  local order
  order="$(xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*# //' | tr ',' '\n' | while read -r w; do echo $((w)); done)"
  [ "$(grep -n -x "$1" <<<"$order" | cut -d: -f1)" -gt "$(grep -n -x "$2" <<<"$order" | cut -d: -f1)" ] 2>/dev/null
}
no_window() { ! window_named "$@" >/dev/null; }
panel_window() { window_named Tandry 244; }

# The accessibility tree, read as the person.
a11y() { as_user "$bin/walk-a11y.py" "$@" 2>/dev/null; }
# Centre of the showing element named $1 (role $2), within 10 s.
where() {
  local end=$(($(date +%s) + ${where_limit:-10})) xy
  while :; do
    xy="$(a11y find "$tpid" "$@")" && { echo "$xy"; return 0; }
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.2
  done
}
focused() { a11y focused "$tpid" || true; }
# Where the app says the focus went, one line each time (see follow_focus): the keyboard walk
# follows the focus by these instead of reading the tree again after each key, which under load
# takes longer than the stop notice's 5 s.
focus_heard="$work/focus-heard.txt"
follow_focus() {
  : >"$focus_heard"
  chown "$uid" "$focus_heard"
  as_user "$bin/walk-a11y.py" follow-focus "$tpid" >>"$focus_heard" 2>/dev/null &
  pids+=("$!")
  # The lines as they are written (tail hears of each write from the kernel), read one by one.
  exec {focus_lines}< <(tail -n +1 -f --pid=$$ "$focus_heard" 2>/dev/null)
  focus_read=0
  focus_heard_after 0 20 && [ "$(head -n 1 "$focus_heard")" = listening ] ||
    fail "nothing listens on the accessibility bus"
}
heard_count() { wc -l <"$focus_heard"; }
# Waits for a focus line after the first $1; at most $2 (5) seconds: a key that moves nothing says
# nothing.
focus_heard_after() {
  local count=$1 limit=${2:-5} line
  while [ "$focus_read" -le "$count" ]; do
    read -r -t "$limit" line <&"$focus_lines" || return 1
    focus_read=$((focus_read + 1))
  done
}

# ---- Working a control: by a click, or by the keyboard ----

click_at() { xdotool mousemove "$1" "$2" click 1; }
# Presses Tab (or the keys $2) until the element named $1 has the focus; at most 30 keys. The
# focus is read from the tree once (where the app said last, with $3 "heard", unless a window came
# or went since), then followed by what the app says after each key (read afresh where it says
# nothing).
tab_to() {
  local name=$1 keys=${2:-Tab} start=${3:-read} i now count
  now=""
  [ "$start" = heard ] && now="$(tail -n 1 "$focus_heard")"
  case "$now" in "" | listening | window:*) now="$(focused)" ;; esac
  for ((i = 0; i < 30; i++)); do
    # What was heard up to here: the focus is on the element now.
    reached_at="$(heard_count)"
    [ "$(cut -d'|' -f2 <<<"$now")" = "$name" ] && return 0
    count=$reached_at
    xdotool key $keys
    if focus_heard_after "$count"; then now="$(tail -n 1 "$focus_heard")"; else now="$(focused)"; fi
  done
  return 1
}
# Works the control named $1 (role $2) as this mode does: a click, or Tab (or the keys $4) to it
# and $3 (space). Returns 1 when the control can't be found or reached. With `hurry=1` the keys
# start from where the app said the focus is and the tree is not read first to wait for the
# control: for one that shows only a few seconds.
activate() {
  local name=$1 role=${2:-} key=${3:-space} keys=${4:-Tab} xy now
  if [ "$mode" = mouse ]; then
    xy="$(where "$name" ${role:+"$role"})" || return 1
    click_at $xy
  else
    if [ "${hurry:-0}" = 1 ]; then
      tab_to "$name" "$keys" heard || return 1
    else
      where "$name" ${role:+"$role"} >/dev/null || return 1
      tab_to "$name" "$keys" || return 1
    fi
    snap "focus-$(tr -c 'A-Za-z0-9' - <<<"$name" | tr -s - | sed 's/-$//' | tr A-Z a-z)"
    # The focus must still be where the key is meant to land: nothing but the keys moves it to
    # another control (a container that says it holds the focus names none).
    if [ "$(heard_count)" -gt "$reached_at" ]; then
      now="$(tail -n 1 "$focus_heard")"
      if [[ "$now" != window:* ]] && [ -n "$(cut -d'|' -f2 <<<"$now")" ] && [ "$(cut -d'|' -f2 <<<"$now")" != "$name" ]; then
        fault "the focus left \"$name\" on its own (for \"$(cut -d'|' -f1,2 <<<"$now")\")"
        tab_to "$name" "$keys" || return 1
      fi
    fi
    xdotool key "$key"
    # In a hurry the windows' places wait for the next screenshot.
    [ "${hurry:-0}" = 1 ] || windows_on_screen
  fi
  sleep 0.2
}
# The panel's bottom buttons by their place (Quit last, Settings above it, Sign In above that),
# for a panel whose buttons are missing from the accessibility tree.
panel_button_at() {
  local from_bottom
  case "$1" in "Quit Tandry") from_bottom=0 ;; "Settings…") from_bottom=1 ;; "Sign In…") from_bottom=2 ;; *) return 1 ;; esac
  has_window Tandry 244 || return 1
  frame_of "$(panel_window)"
  [ "$ch" -gt 60 ] || return 1
  echo "$((cx + cw / 2)) $((cy + ch - 21 - 32 * from_bottom))"
}
# Works the control, or reports the fault and runs the fallback ($3... : a command) instead.
activate_or() {
  local name=$1 role=$2
  shift 2
  fell_back=0
  activate "$name" "$role" && return 0
  fell_back=1
  if has_window Tandry 244; then
    fault "the panel shows no control \"$name\" that the accessibility tree names (for a click, the keyboard or a screen reader)"
    if [ "$mode" = mouse ] && xy="$(panel_button_at "$name")"; then
      click_at $xy
      return 0
    fi
    "$@"
    return 0
  fi
  if [ "$mode" = mouse ]; then fault "no control \"$name\" to click"; else fault "the keyboard does not reach \"$name\""; fi
  "$@"
}

tray_icon() {
  local w
  # By pid alone: the icon's window has an empty X name, which the search by name reads.
  for w in $(xdotool search --pid "$tpid" 2>/dev/null); do
    own "$w" || continue
    frame_of "$w" || continue
    [ "$cw" -le 48 ] && [ "$ch" -le 48 ] && [ "$cw" -ge 8 ] && [ "$cy" -lt 48 ] && { echo "$w"; return 0; }
  done
  return 1
}
# The click on the tray icon that opens the panel (the one click the keyboard walk makes).
click_tray() {
  local w
  eventually 20 tray_icon >/dev/null || fail "no tray icon"
  w="$(tray_icon)"
  frame_of "$w"
  click_at $((cx + cw / 2)) $((cy + ch / 2))
}
open_panel() {
  if [ "$mode" = keys ] && [ "${tray_clicked:-0}" = 1 ]; then
    # No more clicks: the panel opens from the app's command line, as a key bound to it would.
    as_user "$bin/tandry" --panel
  else
    click_tray
    tray_clicked=1
  fi
  eventually 10 has_window Tandry 244 || { fault "the tray icon opened no panel"; as_user "$bin/tandry" --panel; }
  eventually 10 has_window Tandry 244 || fail "no panel"
}
close_panel() {
  has_window Tandry 244 || return 0
  if [ "$mode" = keys ]; then
    xdotool key Escape
    if ! eventually 5 no_window Tandry 244; then
      fault "Escape does not close the panel"
      # The panel closes once it loses the focus: a click beside it, outside the keyboard walk.
      click_at 2 $(($(xdotool getdisplaygeometry | cut -d' ' -f2) - 2))
      eventually 5 no_window Tandry 244 || fault "the panel stays open after it lost the focus"
    fi
  else
    # A click elsewhere closes it.
    click_at 2 $(($(xdotool getdisplaygeometry | cut -d' ' -f2) - 2))
    eventually 5 no_window Tandry 244 || fault "a click beside the panel does not close it"
  fi
}
# Alt+F4 to the window, once the window manager has made it the active one (never to another).
wm_close() {
  local w=$1
  frame_of "$w" || return 0
  [ "$mode" = mouse ] && click_at $((fx + 60)) $((fy + (cy - fy) / 2))
  xdotool windowactivate --sync "$w" 2>/dev/null || xdotool windowfocus --sync "$w" 2>/dev/null || true
  eventually 3 bash -c "[ \"\$(xdotool getactivewindow 2>/dev/null)\" = '$w' ]" || return 0
  xdotool key alt+F4
}
# Closes a window as this mode does: its frame's close button, or Escape (Ctrl+W as a second try).
close_window() {
  local title=$1 w
  w="$(window_named "$title")" || return 0
  if [ "$mode" = mouse ]; then
    # The work area first: its look at the tray's bar sets the same frame variables.
    work_area
    frame_of "$w" || return 0
    if [ "$fy" -lt "$ay" ] || [ $((fx + fw)) -gt $((ax + aw)) ]; then
      # Its close button lies under the tray's bar or off the screen (a fault already reported):
      # the window manager's close key instead.
      wm_close "$w"
      eventually 5 no_window "$title"
      return 0
    fi
    click_at $((fx + fw - 12)) $((fy + (cy - fy) / 2))
  else
    xdotool windowactivate --sync "$w" 2>/dev/null || true
    xdotool key Escape
    # Escape puts a dialog away; a window closes with Ctrl+W, as in this desktop's own apps.
    eventually 5 no_window "$title" && return 0
    xdotool key ctrl+w
  fi
  eventually 5 no_window "$title" && return 0
  fault "the window \"$title\" does not close with $([ "$mode" = mouse ] && echo "its close button" || echo "Escape or Ctrl+W")"
  # The window manager's close key: the app hears of it as of its close button.
  wm_close "$w"
  eventually 5 no_window "$title" || fault "the window \"$title\" does not close at all"
}
# Brings the window to the front, as the window manager's switcher does.
front() {
  local w
  w="$(window_named "$1")" || { fault "no window \"$1\" shows to bring to the front"; return 0; }
  xdotool windowactivate --sync "$w" 2>/dev/null || true
}

screen_is() { grep "screen: " "$work/tandry.log" | tail -n 1 | grep -q "screen: $1\$"; }
logged() { grep -q "$1" "$work/tandry.log"; }

# ---- The figures of the benchmark ----

bench="${WALK_BENCH:-0}"
frame_times=()
# Milliseconds from now-ish ($1, ms since the epoch) to the first capture of window $2 that equals
# its settled frame: captures are taken as fast as they come for up to 4 s. Each different frame
# is kept in $3 (a folder) with the capture times, to see what the window drew on its way.
first_correct_frame() {
  local started=$1 wid=$2 dir=$3 t sum final first s
  rm -rf "$dir"
  mkdir -p "$dir"
  local end=$(($(date +%s%3N) + 4000))
  while [ "$(date +%s%3N)" -lt "$end" ]; do
    t=$(date +%s%3N)
    if import -window "$wid" "$dir/capture.ppm" 2>/dev/null; then
      sum="$(md5sum <"$dir/capture.ppm" | cut -c1-16)"
      [ -f "$dir/$sum.ppm" ] || mv "$dir/capture.ppm" "$dir/$sum.ppm"
    else
      sum=none
    fi
    echo "$t $sum" >>"$dir/frames"
  done
  rm -f "$dir/capture.ppm"
  final="$(tail -n 1 "$dir/frames" | cut -d' ' -f2)"
  # A text field's caret blinks for as long as the field has the keys: a frame that differs from
  # the settled one only by a caret (a column at most 4 px wide) shows the same thing.
  : >"$dir/same"
  for s in $(cut -d' ' -f2 "$dir/frames" | sort -u); do
    [ "$s" != "$final" ] && [ "$s" != none ] && [ -f "$dir/$final.ppm" ] && caret_apart "$dir/$s.ppm" "$dir/$final.ppm" &&
      echo "$s" >>"$dir/same"
  done
  # The first capture from which every later one equals the settled frame.
  first="$(tac "$dir/frames" | awk -v f="$final" -v same=" $(tr '\n' ' ' <"$dir/same")" \
    '$2 != f && index(same, " " $2 " ") == 0 { exit } { t = $1 } END { print t }')"
  echo $((first - started))
}
# Two frames of one size differ in a thin column alone (a text caret), or not at all.
caret_apart() {
  local box w h
  [ "$(identify -format '%w %h' "$1" 2>/dev/null)" = "$(identify -format '%w %h' "$2" 2>/dev/null)" ] || return 1
  box="$({ compare -metric AE "$1" "$2" -compose src -highlight-color white -lowlight-color black miff:- 2>/dev/null || true; } |
    convert - -trim -format '%w %h' info: 2>/dev/null)" || return 1
  read -r w h <<<"$box"
  [ -n "$w" ] && [ "$w" -le 4 ] && [ "$h" -le 80 ]
}
measure_window() {
  [ "$bench" = 1 ] || return 0
  local label=$1 started=$2 wid=$3 ms app_ms
  ms="$(first_correct_frame "$started" "$wid" "$out/frames/$(tr -c 'A-Za-z0-9' - <<<"$label" | tr -s - | sed 's/-$//')")"
  # The app's own part: from the ask to its first frame, as it logs it (the window just asked for
  # is the last to log; none when it was showing already).
  app_ms="$(grep -o 'first frame of .*: [0-9]* ms after' "$work/tandry.log" | tail -n 1 | sed 's/.*: \([0-9]*\) ms after/\1/')"
  frame_times+=("$label|$ms|${app_ms:--}")
  step "first correct frame of $label: $ms ms (the app's first frame ${app_ms:--} ms after the ask)"
}
now_ms() { date +%s%3N; }

# ---- The walk ----

export QT_QUICK_BACKEND=software QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 ZARVO_LOG_PRIVATE=1
step "a fresh, signed-out app with an empty container"
[ -z "$(ls -A "$ZARVO_CONTAINER")" ] || fail "the container is not empty"
start_app
# The program itself (start_app's $app is the shell that starts it as the person).
eventually 20 pgrep -P "$app" >/dev/null || fail "tandry did not start"
tpid="$(pgrep -P "$app" | head -n 1)"
eventually 60 grep -q "state: Signed out" "$work/tandry.log" || fail "tandry did not come up signed out"
[ "$mode" = keys ] && follow_focus
eventually 30 screen_is welcome || fail "no welcome screen at the first start"
eventually 20 has_window Tandry || fail "no main window at the first start"
shot welcome "$(window_named Tandry)"

step "the first panel, from the tray icon"
t0=$(now_ms)
open_panel
measure_window "panel (signed out, first)" "$t0" "$(panel_window)"
shot panel-signed-out "$(panel_window)"
where_limit=3 where "Settings…" >/dev/null || fault "the first panel does not show its buttons (no \"Settings…\")"
where_limit=3 where "Sign In…" >/dev/null || fault "the signed-out panel has no \"Sign In…\""
if [ "$mode" = keys ]; then
  # The panel takes the keys: an arrow moves to a button, which shows it.
  heard="$(heard_count)"
  xdotool key Down
  has_focus() { [ -n "$(focused)" ]; }
  eventually 5 has_focus || fault "the panel's buttons take no keyboard focus (arrows)"
  # A screen reader follows the focus by what the app says of it, as the walk does.
  focus_heard_after "$heard" || fault "the panel says nothing as its focus moves (no focus event)"
  shot panel-signed-out-key-focus
fi

step "Settings signed out, every tab"
t0=$(now_ms)
if [ "$mode" = keys ]; then
  xdotool key ctrl+comma
  eventually 5 has_window Settings || { fault "Ctrl+, in the panel does not open Settings"; as_user "$bin/tandry" --settings; }
else
  activate_or "Settings…" "" as_user "$bin/tandry" --settings
fi
eventually 20 has_window Settings || fail "no Settings window"
measure_window "Settings (signed out)" "$t0" "$(window_named Settings)"
[ "${fell_back:-0}" = 0 ] && has_window Tandry 244 && fault "the panel stays open after it opened Settings"
shot settings-signed-out-general "$(window_named Settings)"
for tab in Storage Account; do
  front Settings
  activate_or "$tab" "page tab" true && shot "settings-signed-out-$(tr A-Z a-z <<<"$tab")" "$(window_named Settings)"
done
where_limit=2 where "Encryption" "page tab" >/dev/null && fault "signed out, Settings shows an Encryption tab"
close_window Settings

step "the welcome screen's Get Started"
front Tandry
activate_or "Get Started" "push button" as_user "$bin/tandry" --sign-in
eventually 20 screen_is signIn || { fault "Get Started does not lead to the sign-in screen"; }
shot sign-in "$(window_named Tandry)"

step "signing in through the browser"
activate_or "Sign in with browser" "push button" as_user "$bin/tandry" --sign-in
eventually 120 stored_token >/dev/null || fail "no token stored"
token="$(stored_token)"
seen_screens=""
# Each screen the main window shows on the way to the mounted drive, as it shows.
follow_screens() {
  local s
  s="$(grep -o 'screen: [a-zA-Z]*' "$work/tandry.log" | tail -n 1 | cut -d' ' -f2)"
  case " $seen_screens " in *" $s "*) ;; *)
    seen_screens="$seen_screens $s"
    has_window Tandry && shot "after-sign-in-$s" "$(window_named Tandry)"
    ;;
  esac
  mounted && last_state_is "Up to date"
}
eventually 180 follow_screens || fail "the drive was not mounted and shown after signing in"
step "screens after signing in:$seen_screens"
if screen_is setup; then
  shot setup-mounted "$(window_named Tandry)"
fi
eventually 30 screen_is home || fault "the main window does not reach the home screen once the drive is mounted (it shows $(grep -o 'screen: [a-zA-Z]*' "$work/tandry.log" | tail -n 1))"
has_window Tandry && shot home "$(window_named Tandry)"
close_window Tandry

step "the panel, idle"
t0=$(now_ms)
open_panel
measure_window "panel (signed in, idle)" "$t0" "$(panel_window)"
shot panel-idle "$(panel_window)"
where_limit=3 where "Search Tandry" >/dev/null || fault "the signed-in panel shows no \"Search Tandry\""
close_panel

step "the panel while files wait paused, stopped and undone, then upload"
settings_file="$ZARVO_CONTAINER/upload-settings.json"
paused() { grep -q '"uploadsPaused":true' "$ZARVO_CONTAINER/drive-status.json" 2>/dev/null; }
uploads_waiting() { grep -q '"pendingUploads":[1-9]' "$ZARVO_CONTAINER/drive-status.json" 2>/dev/null; }
# Held back first, so that the files wait long enough to be seen and stopped.
as_user sh -c "printf '{\"paused\":true}' >'$settings_file'"
eventually 60 paused || fail "the drive did not pause its uploads"
src="$work/src"
install -d -o "$uid" -g "$gid" "$src"
for f in "Holiday film.mov" "Board minutes.pdf" "Site plans.zip"; do
  as_user sh -c "head -c 6000000 /dev/urandom >'$src/$f'"
  as_user cp "$src/$f" "$ZARVO_MOUNT_POINT/$f"
done
eventually 60 uploads_waiting || fail "the copied files were not waiting"
open_panel
shot panel-paused "$(panel_window)"
# A waiting file's stop: the card's file (the first one shown; the others wait behind "and N
# more") shows a stop button under the pointer (or the focus).
stopped_path="Site plans.zip"
for f in "Holiday film.mov" "Board minutes.pdf" "Site plans.zip"; do
  where_limit=3 where "$f" >/dev/null && { stopped_path=$f; break; }
done
stop_from_panel() {
  local xy x y
  where_limit=3 where "$stopped_path" >/dev/null || return 1
  xy="$(where "$stopped_path")" || return 1
  read -r x y <<<"$xy"
  frame_of "$(panel_window)"
  if [ "$mode" = mouse ]; then
    # Its Stop shows once the pointer is over the card.
    xdotool mousemove "$x" "$y"
    sleep 0.4
    xy="$(where "Stop" "push button")" || return 1
    click_at $xy
  else
    tab_to "$stopped_path" || return 1
    heard="$(heard_count)"
    xdotool key Delete
    # The card asks first, its "Keep Uploading" taking the keys; its Stop is the next. From the
    # press on, the walk hurries: the undo after it lasts 5 s.
    asks() { focus_heard_after "$heard" && [ "$(tail -n 1 "$focus_heard" | cut -d'|' -f2)" = "Keep Uploading" ]; }
    eventually 10 asks || return 1
    hurry=1 activate "Stop" ""
    return
  fi
  sleep 0.4
  activate "Stop" ""
}
stop_from_panel || activate_or "Stop" "" as_user "$bin/tandry" --stop "$stopped_path"
eventually 10 logged "stop: Upload stopped" || fault "no stop notice after stopping \"$stopped_path\""
# The undo lasts 5 s: the screenshot is taken as the notice shows, not once the panel is still.
if [ "$mode" = keys ]; then
  # The keys never left the panel. The windows' places are checked once Undo is pressed.
  snap panel-stopped
  # The keys are back on the card below the notice: Shift+Tab goes up to its Undo.
  hurry=1 activate "Undo" "" space shift+Tab ||
    { fault "the keyboard does not reach \"Undo\" while its notice shows"; as_user "$bin/tandry" --undo-stop; }
  windows_on_screen
else
  has_window Tandry 244 || open_panel
  shot panel-stopped
  activate_or "Undo" "" as_user "$bin/tandry" --undo-stop
fi
has_window Tandry 244 || open_panel
shot panel-undone "$(panel_window)"
activate_or "Resume" "" as_user sh -c "printf '{}' >'$settings_file'"
eventually 30 bash -c "! grep -q '\"uploadsPaused\":true' '$ZARVO_CONTAINER/drive-status.json'" ||
  fault "Resume did not resume the uploads"
has_window Tandry 244 || open_panel
shot panel-uploading "$(panel_window)"
eventually 120 bash -c "! grep -q '\"pendingUploads\":[1-9]' '$ZARVO_CONTAINER/drive-status.json'" ||
  fault "the files did not finish uploading"
# A stop not undone takes the file out of the drive 10 s later.
as_user test -e "$ZARVO_MOUNT_POINT/$stopped_path" || fault "\"$stopped_path\" left the drive: its stop was not undone"
has_window Tandry 244 || open_panel
shot panel-uploaded "$(panel_window)"
close_panel

step "Settings signed in, every tab"
open_panel
t0=$(now_ms)
if [ "$mode" = keys ]; then
  xdotool key ctrl+comma
  eventually 5 has_window Settings || { fault "Ctrl+, in the panel does not open Settings"; as_user "$bin/tandry" --settings; }
else
  activate_or "Settings…" "" as_user "$bin/tandry" --settings
fi
eventually 20 has_window Settings || fail "no Settings window"
measure_window "Settings (signed in)" "$t0" "$(window_named Settings)"
shot settings-signed-in-first "$(window_named Settings)"
for tab in General Storage Encryption Account; do
  front Settings
  if where_limit=3 where "$tab" "page tab" >/dev/null; then
    activate_or "$tab" "page tab" true
    shot "settings-signed-in-$(tr A-Z a-z <<<"$tab")" "$(window_named Settings)"
  else
    [ "$tab" = Encryption ] || fault "Settings has no tab \"$tab\""
  fi
done
close_window Settings

step "search"
t0=$(now_ms)
if [ "$mode" = keys ]; then xdotool key ctrl+alt+o; else as_user "$bin/tandry" --toggle-search; fi
eventually 10 has_window "Tandry Search" || { fault "the search hot key opens no search panel"; as_user "$bin/tandry" --toggle-search; }
eventually 10 has_window "Tandry Search" || fail "no search panel"
measure_window "search panel" "$t0" "$(window_named "Tandry Search")"
xdotool type --delay 40 "Holiday"
shot search "$(window_named "Tandry Search")"
xdotool key Escape
eventually 10 no_window "Tandry Search" ||
  { fault "Escape does not close the search panel"; as_user "$bin/tandry" --toggle-search; }

step "the drop window and its Choose Files… chooser"
t0=$(now_ms)
as_user "$bin/tandry" --drop
eventually 20 logged "drop window shown" || fail "no drop window"
eventually 10 has_window "Add to Tandry" 244 || fail "the drop window does not show"
drop_wid="$(window_named "Add to Tandry" 244)"
measure_window "drop window" "$t0" "$drop_wid"
shot drop-window "$drop_wid"
chooser_title="Choose Files to Add to Tandry"
if activate "Choose Files…" "push button" Return; then
  chooser() { xdotool search --onlyvisible --name "^$chooser_title\$" 2>/dev/null | tail -n 1; }
  has_chooser() { test -n "$(chooser)"; }
  if eventually 20 has_chooser; then
    settled "$(chooser)"
    shot add-files-chooser
    # The drop window stays above other windows; its own chooser must not open under it.
    eventually 5 stacked_above "$(chooser)" "$drop_wid" || fault "the file chooser opened under the drop window"
    xdotool windowactivate --sync "$(chooser)" 2>/dev/null || true
    xdotool key Escape
    eventually 10 bash -c "! xdotool search --onlyvisible --name '^$chooser_title\$' >/dev/null" ||
      fault "Escape does not close the file chooser"
  else
    fault "\"Choose Files…\" opens no file chooser"
  fi
else
  fault "the drop window has no \"Choose Files…\" button for a file chooser"
fi
if has_window "Add to Tandry" 244; then
  xdotool windowactivate --sync "$drop_wid" 2>/dev/null || true
  xdotool key Escape
  eventually 10 no_window "Add to Tandry" 244 || {
    fault "Escape does not close the drop window"
    wm_close "$drop_wid"
  }
fi

step "private files on, through the recovery-key screens"
as_user "$bin/tandry" --main --turn-on-private-files
eventually 60 screen_is privateIntro || eventually 5 screen_is setup || fail "no private-files introduction"
eventually 20 has_window Tandry || fail "no main window for private files"
front Tandry
shot private-intro "$(window_named Tandry)"
activate_or "Continue" "push button" xdotool key Return
eventually 60 screen_is recoveryKey || { xdotool key --window "$(window_named Tandry)" Return; eventually 60 screen_is recoveryKey; } ||
  fail "no recovery-key screen"
shot recovery-key "$(window_named Tandry)"
activate_or "Save as PDF…" "push button" true
if eventually 20 has_window "Tandry Recovery Key"; then
  shot save-dialog "$(window_named "Tandry Recovery Key")"
  xdotool key ctrl+a
  xdotool type --delay 5 "$work/home/key.pdf"
  xdotool key Return
  eventually 20 test -s "$work/home/key.pdf" || fail "no recovery-key PDF written"
  cp "$work/home/key.pdf" "$out/recovery-key.pdf"
else
  fail "Save as PDF… opened no save dialog"
fi
key="$(pdftotext "$work/home/key.pdf" - | sed -n '2,3p' | tr -d ' \n-' | grep -oE '^[0-9A-Z]{52}' || true)"
[ -n "$key" ] || fail "the PDF holds no recovery key"
front Tandry
where_limit=3 where "I saved my recovery key" >/dev/null || true
activate_or "$(a11y dump "$tpid" | grep -o "check box '[^']*'" | head -n 1 | sed "s/check box '//; s/'$//")" "check box" true
shot recovery-key-saved "$(window_named Tandry)"
activate_or "Continue" "push button" xdotool key Return
eventually 20 screen_is typeBack || fail "no type-back screen"
xdotool type --delay 5 "$key"
shot type-back "$(window_named Tandry)"
xdotool key Return
eventually 60 screen_is home || fail "the typed-back key did not turn private files on"
shot private-files-on "$(window_named Tandry)"
close_window Tandry

step "feedback"
open_panel
t0=$(now_ms)
activate_or "Send Feedback" "" as_user "$bin/tandry" --feedback
eventually 20 has_window "Send Feedback" || fail "no feedback window"
measure_window "feedback" "$t0" "$(window_named "Send Feedback")"
[ "$fell_back" = 0 ] && has_window Tandry 244 && fault "the panel stays open after it opened Send Feedback"
front "Send Feedback"
[ "$mode" = mouse ] && { xy="$(where "" "text")" && click_at $xy || true; }
xdotool type --delay 5 "The walk went well."
shot feedback "$(window_named "Send Feedback")"
xdotool key ctrl+Return
eventually 30 logged "feedback: sent" || fault "the feedback was not sent"
shot feedback-sent "$(window_named "Send Feedback")"
close_window "Send Feedback"

step "Nautilus's menus on the drive"
nautilus_walk() {
  local extensions=/usr/lib/x86_64-linux-gnu/nautilus/extensions-4 module
  module="$build/ZarvoFinder/Nautilus/libzarvo-finder-plain.so"
  [ -f "$module" ] || module="$build/ZarvoFinder/Nautilus/libzarvo-finder.so"
  if ! command -v nautilus >/dev/null || [ ! -d "$extensions" ] || [ ! -f "$module" ]; then
    step "no Nautilus or no module here: its menus are left out"
    return 0
  fi
  mkdir -m 755 "$work/extensions"
  cp "$module" "$work/extensions/libzarvo-finder.so"
  mount --bind "$work/extensions" "$extensions"
  install -m 755 "$build/ZarvoFinder/Agent/zarvo-finder-agent" "$bin/"
  export ZARVO_FINDER_SOCKET="$XDG_RUNTIME_DIR/zarvo-finder.sock"
  as_user "$bin/zarvo-finder-agent" >"$work/agent.log" 2>&1 &
  pids+=("$!")
  eventually 10 test -S "$ZARVO_FINDER_SOCKET" || { fault "the file manager's agent did not listen"; return 0; }
  as_user mkdir -p "$ZARVO_MOUNT_POINT/Agency uploads"
  as_user env GDK_BACKEND=x11 GSK_RENDERER=cairo NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory \
    nautilus --new-window "$ZARVO_MOUNT_POINT" >"$work/nautilus.log" 2>&1 &
  pids+=("$!")
  # Its window is named after the drive's folder, as the app's are: the one of another program.
  nautilus_window() {
    local w
    for w in $(xdotool search --onlyvisible --name "^$(basename "$ZARVO_MOUNT_POINT")\$" 2>/dev/null); do
      xprop -id "$w" WM_CLASS 2>/dev/null | grep -qi nautilus && { echo "$w"; return 0; }
    done
    return 1
  }
  eventually 120 nautilus_window >/dev/null || { fault "Nautilus showed no window on the drive"; return 0; }
  local w
  w="$(nautilus_window)"
  xdotool windowactivate --sync "$w" 2>/dev/null || true
  settled "$w"
  shot nautilus "$w"
  # The folder's menu: the folder is the grid's first item (names in order, folders among the
  # files), whose icon sits 336 by 123 px into this Nautilus's window (it runs without an
  # accessibility bridge to say where its items are); the keys select it with Home.
  if [ "$mode" = mouse ]; then
    frame_of "$w"
    click_at $((cx + 336)) $((cy + 123))
    xdotool click 3
  else
    xdotool key Home
    sleep 0.5
    xdotool key shift+F10
  fi
  sleep 1.5
  shot nautilus-folder-menu
  xdotool key Escape
  # The background's menu: nothing selected, then the menu key (a click in the grid's free part
  # in the mouse walk). The window is measured again: each screenshot's check measures others.
  if [ "$mode" = mouse ]; then
    frame_of "$w"
    click_at $((cx + cw - 60)) $((cy + ch - 60))
    xdotool click 3
  else
    xdotool key ctrl+a Escape shift+F10
  fi
  sleep 1.5
  shot nautilus-background-menu
  xdotool key Escape
  xdotool windowclose "$w" 2>/dev/null || true
}
nautilus_walk

# ---- The figures, after the walk ----
if [ "$bench" = 1 ]; then
  step "the app's resident memory and idle CPU"
  close_panel
  sleep_until=$(($(date +%s) + 5))
  eventually 30 bash -c "! grep -q '\"pendingUploads\":[1-9]' '$ZARVO_CONTAINER/drive-status.json'" || true
  rss_kib="$(awk '/^VmRSS:/ { print $2 }' "/proc/$tpid/status")"
  pss_kib="$(awk '/^Pss:/ { print $2 }' "/proc/$tpid/smaps_rollup")"
  ticks() { awk '{ print $14 + $15 }' "/proc/$tpid/stat"; }
  hz="$(getconf CLK_TCK)"
  before=$(ticks) started=$(date +%s%N)
  sleep 60 # the idle minute is the measurement itself
  after=$(ticks) ended=$(date +%s%N)
  cpu="$(awk -v t=$((after - before)) -v hz="$hz" -v ns=$((ended - started)) 'BEGIN { printf "%.3f", 100 * t / hz / (ns / 1e9) }')"
  {
    echo "walk benchmark ($mode, $size, sanitizer build: $([ -n "$(ldd "$bin/tandry" | grep libasan)" ] && echo yes || echo no))"
    printf '%-34s %12s %12s\n' "figure" "value" "goal"
    printf '%-34s %9s MiB %8s MiB\n' "resident memory (VmRSS)" "$((rss_kib / 1024))" "120"
    printf '%-34s %9s MiB %8s MiB\n' "proportional memory (Pss)" "$((pss_kib / 1024))" "120"
    printf '%-34s %10s %% %10s %%\n' "idle CPU over a minute (one core)" "$cpu" "0.1"
    for entry in "${frame_times[@]}"; do
      IFS='|' read -r label ms app_ms <<<"$entry"
      printf '%-34s %9s ms %9s ms   (in the app: first frame %s ms after the ask)\n' "first correct frame: $label" "$ms" "150" "$app_ms"
    done
  } | tee "$out/bench.txt"
fi

step "quitting with Ctrl+Q in the panel"
open_panel
if [ "$mode" = keys ]; then
  xdotool key ctrl+q
else
  activate_or "Quit Tandry" "" as_user "$bin/tandry" --quit
fi
eventually 40 bash -c "! kill -0 $app 2>/dev/null" || { fault "Ctrl+Q in the panel does not quit"; quit_app 40; }
mounted && fault "the drive stayed mounted after quitting"

faults_reported=1
if [ "${#faults[@]}" -gt 0 ]; then
  echo "$session: ${#faults[@]} fault(s) found; screenshots in $out:" >&2
  printf '  %s\n' "${faults[@]}" >&2
  exit 1
fi
step "PASS ($shots screenshots in $out)"
