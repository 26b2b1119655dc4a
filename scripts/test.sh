#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three ways: a plain build, a build
# under AddressSanitizer and UndefinedBehaviorSanitizer, and bounded runs of the fuzzers.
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
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-sanitize -G Ninja -DKOVRAN_SANITIZE=ON -DKOVRAN_TESTS=ON -DKOVRAN_BENCH=OFF
cmake --build build-sanitize
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja \
  -DKOVRAN_FUZZ=ON -DKOVRAN_TESTS=OFF -DKOVRAN_BENCH=OFF
cmake --build build-fuzz
for fuzzer in build-fuzz/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  echo "== $fuzzer for ${fuzz_seconds}s"
  "$fuzzer" -max_total_time="$fuzz_seconds" -timeout=5 2>&1 | tail -n 3
done
