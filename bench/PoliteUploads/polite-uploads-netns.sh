#!/bin/sh
# Polite uploads on a shaped link: the local service runs in one network namespace, the uploader
# in another, joined by a veth pair. What arrives at the service's side passes a token-bucket queue
# (tbf, through an ifb device) with a deep buffer, as at a slow router, so a saturated link builds
# queueing delay that the sender's own small-queue limits don't hide. Prints what the governor saw on every pass.
# TANDRY_POLITE_DEMO=PoliteVolume runs the whole drive's demo instead of the governor's alone.
# Needs root, ip, tc (tbf). Usage: polite-uploads-netns.sh BUILD_DIR [RATE_MBIT] [SHAPED_S] [FREE_S]
set -eu
case "${1:-}" in -h|--help) sed -n '2,/^set /p' "$0" | sed -e '/^set /d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
BUILD=${1:?build folder}
RATE_MBIT=${2:-2}
SHAPED=${3:-40}
FREE=${4:-100}
SERVICE="$BUILD/DevService/tandry-dev-service"
DEMO_NAME=${TANDRY_POLITE_DEMO:-PoliteUploads}
case "$DEMO_NAME" in PoliteUploads|PoliteVolume) ;; *) echo "TANDRY_POLITE_DEMO: PoliteUploads or PoliteVolume"; exit 2 ;; esac
DEMO="$BUILD/bench/$DEMO_NAME/bench_$DEMO_NAME"
[ -x "$SERVICE" ] && [ -x "$DEMO" ] || { echo "build tandry-dev-service and bench_$DEMO_NAME first"; exit 2; }
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null || ! command -v tc >/dev/null; then
  echo "skipped: needs root with ip and tc to make network namespaces"; exit 0
fi
A=tandry-up-$$; B=tandry-svc-$$; DATA=$(mktemp -d)
cleanup() {
  [ -n "${SVC_PID:-}" ] && kill "$SVC_PID" 2>/dev/null || true
  ip netns del "$A" 2>/dev/null || true; ip netns del "$B" 2>/dev/null || true; rm -rf "$DATA"
}
trap cleanup EXIT INT TERM
if ! ip netns add "$A" 2>/dev/null || ! ip netns add "$B" 2>/dev/null; then
  echo "skipped: this machine can't make network namespaces"; exit 0
fi
ip link add tpa-$$ type veth peer name tpb-$$
ip link set tpa-$$ netns "$A"; ip link set tpb-$$ netns "$B"
# Loopback-range addresses (the client speaks plain http only to loopback hosts); the namespaces'
# own loopback stays down so these addresses route over the veth pair.
ip -n "$A" addr add 127.213.0.1/24 dev tpa-$$; ip -n "$B" addr add 127.213.0.2/24 dev tpb-$$
ip -n "$A" link set tpa-$$ up; ip -n "$B" link set tpb-$$ up
ip netns exec "$A" sysctl -qw net.ipv4.conf.all.route_localnet=1 "net.ipv4.conf.tpa-$$.route_localnet=1"
ip netns exec "$B" sysctl -qw net.ipv4.conf.all.route_localnet=1 "net.ipv4.conf.tpb-$$.route_localnet=1"
ip -n "$B" link add ifb-$$ type ifb; ip -n "$B" link set ifb-$$ up
tc -n "$B" qdisc add dev tpb-$$ handle ffff: ingress
tc -n "$B" filter add dev tpb-$$ parent ffff: protocol all u32 match u32 0 0 action mirred egress redirect dev ifb-$$
# Windows big enough to fill the queue, as on a long path, and a loss-based congestion control (reno)
# (the kind that fills queues, as most uploads meet it), not the kernel default here.
ip netns exec "$A" sysctl -qw net.ipv4.tcp_slow_start_after_idle=0
ip -n "$A" route replace 127.213.0.0/24 dev tpa-$$ src 127.213.0.1 congctl reno
ip netns exec "$B" sysctl -qw net.ipv4.tcp_rmem="4096 4194304 16777216"
tc -n "$B" qdisc add dev ifb-$$ root tbf rate "${RATE_MBIT}mbit" burst 32kb latency 1500ms
"$SERVICE" --data "$DATA" --add-account demo@example.com --password "polite-demo-pw" >/dev/null
ip netns exec "$B" "$SERVICE" --data "$DATA" --listen 127.213.0.2 --port 443 --part-size 8388608 >/dev/null &
SVC_PID=$!
sleep 1
LINK_BYTES=$((RATE_MBIT * 125000))
echo "link: tbf ${RATE_MBIT} Mbit/s (${LINK_BYTES} B/s), queue up to 1.5 s; shaped ${SHAPED} s, then free ${FREE} s"
ip netns exec "$A" "$DEMO" --url http://127.213.0.2:443 --email demo@example.com --password polite-demo-pw \
  --link-bytes "$LINK_BYTES" --shape-netns "$B" --shape-dev "ifb-$$" --shaped-seconds "$SHAPED" --free-seconds "$FREE"
