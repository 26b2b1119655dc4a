#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a plain build, a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer,
# the guest stage (kovran on the kernel's real serial drivers in QEMU), bounded runs of the
# fuzzers, and the programs alone in Release; then checks the Debian packages made from the
# plain build. Every build makes warnings errors.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
          libgtest-dev libgmock-dev libbenchmark-dev libvterm-dev
          libssl-dev dpkg-dev file groff-base man-db strace lintian qemu-system-x86 ser2net jq systemd)
bash scripts/install-missing.sh "${packages[@]}"

jobs=$(nproc)
fuzz_seconds=${KOVRAN_FUZZ_SECONDS:-20}

cmake -S . -B build -G Ninja -DKOVRAN_WERROR=ON -DKOVRAN_TESTS=ON -DKOVRAN_BENCH=ON
cmake --build build
ctest --test-dir build --output-on-failure -j "$jobs" -LE guest

cmake -S . -B build-sanitize -G Ninja -DKOVRAN_SANITIZE=ON -DKOVRAN_WERROR=ON \
  -DKOVRAN_TESTS=ON -DKOVRAN_BENCH=OFF
cmake --build build-sanitize
ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -LE guest

# ThreadSanitizer over what runs on several threads at once: the gang's threads and board, the
# reading they share, and whole gang runs of a kovran built with it, so that a race cannot
# come back unseen. About 35 s with six jobs (2.5 minutes of CPU, mostly the build).
cmake -S . -B build-tsan -G Ninja -DKOVRAN_TSAN=ON -DKOVRAN_WERROR=ON \
  -DKOVRAN_TESTS=ON -DKOVRAN_BENCH=OFF
cmake --build build-tsan --target kovran kovran-device frontend_tests byte_source_tests \
  gang_e2e_tests station_e2e_tests
ctest --test-dir build-tsan --output-on-failure -j "$jobs" --no-tests=error \
  -R '^(Gang|RunGang|GangBoard|GangSummary|GangStatus|GangReport|SharedReading|BatchView|Station)\.'

# Guest stage: the plain build's kovran in a QEMU guest on 8250s and USB adapters, directly and
# through ser2net (the host's, copied in). The kernel and busybox packages are fetched once into
# build/guest-cache; every failure stops the run with a message, nothing is skipped.
guest_fail() {
  echo "guest stage FAILED: $*" >&2
  exit 1
}
ctest --test-dir build -L guest --no-tests=error --output-on-failure -j "$jobs" ||
  guest_fail "see the guest console and QEMU output above; each run's files are in build/tests/guest/runs"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja \
  -DKOVRAN_FUZZ=ON -DKOVRAN_WERROR=ON -DKOVRAN_TESTS=OFF -DKOVRAN_BENCH=OFF
cmake --build build-fuzz
for fuzzer in build-fuzz/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  echo "== $fuzzer for ${fuzz_seconds}s"
  "$fuzzer" -max_total_time="$fuzz_seconds" -timeout=5 2>&1 | tail -n 3
done

# The programs alone, as a packager builds them: Release (other optimizations, other warnings)
# with g++, without the tests' and benchmarks' libraries.
CC=gcc CXX=g++ cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKOVRAN_WERROR=ON -DKOVRAN_TESTS=OFF -DKOVRAN_BENCH=OFF
cmake --build build-release

# The packages as a packager makes them (the programs alone, tests and benchmarks off), built
# twice in two folders: the two packs must be the same bytes. Each package is unpacked into a
# scratch root and checked as a user meets it: exactly its program, man page and
# documentation, its control fields and dependencies (the sender's without libcrypto), its
# program's version, a man page that renders without a warning, and lintian without an error
# or a warning.
package_build() {
  rm -rf "$1"
  cmake -S . -B "$1" -G Ninja -DKOVRAN_WERROR=ON -DKOVRAN_TESTS=OFF -DKOVRAN_BENCH=OFF >/dev/null
  cmake --build "$1" >/dev/null
  (cd "$1" && cpack -G DEB >/dev/null)
}
package_check() {
  fail() { echo "package check: $*" >&2; exit 1; }
  local version debversion arch scratch name first second
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
  debversion=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' packaging/changelog.Debian)
  [ "${debversion%-*}" = "$version" ] ||
    fail "packaging/changelog.Debian starts at $debversion, not at version $version"
  arch=$(dpkg --print-architecture)
  package_build build-package
  package_build build-package-again
  for name in kovran kovran-device; do
    first=build-package/${name}_${debversion}_${arch}.deb
    second=build-package-again/${name}_${debversion}_${arch}.deb
    cmp -s "$first" "$second" || fail "two builds of one commit give different $(basename "$first")"
  done
  scratch=build-package/root
  rm -rf "$scratch"

  # The man-pages(7) order of the standard sections, each page having every one of them but
  # ENVIRONMENT; a page's own topics come after OPTIONS, never between the first four.
  check_page_layout() {
    local page=$1 heading index last=-1 seen=" " options_seen=0
    local -a order=(NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES BUGS
                    EXAMPLES AUTHORS "SEE ALSO")
    while IFS= read -r heading; do
      for index in "${!order[@]}"; do
        [ "${order[$index]}" = "$heading" ] && break
      done
      if [ "${order[$index]}" != "$heading" ]; then
        [ "$options_seen" = 1 ] || fail "$page: section $heading comes before OPTIONS"
        continue
      fi
      [ "$index" -gt "$last" ] || fail "$page: section $heading is out of the man-pages order"
      last=$index
      seen+="$heading "
      [ "$heading" = OPTIONS ] && options_seen=1
    done < <(zcat "$page" | sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p')
    for heading in "${order[@]}"; do
      [ "$heading" = ENVIRONMENT ] && continue
      [[ $seen == *" $heading "* ]] || fail "$page has no $heading section"
    done
  }

  # A package is named after its program.
  check_package() {
    local name=$1 expected=$2 package root page lint
    package=build-package/${name}_${debversion}_${arch}.deb
    [ -f "$package" ] || fail "no $package"
    root=$scratch/$name
    mkdir -p "$root"
    dpkg -x "$package" "$root"
    [ "$(cd "$root" && find . ! -type d | LC_ALL=C sort)" = "$expected" ] ||
      fail "$package holds other files than its program, man page and documentation"
    [ "$(dpkg-deb -f "$package" Version)" = "$debversion" ] || fail "$package is not at $debversion"
    [ "$(dpkg-deb -f "$package" Section)" = comm ] || fail "$package is not in section comm"
    [ "$(dpkg-deb -f "$package" Multi-Arch)" = foreign ] || fail "$package is not Multi-Arch: foreign"
    [[ "$(dpkg-deb -f "$package" Description)" != *[Ll]icen[cs]e* ]] ||
      fail "the description of $package speaks of the licence"
    [[ "$(dpkg-deb -f "$package" Depends)" == *libc6* ]] || fail "$package has no library dependencies"
    [ -n "$(dpkg-deb -f "$package" Maintainer)" ] || fail "$package has no maintainer"
    # The GNU layout: the name and version, then the copyright and the licence.
    local shown
    shown=$(timeout 10 "$root/usr/bin/$name" --version </dev/null)
    [ "$(head -n 1 <<<"$shown")" = "$name $version" ] ||
      fail "$name --version does not start with \"$name $version\""
    grep -q '^Copyright (C) ' <<<"$shown" && grep -q '^License ' <<<"$shown" ||
      fail "$name --version gives no copyright and licence lines"
    page="$root/usr/share/man/man1/$name.1.gz"
    [ -z "$(zcat "$page" | groff -ww -z -man 2>&1)" ] || fail "groff warns about $page"
    [ -z "$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)" ] || fail "man warns about $page"
    [[ "$(MANWIDTH=80 man -l "$page" 2>/dev/null)" == *NAME* ]] || fail "man renders nothing of $page"
    check_page_layout "$page"
    # Root is warned that lintian is better run unprivileged; that line is not about the package.
    lint=$(lintian -I -E --pedantic "$package" 2>&1 | grep -v '^running with root privileges' || true)
    [ -z "$lint" ] || echo "$lint"
    ! grep -q '^[EW]: ' <<<"$lint" || fail "lintian reports errors or warnings on $package"
  }
  check_package kovran "./usr/bin/kovran
./usr/share/bash-completion/completions/kovran
./usr/share/doc/kovran/README.md.gz
./usr/share/doc/kovran/changelog.Debian.gz
./usr/share/doc/kovran/changelog.gz
./usr/share/doc/kovran/copyright
./usr/share/doc/kovran/examples/70-kovran-station.rules
./usr/share/doc/kovran/examples/kovran.tmpfiles
./usr/share/doc/kovran/examples/kovran@.service
./usr/share/doc/kovran/examples/station.conf
./usr/share/lintian/overrides/kovran
./usr/share/man/man1/kovran.1.gz"
  check_package kovran-device "./usr/bin/kovran-device
./usr/share/bash-completion/completions/kovran-device
./usr/share/doc/kovran-device/changelog.Debian.gz
./usr/share/doc/kovran-device/changelog.gz
./usr/share/doc/kovran-device/copyright
./usr/share/lintian/overrides/kovran-device
./usr/share/man/man1/kovran-device.1.gz"
  local see_also
  see_also=$(MANWIDTH=200 man -l "$scratch/kovran/usr/share/man/man1/kovran.1.gz" 2>/dev/null |
    sed -n '/^SEE ALSO/,$p')
  for page in 'ser2net(8)' 'stty(1)' 'setserial(8)'; do
    [[ $see_also == *"$page"* ]] || fail "kovran(1) does not name $page in SEE ALSO"
  done
  # The sender needs nothing beyond the C and C++ libraries; only the device links libcrypto.
  [[ "$(dpkg-deb -f "build-package/kovran_${debversion}_${arch}.deb" Depends)" != *libssl* ]] ||
    fail "kovran depends on libssl"
  [[ "$(dpkg-deb -f "build-package/kovran-device_${debversion}_${arch}.deb" Depends)" == *libssl* ]] ||
    fail "kovran-device does not depend on libssl"
  # A packager's build makes the two programs and nothing that only the tests need.
  ! ninja -C build-package -t targets all | grep -q 'syscall_trace\|ser2net_harness' ||
    fail "a build without the tests builds their helpers"
  echo "== packages kovran and kovran-device $debversion: reproducible; files, fields, versions, man pages and lintian checked"
}
package_check
