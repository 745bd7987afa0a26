# Shared by the volume benchmarks: the local service, an account signed in through a keyring on a
# private session bus, and the drive mounted on it. Sourced with `root`, `build` and `work` unset;
# sets them, `url`, `token`, `mnt` and `drive_pid`, and cleans everything up on exit.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
big_mib="${BENCH_BIG_MIB:-256}"
runs=5
. "$root/scripts/lib/dev-session.sh"
dev_session_init "$build"
zarvofs="$build/FileSystemExtension/Program/zarvofs"
[ -x "$dev_session_service" ] && [ -x "$dev_session_tool" ] && [ -x "$zarvofs" ] || {
  echo "bench: build tandry-dev-service, tandry-dev-session and zarvofs in $build first" >&2
  exit 2
}

work="$(mktemp -d "${TMPDIR:-/tmp}/volume-bench.XXXXXX")"
service_pid="" drive_pid="" pg_dir=""
stop_drive() {
  if [ -n "$drive_pid" ]; then kill -TERM "$drive_pid" 2>/dev/null || true; wait "$drive_pid" 2>/dev/null || true; fi
  drive_pid=""
}
also_on_exit=()  # more clean-up commands of the sourcing script
cleanup() {
  # Last added first: a drive stops before the service it talks to.
  local i
  for (( i = ${#also_on_exit[@]} - 1; i >= 0; i-- )); do eval "${also_on_exit[i]}" || true; done
  stop_drive
  dev_session_stop
  [ -n "$pg_dir" ] && "$root/scripts/postgres" stop "$pg_dir" >/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc -l; }
load() { cut -d' ' -f1 /proc/loadavg; }
ratio() { echo "scale=3; $1 / $2" | bc -l; }

# --- The service, an account, a keyring with its token --------------------------------------------
# With bench_postgres=1 set before sourcing, the records live in a throwaway PostgreSQL cluster
# (scripts/postgres), so that more instances of the service can share them (start_instance).
records=(--data "$work/data")
if [ "${bench_postgres:-0}" = 1 ]; then
  # Under the temporary folder: run as root, the server's user must reach it.
  pg_dir="$(mktemp -d "${TMPDIR:-/tmp}/volume-bench-postgres.XXXXXX")"
  conninfo="$("$root/scripts/postgres" start "$pg_dir")"
  CONNINFO="$conninfo" DATA="$work/data" python3 -c 'import json, os
print(json.dumps({"data": os.environ["DATA"], "database": {"engine": "postgres", "conninfo": os.environ["CONNINFO"], "connections": 8}}))' >"$work/settings.json"
  records=(--settings "$work/settings.json")
fi
password="bench-$(head -c 12 /dev/urandom | base64 | tr -d '/+=')"
dev_session_add_account bench@localhost "$password" "${records[@]}"
# Starts one more instance of the service on the same records; sets `instance_url` and `instance_pid`.
start_instance() {
  local out="$work/service-$1.out" first_url="${url:-}"
  if ! dev_session_start_service "$out" --port 0 "${records[@]}" 2>>"$out"; then
    echo "bench: the service did not start" >&2
    cat "$out" >&2
    exit 1
  fi
  instance_pid=$dev_session_service_pid
  instance_url=$url
  url=$first_url
}
start_instance first
service_pid=$instance_pid
url=$instance_url

mkdir -m 700 "$work/keyring" "$work/keyring/data" "$work/keyring/runtime"
dev_session_bus
export XDG_RUNTIME_DIR="$work/keyring/runtime"
dev_session_keyring bench "$work/keyring/data"

dev_session_sign_in bench@localhost "$password" bench
dev_session_store_token

api() { curl -fsS -H "X-Tandry-Client: private-files-1" -H "Authorization: Bearer $token" "$@"; }
# Each wait is one process that polls by itself: a process started per check cost the timed rows
# more than the drive did.
wait_for() { TANDRY_URL="$url" TANDRY_TOKEN="$token" python3 "$root/bench/Volume/wait-for.py" "$@"; }
# The id of a file in the drive's top folder once the service has it at the given size.
on_service() { wait_for on-service "$1" "$2"; }
# Returns once the top folder $1 holds $2 items on the service.
count_reaches() { wait_for count "$1" "$2"; }

# --- The drive ---------------------------------------------------------------------------------------
mnt="$work/Tandry"
start_drive() {
  : >"$work/zarvofs.log"
  ZARVO_CONTAINER="$work/container" ZARVO_MOUNT_POINT="$mnt" ZARVO_API="$url" "$zarvofs" 2>>"$work/zarvofs.log" &
  drive_pid=$!
  for _ in $(seq 1 600); do
    grep -q "Tandry is mounted at" "$work/zarvofs.log" 2>/dev/null && return
    sleep 0.1
  done
  echo "bench: the drive did not mount" >&2
  tail "$work/zarvofs.log" >&2
  exit 1
}
start_drive

# Waits (at most 5 minutes) until the drive has no uploads or changes pending.
settled() { wait_for settled "$work/container/drive-status.json"; }

# A minimal FUSE file system (minimal-fs.c, compiled here) mounted at $minimal, the baseline of what
# any FUSE file system costs on this machine.
minimal="$work/minimal"
start_minimal() {
  cc -O2 -o "$work/minimal-fs" "$root/bench/Volume/minimal-fs.c" $(pkg-config --cflags --libs fuse3)
  mkdir -p "$minimal"
  MINIMAL_BIG_MIB="$big_mib" "$work/minimal-fs" -f "$minimal" &
  local pid=$!
  also_on_exit+=("fusermount3 -u -z '$minimal' 2>/dev/null; kill $pid 2>/dev/null; wait $pid 2>/dev/null")
  for _ in $(seq 1 100); do
    [ -e "$minimal/file" ] && return
    sleep 0.1
  done
  echo "bench: the minimal file system did not mount" >&2
  exit 1
}
