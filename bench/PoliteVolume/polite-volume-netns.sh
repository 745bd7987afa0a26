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
# The link is the one the governor's own demo runs over.
TANDRY_POLITE_DEMO=PoliteVolume exec "$(dirname "$0")/../PoliteUploads/polite-uploads-netns.sh" "$@"
