#!/usr/bin/env bash
# Builds the library and the crv host, starts a local echo server on a free
# loopback port (socat, or a small python3 echo when socat is absent), and
# sends it a few lines through `crv connect`: what comes back is printed.
#   scripts/demo.sh                 the echo demo
#   scripts/demo.sh ARGS...         runs crv with ARGS instead (crv help)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null
crv="$root/build/tools/crv/crv"
if [ $# -gt 0 ]; then exec "$crv" "$@"; fi

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
if command -v socat >/dev/null 2>&1; then
  socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" PIPE &
else
  python3 - "$port" <<'PY' &
import socket, sys, threading
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(4)
def echo(conn):
    with conn:
        while data := conn.recv(4096):
            conn.sendall(data)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=echo, args=(conn,), daemon=True).start()
PY
fi
peer=$!
trap 'kill "$peer" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

"$crv" components
echo "--- crv connect 127.0.0.1 $port --line (an echo server on loopback)"
printf 'hello from crv\nsecond line\n' | "$crv" connect 127.0.0.1 "$port" --line
