#!/usr/bin/env bash
# The program's resident memory under clients that send long heads and stall: the built
# quorvane runs on a display of its own with one HTTP proxy item; CLIENTS clients each
# send a request line and LINES header lines of 16 000 bytes without the empty line that
# would end the head, and hold their connections; then all close. Prints the resident
# size before, while they hold (and its peak), and 1, 3 and 6 s after they closed, with
# what the clients got back.
# Usage: scripts/head-flood.sh [BUILD-DIR [CLIENTS [LINES]]]   (defaults: build 200 65)
set -euo pipefail
program=$(realpath "${1:-build}/quorvane")
clients=${2:-200}
lines=${3:-65}
work=$(mktemp -d)
# Ends what this script started (Xvfb, the program), by their ids.
trap 'kill $(jobs -p) 2>/dev/null || true; wait; rm -rf "$work"' EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkfifo "$work/display"
exec {displayfd}<>"$work/display"
Xvfb -displayfd "$displayfd" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.out" 2>&1 &
read -r -t 10 -u "$displayfd" number
exec {displayfd}<&-
export DISPLAY=":$number"

cat >"$work/Quorvane.ini" <<INI
[Quorvane]
Start=1
Exit=0
Update=0
Log=1

[Http1]
Type=Proxy
Host=127.0.0.1
Port=$port
HTTP=1
Queue=256
INI
cd "$work"
"$program" >"$work/program.out" 2>&1 &
quorvane=$!
for _ in $(seq 100); do grep -q '\] Started$' Quorvane.log 2>/dev/null && break; sleep 0.2; done
grep -q '\] Started$' Quorvane.log || { echo "the proxy did not start"; exit 1; }
sleep 2  # the window settles

python3 - "$port" "$quorvane" "$clients" "$lines" <<'PY'
import socket, sys, threading, time
port, pid, clients, lines = (int(a) for a in sys.argv[1:])

def status(key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])

def rss():
    return status("VmRSS") // 1024

peak, watching = 0, True
def watch():
    global peak
    while watching:
        peak = max(peak, rss())
        time.sleep(0.05)

print(f"before: {rss()} MB, {status('Threads')} threads")
watcher = threading.Thread(target=watch)
watcher.start()
head = b"GET http://127.0.0.1:9/ HTTP/1.1\r\n" + (b"X-Filler: " + b"f" * 15988 + b"\r\n") * lines
held = []
for _ in range(clients):
    s = socket.create_connection(("127.0.0.1", port))
    held.append(s)
    try:
        s.sendall(head)
    except OSError:
        pass  # refused while it was still sending
time.sleep(2)
answers = {}
for s in held:
    s.setblocking(False)
    try:
        got = s.recv(100).decode(errors="replace") or "(closed)"
    except BlockingIOError:
        got = "(nothing yet)"
    except OSError as e:
        got = e.strerror
    answers[got] = answers.get(got, 0) + 1
print(f"held: {rss()} MB, peak {peak} MB, {status('Threads')} threads; answers: {answers}")
for s in held:
    s.close()
for waited, wait in ((1, 1), (3, 2), (6, 3)):
    time.sleep(wait)
    print(f"{waited} s after they closed: {rss()} MB, {status('Threads')} threads")
watching = False
watcher.join()
PY
