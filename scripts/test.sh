#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a plain build, a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, the guest stage (kovran on the kernel's real
# serial drivers in QEMU), and bounded runs of the fuzzers; then checks the Debian package made
# from the plain build.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
          libgtest-dev libgmock-dev libbenchmark-dev libvterm-dev
          libssl-dev dpkg-dev file groff-base man-db strace)
bash scripts/install-missing.sh "${packages[@]}"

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

# The package from the plain build, unpacked into a scratch root and checked as a user meets it:
# exactly the programs, the man pages and the documentation, each program's version, and man
# pages that render without a warning.
package_check() {
  fail() { echo "package check: $*" >&2; exit 1; }
  local version scratch package page
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
  (cd build && cpack -G DEB >/dev/null)
  package=build/kovran_${version}_$(dpkg --print-architecture).deb
  [ -f "$package" ] || fail "no $package"
  scratch=build/package-root
  rm -rf "$scratch"
  dpkg -x "$package" "$scratch"
  local expected="./usr/bin/kovran
./usr/bin/kovran-device
./usr/share/doc/kovran/README.md
./usr/share/doc/kovran/copyright
./usr/share/man/man1/kovran-device.1
./usr/share/man/man1/kovran.1"
  [ "$(cd "$scratch" && find . ! -type d | LC_ALL=C sort)" = "$expected" ] ||
    fail "the package holds other files than the programs, man pages and documentation"
  [[ "$(dpkg-deb -f "$package" Depends)" == *libc6* ]] || fail "no library dependencies"
  [ -n "$(dpkg-deb -f "$package" Maintainer)" ] || fail "no maintainer"
  [ "$(timeout 10 "$scratch/usr/bin/kovran" --version </dev/null)" = "kovran $version" ] ||
    fail "kovran --version does not print \"kovran $version\""
  [ "$(timeout 10 "$scratch/usr/bin/kovran-device" --version </dev/null)" = "kovran-device $version" ] ||
    fail "kovran-device --version does not print \"kovran-device $version\""
  for page in kovran kovran-device; do
    page="$scratch/usr/share/man/man1/$page.1"
    [ -z "$(groff -ww -z -man "$page" 2>&1)" ] || fail "groff warns about $page"
    [ -z "$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)" ] || fail "man warns about $page"
    [[ "$(MANWIDTH=80 man -l "$page" 2>/dev/null)" == *NAME* ]] || fail "man renders nothing of $page"
  done
  echo "== package $package: files, versions and man pages checked"
}
package_check
