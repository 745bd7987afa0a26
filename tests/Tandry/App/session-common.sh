# The desktop session the app's end-to-end and screenshot runs share, sourced by them: messages
# and failures, waiting on conditions, a work folder cleaned up at exit, the local service, a
# virtual display, the sign-in page's "browser", and for runs as root a person of their own with
# a session bus, an unlocked keyring, a tray, a notification server and a mount helper on a
# socket of the run's own.
#
# The sourcing script sets `session` (the name its messages start with), `build` and `out` (where
# the logs are kept) first, and may set `notification_config` (a configuration file for dunst).
# Processes it starts in the background go into `pids`, ended at exit; a function
# `before_session_end`, where defined, runs first. The session bus, keyring, service and sign-in
# are the developer session's (scripts/lib/dev-session.sh), ended after them.

. "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/dev-session.sh"

step() { echo "$session: $*" >&2; }
fail() {
  echo "$session: FAIL: $*" >&2
  for f in "$work"/*.log; do echo "---- $f" >&2; tail -n 40 "$f" >&2 || true; done
  exit 1
}
skip() {
  echo "$session: SKIP: $*" >&2
  exit 77
}
require_tools() {
  local tool
  for tool in "$@"; do command -v "$tool" >/dev/null || skip "$tool is missing"; done
}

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

begin_session() {
  mkdir -p "$out"
  work="$(mktemp -d "/tmp/tandry-$session.XXXXXX")"
  chmod 755 "$work"
  pids=()
  user="" fuse_mode=""
  dev_session_init "${build:-}"
  trap end_session EXIT
}
end_session() {
  set +e
  declare -F before_session_end >/dev/null && before_session_end
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  sleep 0.5
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  dev_session_stop
  [ -n "$user" ] && [ -n "${ZARVO_MOUNT_POINT:-}" ] && umount -l "$ZARVO_MOUNT_POINT" 2>/dev/null
  cp "$work"/*.log "$out"/ 2>/dev/null
  [ -n "$user" ] && pkill -KILL -u "$user" 2>/dev/null
  [ -n "$user" ] && userdel "$user" 2>/dev/null
  [ -n "$fuse_mode" ] && chmod "$fuse_mode" /dev/fuse
  rm -rf "$work"
}

# The local service with one account, $1 and $2; more arguments go to the service. Sets `url`.
start_service() {
  local email=$1 password=$2
  shift 2
  dev_session_add_account "$email" "$password" --data "$work/service"
  dev_session_start_service "$work/service.log" --port 0 --data "$work/service" "$@" 2>>"$work/service.log" ||
    fail "the service did not listen"
}

# A session bus of the run's own (at the address $2 when given) with an unlocked keyring, $1 its
# password, as a desktop login has; both end with the session.
start_keyring() {
  dev_session_bus ${2:+"$2"} || fail "no session bus"
  dev_session_keyring "$1" || fail "no keyring on the session bus"
}
# The keyring's session token, through the app's own token store; fails when there is none.
stored_token() { as_user "${bin:-$build/Tandry/DevSession}/tandry-dev-session" token; }

# Runs the script again on a virtual display of the size $1 (WIDTHxHEIGHT), the rest its
# arguments; returns in the run there.
on_virtual_display() {
  [ "${TANDRY_SESSION_DISPLAY:-}" = 1 ] && return
  local size=$1
  shift
  require_tools xvfb-run Xvfb
  mkdir -p "$out"
  exec xvfb-run -a -s "-screen 0 ${size}x24" env TANDRY_SESSION_DISPLAY=1 "$0" "$@"
}

# The caller as the person, with a home, container, runtime folder and mount point in the work
# folder.
use_work_home() {
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
  export XDG_RUNTIME_DIR="$work/run" ZARVO_CONTAINER="$work/container" ZARVO_MOUNT_POINT="$work/Tandry"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$ZARVO_CONTAINER"
  install -d -m 700 "$XDG_RUNTIME_DIR"
}

# Returns once the app logging to $1 signed in through the browser step: its token is in the
# keyring and it shows the account.
signed_in_from_browser() {
  # Password checks are slow on purpose (and slower in a sanitizer build).
  eventually 300 token_stored || fail "the sign-in did not finish"
  eventually 60 shows_account "$1" || fail "the app did not show the account"
}
token_stored() { stored_token >/dev/null 2>&1; }
shows_account() { grep "state:" "$1" | tail -n 1 | grep -vq "Signed out\|Starting"; }

# A virtual display of the size $1 (WIDTHxHEIGHT) on a free number; sets DISPLAY.
start_display() {
  Xvfb -displayfd 5 -screen 0 "${1}x24" -nolisten tcp -ac 5>"$work/display" >"$work/xvfb.log" 2>&1 &
  pids+=("$!")
  eventually 10 test -s "$work/display" || fail "no display"
  export DISPLAY=":$(head -n 1 "$work/display")"
  eventually 10 xdotool getdisplaygeometry >/dev/null 2>&1 || fail "no display"
}

# The browser: fills in the sign-in page with $2 and $3 and hands its zarvo://auth answer to a
# second start of the tandry program $1, which passes it to the running one. Sets TANDRY_BROWSER.
write_browser() {
  cat >"$work/browser" <<EOF
#!/usr/bin/env bash
exec python3 - "\$1" <<'PY' >>"$work/browser.log" 2>&1
import subprocess, sys, urllib.error, urllib.parse, urllib.request
page = urllib.parse.urlsplit(sys.argv[1])
fields = dict(urllib.parse.parse_qsl(page.query))
fields.update(email="$2", password="$3")
class Stay(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None
# Password checks are slow on purpose (and slower in a sanitizer build).
try:
    urllib.request.build_opener(Stay).open(urllib.request.Request(
        urllib.parse.urlunsplit(page._replace(query="")), data=urllib.parse.urlencode(fields).encode()), timeout=280)
    sys.exit("no redirect")
except urllib.error.HTTPError as e:
    location = e.headers.get("Location", "")
print("callback", location.split("?")[0])
subprocess.run(["$1", location], check=True)
PY
EOF
  chmod 755 "$work/browser"
  export TANDRY_BROWSER="$work/browser"
}

# ---- As root: a person of its own, with a mounted drive ----

# Runs the script again as root in a mount namespace of its own (its /run/user and volume stay
# private), or skips where the tools, root or FUSE are missing. Call with the script's arguments.
enter_root_session() {
  [ "${TANDRY_SESSION_INNER:-}" = 1 ] && return
  require_tools Xvfb trayer dunst import xdotool gnome-keyring-daemon dbus-daemon dbus-send unshare setpriv curl python3
  if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/fuse ]; then skip "needs root and /dev/fuse"; fi
  exec unshare --mount --propagation private env TANDRY_SESSION_INNER=1 "$0" "$@"
}

# Runs a command as the person (as the caller where there is none); env finds it on a PATH that
# may name folders the person cannot read.
as_user() {
  if [ -n "$user" ]; then setpriv --reuid="$uid" --regid="$gid" --clear-groups env "$@"; else "$@"; fi
}

# Picks the file $2 in the open file chooser (the window `$1` prints) as a person does: the
# location field, the path, Return; true once `$3` holds. The keys reach the chooser in order, the
# location field's opening first. GTK's chooser may take the keyboard only after it shows, and
# nothing outside it tells when: keys that came too early leave it open, and are typed again.
pick_in_chooser() {
  local find=$1 path=$2 done=$3 try window
  for try in 1 2 3; do
    window="$($find)"
    [ -n "$window" ] || break
    xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
    xdotool key ctrl+l ctrl+a
    xdotool type --delay 20 "$path"
    xdotool key Return
    eventually 15 "$done" && return 0
  done
  "$done"
}

# Waits for the machine's lock of mount tests and holds it until this script ends, however it
# ends. A process of its own holds it: a descriptor of the script's would pass to every daemon it
# starts, and one that outlived a killed run would hold up every later mount test.
take_mount_test_lock() {
  local said="" holder
  # The holder says "taken" once it has the lock; the end of its output without it is a failure.
  exec {holder}< <(flock /tmp/zarvo-mount-helper-tests.lock \
    sh -c 'echo taken; exec tail --pid="$1" -f /dev/null >/dev/null' sh "$$" </dev/null 2>/dev/null)
  read -r said <&"$holder" || true
  exec {holder}<&-
  [ "$said" = taken ] || fail "the mount tests' lock could not be taken"
}

# Everything a signed-out person at a desktop has, with the local service (account $1, password
# $2), a mount helper on the run's own socket and a display of the size $3. The programs the
# helper accepts are in $bin.
start_root_desktop() {
  local email=$1 password=$2
  # The helper's own tests make users and open /dev/fuse to them too: one at a time.
  take_mount_test_lock

  # Programs the helper accepts live in a folder only root can write.
  bin="$work/bin"
  mkdir -m 755 "$bin"
  install -m 755 "$build/Tandry/App/tandry" "$build/FileSystemExtension/Program/zarvofs" \
    "$build/ZarvoMountHelper/Program/zarvo-mount-helper" "$build/Tandry/DevSession/tandry-dev-session" "$bin/"

  # The person: a user of its own (the helper mounts for users, never for root).
  user="zte2e$(($$ % 100000))"
  useradd -M -d "$work/home" -s /usr/sbin/nologin "$user" || fail "useradd failed"
  uid="$(id -u "$user")" gid="$(id -g "$user")"
  local mode
  mode="$(stat -c %a /dev/fuse)"
  if [ "$mode" != 666 ]; then
    fuse_mode="$mode"
    chmod 666 /dev/fuse
  fi

  # A private /run/user with a session bus and an unlocked keyring, as a desktop login has.
  mount -t tmpfs -o mode=755 tmpfs /run/user
  install -d -m 700 -o "$uid" -g "$gid" "/run/user/$uid" "$work/home"
  export XDG_RUNTIME_DIR="/run/user/$uid"
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
  as_user mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$work/home/container"
  dev_session_as=(as_user)
  start_keyring tandry-e2e "unix:path=/run/user/$uid/bus"
  dev_session_as=()

  start_service "$email" "$password" --test-faults
  export ZARVO_API="$url" ZARVO_WEB="$url" ZARVO_CONTAINER="$work/home/container"
  export ZARVO_MOUNT_POINT="$work/Volumes/Tandry"

  # The mount helper on a socket of our own, accepting this tandry only. Nothing starts it again
  # as the socket's activation would: it stays for the whole run instead of ending when idle.
  "$bin/zarvo-mount-helper" --socket "$work/helper.sock" --allow "$bin/tandry" --file-system-program "$bin/zarvofs" \
    --mount-point "$ZARVO_MOUNT_POINT" --idle-seconds 86400 >"$work/helper.log" 2>&1 &
  pids+=("$!")
  eventually 10 test -S "$work/helper.sock" || fail "the helper did not listen"
  export ZARVO_HELPER_SOCKET="$work/helper.sock" ZARVO_FS_PROGRAM="$bin/zarvofs"

  # The display, its tray and a notification server. The tray's bar reserves its strip of the
  # screen, as a desktop's panel does (this trayer leaves it free unless told).
  start_display "$3"
  as_user trayer --edge top --align right --widthtype request --height 32 --transparent false --tint 0x333333 \
    --SetDockType true --SetPartialStrut true >"$work/trayer.log" 2>&1 &
  pids+=("$!")
  as_user dunst ${notification_config:+-config "$notification_config"} >"$work/dunst.log" 2>&1 &
  pids+=("$!")

  write_browser "$bin/tandry" "$email" "$password"
  install -m 600 -o "$uid" /dev/null "$work/browser.log"
  export QT_QPA_PLATFORM=xcb
}

# A window manager for the person (openbox), so that placement, frames and focus are real;
# returns once it manages the screen.
start_window_manager() {
  as_user env HOME="$work/home" openbox --config-file /etc/xdg/openbox/rc.xml >"$work/openbox.log" 2>&1 &
  pids+=("$!")
  eventually 20 bash -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || fail "openbox did not start"
}

# The app's exit status tells of crashes and undefined behaviour; Qt Quick's renderer leaves caches
# it never frees at exit, so leaks are checked by the models' own tests instead.
app_asan="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

# Starts tandry as the person, its log added to tandry.log, with more environment (NAME=VALUE)
# from the arguments; sets `app`.
start_app() {
  ASAN_OPTIONS="$app_asan" as_user env "$@" "$bin/tandry" >>"$work/tandry.log" 2>&1 &
  app=$!
  pids+=("$app")
}
mounted() { grep -q " $ZARVO_MOUNT_POINT " /proc/self/mountinfo; }
# The last state line tandry logged starts with the pattern.
last_state_is() { grep "state: " "$work/tandry.log" | tail -n 1 | grep -q "state: $1"; }

# Signs the running, signed-out tandry in through the browser step; returns once the drive is
# mounted and shown. Sets `token`.
sign_in() {
  as_user "$bin/tandry" --sign-in
  eventually 60 stored_token >/dev/null || fail "no token stored"
  eventually 120 mounted || fail "the drive was not mounted"
  eventually 30 last_state_is "Up to date" || fail "the app did not show the mounted drive"
  token="$(stored_token)"
}

# Asks tandry to quit and waits up to $1 seconds for it to end cleanly.
quit_app() {
  as_user "$bin/tandry" --quit
  eventually "$1" bash -c "! kill -0 $app 2>/dev/null" || fail "tandry did not quit within $1 s"
  local status=0
  wait "$app" || status=$?
  [ "$status" -eq 0 ] || fail "tandry ended with status $status (a sanitizer finding is in tandry.log)"
}

# ---- How the desktop looks: TANDRY_SCREENS_LOOK ----
# A comma-separated list for the screenshot runs: "dark" (the desktop prefers dark, told by its
# portal; start_portal starts one), "light" (told so likewise), "scale2" (everything at twice the
# size, as on a HiDPI screen). Empty: the plain desktop.
screens_look="${TANDRY_SCREENS_LOOK:-}"
look_has() { [[ ",$screens_look," == *",$1,"* ]]; }
if look_has scale2; then export QT_SCALE_FACTOR=2; fi
# The portal's colour scheme for the look.
look_scheme() {
  if look_has dark; then echo prefer-dark; elif look_has light; then echo prefer-light; else echo default; fi
}

# Fails unless the region (WIDTHxHEIGHT+X+Y; the whole picture when empty) of the screenshot $1 is
# as dark or light as the look: a panel left light on a dark desktop, or one gone dark on a light
# desktop. $3 names it in the message.
expect_look() {
  local file=$1 region=$2 name=$3 mean
  mean="$(convert "$file" ${region:+-crop "$region" +repage} -colorspace Gray -format '%[fx:mean]' info:)" ||
    fail "$file could not be read"
  if look_has dark; then
    python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) < 0.4 else 1)" "$mean" ||
      fail "$name is light on a dark desktop (mean brightness $mean)"
  else
    python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) > 0.6 else 1)" "$mean" ||
      fail "$name is dark on a light desktop (mean brightness $mean)"
  fi
}

# The XDG desktop portal with its GTK backend on the session bus of the caller's environment (the
# display must be set): file chooser, print dialog and settings, the colour scheme $1 (default,
# prefer-dark, prefer-light) read from a settings file of the run's own. $2 names the logs. In a
# run as root it is the person's, as a desktop login starts it.
start_portal() {
  local scheme=$1 name=${2:-portal}
  local config="$work/$name-config"
  require_tools gsettings dbus-send
  [ -x /usr/libexec/xdg-desktop-portal ] && [ -x /usr/libexec/xdg-desktop-portal-gtk ] ||
    skip "xdg-desktop-portal or xdg-desktop-portal-gtk is missing"
  mkdir -p "$config"
  if [ -n "$user" ]; then chown "$uid:$gid" "$config"; fi
  local portal_env=(XDG_CONFIG_HOME="$config" GSETTINGS_BACKEND=keyfile XDG_CURRENT_DESKTOP=GNOME GTK_USE_PORTAL=0)
  as_user env "${portal_env[@]}" gsettings set org.gnome.desktop.interface color-scheme "$scheme" ||
    fail "the colour scheme could not be set"
  as_user env "${portal_env[@]}" /usr/libexec/xdg-desktop-portal-gtk -r >"$work/$name-gtk.log" 2>&1 &
  pids+=("$!")
  eventually 20 bus_has org.freedesktop.impl.portal.desktop.gtk || fail "the portal's GTK backend did not start"
  as_user env "${portal_env[@]}" /usr/libexec/xdg-desktop-portal -r >"$work/$name.log" 2>&1 &
  pids+=("$!")
  eventually 20 bus_has org.freedesktop.portal.Desktop || fail "the desktop portal did not start"
}
bus_has() {
  as_user dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true"
}
