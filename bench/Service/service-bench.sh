#!/usr/bin/env bash
# Runs bench_Service with a throwaway PostgreSQL cluster for its PostgreSQL rows.
#   bench/Service/service-bench.sh BUILD_DIR [FILES] [CLIENTS]
set -euo pipefail
case "${1:-}" in
  -h|--help)
    echo "Usage: bench/Service/service-bench.sh BUILD_DIR [FILES] [CLIENTS]"
    echo "Runs bench_Service of BUILD_DIR with a throwaway PostgreSQL cluster for its PostgreSQL rows."
    exit 0 ;;
esac
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:?usage: service-bench.sh BUILD_DIR [FILES] [CLIENTS]}"
shift
dir="$(mktemp -d "${TMPDIR:-/tmp}/tandry-bench-postgres-XXXXXX")"
trap '"$root/scripts/postgres" stop "$dir"' EXIT
ZARVO_TEST_POSTGRES="$("$root/scripts/postgres" start "$dir")" "$build/bench/Service/bench_Service" "$@"
