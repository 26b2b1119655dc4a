#!/usr/bin/env bash
# Drives the bash completion as bash does: the function `complete -p` names is called with
# COMP_LINE, COMP_POINT, COMP_WORDS and COMP_CWORD set, over a table of partial command lines,
# in a fixture device tree and a folder of files. Usage: completion_test.sh SCRIPT
set -u
script=$1
fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT

# Two adapters, one on a UART, one console tty without hardware behind it.
mkdir -p "$fixture/root/dev/serial/by-id" "$fixture/root/dev/serial/by-path" \
  "$fixture/root/sys/class/tty/ttyUSB0/device" "$fixture/root/sys/class/tty/ttyS0/device" \
  "$fixture/root/sys/class/tty/tty5" "$fixture/files"
touch "$fixture/root/dev/ttyUSB0" "$fixture/root/dev/ttyS0" "$fixture/root/dev/tty5"
ln -s ../../ttyUSB0 "$fixture/root/dev/serial/by-id/usb-FTDI_TTL232R_A1-if00-port0"
ln -s ../../ttyUSB0 "$fixture/root/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"
touch "$fixture/files/alpha.bin" "$fixture/files/beta.txt" "$fixture/files/-odd.bin"

_kovran_root=$fixture/root
# shellcheck source=/dev/null
source "$script"
cd "$fixture/files" || exit 1

# The replies, sorted and space-separated, for a line ending at the cursor. Bash's own words
# are given where its word breaks (= and :) split the last one; else the line splits at blanks.
replies() {
  local line=$1 function
  shift
  COMP_LINE=$line
  COMP_POINT=${#line}
  if (($#)); then
    COMP_WORDS=("$@")
  else
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=("")
  fi
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  function=$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
  "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]-}" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' '
}

ports="/dev/serial/by-id/usb-FTDI_TTL232R_A1-if00-port0 /dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0 /dev/ttyS0 /dev/ttyUSB0 COM1 COM2 COM3 COM4 rfc2217:// socket://"
by_path=pci-0000:00:14.0-usb-0:1:1.0-port0
failures=0
check() {
  local label=$1 expected=$2 got
  shift 2
  got=$(replies "$@")
  if [[ $got != "$expected" ]]; then
    printf 'FAIL %s\n  line:     %s\n  expected: %s\n  got:      %s\n' "$label" "$1" "$expected" "$got"
    failures=$((failures + 1))
  fi
}

check "a long option by its start" "--list-ports" "kovran --li"
check "every option after a dash" \
  "$(printf '%s\n' "${!_kovran_options[@]}" | LC_ALL=C sort | paste -sd ' ')" "kovran -"
check "the ports after -p" "$ports" "kovran -p "
check "COM ports by their start" "COM1 COM2 COM3 COM4" "kovran --port CO"
check "a port after --port= split at =" "COM1 COM2 COM3 COM4" "kovran --port=CO" kovran --port = CO
check "right after --port= split at =" "$ports" "kovran --port=" kovran --port =
check "a port after --port= in one word" "--port=/dev/ttyS0" "kovran --port=/dev/ttyS"
check "a network form" "socket://" "kovran -p s"
check "a by-path name split at its colons" "00:14.0-usb-0:1:1.0-port0" \
  "kovran -p /dev/serial/by-path/pci-0000:00" kovran -p /dev/serial/by-path/pci-0000 : 00
check "the rest of a by-path name" "/dev/serial/by-path/$by_path" "kovran -p /dev/serial/by-path/p"
check "nothing to offer for seconds" "" "kovran -t "
check "flow control modes" "none rtscts" "kovran --flow "
check "framing forms by their start" "7E1 7E2" "kovran --framing 7E"
check "framing after = split at =" "8N1 8N2" "kovran --framing=8N" kovran --framing = 8N
check "speeds by their start" "115200" "kovran -b 11"
check "a report file" "-odd.bin alpha.bin beta.txt" "kovran --report "
check "the station's options by their start" "--repeat --report --report-append" "kovran --rep"
check "an appended report's file" "beta.txt" "kovran --report-append b"
check "a file to send" "alpha.bin" "kovran -p COM2 al"
check "after -- a dash starts a file" "-odd.bin" "kovran -- -"
check "the device's options" "--port" "kovran-device --po"
check "the device's output file" "beta.txt" "kovran-device --output b"
check "the device's port" "/dev/ttyS0 /dev/ttyUSB0" "kovran-device --port /dev/tty"
check "the folders on the way to a port and the ports in them" \
  "/dev/serial/by-id /dev/serial/by-id/usb-FTDI_TTL232R_A1-if00-port0 /dev/serial/by-path /dev/serial/by-path/$by_path" \
  "kovran -p /dev/serial/by-"

for command in kovran kovran-device; do
  [[ $(complete -p "$command") == "complete -F _${command//-/_} $command" ]] ||
    { echo "FAIL complete -p $command: $(complete -p "$command")"; failures=$((failures + 1)); }
done
((failures == 0)) && echo "completion: every case passed"
exit $((failures > 0))
