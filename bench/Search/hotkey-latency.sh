#!/usr/bin/env bash
# Times the global search key on X11: from `xdotool key ctrl+alt+o` to the moment the search
# field holds the keyboard (the app logs it), for the first show (the window is made then) and
# for later shows, on a virtual display. Prints the first figure and the median and worst of
# the later ones.
#
# Usage: bench/Search/hotkey-latency.sh BUILD_DIR [PRESSES]   (a release build gives the real figure)
set -euo pipefail
if [ "${1:-}" = "--help" ]; then sed -n '2,8p' "$0"; exit 0; fi

build="$(cd "${1:?usage: hotkey-latency.sh BUILD_DIR [PRESSES]}" && pwd)"
presses="${2:-20}"
if [ "${TANDRY_HOTKEY_INNER:-}" != 1 ]; then
  for tool in xvfb-run xdotool dbus-daemon dbus-send; do
    command -v "$tool" >/dev/null || { echo "hotkey-latency: $tool is missing" >&2; exit 77; }
  done
  exec xvfb-run -a -s "-screen 0 1280x800x24" env TANDRY_HOTKEY_INNER=1 "$0" "$@"
fi

. "$(dirname "$0")/../../scripts/lib/dev-session.sh"
dev_session_init "$build"
work="$(mktemp -d /tmp/tandry-hotkey.XXXXXX)"
app_pid=""
trap '[ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null; dev_session_stop; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
export XDG_RUNTIME_DIR="$work/run" ZARVO_CONTAINER="$work/container" ZARVO_MOUNT_POINT="$work/Tandry"
export ZARVO_API="http://127.0.0.1:9/" QT_QUICK_BACKEND=software ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$ZARVO_CONTAINER/Drive"
install -d -m 700 "$XDG_RUNTIME_DIR"
dev_session_bus
"$build/tests/Tandry/Search/write-sample-list" "$ZARVO_CONTAINER/Drive/tree.json"

"$build/Tandry/App/tandry" >"$work/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 300); do grep -q "state: Signed out" "$work/app.log" && break; sleep 0.1; done

count() { grep -c "search field focused" "$work/app.log" || true; }
press() {
  local before sent focused
  before=$(count)
  sent=$(date +%s%6N)
  xdotool key ctrl+alt+o
  for _ in $(seq 200); do [ "$(count)" -gt "$before" ] && break; sleep 0.005; done
  [ "$(count)" -gt "$before" ] || { echo "hotkey-latency: no focused field" >&2; exit 1; }
  line=$(grep "search field focused" "$work/app.log" | tail -n 1)
  focused=$(echo "$line" | sed 's/.*focused at \([0-9]*\) us.*/\1/')
  inside=$(echo "$line" | sed -n 's/.*(\([0-9.]*\) ms after the key).*/\1/p')
  echo "$(( (focused - sent) / 1000 )) ${inside:-?}"
}
hide() {
  xdotool key Escape
  for _ in $(seq 200); do xdotool search --onlyvisible --name "^Tandry Search$" >/dev/null 2>&1 || break; sleep 0.01; done
}

read -r first first_inside <<<"$(press)"
hide
later=() inside=()
for _ in $(seq "$presses"); do
  read -r total app <<<"$(press)"
  later+=("$total")
  inside+=("$app")
  hide
done
stats() { # median and worst of the arguments
  local sorted
  sorted=$(printf '%s\n' "$@" | sort -n)
  echo "median $(echo "$sorted" | sed -n "$(( ($# + 1) / 2 ))p") ms, worst $(echo "$sorted" | tail -n 1) ms"
}
echo "hot key to a focused search field on X11 (xvfb), bar 100 ms, over ${presses} later shows:"
echo "  from xdotool's start (its own run included): first show ${first} ms; later shows $(stats "${later[@]}")"
echo "  from the key event reaching the app:          first show ${first_inside} ms; later shows $(stats "${inside[@]}")"
