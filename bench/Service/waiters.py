"""Holds many waits for changes open on raw sockets, then times one commit waking them all."""
import json, os, selectors, socket, sys, time, urllib.parse, urllib.request

url, password = os.environ["TANDRY_URL"], os.environ["TANDRY_PASSWORD"]
pid, count = int(os.environ["SERVICE_PID"]), int(os.environ["WAITERS"])
host, port = urllib.parse.urlsplit(url).hostname, urllib.parse.urlsplit(url).port
client = {"X-Tandry-Client": "private-files-1", "Content-Type": "application/json"}


def call(method, path, body=None, token=None):
    headers = dict(client)
    if token:
        headers["Authorization"] = "Bearer " + token
    data = json.dumps(body).encode() if body is not None else None
    with urllib.request.urlopen(urllib.request.Request(url + path, data=data, headers=headers, method=method),
                                timeout=60) as r:
        return json.load(r)


def resident_kib():
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def cpu_seconds():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


token = call("POST", "/auth/login", {"email": "bench@localhost", "password": password})["token"]
seq = call("GET", "/changes/wait?since=0&timeout=1", token=token)["seq"]
before = resident_kib()
request = (f"GET /changes/wait?since={seq}&timeout=60 HTTP/1.1\r\nHost: {host}\r\n"
           f"X-Tandry-Client: private-files-1\r\nAuthorization: Bearer {token}\r\n\r\n").encode()
selector = selectors.DefaultSelector()
sockets = []
for _ in range(count):
    s = socket.create_connection((host, port))
    s.sendall(request)
    s.setblocking(False)
    selector.register(s, selectors.EVENT_READ)
    sockets.append(s)
end = time.monotonic() + 60
while call("GET", "/__test/held")["held"] < count:
    if time.monotonic() > end:
        sys.exit("bench: the service did not hold every wait")
    time.sleep(0.05)
held = resident_kib()
cpu0, t0 = cpu_seconds(), time.monotonic()
time.sleep(10)
idle_cpu = (cpu_seconds() - cpu0) / (time.monotonic() - t0)

start = time.monotonic()
call("POST", "/items", {"parentId": "root", "kind": "folder", "name": "wake"}, token=token)
answered, last = 0, None
while answered < count and time.monotonic() < start + 30:
    for key, _ in selector.select(timeout=1):
        data = key.fileobj.recv(65536)
        if b"\r\n\r\n" in data or not data:
            selector.unregister(key.fileobj)
            answered += 1
            last = time.monotonic()
woken = (last - start) if last else float("inf")
print(f"{count} waiting clients on one instance: resident {before / 1024:.1f} MiB before, "
      f"{held / 1024:.1f} MiB while they wait ({(held - before) / count:.1f} KiB each); "
      f"CPU while idle {idle_cpu * 100:.3f} % of a core")
print(f"one commit -> all {answered} answered in {woken * 1000:.0f} ms (goal <= 1000 ms)")
for s in sockets:
    s.close()
