#!/usr/bin/env python3
"""Waits in one process for what the volume benchmarks wait for, so a wait costs one start-up and
not one per check: a timed row then measures the drive, not the bench.

  wait-for.py on-service NAME SIZE      prints the id of NAME in the top folder once it has SIZE bytes
  wait-for.py count FOLDER N            returns once the top folder FOLDER holds N items
  wait-for.py settled STATUS_FILE       returns once the drive has no uploads or changes pending
  wait-for.py gone NAME                 returns once the top folder holds nothing named NAME
  wait-for.py file-size PATH SIZE       returns once the local file PATH has SIZE bytes
  wait-for.py files FOLDER N SIZE       returns once the local FOLDER holds N files of SIZE bytes

The service's address and token come from TANDRY_URL and TANDRY_TOKEN (the last two forms read
only the local disk: the served folder of another drive program). Gives up after 5 minutes
(BENCH_WAIT_SECONDS) with exit status 1.
"""
import json
import os
import sys
import time
import urllib.parse
import urllib.request

DEADLINE = time.monotonic() + int(os.environ.get("BENCH_WAIT_SECONDS", "300"))
INTERVAL = 0.02


def api(path):
    request = urllib.request.Request(os.environ["TANDRY_URL"] + path, headers={
        "X-Tandry-Client": "private-files-1", "Authorization": "Bearer " + os.environ["TANDRY_TOKEN"]})
    with urllib.request.urlopen(request, timeout=60) as reply:
        return json.load(reply)


def children(folder):
    cursor = None
    while True:
        query = {"limit": "1000"}
        if cursor:
            query["cursor"] = cursor
        page = api("/items/%s/children?%s" % (folder, urllib.parse.urlencode(query)))
        yield from page["items"]
        cursor = page.get("nextCursor")
        if not cursor:
            return


def until(check):
    while time.monotonic() < DEADLINE:
        try:
            found = check()
        except TimeoutError:
            # The service is busy (a folder of 100,000 files going at once): ask again, the
            # deadline still holds.
            found = None
        if found is not None:
            return found
        time.sleep(INTERVAL)
    sys.exit(1)


def on_service(name, size):
    return next((i["id"] for i in children("root") if i["name"] == name and i["size"] == size), None)


def count(name, wanted):
    folder = next((i["id"] for i in children("root") if i["name"] == name), None)
    if folder is None:
        return None
    return True if sum(1 for _ in children(folder)) >= wanted else None


def settled(path):
    try:
        with open(path) as f:
            status = json.load(f)
    except (OSError, ValueError):
        return None
    return True if status.get("pendingUploads") == 0 and status.get("pendingChanges") == 0 else None


def gone(name):
    return None if any(i["name"] == name for i in children("root")) else True


def file_size(path, size):
    try:
        return True if os.stat(path).st_size == size else None
    except OSError:
        return None


def files(folder, wanted, size):
    try:
        with os.scandir(folder) as entries:
            found = sum(1 for e in entries if e.is_file() and e.stat().st_size == size)
    except OSError:
        return None
    return True if found >= wanted else None


def main(args):
    if args[:1] == ["on-service"] and len(args) == 3:
        print(until(lambda: on_service(args[1], int(args[2]))))
    elif args[:1] == ["count"] and len(args) == 3:
        until(lambda: count(args[1], int(args[2])))
    elif args[:1] == ["settled"] and len(args) == 2:
        until(lambda: settled(args[1]))
    elif args[:1] == ["gone"] and len(args) == 2:
        until(lambda: gone(args[1]))
    elif args[:1] == ["file-size"] and len(args) == 3:
        until(lambda: file_size(args[1], int(args[2])))
    elif args[:1] == ["files"] and len(args) == 4:
        until(lambda: files(args[1], int(args[2]), int(args[3])))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
