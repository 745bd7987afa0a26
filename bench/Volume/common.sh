# Shared by the volume benchmarks: the local service, an account signed in through a keyring on a
# private session bus, and the drive mounted on it. Sourced with `root`, `build` and `work` unset;
# sets them, `url`, `token`, `mnt` and `drive_pid`, and cleans everything up on exit.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
big_mib="${BENCH_BIG_MIB:-256}"
runs=5
service="$build/DevService/tandry-dev-service"
zarvofs="$build/FileSystemExtension/Program/zarvofs"
[ -x "$service" ] && [ -x "$zarvofs" ] || {
  echo "bench: build tandry-dev-service and zarvofs in $build first" >&2
  exit 2
}

work="$(mktemp -d "${TMPDIR:-/tmp}/volume-bench.XXXXXX")"
service_pid="" drive_pid="" bus_pid="" pg_dir=""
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
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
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
printf '%s\n' "$password" | "$service" "${records[@]}" --add-account bench@localhost --password - >/dev/null
# Starts one more instance of the service on the same records; sets `instance_url` and `instance_pid`.
start_instance() {
  local out="$work/service-$1.out"
  "$service" --port 0 "${records[@]}" >"$out" 2>&1 &
  instance_pid=$!
  instance_url=""
  for _ in $(seq 1 300); do
    instance_url="$(sed -n 's/^listening on //p' "$out" | head -n 1)"
    [ -n "$instance_url" ] && return
    sleep 0.1
  done
  echo "bench: the service did not start" >&2
  cat "$out" >&2
  exit 1
}
start_instance first
service_pid=$instance_pid
url=$instance_url

mkdir -m 700 "$work/keyring" "$work/keyring/data" "$work/keyring/runtime"
{ read -r DBUS_SESSION_BUS_ADDRESS; read -r bus_pid; } < <(dbus-daemon --session --fork --nosyslog --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$work/keyring/runtime"
echo -n bench | XDG_DATA_HOME="$work/keyring/data" gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1

token="$(TANDRY_URL="$url" TANDRY_PASSWORD="$password" python3 - <<'PY'
import base64, hashlib, json, os, secrets, sys, urllib.error, urllib.parse, urllib.request
url, password = os.environ["TANDRY_URL"], os.environ["TANDRY_PASSWORD"]
verifier = secrets.token_urlsafe(48)
challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
class Stay(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None
form = urllib.parse.urlencode({"code_challenge": challenge, "state": "s", "device": "bench",
                               "email": "bench@localhost", "password": password}).encode()
try:
    urllib.request.build_opener(Stay).open(urllib.request.Request(url + "/app/connect", data=form), timeout=60)
    sys.exit("no redirect")
except urllib.error.HTTPError as e:
    location = e.headers.get("Location", "")
code = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)["code"][0]
body = json.dumps({"code": code, "codeVerifier": verifier, "deviceName": "bench"}).encode()
request = urllib.request.Request(url + "/auth/native/token", data=body, headers={
    "Content-Type": "application/json", "X-Tandry-Client": "private-files-1"})
with urllib.request.urlopen(request, timeout=60) as r:
    print(json.load(r)["token"])
PY
)"
printf '%s' "$token" | secret-tool store --label="Tandry sign-in" xdg:schema app.tandry.zarvo.Session \
  service app.tandry.zarvo.session account default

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
