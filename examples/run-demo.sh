#!/usr/bin/env bash
# Runs the demo against the virtual reader served on a pseudo-terminal.
set -euo pipefail
build=${1:-build}
coproc SIM { exec "$build/cardrw-sim"; }
trap 'kill $SIM_PID 2>/dev/null || true' EXIT
read -r path <&"${SIM[0]}"
echo "virtual reader on $path"
"$build/cardrw_demo" "$path"
