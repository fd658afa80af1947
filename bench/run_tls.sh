#!/usr/bin/env bash
# TLS benchmark: serves a generated base with the built server on a plain and
# a ListenTLS port and drives both with tls_load over loopback.
#
#   bench/run_tls.sh BUILD_DIR [BASE_DIR] [-- tls_load options]
#
# BUILD_DIR must hold orvex, gen_bench_base and tls_load. The base is made
# as bench/run_load.sh makes it (reused when BASE_DIR holds one); a
# self-signed certificate is made beside it; the server keeps the areas
# loaded between runs (AreaCache 1024). Environment: EXTRA_CFG (lines
# added to the server's configuration), SERVER_LOG (default /dev/null).
# Every wait is bounded; the server is stopped with SIGTERM.
set -eu

usage() { echo "usage: $0 BUILD_DIR [BASE_DIR] [-- tls_load options]" >&2; exit 2; }
[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd) || usage
shift
base=""
if [ $# -ge 1 ] && [ "$1" != "--" ]; then base=$1; shift; fi
if [ $# -ge 1 ]; then [ "$1" = "--" ] || usage; shift; fi
for b in orvex gen_bench_base tls_load; do
  [ -x "$build/$b" ] || { echo "run_tls: $build/$b is missing (build it first)" >&2; exit 1; }
done

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
ports=()
for p in $(seq 20300 20500); do
  if port_free "$p"; then ports+=("$p"); fi
  [ ${#ports[@]} -lt 2 ] || break
done
[ ${#ports[@]} -eq 2 ] || { echo "run_tls: no free ports found" >&2; exit 1; }
PORT=${ports[0]}
TLS_PORT=${ports[1]}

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
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvex-tls.XXXXXX")
  base=$tmp
fi
mkdir -p "$base"
base=$(cd "$base" && pwd)
if [ -f "$base/msgbase/bench.big.sqd" ]; then
  "$build/gen_bench_base" "$base" "$PORT" --config-only
else
  echo "run_tls: generating the base in $base"
  timeout 1200 "$build/gen_bench_base" "$base" "$PORT"
fi
if [ ! -f "$base/bench-cert.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=localhost \
    -keyout "$base/bench-key.pem" -out "$base/bench-cert.pem" >/dev/null 2>&1
fi
# The areas stay loaded between the runs (AreaCache), so that the server's
# CPU time per article is the serving alone.
cat >> "$base/orvex.cfg" <<CFG
MaxThreads 300
AreaCache 1024
TLSCertificate bench-cert.pem
TLSKey bench-key.pem
ListenTLS 127.0.0.1
NNTPSPort $TLS_PORT
CFG
# The generated configuration listens on 127.0.0.1 already; older ones did not.
grep -q '^Listen ' "$base/orvex.cfg" || echo "Listen 127.0.0.1" >> "$base/orvex.cfg"
if [ -n "${EXTRA_CFG:-}" ]; then printf '%s\n' "$EXTRA_CFG" >> "$base/orvex.cfg"; fi

ln -sf "$build/orvex" "$base/orvex"
cd "$base"
./orvex >"${SERVER_LOG:-/dev/null}" 2>&1 &
server=$!
for _ in $(seq 300); do
  ! port_free "$TLS_PORT" && ! port_free "$PORT" && break
  sleep 0.1
done

status=0
timeout 1800 "$build/tls_load" --port "$PORT" --tls-port "$TLS_PORT" --pid "$server" "$@" || status=$?
kill -TERM "$server" 2>/dev/null || true
for _ in $(seq 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
server=""
rm -f "$base/orvex"
exit $status
