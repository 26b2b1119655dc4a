#!/usr/bin/env bash
# Checks the station kit in examples/ where a test can reach it: the unit passes
# systemd-analyze verify, the udev rule starts that unit (and udevadm verify passes where this
# systemd has it), the tmpfiles line makes the folder, and the unit's ExecStart line, expanded
# as systemd would for an instance, sends a file whole to a simulated device.
# Usage: station_kit_test.sh SOURCE_DIR BUILD_DIR
set -u
source_dir=$1
build=$2
unit=$build/examples/kovran@.service
scratch=$(mktemp -d)
device_pid=
trap '[[ -n $device_pid ]] && kill "$device_pid" 2>/dev/null; rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

bindir=$(sed -n 's|^ExecStart=\(/[^ ]*\)/kovran .*|\1|p' "$unit")
[[ -n $bindir ]] || fail "no ExecStart running kovran by its full path in $unit"

# The instance as installed, but running this build's program.
instance_unit() {
  sed "s|^ExecStart=$bindir/|ExecStart=$build/|" "$unit" >"$scratch/kovran@$1.service"
  echo "$scratch/kovran@$1.service"
}

if command -v systemd-analyze >/dev/null; then
  # It reports what it ignores on stderr and still exits 0, so any word is a failure.
  words=$(systemd-analyze verify --man=no "$(instance_unit ttyUSB0)" 2>&1)
  [[ -z $words ]] || fail "systemd-analyze verify: $words"
else
  echo "skipped: systemd-analyze is not installed"
fi

rule=$source_dir/examples/70-kovran-station.rules
grep -q 'ENV{SYSTEMD_WANTS}+="kovran@%k.service"' "$rule" || fail "the rule does not start kovran@.service"
grep -q 'ENV{ID_MM_DEVICE_IGNORE}="1"' "$rule" || fail "the rule does not keep ModemManager away"
if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
  words=$(udevadm verify "$rule" 2>&1) || fail "udevadm verify: $words"
else
  echo "skipped: no udevadm verify here"
fi

# Made in a scratch root whose group database knows dialout; chown needs root.
if ((EUID == 0)) && command -v systemd-tmpfiles >/dev/null; then
  mkdir -p "$scratch/root/etc"
  echo "root:x:0:0:root:/root:/bin/sh" >"$scratch/root/etc/passwd"
  printf 'root:x:0:\ndialout:x:20:\n' >"$scratch/root/etc/group"
  systemd-tmpfiles --create --root="$scratch/root" "$source_dir/examples/kovran.tmpfiles" ||
    fail "systemd-tmpfiles refused the line"
  [[ $(stat -c '%a %G' "$scratch/root/run/kovran" 2>/dev/null) == "775 dialout" ]] ||
    fail "the tuning folder is not /run/kovran, 775, group dialout"
else
  echo "skipped: systemd-tmpfiles needs root and systemd"
fi

# The ExecStart line for the device's pty as the instance (pts/N, as %I unescapes it), with
# the variables of an environment file split at blanks as systemd splits them.
printf 'KOVRAN\x00firmware\xff' >"$scratch/firmware.bin"
coproc device { exec "$build/kovran-device" --quiet-ms 1500; }
device_pid=$device_PID
read -r -t 10 pty <&"${device[0]}" || fail "the simulated device gave no port"
KOVRAN_FILES="$scratch/firmware.bin"
KOVRAN_OPTIONS="--timeout 10"
line=$(sed -n 's/^ExecStart=//p' "$(instance_unit x)")
line=${line//%I/${pty#/dev/}}
line=${line//\$KOVRAN_OPTIONS/$KOVRAN_OPTIONS}
line=${line//\$KOVRAN_FILES/$KOVRAN_FILES}
read -ra command <<<"$line"
timeout 20 "${command[@]}" 2>"$scratch/errors" || fail "ExecStart exited $?: $(cat "$scratch/errors")"
summary=$(timeout 10 cat <&"${device[0]}")
expected="bytes received: $(stat -c %s "$scratch/firmware.bin")
sha256: $(sha256sum "$scratch/firmware.bin" | cut -d' ' -f1)"
[[ $summary == *"$expected"* ]] || fail "the device got: $summary, not $expected"

((failures == 0)) && echo "station kit: every check passed"
exit $((failures > 0))
