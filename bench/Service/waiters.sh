#!/usr/bin/env bash
# Idle clients waiting for changes on one service instance: 1,000 (WAITERS) held requests, the
# service's resident memory and CPU time while they wait, and the time from one commit until every
# one of them has its answer (goal <= 1 s).
# Usage: [WAITERS=1000] bench/Service/waiters.sh [build folder, default build/release]
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set /p' "$0" | sed -e '/^set /d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
. "$root/scripts/lib/dev-session.sh"
dev_session_init "$build"
[ -x "$dev_session_service" ] || { echo "bench: build tandry-dev-service in $build first" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/waiters-bench.XXXXXX")"
trap 'dev_session_stop; rm -rf "$work"' EXIT
ulimit -n 8192 2>/dev/null || true
password="bench-$(head -c 12 /dev/urandom | base64 | tr -d '/+=')"
dev_session_add_account bench@localhost "$password" --data "$work/data"
dev_session_start_service "$work/service.out" --port 0 --data "$work/data" --test-faults 2>>"$work/service.out" ||
  { echo "bench: the service did not start" >&2; exit 1; }
pid=$dev_session_service_pid
TANDRY_URL="$url" TANDRY_PASSWORD="$password" SERVICE_PID="$pid" WAITERS="${WAITERS:-1000}" \
  python3 "$root/bench/Service/waiters.py"
