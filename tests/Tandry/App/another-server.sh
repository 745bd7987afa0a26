#!/usr/bin/env bash
# "Use another server…" as a person meets it: a fresh, signed-out `tandry` whose default is one
# local service opens the address step, is refused an address where nothing listens and one where
# something else answers, keeps the address of a SECOND local service on another port, signs in
# there through the browser step, and the drive it mounts shows that service's files and sends
# new ones there, not to the default. Settings › Account shows the chosen server; going back to
# the default asks to sign out first. Screenshots of the step (empty, each refusal, filled in),
# the sign-in screen that names the server, and the Account tab land in OUT_DIR.
#
# Usage: tests/Tandry/App/another-server.sh BUILD_DIR [OUT_DIR]
# Needs root (the mount helper), FUSE, Xvfb, openbox, trayer, dunst, gnome-keyring, imagemagick.
# Runs in a mount namespace of its own, so its session bus and volume stay private.
set -euo pipefail

build="$(cd "${1:?usage: another-server.sh BUILD_DIR [OUT_DIR]}" && pwd)"
out="${2:-$build/tandry-another-server}"
session="another-server"
. "$(dirname "$0")/session-common.sh"

enter_root_session "$@"
require_tools openbox xwininfo xprop
begin_session
rm -f "$out"/*.png
start_root_desktop first@localhost first-password-1 1280x800
start_window_manager
default_url="$url"

# The second service: another port, another data folder, another account, and a folder of its
# own that the drive must show once signed in there.
second_email=second@localhost second_password=second-password-2
dev_session_add_account "$second_email" "$second_password" --data "$work/service2"
dev_session_start_service "$work/service2.log" --port 0 --data "$work/service2" 2>>"$work/service2.log" ||
  fail "the second service did not listen"
second_url="$url" url="$default_url"
[ "$second_url" != "$default_url" ] || fail "both services listen at $second_url"
login() {
  curl -fsS -H 'Content-Type: application/json' -H "X-Tandry-Client: private-files-1" \
    -d "{\"email\":\"$2\",\"password\":\"$3\"}" "$1/auth/login" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])'
}
second_token="$(login "$second_url" "$second_email" "$second_password")" || fail "no sign-in at the second service"
curl -fsS -H "X-Tandry-Client: private-files-1" -H "Authorization: Bearer $second_token" \
  -H 'Content-Type: application/json' -d '{"parentId":"root","kind":"folder","name":"Kept on the second server"}' \
  "$second_url/items" >/dev/null || fail "could not make a folder at the second service"

# Something that answers HTTP but is no Tandry service, and a port where nothing listens.
python3 -u -m http.server --bind 127.0.0.1 0 --directory "$work" >"$work/web.log" 2>&1 &
pids+=("$!")
eventually 20 grep -q '^Serving HTTP on ' "$work/web.log" || fail "the web server did not start"
web_url="http://127.0.0.1:$(sed -n 's/^Serving HTTP on [^ ]* port \([0-9]*\).*/\1/p' "$work/web.log" | head -n 1)"
closed_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"

screen_is() { grep "screen: " "$work/tandry.log" | tail -n 1 | grep -q "screen: $1\$"; }
main_window() { xdotool search --onlyvisible --pid "$app" --name '^Tandry$' 2>/dev/null | tail -n 1; }
settings_window() { xdotool search --onlyvisible --name '^Settings$' 2>/dev/null | tail -n 1; }
# Waits until the window is drawn (more than a few colours: not a blank or black frame) and two
# captures a moment apart are the same (the fade-in and the renderer's first frames are over);
# at most 20 s.
settled() {
  local before="" now colours end=$(($(date +%s) + 20))
  # On top: a capture of a window takes what the screen shows where it lies.
  xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true
  xdotool windowraise "$1" >/dev/null 2>&1 || true
  while [ "$(date +%s)" -lt "$end" ]; do
    import -window "$1" "$work/capture.png" 2>/dev/null || return 0
    colours="$(identify -format %k "$work/capture.png" 2>/dev/null || echo 0)"
    now="$(md5sum <"$work/capture.png")"
    [ "${colours:-0}" -gt 16 ] && [ "$now" = "$before" ] && return 0
    before=$now
    sleep 0.3
  done
}
shots=0
shot() {
  settled "$2"
  shots=$((shots + 1))
  import -window "$2" "$out/$(printf %02d "$shots")-$1.png"
  step "saved $(printf %02d "$shots")-$1.png"
}
kept_count() { grep -c "server chosen: " "$work/tandry.log" || true; }
refusals() { grep -c "server not kept: " "$work/tandry.log" || true; }
# Types an address into the step's field (focused when the step shows) and sends it.
type_address() {
  local wid
  wid="$(main_window)"
  xdotool windowactivate --sync "$wid" 2>/dev/null || xdotool windowfocus --sync "$wid" 2>/dev/null || true
  xdotool key ctrl+a BackSpace
  xdotool type --delay 20 "$1"
  xdotool key Return
}

step "starting a fresh, signed-out tandry"
start_app
eventually 60 grep -q "state: Signed out" "$work/tandry.log" || fail "tandry did not come up signed out"

step "the address step, empty"
as_user "$bin/tandry" --other-server
eventually 30 screen_is server || fail "the address step did not show"
main_window_shown() { [ -n "$(main_window)" ]; }
# Asked again at each try: "$(main_window)" as an argument would be read only once.
eventually 20 main_window_shown || fail "no main window"
shot step "$(main_window)"

# Each refusal adds a line: a step waits for one more than there were before it.
refusals() { grep -c 'server not kept: ' "$work/tandry.log" || true; }
refused_since() { [ "$(refusals)" -gt "$1" ]; }

step "an address where nothing listens"
before=$(refusals)
type_address "http://127.0.0.1:$closed_port"
eventually 60 refused_since "$before" ||
  fail "the unreachable address was not refused"
grep -q "server not kept: Tandry couldn’t reach 127.0.0.1:$closed_port" "$work/tandry.log" ||
  fail "the refusal does not say the server can't be reached: $(grep 'server not kept' "$work/tandry.log" | tail -n 1)"
shot step-unreachable "$(main_window)"
# What was typed stays for a correction: Return sends it again, and the same refusal follows.
before=$(refusals)
xdotool key Return
eventually 60 refused_since "$before" || fail "the refused address was not sent again"
grep "server not kept: " "$work/tandry.log" | tail -n 1 | grep -q "Tandry couldn’t reach 127.0.0.1:$closed_port" ||
  fail "the refused address did not stay in the field"

step "an address where something else answers"
before=$(refusals)
type_address "$web_url"
eventually 60 refused_since "$before" ||
  fail "the address of another kind of server was not refused"
grep "server not kept: " "$work/tandry.log" | tail -n 1 | grep -q "isn’t a Tandry server" ||
  fail "the refusal does not say it isn't a Tandry server"
shot step-not-tandry "$(main_window)"

step "plain http to another computer"
before=$(refusals)
type_address "http://drive.example.com"
eventually 30 refused_since "$before" ||
  fail "plain http to another computer was not refused"
shot step-not-encrypted "$(main_window)"
[ "$(kept_count)" -eq 0 ] || fail "a refused address was kept"
[ ! -e "$ZARVO_CONTAINER/server-address" ] || fail "a refused address reached the container"

step "the second service's address"
second_hostport="${second_url#http://}"
type_address "$second_url"
eventually 60 grep -q "server chosen: $second_hostport" "$work/tandry.log" || fail "the second service was not kept"
eventually 30 screen_is signIn || fail "the sign-in screen did not follow"
[ "$(cat "$ZARVO_CONTAINER/server-address")" = "$second_url" ] || fail "the container holds another address"
grep -q "\"serverAddress\": *\"$second_url\"" "$XDG_CONFIG_HOME/Tandry/settings.json" ||
  fail "the address is not in the user's settings"
shot sign-in-there "$(main_window)"

step "signing in at the second service"
# The browser fills in the second service's page: the app sent it there.
write_browser "$bin/tandry" "$second_email" "$second_password"
sign_in

step "the drive shows the second service's files"
eventually 60 as_user test -d "$ZARVO_MOUNT_POINT/Kept on the second server" ||
  fail "the second service's folder is not in the drive: $(as_user ls "$ZARVO_MOUNT_POINT" 2>&1)"
head -c 100000 /dev/urandom >"$work/to-second.bin"
as_user cp "$work/to-second.bin" "$ZARVO_MOUNT_POINT/to-second.bin"
children() {
  curl -fsS -H "X-Tandry-Client: private-files-1" -H "Authorization: Bearer $2" "$1/items/root/children"
}
on_second() { children "$second_url" "$token" 2>/dev/null | grep -q '"to-second.bin"'; }
eventually 120 on_second || fail "the copied file did not reach the second service"
first_token="$(login "$default_url" first@localhost first-password-1)" || fail "no sign-in at the default service"
children "$default_url" "$first_token" | grep -q '"to-second.bin"' && fail "the copy reached the default service"

step "Settings › Account names the server"
as_user python3 - "$XDG_CONFIG_HOME/Tandry/settings.json" <<'PY'
import json, os, sys
path = sys.argv[1]
with open(path) as f:
    settings = json.load(f)
settings["settingsTab"] = "account"
with open(path + ".new", "w") as f:
    json.dump(settings, f)
os.replace(path + ".new", path)
PY
as_user "$bin/tandry" --settings
# A window of a sanitizer build on a busy machine can take its time.
settings_window_shown() { [ -n "$(settings_window)" ]; }
eventually 60 settings_window_shown || fail "no settings window"
shot settings-account "$(settings_window)"

step "signed in, another server asks to sign out first"
as_user "$bin/tandry" --other-server
screen_is server && fail "the address step showed while signed in"

quit_app 35
mounted && fail "the drive stayed mounted after quitting"

step "a new start keeps the chosen server"
start_app
eventually 120 mounted || fail "the drive was not mounted again at start"
eventually 60 last_state_is "Up to date" || fail "the app did not show the mounted drive"
eventually 60 as_user test -d "$ZARVO_MOUNT_POINT/Kept on the second server" ||
  fail "after a new start the drive is not the second service's"
quit_app 35
step "PASS (screenshots in $out)"
