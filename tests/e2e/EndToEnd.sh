#!/usr/bin/env bash
# The program end to end: the built quorvane on a display of its own with a window manager,
# started from a settings file with a SOCKS proxy, an HTTP proxy and a TCP/UDP port mapper;
# clients go through all three to a loopback origin; the window manager closes the window.
# Usage: EndToEnd.sh path/to/quorvane
set -euo pipefail

program=$(realpath "$1")
for tool in Xvfb matchbox-window-manager wmctrl curl python3; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/setup.sh installs it)"; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $*"
    echo "--- Quorvane.log"; cat "$work/run/Quorvane.log" 2>/dev/null || true
    echo "--- program output"; cat "$work/program.out" 2>/dev/null || true
    echo "--- Quorvane.ini"; cat "$work/run/Quorvane.ini" 2>/dev/null || true
    exit 1
}

# Waits up to $1 seconds for the command after it to succeed.
within() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

# Four free loopback ports: SOCKS, HTTP, mapper, origin. Taken below the system's
# ephemeral range (as the C++ tests' ports are), where no other test's outgoing
# connection can take one between this choice and the program's binding.
read -r socks http mapper origin < <(python3 -c '
import os, socket
def free(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True
start = 20000 + (os.getpid() * 211) % 12000
ports = []
for i in range(12000):
    port = 20000 + (start - 20000 + i) % 12000
    if free(port):
        ports.append(port)
        if len(ports) == 4:
            break
print(*ports)')

# A display of our own, so the window manager touches no other test's windows; Xvfb
# picks a free number and tells it through a pipe.
mkfifo "$work/display"
exec {displayfd}<>"$work/display"
Xvfb -displayfd "$displayfd" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.out" 2>&1 &
pids+=($!)
read -r -t 10 -u "$displayfd" number || fail "Xvfb did not start"
exec {displayfd}<&-
export DISPLAY=":$number"
matchbox-window-manager -use_titlebar no >"$work/wm.out" 2>&1 &
pids+=($!)

mkdir -p "$work/www" "$work/run"
head -c 200000 /dev/urandom >"$work/www/body.bin"
python3 -m http.server "$origin" --bind 127.0.0.1 --directory "$work/www" >"$work/origin.out" 2>&1 &
pids+=($!)
within 10 curl -fs -o /dev/null "http://127.0.0.1:$origin/body.bin" || fail "origin did not start"

cat >"$work/run/Quorvane.ini" <<EOF
[Quorvane]
Start=1
Exit=0
Update=0
Log=1

[Socks1]
Type=Proxy
Host=127.0.0.1
Port=$socks

[Http1]
Type=Proxy
Host=127.0.0.1
Port=$http
HTTP=1

[Mapper1]
Type=Mapper
OwnHost=127.0.0.1
OwnPort=$mapper
MapHost=127.0.0.1
MapPort=$origin
EOF

cd "$work/run"
"$program" >"$work/program.out" 2>&1 &
quorvane=$!
pids+=("$quorvane")

started() { [[ $(grep -c '\] Started$' Quorvane.log 2>/dev/null) == 3 ]]; }
within 20 started || fail "the three items did not start"

expected=$(sha256sum <"$work/www/body.bin")
through() {
    local got
    got=$(curl -fsS --max-time 10 "$@" | sha256sum) || fail "curl $*"
    [[ $got == "$expected" ]] || fail "other bytes came through: curl $*"
}
through --socks5 "127.0.0.1:$socks" "http://127.0.0.1:$origin/body.bin"
through --socks5-hostname "127.0.0.1:$socks" "http://localhost:$origin/body.bin"
through --proxy "http://127.0.0.1:$http" "http://127.0.0.1:$origin/body.bin"
through "http://127.0.0.1:$mapper/body.bin"

gone() { ! kill -0 "$quorvane" 2>/dev/null; }
# The program ends within 20 s with exit status 0.
endsWell() {
    within 20 gone || fail "the program did not end"
    local status=0
    wait "$quorvane" || status=$?
    ((status == 0)) || fail "exit status $status"
}

# Closed as a window manager closes a window: WM_DELETE_WINDOW.
within 10 wmctrl -c "Quorvane - Made by Veskor" || fail "no window to close"
endsWell

for item in Socks1 Http1 Mapper1; do
    grep -q "\] \[$item\] Stopped$" Quorvane.log || fail "no Stopped line for $item"
done
[[ $(stat -c %a Quorvane.ini) == 600 ]] || fail "settings file mode $(stat -c %a Quorvane.ini)"
for section in "[Socks1]" "[Http1]" "[Mapper1]"; do
    grep -qxF "$section" Quorvane.ini || fail "settings file lost $section"
done
grep -qx "Port=$socks" Quorvane.ini && grep -qx "OwnPort=$mapper" Quorvane.ini || fail "settings file changed the items"
[[ ! -e offline.ico && ! -e online.ico ]] || fail "icon files left behind"

# A desktop session that logs out ends the program with SIGTERM, a terminal with SIGINT or
# SIGHUP: each is the window's close without its question, though "Confirm on exit" is on.
# A key of no use shows whether the settings file was written again. The SIGTERM run starts
# as nohup starts a program, and with a low soft descriptor limit below a higher hard one.
hard=$(ulimit -Hn)
[[ $hard == unlimited || $hard -gt 4096 ]] && hard=4096
runs=0
for signal in TERM INT HUP; do
    runs=$((runs + 1))
    sed -i 's/^Exit=.*/Exit=1\nStray=1/' Quorvane.ini
    grep -qx "Exit=1" Quorvane.ini && grep -qx "Stray=1" Quorvane.ini || fail "settings file not prepared"
    if [[ $signal == TERM ]]; then
        (trap '' HUP; ulimit -Sn 256 && ulimit -Hn "$hard" && exec "$program") >>"$work/program.out" 2>&1 &
    else
        "$program" >>"$work/program.out" 2>&1 &
    fi
    quorvane=$!
    pids+=("$quorvane")
    started() { [[ $(grep -c '\] Started$' Quorvane.log) == $((3 * (runs + 1))) ]]; }
    within 20 started || fail "the three items did not start again before SIG$signal"
    if [[ $signal == TERM ]]; then
        # Raised to the hard limit, as servers that do not use select() do.
        grep -Eq "^Max open files +$hard +$hard " "/proc/$quorvane/limits" ||
            fail "descriptor limit not raised: $(grep 'Max open files' "/proc/$quorvane/limits")"
        # SIGHUP was ignored at start, so it stays ignored: the terminal closing changes nothing.
        kill -HUP "$quorvane"
        through "http://127.0.0.1:$mapper/body.bin"
        ! gone || fail "SIGHUP ended a program started with SIGHUP ignored"
    fi
    kill -"$signal" "$quorvane"
    endsWell
    for item in Socks1 Http1 Mapper1; do
        [[ $(grep -c "\] \[$item\] Stopped$" Quorvane.log) == $((runs + 1)) ]] ||
            fail "no Stopped line for $item after SIG$signal"
    done
    ! grep -q "^Stray=" Quorvane.ini && grep -qx "Exit=1" Quorvane.ini || fail "settings file not saved at SIG$signal"
    grep -qxF "[Socks1]" Quorvane.ini || fail "settings file lost its items at SIG$signal"
    [[ ! -e offline.ico && ! -e online.ico ]] || fail "icon files left behind at SIG$signal"
done

# Nothing the display libraries print belongs in a user's terminal.
! grep -E "CRITICAL|WARNING" "$work/program.out" || fail "GLib or GTK complained"
echo "end to end: passed"
