#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a plain build, a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, the guest stage (kovran on the kernel's real
# serial drivers in QEMU), and bounded runs of the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
          libgtest-dev libgmock-dev libbenchmark-dev libvterm-dev strace)
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${missing[@]}"
fi

jobs=$(nproc)
fuzz_seconds=${KOVRAN_FUZZ_SECONDS:-20}

cmake -S . -B build -G Ninja -DKOVRAN_TESTS=ON
cmake --build build
ctest --test-dir build --output-on-failure -j "$jobs" -LE guest

cmake -S . -B build-sanitize -G Ninja -DKOVRAN_SANITIZE=ON -DKOVRAN_TESTS=ON -DKOVRAN_BENCH=OFF
cmake --build build-sanitize
ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -LE guest

# Guest stage: the plain build's kovran in a QEMU guest on the 8250 and a USB adapter. The
# kernel and busybox packages are fetched once into build/guest-cache; every failure stops the
# run with a message, nothing is skipped.
guest_fail() {
  echo "guest stage FAILED: $*" >&2
  exit 1
}
if ! command -v qemu-system-x86_64 >/dev/null; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  { $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends qemu-system-x86; } ||
    guest_fail "cannot install qemu-system-x86"
fi
ctest --test-dir build -L guest --no-tests=error --output-on-failure -j "$jobs" ||
  guest_fail "see the guest console and QEMU output above; each run's files are in build/tests/guest/runs"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja \
  -DKOVRAN_FUZZ=ON -DKOVRAN_TESTS=OFF -DKOVRAN_BENCH=OFF
cmake --build build-fuzz
for fuzzer in build-fuzz/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  echo "== $fuzzer for ${fuzz_seconds}s"
  "$fuzzer" -max_total_time="$fuzz_seconds" -timeout=5 2>&1 | tail -n 3
done
