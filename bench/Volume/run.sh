#!/usr/bin/env bash
# The mounted drive against the local service: medians of 5 runs, each figure with its baseline
# measured in the same run.
#   - cold sequential read of a big file through the mount (dd bs=1M) vs curl of the same object
#   - warm re-read through the mount vs reading the same bytes from a local file
#   - ls -l of a folder of 10,000 files
#   - 1,000 x 4 KiB files copied in with cp (files/s), and the time until all are on the service
#   - a big file copied in, until committed on the service
#   - resident memory of zarvofs, and its CPU time over an idle minute
# Needs root for the cold reads (the page cache is dropped between runs). Run from the repository.
# Usage: bench/Volume/run.sh [build folder, default build/release]
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set /p' "$0" | sed -e '/^set /d' -e 's/^# \{0,1\}//'; exit 0 ;; esac

root="$(cd "$(dirname "$0")/../.." && pwd)"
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
service_pid="" drive_pid="" bus_pid=""
stop_drive() {
  if [ -n "$drive_pid" ]; then kill -TERM "$drive_pid" 2>/dev/null || true; wait "$drive_pid" 2>/dev/null || true; fi
  drive_pid=""
}
cleanup() {
  stop_drive
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc -l; }
ratio() { echo "scale=3; $1 / $2" | bc -l; }

# --- The service, an account, a keyring with its token --------------------------------------------
password="bench-$(head -c 12 /dev/urandom | base64 | tr -d '/+=')"
printf '%s\n' "$password" | "$service" --data "$work/data" --add-account bench@localhost --password - >/dev/null
"$service" --port 0 --data "$work/data" >"$work/service.out" 2>&1 &
service_pid=$!
url=""
for _ in $(seq 1 300); do
  url="$(sed -n 's/^listening on //p' "$work/service.out" | head -n 1)"
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "bench: the service did not start" >&2; exit 1; }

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
# The id of a file in the drive's top folder once the service has it at the given size.
on_service() {
  for _ in $(seq 1 6000); do
    local id
    id="$(api "$url/items/root/children?limit=1000" | python3 -c "
import json, sys
for item in json.load(sys.stdin)['items']:
    if item['name'] == sys.argv[1] and item['size'] == int(sys.argv[2]): print(item['id'])" "$1" "$2")"
    [ -n "$id" ] && { echo "$id"; return; }
    sleep 0.05
  done
  return 1
}
count_in() {
  local folder
  folder="$(api "$url/items/root/children?limit=1000" | python3 -c "
import json, sys
print(next((i['id'] for i in json.load(sys.stdin)['items'] if i['name'] == sys.argv[1]), ''))" "$1")"
  [ -z "$folder" ] && { echo 0; return; }
  api "$url/items/$folder/children?limit=1000" | python3 -c "import json, sys; print(len(json.load(sys.stdin)['items']))"
}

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
settled() {
  for _ in $(seq 1 3000); do
    python3 - "$work/container/drive-status.json" <<'PY' && return
import json, sys
try:
    status = json.load(open(sys.argv[1]))
except Exception:
    sys.exit(1)
sys.exit(0 if status.get("pendingUploads") == 0 and status.get("pendingChanges") == 0 else 1)
PY
    sleep 0.1
  done
}

can_drop=false
[ -w /proc/sys/vm/drop_caches ] && can_drop=true
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }

# --- Reads -------------------------------------------------------------------------------------------
head -c "$((big_mib * 1048576))" /dev/urandom >"$work/big.local"
cp "$work/big.local" "$mnt/big.bin"
id="$(on_service big.bin "$((big_mib * 1048576))")"
link="$(api -X POST -H 'Content-Type: application/json' -d "{\"ids\":[\"$id\"]}" "$url/items/content-urls" |
  python3 -c "import json, sys; print(json.load(sys.stdin)['urls'][0]['url'])")"

cold=() curl_times=() warm=() local_times=()
for _ in $(seq 1 "$runs"); do
  t="$(now)"; curl -fsS -o /dev/null "$link"; curl_times+=("$(elapsed "$t")")
  if $can_drop; then
    stop_drive; rm -rf "$work/container/Drive/Cache"; start_drive; drop_caches
    t="$(now)"; dd if="$mnt/big.bin" of=/dev/null bs=1M status=none; cold+=("$(elapsed "$t")")
  fi
  dd if="$mnt/big.bin" of=/dev/null bs=1M status=none
  t="$(now)"; dd if="$mnt/big.bin" of=/dev/null bs=1M status=none; warm+=("$(elapsed "$t")")
  cat "$work/big.local" >/dev/null
  t="$(now)"; dd if="$work/big.local" of=/dev/null bs=1M status=none; local_times+=("$(elapsed "$t")")
done
curl_s="$(printf '%s\n' "${curl_times[@]}" | median)"
warm_s="$(printf '%s\n' "${warm[@]}" | median)"
local_s="$(printf '%s\n' "${local_times[@]}" | median)"
echo "read ${big_mib} MiB: curl ${curl_s}s"
if $can_drop; then
  cold_s="$(printf '%s\n' "${cold[@]}" | median)"
  echo "  cold through the mount ${cold_s}s: speed ratio to curl $(ratio "$curl_s" "$cold_s") (goal >= 0.8)"
else
  echo "  cold reads skipped: dropping the page cache needs root"
fi
echo "  warm re-read ${warm_s}s vs local file ${local_s}s: speed ratio $(ratio "$local_s" "$warm_s") (goal >= 0.5)"

# --- Listing a big folder ----------------------------------------------------------------------------
mkdir -p "$work/many" && (cd "$work/many" && seq 1 10000 | sed 's/^/f/' | xargs touch)
cp -r "$work/many" "$mnt/many"
settled  # the listing is timed on a quiet drive, not while 10,000 uploads run
ls_times=()
for _ in $(seq 1 "$runs"); do
  $can_drop && drop_caches
  t="$(now)"; ls -l "$mnt/many" >/dev/null; ls_times+=("$(elapsed "$t")")
done
echo "ls -l of 10,000 files: $(printf '%s\n' "${ls_times[@]}" | median)s (goal <= 0.2 s)"

# --- Small files in ----------------------------------------------------------------------------------
mkdir -p "$work/small" && for i in $(seq 1 1000); do head -c 4096 /dev/urandom >"$work/small/s$i"; done
rates=() settle=()
for run in $(seq 1 "$runs"); do
  t="$(now)"; cp -r "$work/small" "$mnt/small-$run"; copy="$(elapsed "$t")"
  rates+=("$(ratio 1000 "$copy")")
  t="$(now)"
  while [ "$(count_in "small-$run")" -lt 1000 ]; do sleep 0.1; done
  settle+=("$(elapsed "$t")")
done
echo "1,000 x 4 KiB with cp: $(printf '%s\n' "${rates[@]}" | median) files/s (goal >= 500)," \
  "all on the service $(printf '%s\n' "${settle[@]}" | median)s after the last close (goal <= 5 s)"

# --- A big file in -----------------------------------------------------------------------------------
# The baseline: curl uploading the same bytes as a client must (reserve, the pieces four at a time
# with their digests, complete, commit).
curl_upload() {
  local name="$1" size="$((big_mib * 1048576))" reply key part count
  reply="$(api -X POST -H 'Content-Type: application/json' -d "{\"size\":$size,\"parts\":true}" "$url/uploads")"
  read -r key part count < <(python3 -c "import json, sys; r = json.load(sys.stdin); print(r['blobKey'], r['partSize'], r['partCount'])" <<<"$reply")
  numbers="$(seq -s, 1 "$count")"
  api -X POST -H 'Content-Type: application/json' -d "{\"blobKey\":\"$key\",\"partNumbers\":[$numbers]}" "$url/uploads/parts" |
    python3 -c "import json, sys; [print(n, u) for n, u in json.load(sys.stdin)['urls'].items()]" >"$work/parts.txt"
  # shellcheck disable=SC2016
  awk -v f="$work/big.local" -v p="$part" '{ print $1, $2, f, p }' "$work/parts.txt" |
    xargs -P 4 -L 1 sh -c 'e="$(dd if="$2" bs="$3" skip="$(($0 - 1))" count=1 status=none |
      curl -fsS -o /dev/null -w "%header{etag}" -X PUT --data-binary @- "$1")" && echo "$0 $e"' >"$work/etags.txt"
  parts="$(python3 -c "
import json, sys
print(json.dumps([{'partNumber': int(n), 'etag': e} for n, e in (l.split() for l in open(sys.argv[1]))]))" "$work/etags.txt")"
  api -X POST -H 'Content-Type: application/json' -d "{\"blobKey\":\"$key\",\"parts\":$parts}" "$url/uploads/complete" >/dev/null
  api -X POST -H 'Content-Type: application/json' \
    -d "{\"parentId\":\"root\",\"kind\":\"file\",\"blobKey\":\"$key\",\"name\":\"$name\",\"clientId\":\"$name\"}" "$url/items" >/dev/null
}
curl_up=()
for run in $(seq 1 "$runs"); do
  t="$(now)"; curl_upload "curl-$run.bin"; curl_up+=("$(elapsed "$t")")
done
curl_up_s="$(printf '%s\n' "${curl_up[@]}" | median)"
big_in=()
for run in $(seq 1 "$runs"); do
  t="$(now)"; cp "$work/big.local" "$mnt/in-$run.bin"
  on_service "in-$run.bin" "$((big_mib * 1048576))" >/dev/null
  big_in+=("$(elapsed "$t")")
done
big_in_s="$(printf '%s\n' "${big_in[@]}" | median)"
echo "${big_mib} MiB copied in until committed: ${big_in_s}s, of which the drive waits 2 s for the file to rest;" \
  "curl uploading the same bytes ${curl_up_s}s: ratio $(ratio "$big_in_s" "$curl_up_s")," \
  "$(ratio "$(echo "$big_in_s - 2" | bc -l)" "$curl_up_s") without the wait (goal <= 1.2)"

# --- Memory and idle CPU -----------------------------------------------------------------------------
rss="$(awk '/VmRSS/ { print $2 }' "/proc/$drive_pid/status")"
ticks() { awk '{ print $14 + $15 }' "/proc/$drive_pid/stat"; }
before="$(ticks)"; sleep 60; after="$(ticks)"
echo "zarvofs: resident ${rss} KiB over $(find "$mnt" | wc -l) items;" \
  "CPU over an idle minute $(ratio "$((after - before))" "$(getconf CLK_TCK)")s (goal about 0)"
