# What bench/run_load.sh and bench/run_tls.sh share, sourced by both: the
# command line (BUILD_DIR [BASE_DIR] [-- options]), the check of the built
# programs, free ports, the generated base, and the server started in it
# and stopped with SIGTERM at the end or on any exit. Every wait is bounded.
#
# The sourcing script sets NAME (for messages) and CLIENT (the load program
# in BUILD_DIR); afterwards build, base and the client's options ("$@") are
# set, and bench_base, bench_start and bench_stop are there to call.

usage() { echo "usage: $0 BUILD_DIR [BASE_DIR] [-- $CLIENT options]" >&2; exit 2; }
[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd) || usage
shift
base=""
if [ $# -ge 1 ] && [ "$1" != "--" ]; then base=$1; shift; fi
if [ $# -ge 1 ]; then [ "$1" = "--" ] || usage; shift; fi
for b in orvex gen_bench_base "$CLIENT"; do
  [ -x "$build/$b" ] || { echo "$NAME: $build/$b is missing (build it first)" >&2; exit 1; }
done

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# The first N ports from FROM up that nothing listens on, into the array
# free_ports.
free_ports() {
  local n=$1 p
  free_ports=()
  for p in $(seq "$2" $(($2 + 200))); do
    if port_free "$p"; then free_ports+=("$p"); fi
    [ ${#free_ports[@]} -lt "$n" ] || return 0
  done
  echo "$NAME: no free ports found" >&2
  exit 1
}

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

# The base in BASE_DIR (or a temporary directory), generated once and then
# reused with only its configuration written anew for PORT; the arguments
# are further gen_bench_base options.
bench_base() {
  if [ -z "$base" ]; then
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvex-$NAME.XXXXXX")
    base=$tmp
  fi
  mkdir -p "$base"
  base=$(cd "$base" && pwd)
  if [ -f "$base/msgbase/bench.big.sqd" ]; then
    "$build/gen_bench_base" "$base" "$PORT" --config-only "$@"
  else
    echo "$NAME: generating the base in $base"
    timeout 1200 "$build/gen_bench_base" "$base" "$PORT" "$@"
  fi
}

# EXTRA_CFG (lines) added to the server's configuration.
bench_extra() {
  if [ -n "${EXTRA_CFG:-}" ]; then printf '%s\n' "$EXTRA_CFG" >> "$base/orvex.cfg"; fi
}

# Starts the server in the base directory: it reads orvex.cfg beside the
# path it was started by, and the area paths relative to the current
# directory. Its screen output goes to SERVER_LOG (default /dev/null).
bench_start() {
  ln -sf "$build/orvex" "$base/orvex"
  cd "$base"
  ./orvex >"${SERVER_LOG:-/dev/null}" 2>&1 &
  server=$!
}

# Stops the server with SIGTERM; status 1 when it had ended before or does
# not stop within 10 s.
bench_stop() {
  local rc=0
  if kill -0 "$server" 2>/dev/null; then
    kill -TERM "$server"
    for _ in $(seq 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$server" 2>/dev/null; then
      echo "$NAME: the server did not stop within 10 s of SIGTERM" >&2
      kill -KILL "$server" 2>/dev/null || true
      rc=1
    fi
    wait "$server" 2>/dev/null || true
  else
    echo "$NAME: the server ended before the benchmark did" >&2
    rc=1
  fi
  server=""
  rm -f "$base/orvex"
  return $rc
}
