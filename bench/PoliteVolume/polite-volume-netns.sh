#!/bin/sh
# Polite uploads as the drive runs them, on a shaped link: the local service runs in one network
# namespace, the drive (its engine and volume, activated as the file-system program does) in
# another, joined by a veth pair. What arrives at the service's side passes a token-bucket queue
# (tbf, through an ifb device) with a deep buffer, as at a slow router, so a saturated link builds
# queueing delay that the sender's own small-queue limits don't hide. Prints what the drive's status
# and pacer showed on every pass, and whether uploads held back and then went back to full speed.
# Needs root, ip, tc (tbf); skips otherwise. Usage: polite-volume-netns.sh BUILD_DIR [RATE_MBIT] [SHAPED_S] [FREE_S]
set -eu
case "${1:-}" in
  -h|--help)
    echo "Usage: polite-volume-netns.sh BUILD_DIR [RATE_MBIT] [SHAPED_S] [FREE_S]"
    echo
    echo "Runs the drive's polite uploads over a link shaped to RATE_MBIT (2) for SHAPED_S seconds (40),"
    echo "then unshaped for FREE_S seconds (100), and prints what the drive's status and pacer showed."
    echo "Needs root, ip and tc; BUILD_DIR must hold tandry-dev-service and bench_PoliteVolume."
    exit 0 ;;
esac
BUILD=${1:?build folder}
RATE_MBIT=${2:-2}
SHAPED=${3:-40}
FREE=${4:-100}
SERVICE="$BUILD/DevService/tandry-dev-service"
DEMO="$BUILD/bench/PoliteVolume/bench_PoliteVolume"
[ -x "$SERVICE" ] && [ -x "$DEMO" ] || { echo "build tandry-dev-service and bench_PoliteVolume first"; exit 2; }
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null || ! command -v tc >/dev/null; then
  echo "skipped: needs root with ip and tc to make network namespaces"; exit 0
fi
A=tandry-vol-$$; B=tandry-vsv-$$; DATA=$(mktemp -d)
cleanup() {
  [ -n "${SVC_PID:-}" ] && kill "$SVC_PID" 2>/dev/null || true
  ip netns del "$A" 2>/dev/null || true; ip netns del "$B" 2>/dev/null || true; rm -rf "$DATA"
}
trap cleanup EXIT INT TERM
if ! ip netns add "$A" 2>/dev/null || ! ip netns add "$B" 2>/dev/null; then
  echo "skipped: this machine can't make network namespaces"; exit 0
fi
ip link add tva-$$ type veth peer name tvb-$$
ip link set tva-$$ netns "$A"; ip link set tvb-$$ netns "$B"
# Loopback-range addresses (the client speaks plain http only to loopback hosts); the namespaces'
# own loopback stays down so these addresses route over the veth pair.
ip -n "$A" addr add 127.213.0.1/24 dev tva-$$; ip -n "$B" addr add 127.213.0.2/24 dev tvb-$$
ip -n "$A" link set tva-$$ up; ip -n "$B" link set tvb-$$ up
ip netns exec "$A" sysctl -qw net.ipv4.conf.all.route_localnet=1 "net.ipv4.conf.tva-$$.route_localnet=1"
ip netns exec "$B" sysctl -qw net.ipv4.conf.all.route_localnet=1 "net.ipv4.conf.tvb-$$.route_localnet=1"
ip -n "$B" link add ivb-$$ type ifb; ip -n "$B" link set ivb-$$ up
tc -n "$B" qdisc add dev tvb-$$ handle ffff: ingress
tc -n "$B" filter add dev tvb-$$ parent ffff: protocol all u32 match u32 0 0 action mirred egress redirect dev ivb-$$
# Windows big enough to fill the queue, as on a long path, and a loss-based congestion control (reno)
# (the kind that fills queues, as most uploads meet it), not the kernel default here.
ip netns exec "$A" sysctl -qw net.ipv4.tcp_slow_start_after_idle=0
ip -n "$A" route replace 127.213.0.0/24 dev tva-$$ src 127.213.0.1 congctl reno
ip netns exec "$B" sysctl -qw net.ipv4.tcp_rmem="4096 4194304 16777216"
tc -n "$B" qdisc add dev ivb-$$ root tbf rate "${RATE_MBIT}mbit" burst 32kb latency 1500ms
"$SERVICE" --data "$DATA" --add-account demo@example.com --password "polite-demo-pw" >/dev/null
ip netns exec "$B" "$SERVICE" --data "$DATA" --listen 127.213.0.2 --port 443 --part-size 8388608 >/dev/null &
SVC_PID=$!
sleep 1
LINK_BYTES=$((RATE_MBIT * 125000))
echo "link: tbf ${RATE_MBIT} Mbit/s (${LINK_BYTES} B/s), queue up to 1.5 s; shaped ${SHAPED} s, then free ${FREE} s"
ip netns exec "$A" "$DEMO" --url http://127.213.0.2:443 --email demo@example.com --password polite-demo-pw \
  --link-bytes "$LINK_BYTES" --shape-netns "$B" --shape-dev "ivb-$$" --shaped-seconds "$SHAPED" --free-seconds "$FREE"
