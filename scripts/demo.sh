#!/usr/bin/env bash
# Installs what the build of the two programs needs when it is missing, builds kovran and
# kovran-device, starts the device on a fresh pseudo-terminal at the pace of a real 9600-baud
# line, and runs kovran on it in this terminal. Afterwards it shows what the device received.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(cmake ninja-build g++ libssl-dev)
bash "$root/scripts/install-missing.sh" "${packages[@]}"

# The tests and benchmarks are off unless a build asked for them (scripts/test.sh, bench.sh).
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" --target kovran kovran-device >/dev/null

demo=$(mktemp -d)
trap 'kill "$device" 2>/dev/null || true; rm -rf "$demo"' EXIT
head -c 5000 /dev/urandom >"$demo/DEMO.BIN"

# 960 requests a second is all a 9600-baud line carries: one mark about every second.
"$root/build/kovran-device" --rate 960 --quiet-ms 0 --output "$demo/received.bin" \
  >"$demo/device.log" &
device=$!
for _ in $(seq 100); do
  [ -s "$demo/device.log" ] && break
  sleep 0.05
done
port=$(head -n 1 "$demo/device.log")

cat <<MSG
The simulated device is listening on $port; KOVRAN_COM1 names it. It asks for 960 bytes
a second, the pace of a real 9600-baud line.
In $demo there is DEMO.BIN, 5000 random bytes.
At the prompt type  demo.bin  and Enter: a * appears for each started 1024 bytes, about one
a second, five in all. When "End of file reached" shows, press Enter on the empty line to
end the program.

MSG
(cd "$demo" && KOVRAN_COM1="$port" "$root/build/kovran")

kill -TERM "$device"
wait "$device" || true
echo
echo "The device says:"
sed -n '2,$p' "$demo/device.log"
echo "DEMO.BIN holds $(stat -c %s "$demo/DEMO.BIN") bytes."
echo "sha256: $(sha256sum <"$demo/DEMO.BIN" | cut -d' ' -f1)"
if cmp -s "$demo/DEMO.BIN" "$demo/received.bin"; then
  echo "The device received exactly the file."
else
  echo "The device did not receive exactly the file (an unfinished transfer?)."
fi
