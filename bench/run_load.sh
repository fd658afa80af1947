#!/usr/bin/env bash
# Network load benchmark: serves a generated base with the built server and
# drives it with nntp_load over loopback.
#
#   bench/run_load.sh BUILD_DIR [BASE_DIR] [-- nntp_load options]
#
# BUILD_DIR must hold orvex, gen_bench_base and nntp_load (this script builds
# nothing). The base (one area of 100,000 messages and 50 of 500) is
# generated into BASE_DIR, or into a temporary directory that is removed at
# the end; an existing base in BASE_DIR is reused, only its configuration is
# written anew for the port. Environment: PORT (default: a free one from
# 20000 up), SERVER_LOG (file for the server's screen output, default
# /dev/null), GEN_OPTS (further gen_bench_base options, e.g. --jam),
# EXTRA_CFG (lines added to the server's configuration, e.g.
# "Headers rfc5536"), COMMANDS (classic or rfc3977: the Commands setting of
# the server; the tests over, artid and mixid of nntp_load compare the two).
# Every wait is bounded; the server is stopped with SIGTERM.
set -eu

usage() { echo "usage: $0 BUILD_DIR [BASE_DIR] [-- nntp_load options]" >&2; exit 2; }
[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd) || usage
shift
base=""
if [ $# -ge 1 ] && [ "$1" != "--" ]; then base=$1; shift; fi
if [ $# -ge 1 ]; then [ "$1" = "--" ] || usage; shift; fi

for b in orvex gen_bench_base nntp_load; do
  [ -x "$build/$b" ] || { echo "run_load: $build/$b is missing (build it first)" >&2; exit 1; }
done

# A port that nothing listens on, unless one is given.
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if [ -z "${PORT:-}" ]; then
  PORT=""
  for p in $(seq 20000 20200); do
    if port_free "$p"; then PORT=$p; break; fi
  done
  [ -n "$PORT" ] || { echo "run_load: no free port found" >&2; exit 1; }
fi

tmp=""
server=""
cleanup() {
  if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
    kill -TERM "$server" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server" 2>/dev/null || true
  fi
  if [ -n "$tmp" ]; then rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -z "$base" ]; then
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvex-load.XXXXXX")
  base=$tmp
fi
mkdir -p "$base"
base=$(cd "$base" && pwd)

if [ -f "$base/msgbase/bench.big.sqd" ]; then
  "$build/gen_bench_base" "$base" "$PORT" --config-only ${GEN_OPTS:-}
else
  echo "run_load: generating the base in $base"
  timeout 1200 "$build/gen_bench_base" "$base" "$PORT" ${GEN_OPTS:-}
fi

if [ -n "${EXTRA_CFG:-}" ]; then printf '%s\n' "$EXTRA_CFG" >> "$base/orvex.cfg"; fi
if [ -n "${COMMANDS:-}" ]; then echo "Commands ${COMMANDS}" >> "$base/orvex.cfg"; fi

# The server reads orvex.cfg beside the path it was started by, and the area
# paths relative to the current directory: both are the base directory.
ln -sf "$build/orvex" "$base/orvex"
cd "$base"
./orvex >"${SERVER_LOG:-/dev/null}" 2>&1 &
server=$!

status=0
timeout 1800 "$build/nntp_load" --port "$PORT" --wait-ready 30 --pid "$server" --base "$base" "$@" || status=$?

if kill -0 "$server" 2>/dev/null; then
  kill -TERM "$server"
  for _ in $(seq 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$server" 2>/dev/null; then
    echo "run_load: the server did not stop within 10 s of SIGTERM" >&2
    kill -KILL "$server" 2>/dev/null || true
    status=1
  fi
  wait "$server" 2>/dev/null || true
else
  echo "run_load: the server ended before the benchmark did" >&2
  status=1
fi
server=""
rm -f "$base/orvex"
exit $status
