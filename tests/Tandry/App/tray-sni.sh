#!/usr/bin/env bash
# The tray icon on a D-Bus tray: with a StatusNotifierWatcher of the test's own on the session bus
# (and no XEmbed tray on the screen), the signed-out app registers a StatusNotifierItem whose icon
# shows, whose tooltip is the status line, whose menu is the tray menu, and whose Activate, sent
# as a host sends it for a click on the icon, opens the panel by the icon.
#
# Usage: tests/Tandry/App/tray-sni.sh BUILD_DIR OUT_DIR
# Needs Xvfb, xdotool, dbus, python3-dbus and python3-gi; skips (77) without.
set -euo pipefail

build="$(cd "${1:?usage: tray-sni.sh BUILD_DIR OUT_DIR}" && pwd)"
out="${2:?usage: tray-sni.sh BUILD_DIR OUT_DIR}"
here="$(cd "$(dirname "$0")" && pwd)"

session=tray-sni
. "$here/session-common.sh"

require_tools xdotool dbus-daemon dbus-send
/usr/bin/python3 -c "import dbus, gi; from gi.repository import GLib" 2>/dev/null || skip "python3-dbus or python3-gi is missing"
on_virtual_display 1280x800 "$@"

begin_session
use_work_home
export QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software GSETTINGS_BACKEND=memory
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
# No service answers: the app stays signed out.
export ZARVO_API="http://127.0.0.1:9/" ZARVO_WEB="http://127.0.0.1:9/"
dev_session_bus || fail "no session bus"

/usr/bin/python3 "$here/sni-watcher.py" 120 >"$work/item.json" 2>"$work/watcher.log" &
pids+=("$!")
watching() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q "boolean true"
}
eventually 20 watching || fail "the test's watcher did not start"

tandry="$build/Tandry/App/tandry"
"$tandry" >"$work/app.log" 2>&1 &
app=$!
pids+=("$app")
eventually 120 test -s "$work/item.json" || fail "the app registered no StatusNotifierItem"
item_name="$(/usr/bin/python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["name"])' "$work/item.json")"
item_path="$(/usr/bin/python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["path"])' "$work/item.json")"
started() { grep "state: " "$work/app.log" | tail -n 1 | grep -vq "Starting"; }
eventually 60 started || fail "the app did not start"
state="$(grep "state: " "$work/app.log" | tail -n 1 | sed 's/.*state: //; s/ \/ .*//')"
# The item as a tray reads it once the app shows its state.
current() {
  /usr/bin/python3 "$here/sni-watcher.py" read "$item_name" "$item_path" >"$work/now.json" 2>>"$work/watcher.log" &&
    grep -qF "$(printf '%s' "$state" | /usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.stdin.read())[1:-1])')" "$work/now.json"
}
eventually 30 current || true
cp "$work/now.json" "$out/item.json"

# What the tray read, against what the app shows.
/usr/bin/python3 - "$work/now.json" "$state" <<'PY' || fail "the item does not show what the app shows (item.json: $(cat "$work/now.json"))"
import json, sys
item = json.loads(open(sys.argv[1]).readline())
state = sys.argv[2]
faults = []
if not item["iconName"] and not any(p["shows"] and p["bytes"] == 4 * p["width"] * p["height"] for p in item["pixmaps"]):
    faults.append("no icon: neither a name nor a pixmap that shows")
tooltip = item["tooltipTitle"] + " " + item["tooltipText"]
if state not in tooltip:
    faults.append(f"the tooltip {tooltip!r} is not the status line {state!r}")
labels = [entry["label"].replace("_", "") for entry in item["menuLabels"] if entry["visible"]]
for wanted in ["Open Tandry\u2026", "Sign In\u2026", "Add Files\u2026", "Send Feedback\u2026", "Search Tandry\u2026",
               "Settings\u2026", "Quit Tandry"]:
    if wanted not in labels:
        faults.append(f"the menu has no {wanted!r} (it has {labels})")
if state not in labels:
    faults.append(f"the menu's first line is not the status line {state!r} (it has {labels})")
for fault in faults:
    print("tray-sni:", fault, file=sys.stderr)
sys.exit(1 if faults else 0)
PY

# A click on the icon in a bar at the top right: the host sends Activate with the pointer there.
x=1200 y=12
xdotool mousemove "$x" "$y"
dbus-send --session --print-reply --dest="$item_name" "$item_path" org.kde.StatusNotifierItem.Activate \
  "int32:$x" "int32:$y" >/dev/null || fail "Activate was refused"
eventually 20 grep -q "panel shown at" "$work/app.log" || fail "Activate opened no panel"
where="$(grep "panel shown at" "$work/app.log" | tail -n 1)"
echo "$session: $where"
grep -q "(by the icon)" <<<"$where" || fail "the panel opened as a window, not by the icon: $where"
px="$(sed 's/.*panel shown at \([-0-9]*\),\([-0-9]*\).*/\1/' <<<"$where")"
py="$(sed 's/.*panel shown at \([-0-9]*\),\([-0-9]*\).*/\2/' <<<"$where")"
# Under the icon, its right edge on the screen, within reach of the click.
[ "$py" -ge "$y" ] && [ "$py" -le $((y + 40)) ] || fail "the panel is not under the icon: $where"
[ "$px" -le "$x" ] && [ "$px" -ge $((x - 400)) ] || fail "the panel is not by the icon: $where"
import -window root "$out/panel.png" 2>/dev/null || true
"$tandry" --quit
eventually 40 bash -c "! kill -0 $app 2>/dev/null" || fail "tandry did not quit"
echo "$session: PASS"
