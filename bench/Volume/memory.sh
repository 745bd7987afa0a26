#!/usr/bin/env bash
# Resident memory of an idle zarvofs over a big account: the local service gets 100,000 items
# (100 folders of 1,000 empty files, made through the API), the drive mounts, `ls -lR` lists them
# all, the drive rests 30 s, and its highest resident memory over the next 30 s (the passes a
# resting drive still runs included) prints beside the same drive's over the empty account
# measured in the same run (after the same rest), the file list's share at 200 bytes an item, and
# the goal. The bench's files live in /dev/shm when it exists, so that making
# the account is quick; zarvofs's memory does not depend on it.
# Usage: [BENCH_ITEMS=100000 BENCH_REST=30 BENCH_WATCH=30 BENCH_HOLD=s] bench/Volume/memory.sh [build folder, default build/release]
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set /p' "$0" | sed -e '/^set /d' -e 's/^# \{0,1\}//'; exit 0 ;; esac

[ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm
. "$(dirname "$0")/common.sh"

items="${BENCH_ITEMS:-100000}"
rest="${BENCH_REST:-30}"
watch="${BENCH_WATCH:-30}"
folders=100
per_folder="$(((items + folders - 1) / folders))"

resident() {
  awk '/^(VmRSS|RssAnon|RssFile|RssShmem|Threads):/ { v[$1] = $2 } END {
    printf "%d MiB (heap and stacks %d MiB, mapped files %d MiB; %d threads)",
      v["VmRSS:"] / 1024, v["RssAnon:"] / 1024, (v["RssFile:"] + v["RssShmem:"]) / 1024, v["Threads:"] }' \
    "/proc/$drive_pid/status"
}
rss_mib() { awk '/^VmRSS:/ { print int($2 / 1024) }' "/proc/$drive_pid/status"; }
# Rests, then watches: sets peak_rss and peak (the breakdown at the highest sample).
rest_and_watch() {
  sleep "$rest"
  peak_rss=0 peak=""
  for _ in $(seq 1 "$watch"); do
    local now_rss
    now_rss="$(rss_mib)"
    if [ "$now_rss" -gt "$peak_rss" ]; then peak_rss="$now_rss" peak="$(resident)"; fi
    sleep 1
  done
}

echo "zarvofs memory benchmark, load average at start $(load)"
settled
ls -lR "$mnt" >/dev/null
rest_and_watch
empty_rss="$peak_rss" empty="$peak"

# Made while the drive is stopped, so that it mounts over the whole account as a user's would.
stop_drive
t="$(now)"
TANDRY_URL="$url" TANDRY_TOKEN="$token" python3 - "$folders" "$per_folder" <<'PY'
import http.client, json, os, sys, threading, urllib.parse

url = urllib.parse.urlsplit(os.environ["TANDRY_URL"])
headers = {"X-Tandry-Client": "private-files-1", "Authorization": "Bearer " + os.environ["TANDRY_TOKEN"],
           "Content-Type": "application/json"}
folders, per_folder = int(sys.argv[1]), int(sys.argv[2])

def call(connection, method, path, body=None, extra=None):
    connection.request(method, path, body=json.dumps(body) if body is not None else None,
                       headers=dict(headers, **(extra or {})))
    reply = connection.getresponse()
    data = reply.read()
    if reply.status >= 300:
        sys.exit("bench: %s %s answered %d: %s" % (method, path, reply.status, data[:200]))
    return json.loads(data) if data else {}

connection = http.client.HTTPConnection(url.hostname, url.port)
top = call(connection, "POST", "/items", {"parentId": "root", "kind": "folder", "name": "memory"})["item"]["id"]
parents = [call(connection, "POST", "/items", {"parentId": top, "kind": "folder", "name": "d%03d" % f})["item"]["id"]
           for f in range(folders)]

def fill(share):
    connection = http.client.HTTPConnection(url.hostname, url.port)
    for parent in share:
        for start in range(0, per_folder, 100):
            count = min(100, per_folder - start)
            uploads = call(connection, "POST", "/uploads/batch", {"sizes": [0] * count})["uploads"]
            for upload in uploads:
                target = urllib.parse.urlsplit(upload["url"])
                connection.request("PUT", target.path + "?" + target.query, body=b"",
                                   headers={"Content-Length": "0"})
                reply = connection.getresponse()
                reply.read()
                if reply.status >= 300:
                    sys.exit("bench: a blob upload answered %d" % reply.status)
            batch = [{"parentId": parent, "kind": "file", "name": "f%05d.txt" % (start + i),
                      "blobKey": u["blobKey"], "clientId": "%s-%d" % (parent, start + i)}
                     for i, u in enumerate(uploads)]
            for result in call(connection, "POST", "/items/batch", {"items": batch})["results"]:
                if "item" not in result:
                    sys.exit("bench: an item was refused: %s" % result)

threads = [threading.Thread(target=fill, args=(parents[n::8],)) for n in range(8)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
PY
made="$(elapsed "$t")"
start_drive
t="$(now)"
files=$((folders * per_folder))
for _ in $(seq 1 600); do
  [ "$(find "$mnt/memory" -type f 2>/dev/null | wc -l)" -ge "$files" ] && break
  sleep 1
done
synced="$(elapsed "$t")"
t="$(now)"
listed="$(ls -lR "$mnt" | grep -c '^-' || true)"
list_s="$(elapsed "$t")"
settled
rest_and_watch
full_rss="$peak_rss" full="$peak"

printf 'account of %d items made in %.1f s, on the mounted drive %.1f s after it started;' \
  "$((files + folders + 1))" "$made" "$synced"
printf ' ls -lR listed %d files in %.2f s\n' "$listed" "$list_s"
echo "zarvofs idle resident memory, the highest over ${watch} s after ${rest} s at rest:"
echo "  over ${listed} files: ${full}"
echo "  over the empty account, same run: ${empty}"
echo "  difference $((full_rss - empty_rss)) MiB; the file list at 200 bytes an item" \
  "$((listed * 200 / 1048576)) MiB (goal <= 80 MiB at 100,000 items; load $(load))"
# BENCH_HOLD=seconds keeps the drive mounted that long after the figures, for a look inside it.
if [ -n "${BENCH_HOLD:-}" ]; then
  echo "holding: zarvofs is process $drive_pid, mounted at $mnt"
  sleep "$BENCH_HOLD"
fi
