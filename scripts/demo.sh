#!/usr/bin/env bash
# Builds the library and the crv host (nothing else), starts `crv serve` as a line-echo
# server on a free loopback port, and sends it a few lines through
# `crv connect`: what comes back is printed.
#   scripts/demo.sh                 the echo demo
#   scripts/demo.sh ARGS...         runs crv with ARGS instead (crv help)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" --demo >/dev/null
crv="$root/build/tools/crv/crv"
if [ $# -gt 0 ]; then exec "$crv" "$@"; fi

log=$(mktemp)
"$crv" serve 0 --line --host 127.0.0.1 >"$log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -f "$log"' EXIT
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$log")
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo: the echo server did not start:" >&2
  cat "$log" >&2
  exit 1
fi

"$crv" components
echo "--- crv serve 0 --line: a line-echo server on 127.0.0.1:$port"
echo "--- crv connect 127.0.0.1 $port --line"
printf 'hello from crv\nsecond line\n' | "$crv" connect 127.0.0.1 "$port" --line
