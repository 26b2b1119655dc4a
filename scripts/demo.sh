#!/usr/bin/env bash
# Builds kovran and kovran-device, starts the device on a fresh pseudo-terminal, and runs
# kovran on it in this terminal. Afterwards it shows what the device received.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# A fresh build leaves the tests out: their libraries come with scripts/test.sh.
options=()
[ -f "$root/build/CMakeCache.txt" ] || options=(-DKOVRAN_TESTS=OFF)
cmake -S "$root" -B "$root/build" -G Ninja "${options[@]}" >/dev/null
cmake --build "$root/build" --target kovran kovran-device >/dev/null

demo=$(mktemp -d)
trap 'kill "$device" 2>/dev/null || true; rm -rf "$demo"' EXIT
head -c 5000 /dev/urandom >"$demo/DEMO.BIN"

"$root/build/kovran-device" --quiet-ms 0 --output "$demo/received.bin" >"$demo/device.log" &
device=$!
for _ in $(seq 100); do
  [ -s "$demo/device.log" ] && break
  sleep 0.05
done
port=$(head -n 1 "$demo/device.log")

cat <<MSG
The simulated device is listening on $port; KOVRAN_COM1 names it.
In $demo there is DEMO.BIN, 5000 random bytes.
At the prompt type  demo.bin  and Enter; when "End of file reached" shows, press Enter on
the empty line to end the program.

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
