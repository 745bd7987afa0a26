"""Times changes made on one mount until another mount of the same account shows them.

A thread waits at the service for each change (GET /changes/wait) and notes when each commit
landed; the main thread makes a change on one side and polls the other side until it shows.
"""
import json, os, statistics, sys, threading, time, urllib.request

url, token = os.environ["TANDRY_URL"], os.environ["TANDRY_TOKEN"]
a, b, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])


def call(path):
    request = urllib.request.Request(url + path, headers={
        "X-Tandry-Client": "private-files-1", "Authorization": "Bearer " + token})
    with urllib.request.urlopen(request, timeout=70) as r:
        return json.load(r)


class Commits(threading.Thread):
    """Notes the time of each move of the account's change number."""

    def __init__(self):
        super().__init__(daemon=True)
        self.lock = threading.Condition()
        self.seq = call("/changes/wait?since=0&timeout=1")["seq"]
        self.times = {}  # change number -> when it was seen

    def run(self):
        while True:
            answer = call(f"/changes/wait?since={self.seq}&timeout=50")
            now = time.monotonic()
            with self.lock:
                if answer["changed"]:
                    for n in range(self.seq + 1, answer["seq"] + 1):
                        self.times[n] = now
                    self.seq = answer["seq"]
                    self.lock.notify_all()

    def mark(self):
        with self.lock:
            return self.seq

    def first_after(self, mark, limit=60):
        """When the first commit after `mark` was seen."""
        end = time.monotonic() + limit
        with self.lock:
            while self.seq <= mark:
                self.lock.wait(max(0.0, end - time.monotonic()))
                if time.monotonic() > end:
                    return None
            return self.times[mark + 1]


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def same_bytes(path, expected, piece=1 << 20):
    """Reads `path` as programs do, a piece at a time (one read of the whole file costs the reader
    itself far more than the drive under load: its buffer is faulted in page by page), and says
    whether it holds exactly `expected`."""
    try:
        with open(path, "rb", buffering=0) as f:
            view = memoryview(expected)
            at = 0
            while True:
                got = f.read(piece)
                if not got:
                    return at == len(expected)
                if view[at:at + len(got)] != got:
                    return False
                at += len(got)
    except OSError:
        return False


def until(check, limit=60):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if check():
            return time.monotonic()
        time.sleep(0.005)
    return None


commits = Commits()
commits.start()


def timed(kind, change, check, rows):
    mark = commits.mark()
    start = time.monotonic()
    change()
    shown = until(check)
    committed = commits.first_after(mark)
    if shown is None or committed is None:
        print(f"  {kind}: never shown", file=sys.stderr)
        rows.append((kind, float("inf"), float("inf")))
        return
    rows.append((kind, shown - start, max(0.0, shown - committed)))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def run(src, dst, label):
    rows = []
    for i in range(rounds):
        kind = ("create", "edit", "rename", "delete")[i % 4]
        n = i // 4
        name, renamed = f"push-{label}-{n}.txt", f"push-{label}-{n}-renamed.txt"
        body = f"round {n} from {label}".encode()
        if kind == "create":
            timed(kind, lambda: write(os.path.join(src, name), body),
                  lambda: read(os.path.join(dst, name)) == body, rows)
        elif kind == "edit":
            edited = body + b", edited"
            timed(kind, lambda: write(os.path.join(src, name), edited),
                  lambda: read(os.path.join(dst, name)) == edited, rows)
        elif kind == "rename":
            timed(kind, lambda: os.rename(os.path.join(src, name), os.path.join(src, renamed)),
                  lambda: read(os.path.join(dst, renamed)) is not None and read(os.path.join(dst, name)) is None,
                  rows)
        else:
            timed(kind, lambda: os.remove(os.path.join(src, renamed)),
                  lambda: read(os.path.join(dst, renamed)) is None, rows)
    big = os.urandom(64 << 20)
    # When the name showed, apart from when its bytes read back whole: the rest is the first fetch.
    named = {}
    def big_shows():
        path = os.path.join(dst, f"push-{label}-big.bin")
        if "at" not in named and os.path.exists(path):
            named["at"] = time.monotonic()
        if "at" not in named:
            return False
        started = time.monotonic()
        same = same_bytes(path, big)
        named["read"] = time.monotonic() - started
        return same
    timed("64 MiB", lambda: write(os.path.join(src, f"push-{label}-big.bin"), big), big_shows, rows)
    small = [r for r in rows if r[0] != "64 MiB"]
    def q(values, p):
        values = sorted(values)
        return values[min(len(values) - 1, int(round(p * (len(values) - 1))))]
    from_commit = [r[2] for r in small]
    from_op = [r[1] for r in small]
    print(f"{label}: {len(small)} changes, commit -> shown: median {statistics.median(from_commit):.3f} s, "
          f"p99 {q(from_commit, 0.99):.3f} s (goals <= 1 s, <= 2 s); operation -> shown: median "
          f"{statistics.median(from_op):.3f} s, p99 {q(from_op, 0.99):.3f} s")
    for kind in ("create", "edit", "rename", "delete"):
        values = [r[2] for r in small if r[0] == kind]
        if values:
            print(f"  {kind:7s} commit -> shown median {statistics.median(values):.3f} s, max {max(values):.3f} s")
    # The same reader on a local copy of the bytes, in the page cache: what the reader costs itself.
    local = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"push-local-{os.getpid()}.bin")
    write(local, big)
    started = time.monotonic()
    same_bytes(local, big)
    local_read = time.monotonic() - started
    os.remove(local)
    last = rows[-1]
    print(f"  64 MiB  commit -> shown with its bytes {last[2]:.3f} s (goal <= 2 s); operation -> shown {last[1]:.3f} s;"
          f" its last whole read took {named.get('read', float('nan')):.3f} s (the same read of a local file {local_read:.3f} s)")


run(a, b, "A to B")
run(b, a, "B to A")
