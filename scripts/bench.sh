#!/usr/bin/env bash
# Builds the programs and the benchmarks, then prints the figures: kovran beside a minimal
# reference sender over a pty (latency, CPU per byte, throughput with 64 and 256 requests in
# flight), its idle CPU and peak memory, its system calls per byte counted under strace, the
# channel's round trip, one kovran feeding 1 to 64 simulated devices at once (on ptys, and each
# behind a ser2net of its own as rfc2217:// ports) with its peak memory at 1, 64 and 256 ports,
# the ping-pong over ser2net beside pyserial and a raw-TCP floor, and, with the test build, the
# ping-pong figure on a QEMU guest's 8250. Pass --quick for a short run, --program PATH to
# measure another build of kovran beside the same reference.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
packages=(cmake ninja-build g++ libssl-dev libbenchmark-dev strace ser2net python3-serial)
bash "$root/scripts/install-missing.sh" "${packages[@]}"

# Turns the benchmarks on in whatever build is there (the demo's leaves them off); the tests
# stay as that build has them.
cmake -S "$root" -B "$root/build" -G Ninja -DKOVRAN_BENCH=ON >/dev/null
cmake --build "$root/build" --target kovran kovran-device transfer_bench gang_bench serial_bench \
  network_bench >/dev/null
"$root/build/transfer_bench" "$@"
echo
"$root/build/gang_bench" "$@"
echo
"$root/build/serial_bench" --benchmark_min_time=0.5
echo
"$root/build/network_bench" "$@"

echo
# The guest figure needs the test build (GoogleTest, QEMU): scripts/test.sh makes it.
if grep -q '^KOVRAN_TESTS:BOOL=ON' "$root/build/CMakeCache.txt" && command -v qemu-system-x86_64 >/dev/null; then
  cmake --build "$root/build" --target guest_bench >/dev/null
  "$root/tests/guest/fetch_guest_packages.sh" "$root/build/guest-cache" >/dev/null
  "$root/build/guest_bench"
else
  echo "guest ping-pong figure left out: it needs the test build and qemu-system-x86 (scripts/test.sh)"
fi
