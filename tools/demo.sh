#!/usr/bin/env bash
# Starts simulated buses and scans them, to show what kortel does without
# any serial hardware. Usage: tools/demo.sh [BUILD_DIR]
set -euo pipefail

build=${1:-build}
kortel=$build/kortel
sim=$build/sim/kortel-sim
work=$(mktemp -d /tmp/kortel-demo.XXXXXX)

stop_buses() {
    for pid_file in "$work"/*.pid; do
        [ -e "$pid_file" ] && kill "$(cat "$pid_file")" 2>/dev/null || true
    done
    sleep 0.2
    rm -rf "$work"
}
trap stop_buses EXIT

show() {
    printf '\n$ %s\n' "$*"
    "$@" || true
}

# A bus at 115200 baud with three slaves, one of them holding 0xFFFF.
"$sim" --background --pid-file "$work/bus.pid" --link "$work/ttyBUS" \
    1=215,1013 17=42,7 42=65535,0 >/dev/null

# A bus whose two devices run at different baud rates, as on a line put
# together from old and new devices.
"$sim" --background --pid-file "$work/mixed.pid" --link "$work/ttyMIXED" \
    5=9600:line=9600-8N1 9=38400:line=38400-8N1 >/dev/null

echo "== A scan of addresses 1 to 50, two registers each, 20 ms per address"
show "$kortel" -t 50 -o 20 -c 2 "$work/ttyBUS"

echo
echo "== The found slaves alone: standard output carries nothing else"
printf '\n$ %s 2>/dev/null\n' "$kortel -t 50 -o 20 $work/ttyBUS"
"$kortel" -t 50 -o 20 "$work/ttyBUS" 2>/dev/null || true

echo
echo "== A baud-rate sweep (-B) finds each device at its own baud rate"
show "$kortel" -B -t 10 -o 20 "$work/ttyMIXED"
