#!/usr/bin/env bash
# Taking files in, as a person does it: `tandry` on a virtual display with a tray and a
# notification server, against the local service and a really mounted drive (a mount helper on a
# socket of this script's own). `tandry --add a.txt a.txt dir/ --into Photos` brings a.txt,
# "a 2.txt" and the folder to the service with the same bytes while the model counts them as
# arriving; a stop undone at once changes nothing; a stop left alone lands the file in
# ~/Downloads/Tandry stopped uploads (the drive takes it out, the app carries it on), and putting
# it back uploads it; a paused web upload seeded in the service is removed. Screenshots of the
# drop window (empty, counting the arriving files, with the stop's message) go to OUT_DIR.
#
# Usage: tests/Tandry/App/screens-drop.sh BUILD_DIR [OUT_DIR]
# Needs root (the mount helper), FUSE, Xvfb, trayer, dunst, gnome-keyring, imagemagick.
set -euo pipefail

build="$(cd "${1:?usage: screens-drop.sh BUILD_DIR [OUT_DIR]}" && pwd)"
out="${2:-$build/tandry-drop}"

if [ "${TANDRY_E2E_INNER:-}" != 1 ]; then
  for tool in Xvfb trayer dunst import xdotool gnome-keyring-daemon secret-tool unshare curl python3; do
    if ! command -v "$tool" >/dev/null; then echo "drop: SKIP: $tool is missing" >&2; exit 77; fi
  done
  if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/fuse ]; then echo "drop: SKIP: needs root and /dev/fuse" >&2; exit 77; fi
  exec unshare --mount --propagation private env TANDRY_E2E_INNER=1 "$0" "$@"
fi

mkdir -p "$out"
display=$((120 + $$ % 100))
work="$(mktemp -d /tmp/tandry-drop.XXXXXX)"
chmod 755 "$work"
pids=()
user="" fuse_mode=""
# The helper's own tests make users and open /dev/fuse to them too: one at a time.
exec 9>/tmp/zarvo-mount-helper-tests.lock
flock 9
step() { echo "drop: $*" >&2; }
fail() {
  echo "drop: FAIL: $*" >&2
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
Xvfb ":$display" -screen 0 1024x600x24 -nolisten tcp -ac >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=":$display"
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

step "a crash test leaves a crash record"
as_user "$bin/tandry" --crash-test >"$work/crash.log" 2>&1 && fail "the crash test did not crash"

export QT_QUICK_BACKEND=software ZARVO_LOG_PRIVATE=1
step "starting tandry and signing in"
as_user "$bin/tandry" >"$work/tandry.log" 2>&1 &
app=$!
pids+=($app)
eventually 30 grep -q "state: Signed out" "$work/tandry.log" || fail "tandry did not come up signed out"
as_user "$bin/tandry" --sign-in
token_attributes=(service app.tandry.zarvo.session account default)
eventually 60 as_user secret-tool lookup "${token_attributes[@]}" >/dev/null || fail "no token stored"
mounted() { grep -q " $ZARVO_MOUNT_POINT " /proc/self/mountinfo; }
eventually 120 mounted || fail "the drive was not mounted"
eventually 30 grep -q "state: Up to date" "$work/tandry.log" || fail "the app did not show the mounted drive"
token="$(as_user secret-tool lookup "${token_attributes[@]}")"

# Whether the service holds the drive path $1 with the bytes of the local file $2.
on_service() {
  python3 - "$url" "$token" "$1" "$2" <<'PY'
import json, sys, urllib.request
base, token, path, local = sys.argv[1].rstrip("/"), sys.argv[2], sys.argv[3], sys.argv[4]
def get(u):
    r = urllib.request.Request(u, headers={"X-Tandry-Client": "private-files-1", "Authorization": "Bearer " + token})
    return urllib.request.urlopen(r, timeout=20).read()
item = "root"
for name in path.split("/"):
    found = [i for i in json.loads(get(f"{base}/items/{item}/children?limit=1000"))["items"] if i["name"] == name]
    if not found: sys.exit(1)
    item = found[0]["id"]
link = json.loads(get(f"{base}/items/{item}/download"))["url"]
sys.exit(0 if urllib.request.urlopen(link, timeout=20).read() == open(local, "rb").read() else 1)
PY
}
settings="$ZARVO_CONTAINER/upload-settings.json"
pause_uploads() { as_user sh -c "printf '{\"paused\":$1}' >'$settings'"; }
paused() { grep -q "\"uploadsPaused\":$1" "$ZARVO_CONTAINER/drive-status.json" 2>/dev/null; }
shot() { sleep 1; import -window root "$out/$1.png"; }

step "the drop window"
as_user "$bin/tandry" --drop
eventually 20 grep -q "drop window shown" "$work/tandry.log" || fail "no drop window"
shot drop-window

src="$work/src"
install -d -o "$uid" -g "$gid" "$src" "$src/dir" "$src/drag"

step "dragging two files onto the drop window"
as_user sh -c "head -c 70000 /dev/urandom >'$src/drag/dragged one.txt'; head -c 90000 /dev/urandom >'$src/drag/dragged two.txt'"
install -m 755 "$build/tests/Tandry/App/DragSource/tandry-drag-source" "$bin/"
as_user "$bin/tandry-drag-source" "$src/drag/dragged one.txt" "$src/drag/dragged two.txt" \
  >"$work/drag.log" 2>&1 &
pids+=($!)
eventually 20 xdotool search --name "drag source" >/dev/null || fail "no drag source window"
sleep 1
xdotool mousemove 500 340 mousedown 1
for xy in "480 320" "400 250" "300 150" "200 80" "150 66"; do sleep 0.3; xdotool mousemove $xy; done
sleep 1
import -window root "$out/drop-window-dragging.png"
xdotool mouseup 1
for f in "dragged one.txt" "dragged two.txt"; do
  eventually 120 on_service "$f" "$src/drag/$f" || fail "$f did not reach the service"
done

step "adding a.txt twice and a folder into Photos"
as_user sh -c "head -c 200000 /dev/urandom >'$src/a.txt'"
for f in one two three; do as_user sh -c "head -c 50000 /dev/urandom >'$src/dir/$f.bin'"; done
pause_uploads true
eventually 60 paused true || fail "the drive did not pause its uploads"
(cd "$src" && as_user "$bin/tandry" --add a.txt a.txt dir/ --into Photos)
eventually 30 grep -qE "uploads: arriving [0-9]+, pending 5;|uploads: arriving 5," "$work/tandry.log" ||
  fail "the model did not count the arriving files"
shot drop-window-arriving
pause_uploads false
for pair in "Photos/a.txt:$src/a.txt" "Photos/a 2.txt:$src/a.txt" "Photos/dir/one.bin:$src/dir/one.bin" \
  "Photos/dir/two.bin:$src/dir/two.bin" "Photos/dir/three.bin:$src/dir/three.bin"; do
  eventually 120 on_service "${pair%%:*}" "${pair#*:}" || fail "${pair%%:*} did not reach the service with its bytes"
done

step "a stop undone within 5 s changes nothing"
pause_uploads true
eventually 60 paused true || fail "the drive did not pause its uploads"
as_user sh -c "head -c 300000 /dev/urandom >'$src/undo.bin'"
as_user cp "$src/undo.bin" "$ZARVO_MOUNT_POINT/undo.bin"
pending() { grep -q "\"pendingPaths\":\[[^]]*\"$1\"" "$ZARVO_CONTAINER/drive-status.json" 2>/dev/null; }
eventually 60 pending undo.bin || fail "undo.bin was not pending"
as_user "$bin/tandry" --stop undo.bin
eventually 10 grep -q "stop: Upload stopped" "$work/tandry.log" || fail "no stop notice"
as_user "$bin/tandry" --undo-stop
sleep 15 # past the drive's 10 s: an undone stop must not take the file out
as_user cmp -s "$src/undo.bin" "$ZARVO_MOUNT_POINT/undo.bin" || fail "the undone stop changed the file in the drive"
[ ! -e "$work/home/Downloads/Tandry stopped uploads/undo.bin" ] || fail "the undone stop reached Downloads"

step "a stop left alone lands the file in Downloads"
as_user sh -c "head -c 300000 /dev/urandom >'$src/stop.bin'"
as_user cp "$src/stop.bin" "$ZARVO_MOUNT_POINT/stop.bin"
eventually 60 pending stop.bin || fail "stop.bin was not pending"
as_user "$bin/tandry" --stop stop.bin
leftover="$work/home/Downloads/Tandry stopped uploads/stop.bin"
eventually 60 test -f "$leftover" || fail "the stopped file did not reach Downloads"
cmp -s "$src/stop.bin" "$leftover" || fail "the file in Downloads differs"
as_user test ! -e "$ZARVO_MOUNT_POINT/stop.bin" || fail "the stopped file stayed in the drive"
eventually 20 grep -q "message: Moved to Downloads › Tandry stopped uploads" "$work/tandry.log" ||
  fail "no message about the move"
shot drop-window-stopped

step "putting it back uploads it"
pause_uploads false
eventually 60 paused false || fail "the drive did not resume its uploads"
eventually 60 on_service undo.bin "$src/undo.bin" || fail "undo.bin did not upload after the undo"
as_user "$bin/tandry" --put-back
eventually 120 on_service stop.bin "$src/stop.bin" || fail "the put-back file did not reach the service"
eventually 60 bash -c "! test -e '$leftover'" || fail "the put-back file stayed in Downloads"
eventually 30 grep -q "message: Your stopped uploads are back in Tandry" "$work/tandry.log" || fail "no put-back message"

step "a paused web upload can be removed"
curl -fsS -X POST -H "Content-Type: application/json" "$url/__test/web-uploads" \
  -d "{\"email\":\"$email\",\"id\":\"web-e2e\",\"device\":\"iPad\",\"files\":2,\"doneFiles\":0,\"loaded\":0,\"total\":100,\"state\":\"paused\"}" \
  >/dev/null || fail "could not seed a web upload"
eventually 60 grep -q "web uploads: web-e2e" "$work/tandry.log" || fail "the app did not list the web upload"
as_user "$bin/tandry" --remove-web-upload web-e2e
not_listed() {
  ! curl -fsS -H "X-Tandry-Client: private-files-1" -H "Authorization: Bearer $token" "$url/web-uploads" |
    grep -q web-e2e
}
eventually 30 not_listed || fail "the web upload is still listed on the service"

step "quitting"
as_user "$bin/tandry" --quit
eventually 35 bash -c "! kill -0 $app 2>/dev/null" || fail "tandry did not quit"
cp "$work/tandry.log" "$out/"
step "PASS (screenshots in $out)"
