#!/usr/bin/env bash
# The app as a person meets it: `tandry` on a virtual display with a tray and a notification
# server, against the local service and a mount helper on a socket of this script's own. It signs
# in through the browser step (the sign-in page's zarvo://auth answer handed to a second start),
# mounts the drive, sees a copied file reach the service, shows its tray icon (a screenshot is
# kept), sends the crash report of a crash test through the service, connects a drive that runs
# another version again once (no sooner than a minute after mounting it), shows the update state
# while the service answers 426, refuses to sign out while an upload waits, unmounts when it
# quits, signs out keeping no Drive folder and no token, turns a device waiting to be let in into
# a notification whose Allow (picked in the notification server's menu) lets it in while the same
# signal from another connection does not, and signs out by itself once the account has answered
# 401 over six hours of its boot clock (moved on as a sleep of the machine does).
#
# Usage: tests/Tandry/App/end-to-end.sh BUILD_DIR [OUT_DIR]
# Needs root (the mount helper), FUSE, Xvfb, trayer, dunst, gnome-keyring, imagemagick, openssl.
# Runs in a mount namespace of its own, so its session bus and volume stay private.
set -euo pipefail

build="$(cd "${1:?usage: end-to-end.sh BUILD_DIR [OUT_DIR]}" && pwd)"
out="${2:-$build/tandry-end-to-end}"
session="end-to-end"
. "$(dirname "$0")/session-common.sh"

enter_root_session "$@"
require_tools dunstctl dbus-monitor gdbus openssl
begin_session
email=e2e@localhost password=e2e-password-1
# dunst hands a notification's actions to a menu program for the person to pick from: here a
# script that keeps what it was offered and picks the line named in menu/pick. Notifications stay
# until answered, as for a person away from the screen.
cat >"$work/menu-program" <<EOF
#!/bin/sh
cat >"$work/menu/offered.new" && mv "$work/menu/offered.new" "$work/menu/offered"
grep -m 1 -F -f "$work/menu/pick" "$work/menu/offered" 2>/dev/null
exit 0
EOF
chmod 755 "$work/menu-program"
printf '[global]\ndmenu = %s\n[urgency_normal]\ntimeout = 0\n' "$work/menu-program" >"$work/dunstrc"
notification_config="$work/dunstrc"
start_root_desktop "$email" "$password" 1024x600
install -d -o "$uid" "$work/menu"

# When tandry logged the first line matching the pattern, in milliseconds since the epoch.
logged_at() {
  local line
  line="$(grep -m 1 "$1" "$work/tandry.log")" || return 1
  date -d "${line:0:23}" +%s%3N
}
logged_count() { grep -c "$1" "$work/tandry.log" || true; }
mounts_by_helper() { grep -c "info: mounted: " "$work/helper.log" || true; }
mounted_twice() { [ "$(mounts_by_helper)" -eq 2 ]; }

step "a crash test leaves a crash record"
as_user "$bin/tandry" --crash-test >"$work/crash.log" 2>&1 && fail "the crash test did not crash"

step "starting tandry"
start_app
eventually 30 grep -q "state: Signed out" "$work/tandry.log" || fail "tandry did not come up signed out"

step "signing in through the browser step"
sign_in
mounted_at="$(logged_at "state: Up to date")"

# From here on the drive's status names another version, as a drive program left running from
# before an update of the app would: the app connects it again once it has been mounted a minute.
cat >"$work/old-drive.py" <<'PY'
import json, os, sys, time
path = sys.argv[1]
while True:
    try:
        with open(path) as f:
            status = json.load(f)
        if status.get("driveVersion") != "0.9 (1)":
            status["driveVersion"] = "0.9 (1)"
            with open(path + ".old", "w") as f:
                json.dump(status, f, separators=(",", ":"), ensure_ascii=False)
            os.replace(path + ".old", path)
    except (OSError, ValueError):
        pass
    time.sleep(0.05)
PY
as_user python3 "$work/old-drive.py" "$ZARVO_CONTAINER/drive-status.json" >"$work/old-drive.log" 2>&1 &
old_drive=$!
pids+=("$old_drive")

step "sending the crash report through the service"
as_user "$bin/tandry" --send-crash-reports >>"$work/crash.log" 2>&1 || fail "sending crash reports failed"
crash_reports() {
  python3 -c "import sqlite3,sys; n=sqlite3.connect(sys.argv[1]).execute(\"SELECT count(*) FROM reports WHERE body LIKE '%crash%'\").fetchone()[0]; sys.exit(0 if n else 1)" \
    "$work/service/service.db" 2>/dev/null
}
eventually 30 crash_reports || fail "the crash report did not reach the service"

step "an app too old for the service shows the update state, and a later refresh clears it"
fault='{"method":"GET","path":"/me","action":"status","status":426,"error":"update_required","count":1000}'
curl -fsS -X POST -H 'Content-Type: application/json' -d "$fault" "$url/__test/faults" >/dev/null ||
  fail "could not arm the service's 426 answer"
eventually 90 last_state_is "Update Tandry" || fail "a 426 answer did not show the update state"
curl -fsS -X DELETE "$url/__test/faults" >/dev/null || fail "could not disarm the 426 answer"
eventually 90 last_state_is "Up to date" || fail "a successful refresh did not clear the update state"

step "a drive of another version is connected again, a minute after it was mounted"
again="the drive runs another version; connecting it again"
eventually 120 grep -q "$again" "$work/tandry.log" || fail "the drive of another version was not connected again"
waited=$(($(logged_at "$again") - mounted_at))
[ "$waited" -ge 60000 ] || fail "the drive was connected again $waited ms after it was mounted, before a minute"
eventually 60 mounted_twice || fail "the drive was not mounted again"
eventually 30 mounted || fail "the drive was not mounted again"
eventually 30 last_state_is "Up to date" || fail "the app did not show the drive mounted again"
step "connected again $waited ms after mounting"

step "copying a file into the volume"
head -c 300000 /dev/urandom >"$work/e2e-copy.bin"
as_user cp "$work/e2e-copy.bin" "$ZARVO_MOUNT_POINT/e2e-copy.bin"
on_service() {
  curl -fsS -H "X-Tandry-Client: private-files-1" -H "Authorization: Bearer $token" \
    "$url/items/root/children" 2>/dev/null | grep -q "\"$1\""
}
eventually 120 on_service e2e-copy.bin || fail "the copied file did not reach the service"

step "screenshot of the tray"
sleep 1 # the tray host paints the icon after it was embedded
import -window root "$out/tray.png"

step "sign-out while an upload waits"
settings="$ZARVO_CONTAINER/upload-settings.json"
as_user sh -c "printf '{\"paused\":true}' >'$settings'"
paused() { grep -q '"uploadsPaused":true' "$ZARVO_CONTAINER/drive-status.json" 2>/dev/null; }
eventually 60 paused || fail "the drive did not pause its uploads"
head -c 200000 /dev/urandom >"$work/e2e-waiting.bin"
as_user cp "$work/e2e-waiting.bin" "$ZARVO_MOUNT_POINT/e2e-waiting.bin"
pending() { grep -q '"pendingUploads":[1-9]' "$ZARVO_CONTAINER/drive-status.json" 2>/dev/null; }
eventually 60 pending || fail "the paused upload was not pending"
as_user "$bin/tandry" --sign-out
refusal="Tandry is still uploading 1 file. Please wait until it’s done, then sign out."
eventually 30 grep -qF "$refusal" "$work/tandry.log" || fail "sign-out was not refused while uploading"
mounted || fail "the refused sign-out unmounted the drive"
as_user sh -c "printf '{\"paused\":false}' >'$settings'"
eventually 120 on_service e2e-waiting.bin || fail "the waiting upload did not reach the service"

# The drive still names another version: connected again once, the app waits before another try.
[ "$(logged_count "$again")" -eq 1 ] || fail "the drive of another version was connected again more than once"
mounted_twice || fail "the drive was mounted $(mounts_by_helper) times"
step "still one reconnection $((($(date +%s%3N) - $(logged_at "$again")) / 1000)) s after it"
kill "$old_drive"

step "quitting while mounted"
start=$(date +%s)
quit_app 35
mounted && fail "the drive stayed mounted after quitting"
step "quit and unmounted in $(($(date +%s) - start)) s"

step "starting again, then signing out"
start_app
eventually 120 mounted || fail "the drive was not mounted again at start"
eventually 60 bash -c "! grep -q '\"pendingUploads\":[1-9]' '$ZARVO_CONTAINER/drive-status.json'" ||
  fail "uploads still pending"
as_user "$bin/tandry" --sign-out
eventually 90 last_state_is "Signed out" || fail "not signed out"
mounted && fail "the drive stayed mounted after signing out"
eventually 30 bash -c "! ls -d '$ZARVO_CONTAINER/Drive' '$ZARVO_CONTAINER'/Signed\ out* >/dev/null 2>&1" ||
  fail "the Drive folder was kept after signing out"
stored_token >/dev/null 2>&1 && fail "the token was kept after signing out"

step "signing in again"
sign_in

step "a device waiting to be let in shows as a notification whose Allow reaches the service"
as_user dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
  >"$work/notify.log" 2>&1 &
pids+=("$!")
eventually 10 grep -q "member=NameLost" "$work/notify.log" || fail "the bus monitor did not start"
# Only a computer that holds the account's keys answers: the first step of turning private files
# on makes them (the recovery key screen shows next).
as_user "$bin/tandry" --main --turn-on-private-files
screen_is() { grep "screen: " "$work/tandry.log" | tail -n 1 | grep -q "screen: $1\$"; }
eventually 60 screen_is privateIntro || fail "no private-files introduction"
main_window() { xdotool search --onlyvisible --pid "$app" --name '^Tandry$' 2>/dev/null | tail -n 1; }
main_window_shown() { [ -n "$(main_window)" ]; }
# Asked again at each try: "$(main_window)" as an argument would be read only once.
eventually 20 main_window_shown || fail "no main window"
xdotool windowfocus --sync "$(main_window)" 2>/dev/null || true
xdotool key --window "$(main_window)" Return
eventually 60 screen_is recoveryKey || fail "the keys were not made"
# Another device asks with a key of its own, as the app on it would.
openssl ecparam -name prime256v1 -genkey -noout -out "$work/phone.pem" 2>/dev/null
phone_key="$(openssl ec -in "$work/phone.pem" -pubout -outform DER 2>/dev/null | tail -c 65 | base64 -w 0 |
  tr '+/' '-_' | tr -d '=')"
api() { curl -fsS -H "X-Tandry-Client: private-files-1" -H "Authorization: Bearer $token" "$@"; }
phone="$(api -X POST -H 'Content-Type: application/json' -d "{\"publicKey\":\"$phone_key\",\"label\":\"E2E Phone\"}" \
  "$url/devices" | python3 -c 'import json,sys; print(json.load(sys.stdin)["device"]["id"])')" ||
  fail "the other device could not ask to be let in"
phone_status() {
  api "$url/devices/$phone" | python3 -c 'import json,sys; d=json.load(sys.stdin)["device"]
print(d["status"] + ("" if d["status"] != "allowed" or (d.get("wrap") and d.get("macPublic")) else " without a grant"))'
}
eventually 90 grep -qF 'string "Allow E2E Phone?"' "$work/notify.log" || fail "no notification for the waiting device"
# The app's own connection, which posted it.
app_bus="$(awk '/member=Notify/ { for (i = 1; i <= NF; i++) if ($i ~ /^sender=/) s = substr($i, 8) }
  /string "Allow E2E Phone\?"/ { print s; exit }' "$work/notify.log")"
# The actions the server offers for it, nothing picked yet: its id and Allow.
offered() { grep -F "(Allow E2E Phone?) [" "$work/menu/offered" 2>/dev/null | grep "$1"; }
as_user dunstctl context
eventually 10 offered ',allow]$' >/dev/null || fail "the notification offers no Allow: $(cat "$work/menu/offered" 2>/dev/null)"
shown="$(offered ',allow]$' | sed 's/.*\[\([0-9]*\),allow\]$/\1/')"
# The server's signal, sent from another connection, to everyone and to the app alone: ignored.
forge() {
  as_user gdbus emit --session --object-path /org/freedesktop/Notifications \
    --signal org.freedesktop.Notifications.ActionInvoked "$@" "uint32 $shown" "'allow'" ||
    fail "could not send the signal"
}
forge
forge --dest "$app_bus"
sleep 3
[ "$(phone_status)" = waiting ] || fail "a signal not from the notification server answered the device: $(phone_status)"
# The notification server restarts (the bus starts it again on the app's next call, with the
# same settings): the notification went with it, and the app shows it to the new server.
as_user mkdir -p "$XDG_CONFIG_HOME/dunst"
as_user cp "$notification_config" "$XDG_CONFIG_HOME/dunst/dunstrc"
as_user dbus-update-activation-environment DISPLAY XDG_CONFIG_HOME || fail "could not set the bus's environment"
server_pid="$(as_user gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.Notifications |
  sed -n 's/^(uint32 \([0-9]*\),)$/\1/p')"
[ -n "$server_pid" ] || fail "no notification server on the bus"
kill "$server_pid"
shown_twice() { [ "$(grep -cF 'string "Allow E2E Phone?"' "$work/notify.log")" -ge 2 ]; }
eventually 30 shown_twice || fail "the waiting device was not shown again after the notification server restarted"
rm -f "$work/menu/offered"
as_user dunstctl context
eventually 10 offered ',allow]$' >/dev/null || fail "the new server offers no Allow: $(cat "$work/menu/offered" 2>/dev/null)"
shown="$(offered ',allow]$' | sed 's/.*\[\([0-9]*\),allow\]$/\1/')"
# Allow picked in the server's menu. dunst refuses a menu asked for while it still winds up the
# one before ("already running"; the look above picked nothing), so the menu is asked for again
# until the pick lands.
echo "[$shown,allow]" >"$work/menu/pick"
let_in() { [ "$(phone_status)" = allowed ]; }
pick_allow() {
  let_in && return
  as_user dunstctl context
  sleep 2
  let_in
}
eventually 30 pick_allow || fail "Allow did not let the device in: $(phone_status)"
step "the device is let in (notification $shown)"
quit_app 35

step "an account that answers 401 over six hours of the boot clock signs the app out"
# The app's boot clock moves on by the seconds in this file, as when the machine sleeps.
shift_file="$work/boot-clock-shift"
echo 0 >"$shift_file"
chmod 644 "$shift_file"
move_boot_clock() { echo $(($(cat "$shift_file") + $1)) >"$shift_file"; }
sanitizer_runtime="$(ldd "$bin/tandry" | awk '/libasan/ { print $3 }')"
# Beside the programs: the build folder may sit in a private folder the test's user can't read, and
# ld.so silently skips a preload it can't open.
install -m 755 "$build/tests/Tandry/App/BootClock/tandry-boot-clock-shift.so" "$bin/"
start_app LD_PRELOAD="${sanitizer_runtime:+$sanitizer_runtime }$bin/tandry-boot-clock-shift.so" \
  BOOT_CLOCK_SHIFT_FILE="$shift_file"
eventually 120 mounted || fail "the drive was not mounted at start"
grep -qs tandry-boot-clock-shift "/proc/$(pgrep -u "$uid" -x tandry | head -n 1)/maps" ||
  fail "tandry runs without the boot-clock preload, so the clock can't be moved"
eventually 60 last_state_is "Up to date" || fail "the app did not show the mounted drive"
fault='{"method":"GET","path":"/me","action":"status","status":401,"error":"unauthorized","count":1000}'
curl -fsS -X POST -H 'Content-Type: application/json' -d "$fault" "$url/__test/faults" >/dev/null ||
  fail "could not arm the service's 401 answer"
# How many 401 answers to the account the service gave (the drive asks for it too, now and then).
answered() {
  curl -fsS "$url/__test/faults" | python3 -c "import json,sys; print(1000 - sum(f['count'] for f in json.load(sys.stdin)['faults']))"
}
answered_at_least() { [ "$(answered)" -ge "$1" ]; }
# The account is refreshed half a minute apart on the boot clock: moving it on brings a refresh.
move_boot_clock 30
grace="Tandry can’t reach your account right now. It keeps trying, and nothing is lost."
eventually 60 last_state_is ".* / $grace" || fail "a 401 answer did not show that the account is out of reach"
move_boot_clock 21600
eventually 60 answered_at_least 2 || fail "no second 401 answer"
move_boot_clock 30
eventually 90 last_state_is "Signed out / Your session has expired. Please sign in again." ||
  fail "three 401 answers over six hours did not sign the app out"
answered_at_least 3 || fail "signed out after fewer than three 401 answers"
stored_token >/dev/null 2>&1 && fail "the token was kept after the 401 answers"
curl -fsS -X DELETE "$url/__test/faults" >/dev/null || fail "could not disarm the 401 answer"
quit_app 35
step "PASS (screenshot: $out/tray.png)"
