# A developer session, as scripts/run, the benchmarks and the desktop tests need one: a session
# bus with an unlocked keyring, the local service, and an account signed in through the service's
# sign-in page with its token in the keyring. The sign-in and the keyring item are the app's own
# (tandry-dev-session), so no script repeats them.
#
# Sourced. `dev_session_init BUILD_DIR` first. Every daemon started here is noted and ended by
# `dev_session_stop`, last started first: call it from the script's exit trap. Functions return
# non-zero on failure, with a message on standard error.
#
# Commands run through `dev_session_as` (an array, empty by default) when set: e.g. (as_user) to
# start the bus and keyring as another person, or a function that sets a computer's environment.

# dev_session_init BUILD_DIR: the programs of that build; starts nothing.
dev_session_init() {
  dev_session_service="$1/DevService/tandry-dev-service"
  dev_session_tool="$1/Tandry/DevSession/tandry-dev-session"
  dev_session_pids=()
  dev_session_as=()
  dev_session_service_pid=""
  dev_session_bus_pid=""
}

# Ends every process started here, last first, and waits for those that are this shell's children.
dev_session_stop() {
  local i pid
  for ((i = ${#dev_session_pids[@]} - 1; i >= 0; i--)); do
    pid="${dev_session_pids[i]}"
    kill "$pid" 2>/dev/null || continue
    wait "$pid" 2>/dev/null || true
  done
  # Daemons that forked are no children of ours: give them their moment to go, then make sure.
  for pid in "${dev_session_pids[@]}"; do
    for _ in $(seq 1 50); do
      dev_session_running "$pid" || break
      sleep 0.1
    done
    if dev_session_running "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  dev_session_pids=()
  dev_session_service_pid="" dev_session_bus_pid=""
}

# Whether the process runs (an ended one that nobody reaped yet does not).
dev_session_running() {
  local state
  state="$(ps -o stat= -p "$1" 2>/dev/null)" || return 1
  [ -n "$state" ] && [ "${state#Z}" = "$state" ]
}

# dev_session_bus [ADDRESS]: a session bus of its own (at ADDRESS, e.g. unix:path=…/bus, else
# one of its choosing), exported as DBUS_SESSION_BUS_ADDRESS.
dev_session_bus() {
  local address pid
  { read -r address && read -r pid; } < <("${dev_session_as[@]}" dbus-daemon --session --fork --nosyslog \
    --print-address=1 --print-pid=1 ${1:+--address="$1"} 2>/dev/null) || {
    echo "dev-session: the session bus did not start" >&2
    return 1
  }
  dev_session_pids+=("$pid")
  dev_session_bus_pid="$pid"
  export DBUS_SESSION_BUS_ADDRESS="$address"
}

# dev_session_keyring PASSWORD [DATA_DIR]: gnome-keyring's Secret Service on the session bus,
# unlocked with PASSWORD; its files live in DATA_DIR/keyrings (XDG_DATA_HOME's when none given).
# It would end with its bus, but is ended by itself too: a bus not started here outlives us.
dev_session_keyring() {
  local password=$1 data=${2:-}
  printf '%s' "$password" | "${dev_session_as[@]}" env ${data:+XDG_DATA_HOME="$data"} \
    gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  # The daemon may take its name on the bus after its first process returned.
  local pid=""
  for _ in $(seq 1 100); do
    pid="$("${dev_session_as[@]}" dbus-send --session --print-reply --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets \
      2>/dev/null | sed -n 's/^ *uint32 //p' || true)"
    [ -n "$pid" ] && break
    sleep 0.1
  done
  if [ -z "$pid" ]; then
    echo "dev-session: no keyring answered on the session bus within 10 seconds" >&2
    return 1
  fi
  dev_session_pids+=("$pid")
}

# dev_session_start_service LOG ARGS...: the local service with ARGS (--port and --data or
# --settings at least); its standard output goes to LOG, its standard error stays ours. Returns
# once it listens, setting `url` and `dev_session_service_pid`; else 1 when it stopped (it said
# why on standard error), 2 when it did not listen within 30 seconds.
dev_session_start_service() {
  local log=$1
  shift
  : >"$log"
  # Appended, so that the caller may send the service's standard error to the same file.
  "$dev_session_service" "$@" >>"$log" &
  dev_session_service_pid=$!
  dev_session_pids+=("$dev_session_service_pid")
  url=""
  for _ in $(seq 1 300); do
    url="$(sed -n 's/^listening on //p' "$log" | head -n 1)"
    [ -n "$url" ] && return 0
    kill -0 "$dev_session_service_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 2
}

# dev_session_add_account EMAIL PASSWORD RECORDS...: makes the account (or sets its password) in
# the service's records (RECORDS: --data DIR or --settings FILE). The password goes on standard
# input, never on a command line others can read.
dev_session_add_account() {
  local email=$1 password=$2
  shift 2
  printf '%s\n' "$password" | "$dev_session_service" "$@" --add-account "$email" --password - >/dev/null
}

# dev_session_sign_in EMAIL PASSWORD [DEVICE]: signs in at $url through the service's sign-in page,
# as the app does; sets `token` (not stored: see dev_session_store_token).
dev_session_sign_in() {
  token="$(printf '%s\n' "$2" | ZARVO_API="$url" "$dev_session_tool" sign-in "$1" ${3:+"$3"})"
}

# dev_session_store_token: keeps `token` in the keyring, where the app and the drive read it.
dev_session_store_token() {
  printf '%s\n' "$token" | "${dev_session_as[@]}" "$dev_session_tool" store
}

# dev_session_token [--accepted]: prints the keyring's token (with --accepted, only one the
# service at $url takes); fails when there is none.
dev_session_token() {
  ZARVO_API="${url:-}" "${dev_session_as[@]}" "$dev_session_tool" token "$@"
}
