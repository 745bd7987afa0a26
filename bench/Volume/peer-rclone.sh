# The same rows through another drive program, for a figure to stand beside each of ours: rclone
# mounting a WebDAV remote that `rclone serve webdav` offers on loopback from a local folder (the
# peer's "service"), with a full file cache and no write-back wait. Sourced by run.sh after
# common.sh when BENCH_PEER=rclone; installs rclone when it is missing.
# Sets peer_root (the served folder), peer_url and peer_mnt; start_peer and stop_peer mount and
# unmount it.

if ! command -v rclone >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y rclone >/dev/null
fi

peer_root="$work/peer-root" peer_mnt="$work/peer" peer_cache="$work/peer-cache"
mkdir -p "$peer_root" "$peer_mnt"
peer_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
peer_url="http://127.0.0.1:$peer_port"
# Files are put into the served folder behind the server's back: it lists the folder afresh each time.
rclone serve webdav "$peer_root" --addr "127.0.0.1:$peer_port" --config /dev/null --dir-cache-time 0s \
  >"$work/peer-serve.log" 2>&1 &
peer_serve_pid=$!
also_on_exit+=("kill $peer_serve_pid 2>/dev/null; wait $peer_serve_pid 2>/dev/null")
for _ in $(seq 1 300); do
  curl -fsS -o /dev/null -X PROPFIND -H 'Depth: 0' "$peer_url/" 2>/dev/null && break
  sleep 0.1
done

# The remote is named by environment variables, so no configuration file is read or written.
export RCLONE_CONFIG_PEER_TYPE=webdav RCLONE_CONFIG_PEER_URL="$peer_url" RCLONE_CONFIG_PEER_VENDOR=other
peer_pid=""
start_peer() {
  rclone mount peer: "$peer_mnt" --config /dev/null --vfs-cache-mode full --vfs-write-back 0s \
    --cache-dir "$peer_cache" >"$work/peer-mount.log" 2>&1 &
  peer_pid=$!
  for _ in $(seq 1 300); do
    mountpoint -q "$peer_mnt" && return
    sleep 0.1
  done
  echo "bench: rclone did not mount" >&2
  tail "$work/peer-mount.log" >&2
  exit 1
}
stop_peer() {
  if [ -n "$peer_pid" ]; then
    fusermount3 -u "$peer_mnt" 2>/dev/null || fusermount3 -u -z "$peer_mnt" 2>/dev/null || true
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
  fi
  peer_pid=""
}
also_on_exit+=("stop_peer")
start_peer

# Returns once the peer's served folder holds FILE at SIZE bytes, or FOLDER N files of SIZE bytes.
peer_has_file() { python3 "$root/bench/Volume/wait-for.py" file-size "$peer_root/$1" "$2"; }
peer_has_files() { python3 "$root/bench/Volume/wait-for.py" files "$peer_root/$1" "$2" "$3"; }
