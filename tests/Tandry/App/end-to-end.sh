#!/usr/bin/env bash
# The app as a person meets it: `tandry` on a virtual display with a tray and a notification
# server, against the local service and a mount helper on a socket of this script's own. It signs
# in through the browser step (the sign-in page's zarvo://auth answer handed to a second start),
# mounts the drive, sees a copied file reach the service, shows its tray icon (a screenshot is
# kept), sends the crash report of a crash test through the service, shows the update state
# while the service answers 426, refuses to sign out while an upload waits, unmounts when it
# quits, and signs out keeping no Drive folder and no token.
#
# Usage: tests/Tandry/App/end-to-end.sh BUILD_DIR [OUT_DIR]
# Needs root (the mount helper), FUSE, Xvfb, trayer, dunst, gnome-keyring, imagemagick.
# Runs in a mount namespace of its own, so its session bus and volume stay private.
set -euo pipefail

build="$(cd "${1:?usage: end-to-end.sh BUILD_DIR [OUT_DIR]}" && pwd)"
out="${2:-$build/tandry-end-to-end}"

if [ "${TANDRY_E2E_INNER:-}" != 1 ]; then
  for tool in Xvfb trayer dunst import xdotool gnome-keyring-daemon secret-tool unshare curl python3; do
    if ! command -v "$tool" >/dev/null; then echo "end-to-end: SKIP: $tool is missing" >&2; exit 77; fi
  done
  if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/fuse ]; then echo "end-to-end: SKIP: needs root and /dev/fuse" >&2; exit 77; fi
  exec unshare --mount --propagation private env TANDRY_E2E_INNER=1 "$0" "$@"
fi

mkdir -p "$out"
work="$(mktemp -d /tmp/tandry-e2e.XXXXXX)"
chmod 755 "$work"
pids=()
user="" fuse_mode=""
# The helper's own tests make users and open /dev/fuse to them too: one at a time.
exec 9>/tmp/zarvo-mount-helper-tests.lock
flock 9
step() { echo "end-to-end: $*" >&2; }
fail() {
  echo "end-to-end: FAIL: $*" >&2
  for f in "$work"/*.log; do echo "---- $f" >&2; tail -n 40 "$f" >&2 || true; done
  exit 1
}
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  sleep 0.5
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  umount -l "$work/Volumes/Tandry" 2>/dev/null
  cp "$work"/*.log "$out"/ 2>/dev/null
  [ -n "$user" ] && pkill -KILL -u "$user" 2>/dev/null
  [ -n "$user" ] && userdel "$user" 2>/dev/null
  [ -n "$fuse_mode" ] && chmod "$fuse_mode" /dev/fuse
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $1 seconds for the command to succeed.
eventually() {
  local limit=$1
  shift
  local end=$(($(date +%s) + limit))
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.2
  done
}

# Programs the helper accepts live in a folder only root can write.
bin="$work/bin"
mkdir -m 755 "$bin"
install -m 755 "$build/Tandry/App/tandry" "$build/FileSystemExtension/Program/zarvofs" \
  "$build/ZarvoMountHelper/Program/zarvo-mount-helper" "$bin/"

# The person: a user of its own (the helper mounts for users, never for root).
user="zte2e$(($$ % 100000))"
useradd -M -d "$work/home" -s /usr/sbin/nologin "$user" || fail "useradd failed"
uid="$(id -u "$user")" gid="$(id -g "$user")"
as_user() { setpriv --reuid="$uid" --regid="$gid" --clear-groups "$@"; }
mode="$(stat -c %a /dev/fuse)"
if [ "$mode" != 666 ]; then fuse_mode="$mode"; chmod 666 /dev/fuse; fi

# A private /run/user with a session bus and an unlocked keyring, as a desktop login has.
mount -t tmpfs -o mode=755 tmpfs /run/user
install -d -m 700 -o "$uid" -g "$gid" "/run/user/$uid" "$work/home"
export XDG_RUNTIME_DIR="/run/user/$uid"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
as_user mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$work/home/container"
export DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus"
as_user dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nosyslog >"$work/bus.log" 2>&1 &
pids+=($!)
eventually 10 test -S "/run/user/$uid/bus" || fail "no session bus"
echo -n tandry-e2e | as_user gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1

# The local service with one account.
email=e2e@localhost password=e2e-password-1
"$build/DevService/tandry-dev-service" --data "$work/service" --add-account "$email" --password "$password" >/dev/null
"$build/DevService/tandry-dev-service" --port 0 --test-faults --data "$work/service" >"$work/service.log" 2>&1 &
pids+=($!)
eventually 30 grep -q '^listening on ' "$work/service.log" || fail "the service did not listen"
url="$(sed -n 's/^listening on //p' "$work/service.log" | head -n 1)"
export ZARVO_API="$url" ZARVO_WEB="$url" ZARVO_CONTAINER="$work/home/container"
export ZARVO_MOUNT_POINT="$work/Volumes/Tandry"

# The mount helper on a socket of our own, accepting this tandry only.
"$bin/zarvo-mount-helper" --socket "$work/helper.sock" --allow "$bin/tandry" --file-system-program "$bin/zarvofs" \
  --mount-point "$ZARVO_MOUNT_POINT" >"$work/helper.log" 2>&1 &
pids+=($!)
eventually 10 test -S "$work/helper.sock" || fail "the helper did not listen"
export ZARVO_HELPER_SOCKET="$work/helper.sock" ZARVO_FS_PROGRAM="$bin/zarvofs"

# The display, its tray and a notification server.
Xvfb :77 -screen 0 1024x600x24 -nolisten tcp -ac >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=:77
eventually 10 xdotool getdisplaygeometry >/dev/null 2>&1 || fail "no display"
as_user trayer --edge top --align right --widthtype request --height 32 --transparent false --tint 0x333333 \
  >"$work/trayer.log" 2>&1 &
pids+=($!)
as_user dunst >"$work/dunst.log" 2>&1 &
pids+=($!)

# The browser: fills in the sign-in page and follows its answer to a second tandry start.
cat >"$work/browser" <<EOF
#!/usr/bin/env bash
exec python3 - "\$1" <<'PY' >>"$work/browser.log" 2>&1
import subprocess, sys, urllib.error, urllib.parse, urllib.request
page = urllib.parse.urlsplit(sys.argv[1])
fields = dict(urllib.parse.parse_qsl(page.query))
fields.update(email="$email", password="$password")
class Stay(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None
try:
    urllib.request.build_opener(Stay).open(urllib.request.Request(
        urllib.parse.urlunsplit(page._replace(query="")), data=urllib.parse.urlencode(fields).encode()), timeout=60)
    sys.exit("no redirect")
except urllib.error.HTTPError as e:
    location = e.headers.get("Location", "")
print("callback", location.split("?")[0])
subprocess.run(["$bin/tandry", location], check=True)
PY
EOF
chmod 755 "$work/browser"
install -m 600 -o "$uid" /dev/null "$work/browser.log"
export TANDRY_BROWSER="$work/browser" QT_QPA_PLATFORM=xcb

# The app's exit status tells of crashes and undefined behaviour; Qt Quick's renderer leaves caches
# it never frees at exit, so leaks are checked by the models' own tests instead.
app_asan="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

step "a crash test leaves a crash record"
as_user "$bin/tandry" --crash-test >"$work/crash.log" 2>&1 && fail "the crash test did not crash"

step "starting tandry"
ASAN_OPTIONS="$app_asan" as_user "$bin/tandry" >"$work/tandry.log" 2>&1 &
app=$!
pids+=($app)
eventually 30 grep -q "state: Signed out" "$work/tandry.log" || fail "tandry did not come up signed out"

step "signing in through the browser step"
as_user "$bin/tandry" --sign-in
token_attributes=(service app.tandry.zarvo.session account default)
eventually 60 as_user secret-tool lookup "${token_attributes[@]}" >/dev/null || fail "no token stored"
mounted() { grep -q " $ZARVO_MOUNT_POINT " /proc/self/mountinfo; }
eventually 120 mounted || fail "the drive was not mounted"
eventually 30 grep -q "state: Up to date" "$work/tandry.log" || fail "the app did not show the mounted drive"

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
eventually 90 bash -c "tail -n 3 '$work/tandry.log' | grep -q 'state: Tandry needs an update'" ||
  fail "a 426 answer did not show the update state"
curl -fsS -X DELETE "$url/__test/faults" >/dev/null || fail "could not disarm the 426 answer"
eventually 90 bash -c "tail -n 3 '$work/tandry.log' | grep -q 'state: Up to date'" ||
  fail "a successful refresh did not clear the update state"

step "copying a file into the volume"
head -c 300000 /dev/urandom >"$work/e2e-copy.bin"
as_user cp "$work/e2e-copy.bin" "$ZARVO_MOUNT_POINT/e2e-copy.bin"
token="$(as_user secret-tool lookup "${token_attributes[@]}")"
on_service() {
  curl -fsS -H "X-Tandry-Client: private-files-1" -H "Authorization: Bearer $token" \
    "$url/items/root/children" 2>/dev/null | grep -q '"e2e-copy.bin"'
}
eventually 120 on_service || fail "the copied file did not reach the service"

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
waiting_on_service() {
  curl -fsS -H "X-Tandry-Client: private-files-1" -H "Authorization: Bearer $token" \
    "$url/items/root/children" 2>/dev/null | grep -q '"e2e-waiting.bin"'
}
eventually 120 waiting_on_service || fail "the waiting upload did not reach the service"

step "quitting while mounted"
as_user "$bin/tandry" --quit
start=$(date +%s)
eventually 35 bash -c "! kill -0 $app 2>/dev/null" || fail "tandry did not quit within 35 s"
status=0; wait "$app" || status=$?
[ "$status" -eq 0 ] || fail "tandry ended with status $status (a sanitizer finding is in tandry.log)"
mounted && fail "the drive stayed mounted after quitting"
step "quit and unmounted in $(($(date +%s) - start)) s"

step "starting again, then signing out"
ASAN_OPTIONS="$app_asan" as_user "$bin/tandry" >>"$work/tandry.log" 2>&1 &
app=$!
pids+=($app)
eventually 120 mounted || fail "the drive was not mounted again at start"
eventually 60 bash -c "! grep -q '\"pendingUploads\":[1-9]' '$ZARVO_CONTAINER/drive-status.json'" ||
  fail "uploads still pending"
as_user "$bin/tandry" --sign-out
eventually 90 bash -c "tail -n 3 '$work/tandry.log' | grep -q 'state: Signed out'" || fail "not signed out"
mounted && fail "the drive stayed mounted after signing out"
eventually 30 bash -c "! ls -d '$ZARVO_CONTAINER/Drive' '$ZARVO_CONTAINER'/Signed\ out* >/dev/null 2>&1" ||
  fail "the Drive folder was kept after signing out"
as_user secret-tool lookup "${token_attributes[@]}" >/dev/null && fail "the token was kept after signing out"
as_user "$bin/tandry" --quit
eventually 35 bash -c "! kill -0 $app 2>/dev/null" || fail "tandry did not quit"
status=0; wait "$app" || status=$?
[ "$status" -eq 0 ] || fail "tandry ended with status $status (a sanitizer finding is in tandry.log)"
step "PASS (screenshot: $out/tray.png)"
