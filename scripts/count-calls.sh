#!/bin/sh
# Counts the system calls the SOCKS server makes for one SOCKS 5 CONNECT with a 32-byte
# echo: bench/calls/qv_calls runs under strace -f; every call that completes on a thread
# other than the client's (the main thread) between the client's two getppid markers
# counts once, an interrupted one by its "resumed" line. The echo origin is a Python
# process outside strace.
# Usage: scripts/count-calls.sh [BUILD-DIR [reset]]   (prints the calls, then the total)
# With "reset" the client ends with a reset, as the connect-rate benchmark's clients do.
# KEEP=FILE keeps the whole trace there.
set -eu
build=${1:-build}
dir=$(mktemp -d)
trap 'kill "$origin" 2>/dev/null || true; rm -rf "$dir"' EXIT
python3 -u - >"$dir/port" <<'PY' &
import socket, threading
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
print(s.getsockname()[1], flush=True)
def serve(c):
    while data := c.recv(65536):
        c.sendall(data)
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
origin=$!
for _ in $(seq 100); do [ -s "$dir/port" ] && break; sleep 0.05; done
strace -f -qq -s 40 -o "$dir/trace" "$build/bench/calls/qv_calls" "$(cat "$dir/port")" ${2:-}
[ -n "${KEEP:-}" ] && cp "$dir/trace" "$KEEP"
awk -v main="$(awk 'NR == 1 { print $1 }' "$dir/trace")" '
    $1 == main && /getppid\(/ { marks++; next }
    marks != 1 || $1 == main || / <unfinished \.\.\.>$/ { next }
    { call = $2; if (call == "<...") call = $3; sub(/\(.*/, "", call); print call; n++ }
    END { print "total", n }
' "$dir/trace"
