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

NAME=run_tls
CLIENT=tls_load
. "$(dirname "$0")/serve.sh"

free_ports 2 20300
PORT=${free_ports[0]}
TLS_PORT=${free_ports[1]}
bench_base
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
bench_extra

bench_start
for _ in $(seq 300); do
  ! port_free "$TLS_PORT" && ! port_free "$PORT" && break
  sleep 0.1
done

status=0
timeout 1800 "$build/tls_load" --port "$PORT" --tls-port "$TLS_PORT" --pid "$server" "$@" || status=$?
bench_stop || status=1
exit $status
