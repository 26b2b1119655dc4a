#!/usr/bin/env bash
# Builds the programs and the benchmarks, then prints the figures: kovran beside a minimal
# reference sender over a pty, its idle CPU and peak memory, and the channel's round trip.
# Pass --quick for a short run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" --target kovran kovran-device transfer_bench serial_bench >/dev/null
"$root/build/transfer_bench" "$@"
echo
"$root/build/serial_bench" --benchmark_min_time=0.5
