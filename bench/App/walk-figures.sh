#!/usr/bin/env bash
# The app as a person uses it, measured: runs the desktop walk (tests/Tandry/App/walk.sh, mouse,
# 1280x800 unless told otherwise) with its figures on, and prints the table it leaves: the app's
# resident and proportional memory after the walk (goal 120 MiB), its CPU over an idle minute
# (goal 0.1 % of a core) and each window's time from the click or key to its first correct frame
# (goal 150 ms: captures of the window are taken one after another until it settles; the first
# capture from which every later one equals the settled frame counts; a blinking text caret is no
# change). That figure holds the walk's own finding of the window too, which a loaded machine makes
# long: beside it stands the app's own part, from the ask to its first frame, as the app logs it.
# Each window's different frames are kept in the output's frames/ folder. The figures pass or fail
# nothing; the walk's own faults are listed above the table.
# A sanitizer build (the test build) is slower and larger than a release build: say which one.
# Usage: bench/App/walk-figures.sh [build folder, default build/debug-asan] [mouse|keys] [WIDTHxHEIGHT]
# Needs root, FUSE and the walk's desktop tools (Xvfb, openbox, trayer, dunst, xdotool, x11-utils,
# imagemagick, python3-pyatspi).
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set /p' "$0" | sed -e '/^set /d' -e 's/^# \{0,1\}//'; exit 0 ;; esac

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build/debug-asan}" && pwd)"
mode="${2:-mouse}"
size="${3:-1280x800}"
out="$build/bench-walk-$mode-$size"
[ -x "$build/Tandry/App/tandry" ] || { echo "bench: build tandry in $build first" >&2; exit 2; }

status=0
WALK_BENCH=1 "$here/../../tests/Tandry/App/walk.sh" "$build" "$out" "$mode" "$size" || status=$?
[ "$status" -eq 77 ] && exit 77
[ -s "$out/bench.txt" ] || { echo "bench: the walk ended (status $status) before its figures" >&2; exit 1; }
echo
cat "$out/bench.txt"
[ "$status" -eq 0 ] || echo "(the walk found faults: status $status; screenshots in $out)"
