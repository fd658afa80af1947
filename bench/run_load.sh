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

NAME=run_load
CLIENT=nntp_load
. "$(dirname "$0")/serve.sh"

# A port that nothing listens on, unless one is given.
if [ -z "${PORT:-}" ]; then
  free_ports 1 20000
  PORT=${free_ports[0]}
fi
# shellcheck disable=SC2086 # GEN_OPTS holds several options
bench_base ${GEN_OPTS:-}
bench_extra
if [ -n "${COMMANDS:-}" ]; then echo "Commands ${COMMANDS}" >> "$base/orvex.cfg"; fi

bench_start
status=0
timeout 1800 "$build/nntp_load" --port "$PORT" --wait-ready 30 --pid "$server" --base "$base" "$@" || status=$?
bench_stop || status=1
exit $status
