#!/usr/bin/env bash
# Prints the README's example sessions, taken from real runs against the
# simulated bus, as a terminal shows them (each overwritten progress line
# only in its last state). Usage: tools/transcripts.sh [BUILD_DIR]
set -euo pipefail

build=${1:-build}
work=$(mktemp -d /tmp/kortel-transcripts.XXXXXX)
port=/tmp/ttyUSB0
trap 'kill $(cat "$work"/*.pid 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT

as_on_a_terminal() {
    /usr/bin/python3 -c '
import sys
text = sys.stdin.buffer.read().decode()
print("\n".join(line.split("\r")[-1].rstrip() for line in text.split("\n")), end="")'
}

session() {
    local pid_file=$1; shift
    local slaves=("$@")
    "$build/sim/kortel-sim" --background --pid-file "$work/$pid_file" --link "$port" \
        "${slaves[@]}" >/dev/null
}

run() {
    printf '$ %s\n' "$*"
    "$build/$1" "${@:2}" 2>&1 | as_on_a_terminal
}

session one.pid 1=215,1013 17=42,7 42=65535,0
run kortel -t 50 -o 20 -c 2 "$port"
kill "$(cat "$work/one.pid")"; sleep 0.3

echo
session sweep.pid 5=9600:line=9600-8N1 9=38400:line=38400-8N1 12=7:line=38400-8N1
run kortel -T -t 20 -o 50 "$port"
