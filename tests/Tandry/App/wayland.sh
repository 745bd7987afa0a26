#!/usr/bin/env bash
# The app on Wayland: `tandry` with Qt's wayland platform under a headless sway, signed out, with
# no tray (sway's own bar is off). The welcome window, the panel (a window here), Settings and
# search must each appear in sway's window tree, and `grim` takes each; a screenshot that is one
# flat colour fails, and the panel and search must be drawn down to the bottom edge of the window
# sway has for them (no strip left undrawn, no list cut short). Settings must tell how to bind
# `tandry --toggle-search`, as no app can take a key of its own there.
#
# Usage: tests/Tandry/App/wayland.sh BUILD_DIR OUT_DIR
# Needs sway, grim, swaymsg, dbus-daemon, imagemagick, python3 and Qt's wayland platform; sway
# refuses to run as root, so as root it runs everything as a user of its own. Skips (77) without.
set -euo pipefail

build="$(cd "${1:?usage: wayland.sh BUILD_DIR OUT_DIR}" && pwd)"
out="${2:?usage: wayland.sh BUILD_DIR OUT_DIR}"

session=wayland
. "$(dirname "$0")/session-common.sh"
require_tools sway swaymsg grim dbus-daemon convert identify python3 setpriv useradd
qt_plugins="$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/plugins)"
compgen -G "$qt_plugins/platforms/libqwayland*.so" >/dev/null || skip "Qt's wayland platform (qt6-wayland) is missing"

begin_session
rm -f "$out"/*.png

# The person: a user of its own when run as root.
if [ "$(id -u)" -eq 0 ]; then
  user="ztwl$(($$ % 100000))"
  useradd -M -d "$work/home" -s /usr/sbin/nologin "$user" || fail "useradd failed"
  uid="$(id -u "$user")" gid="$(id -g "$user")"
  bin="$work/bin"
  mkdir -m 755 "$bin"
  install -m 755 "$build/Tandry/App/tandry" "$bin/"
else
  uid="$(id -u)" gid="$(id -g)" bin="$build/Tandry/App"
fi
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
export XDG_RUNTIME_DIR="$work/run" ZARVO_CONTAINER="$work/home/container" ZARVO_MOUNT_POINT="$work/home/Tandry"
install -d -m 700 -o "$uid" -g "$gid" "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" \
  "$ZARVO_CONTAINER" "$ZARVO_CONTAINER/Drive"
# Search works from the drive's file list alone.
"$build/tests/Tandry/Search/write-sample-list" "$ZARVO_CONTAINER/Drive/tree.json" || fail "no sample list"
chown -R "$uid:$gid" "$ZARVO_CONTAINER"

export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
as_user dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nosyslog >"$work/bus.log" 2>&1 &
pids+=("$!")
eventually 10 test -S "$XDG_RUNTIME_DIR/bus" || fail "no session bus"

# A headless sway: one 1280x800 output drawn in software, no input devices, no X server, no bar;
# windows float, as on a desktop with a window manager that stacks them.
cat >"$work/sway.config" <<'EOF'
xwayland disable
output HEADLESS-1 resolution 1280x800 background #3c4650 solid_color
for_window [app_id=".*"] floating enable
default_border normal
EOF
as_user env WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman sway -c "$work/sway.config" \
  >"$work/sway.log" 2>&1 &
pids+=("$!")
wayland_socket() { compgen -G "$XDG_RUNTIME_DIR/wayland-[0-9]" | head -n 1; }
ipc_socket() { compgen -G "$XDG_RUNTIME_DIR/sway-ipc.*.sock" | head -n 1; }
sway_listens() { [ -n "$(wayland_socket)" ] && [ -n "$(ipc_socket)" ]; }
eventually 20 sway_listens || fail "sway did not start"
export WAYLAND_DISPLAY="$(basename "$(wayland_socket)")" SWAYSOCK="$(ipc_socket)"
unset DISPLAY

tandry() { ASAN_OPTIONS="$app_asan" as_user env QT_QPA_PLATFORM=wayland QT_QUICK_BACKEND=software XDG_CURRENT_DESKTOP=sway \
  ZARVO_API="http://127.0.0.1:9/" ZARVO_HELPER_SOCKET="$work/no-helper.sock" "$bin/tandry" "$@"; }
tandry >"$work/tandry.log" 2>&1 &
app=$!
pids+=("$app")

# The visible windows sway manages, one "title<TAB>x,y wxh<TAB>id" line each, the largest first.
windows() {
  as_user swaymsg -t get_tree | python3 -c '
import json, sys
found = []
def walk(node):
    if node.get("pid") and node.get("visible"):
        # The window itself: its place inside the frame sway draws around it.
        r, w = node["rect"], node["window_rect"]
        found.append((w["width"] * w["height"], "%s\t%d,%d %dx%d\t%d" % (
            node.get("name") or "", r["x"] + w["x"], r["y"] + w["y"], w["width"], w["height"], node["id"])))
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        walk(child)
walk(json.load(sys.stdin))
for _, line in sorted(found, reverse=True):
    print(line)'
}
window_is_shown() { windows | grep -q "^$1	"; }
# Saves the window titled $2 as $1.png once it shows (with several, the largest, or the smallest
# when $3 is "smallest"), brought to the front first, and checks that it shows more than one flat
# colour.
shot() {
  local name=$1 title=$2 line geometry id spread
  eventually 30 window_is_shown "$title" || fail "no window \"$title\" for $name: $(windows)"
  line="$(windows | grep "^$title	" | if [ "${3:-}" = smallest ]; then tail -n 1; else head -n 1; fi)"
  geometry="$(cut -f 2 <<<"$line")" id="$(cut -f 3 <<<"$line")"
  as_user swaymsg "[con_id=$id] focus" >/dev/null || fail "sway could not bring $name to the front"
  sleep 1 # the software renderer's first frames
  as_user grim -g "$geometry" - >"$out/$name.png" || fail "grim could not take $name"
  spread="$(convert "$out/$name.png" -colorspace Gray -format '%[fx:standard_deviation]' info:)"
  python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) > 0.02 else 1)" "$spread" ||
    fail "$name.png is blank (spread $spread)"
  step "saved $name.png ($geometry)"
}
# The window in $1.png ends in the background it starts with: a band near its bottom edge looks as
# a band near its top does, where both are the window's own background.
drawn_to_the_bottom() {
  local file="$out/$1.png" w h top bottom
  read -r w h <<<"$(identify -format '%w %h' "$file")"
  top="$(convert "$file" -crop "$((w / 2))x4+$((w / 4))+2" +repage -alpha off -format '%[fx:mean]' info:)"
  bottom="$(convert "$file" -crop "$((w / 2))x4+$((w / 4))+$((h - 5))" +repage -alpha off -format '%[fx:mean]' info:)"
  python3 -c "import sys; sys.exit(0 if abs(float(sys.argv[1]) - float(sys.argv[2])) < 0.01 else 1)" "$top" "$bottom" ||
    fail "$1.png does not end in its background (top $top, bottom $bottom): the window is not the size it draws"
}

eventually 60 grep -q "screen: welcome$" "$work/tandry.log" || fail "no welcome screen"
shot wayland-welcome Tandry
grep -q "no tray on this desktop" "$work/tandry.log" || fail "the app found a tray where sway has none"
grep -q "bind \`tandry --toggle-search\` to a key" "$work/tandry.log" || fail "the app did not tell of the hot key"

tandry --settings
shot wayland-settings Settings
tandry --toggle-search
shot wayland-search "Tandry Search"
drawn_to_the_bottom wayland-search
tandry --toggle-search
search_hidden() { ! window_is_shown "Tandry Search"; }
eventually 10 search_hidden || fail "--toggle-search did not hide search"
# Without a tray the panel opened as a window at the start, beside the welcome window; --panel
# brings it up again.
tandry --panel
panel_shown_again() { [ "$(grep -c "panel shown at .* (as a window)" "$work/tandry.log")" -ge 2 ]; }
eventually 20 panel_shown_again || fail "the panel did not show"
panel_count() { windows | grep -c "^Tandry	" || true; }
two_windows() { [ "$(panel_count)" -ge 2 ]; }
eventually 20 two_windows || fail "no panel window beside the welcome window: $(windows)"
shot wayland-panel Tandry smallest
drawn_to_the_bottom wayland-panel
as_user grim - >"$out/wayland-desktop.png" || fail "grim could not take the screen"

tandry --quit
eventually 30 bash -c "! kill -0 $app 2>/dev/null" || fail "tandry did not quit"
status=0
wait "$app" || status=$?
[ "$status" -eq 0 ] || fail "tandry ended with status $status"
step "done: screenshots in $out"
