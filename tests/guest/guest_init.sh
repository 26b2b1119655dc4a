#!/bin/busybox sh
# The guest's first process: mounts the kernel's file systems, readies the scenario named on
# the kernel command line as kovran.scenario=NAME, runs kovran with the UART named by
# kovran.term= as its terminal, and powers off. Its own messages and the probe's go to the
# kernel's console, the log.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# As on a booted system: the shared lock folder and the runtime folder, both cleared by a boot.
mkdir -p /run && mount -t tmpfs -o mode=755 tmpfs /run && mkdir -m 1777 /run/lock
boot_word() { sed -n "s/.*$1=\([a-zA-Z0-9-]*\).*/\1/p" /proc/cmdline; }
exec >"/dev/$(boot_word console)" 2>&1
term=/dev/$(boot_word kovran.term)

say() { echo "KOVRAN-GUEST $*"; }
scenario=$(boot_word kovran.scenario)
say "scenario=$scenario"

# The nodes to wait for: /dev/ttyUSB0 by default.
load_usb_serial() {
  for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
    insmod "/lib/modules/$module.ko" || say "insmod $module failed"
  done
  for node in ${*:-/dev/ttyUSB0}; do
    /bin/kovran-guest-probe wait-node "$node" 30000 || poweroff -f
    chmod 666 "$node"
  done
}

# The USB port an adapter's node sits on, as "1-2".
usb_port_of() {
  readlink -f "/sys/class/tty/$1/device" | sed -n 's,.*/\([0-9]*-[0-9.]*\):[^/]*/[^/]*$,\1,p'
}

# kovran opens the terminal as a session leader, so it becomes its controlling terminal.
run_kovran() {
  setsid sh -c "exec $* 0<>$term 1>&0 2>&0" &
  wait $!
  say "kovran-exit=$?"
}

# One many-port run named $1, its report file shown on the log once it is over.
gang_ports="--port /dev/ttyS1 --port /dev/ttyS2 --port /dev/ttyUSB0 --port /dev/ttyUSB1"
run_gang() {
  setsid sh -c "exec /bin/kovran $gang_ports --report /tmp/$1.json ALL.BIN SMALL.BIN \
                0<>$term 1>&0 2>&0" &
  /bin/kovran-guest-probe wait-held "$1" /dev/ttyS1 /dev/ttyS2 /dev/ttyUSB0 /dev/ttyUSB1
  wait $!
  status=$?
  sed "s/^/KOVRAN-REPORT $1 /" "/tmp/$1.json"
  say "gang-exit.$1=$status"
}

cd /data
# ser2net on the 8250 (ttyS0) over loopback: the telnet accepter with the serial-port option,
# and a raw one for the probe. chardelay off, or it holds each byte back a few character times.
start_ser2net() {
  ip link set lo up
  # getaddrinfo's AI_ADDRCONFIG counts no loopback address, so with loopback alone even
  # 127.0.0.1 does not resolve: one more address, on lo, makes IPv4 count as configured.
  ip addr add 10.0.2.15/32 dev lo
  mkdir -p /etc /var && ln -s /run/lock /var/lock
  cat >/etc/ser2net.yaml <<'YAML'
connection: &rfc2217
  accepter: telnet(rfc2217),tcp,127.0.0.1,3001
  connector: serialdev,/dev/ttyS0,9600n81,local
  options:
    chardelay: false
connection: &raw
  accepter: tcp,127.0.0.1,3002
  connector: serialdev,/dev/ttyS0,9600n81,local
  options:
    chardelay: false
YAML
  /usr/sbin/ser2net -n -c /etc/ser2net.yaml &
}

chmod 666 /dev/ttyS0 /dev/ttyS1 /dev/ttyS2 /dev/ttyS3
case "$scenario" in
  port-state)
    /bin/kovran-guest-probe watch-uart /dev/ttyS0
    run_kovran /bin/kovran ;;
  usb)
    load_usb_serial
    /bin/kovran-guest-probe watch-unplug /dev/ttyUSB0
    export KOVRAN_COM2=/dev/ttyUSB0
    run_kovran /bin/kovran ;;
  gang)
    load_usb_serial /dev/ttyUSB0 /dev/ttyUSB1
    for node in ttyUSB0 ttyUSB1; do echo "KOVRAN-PROBE usb-port.$node=$(usb_port_of $node)"; done
    # Every port to the end, then again while the host unplugs one adapter.
    run_gang whole
    run_gang unplug ;;
  ser2net)
    # kovran at the prompt, its COM1 the 8250 behind ser2net.
    start_ser2net
    /bin/kovran-guest-probe watch-far-lines /dev/ttyS0 3002
    export KOVRAN_COM1=rfc2217://127.0.0.1:3001
    run_kovran /bin/kovran ;;
  trace)
    run_kovran /bin/strace -o /tmp/kovran.trace /bin/kovran
    sed 's/^/KOVRAN-TRACE /' /tmp/kovran.trace ;;
  crash)
    # A run killed mid-transfer, then the next run on the port, which no device answers.
    record=/run/lock/kovran-tuning-4-64
    /bin/kovran-guest-probe port-now /dev/ttyS0 crash.before $record
    setsid sh -c "exec /bin/kovran --port COM1 LARGE.BIN 0<>$term 1>&0 2>&0" &
    /bin/kovran-guest-probe kill-mid-transfer /dev/ttyS0 $record
    wait
    run_kovran /bin/kovran --timeout 1 SMALL.BIN
    /bin/kovran-guest-probe port-now /dev/ttyS0 crash.after $record ;;
  speeds)
    # A batch run at each speed on the 8250 and on the adapter, then one beyond the 8250's clock.
    load_usb_serial
    for run in ttyS0:1200:8N1:none ttyS0:115200:8E1:rtscts ttyUSB0:1200:8N1:none \
               ttyUSB0:115200:8O2:rtscts; do
      port=$(echo $run | cut -d: -f1) speed=$(echo $run | cut -d: -f2)
      framing=$(echo $run | cut -d: -f3) flow=$(echo $run | cut -d: -f4)
      setsid sh -c "exec /bin/kovran -p /dev/$port -b $speed --framing $framing --flow $flow \
                    SMALL.BIN 0<>$term 1>&0 2>&0" &
      /bin/kovran-guest-probe wait-line "$port.$speed" "/dev/$port" "$speed"
      wait $!
      echo "KOVRAN-PROBE $port.$speed.exit=$?"
    done
    run_kovran /bin/kovran -p /dev/ttyS0 -b 460800 SMALL.BIN
    echo "KOVRAN-PROBE ttyS0.460800.line=$(/bin/kovran-guest-probe line-of /dev/ttyS0)" ;;
  station)
    # Boards one after another on the adapter, which the host takes out and puts back between
    # the passes and during the second; each pass is told once its record is there.
    load_usb_serial
    setsid sh -c "exec /bin/kovran --repeat --retry 1 --report-append /tmp/station.json \
                  -p /dev/ttyUSB0 SMALL.BIN 0<>$term 1>&0 2>&0" &
    station=$!
    /bin/kovran-guest-probe wait-held station /dev/ttyUSB0
    passes=0 rounds=0
    while [ "$passes" -lt 2 ] && [ "$rounds" -lt 1800 ]; do
      usleep 100000
      rounds=$((rounds + 1))
      now=$(cat /tmp/station.json 2>/dev/null | wc -l)
      if [ "$now" -gt "$passes" ]; then
        passes=$now
        echo "KOVRAN-PROBE station.pass.$passes=1"
      fi
    done
    kill -TERM $station
    wait $station
    echo "KOVRAN-PROBE station.exit=$?"
    sed "s/^/KOVRAN-REPORT station /" /tmp/station.json ;;
  user-tuning)
    # A user's runs on the adapter without a runtime folder, as a service or cron runs them,
    # killed: first with a lock folder only root may write, then with a shared one as a booted
    # system has; then root's run on the same port.
    load_usb_serial
    record=/run/lock/kovran-tuning-188-0
    as_user="/bin/kovran-guest-probe as-nobody /bin/kovran -p /dev/ttyUSB0 SMALL.BIN"
    /bin/kovran-guest-probe port-now /dev/ttyUSB0 user.before $record
    for lock_mode in 755 1777; do
      chmod $lock_mode /run/lock
      setsid sh -c "exec $as_user 0<>$term 1>&0 2>&0" &
      /bin/kovran-guest-probe kill-once-lowered /dev/ttyUSB0 user.$lock_mode $record
      wait
    done
    run_kovran /bin/kovran -p /dev/ttyUSB0 -t 1 SMALL.BIN
    /bin/kovran-guest-probe port-now /dev/ttyUSB0 user.after $record ;;
  ser2net-line)
    # A batch run over RFC 2217 to ser2net, which holds the 8250, at a line of its own.
    start_ser2net
    /bin/kovran-guest-probe wait-ser2net 3002 /dev/ttyS0
    setsid sh -c "exec /bin/kovran -p rfc2217://127.0.0.1:3001 -b 115200 --framing 7E1 \
                  PLAIN.BIN 0<>$term 1>&0 2>&0" &
    /bin/kovran-guest-probe wait-line ser2net /dev/ttyS0 115200 7E1
    wait $!
    echo "KOVRAN-PROBE ser2net.exit=$?" ;;
  ping-pong)
    # Without root's rights kovran cannot lower the receive trigger: the figure without it.
    /bin/kovran-guest-probe watch-uart /dev/ttyS0
    run_kovran /bin/kovran-guest-probe as-nobody /bin/kovran
    /bin/kovran-guest-probe watch-uart /dev/ttyS0
    run_kovran /bin/kovran ;;
  *)
    run_kovran /bin/kovran ;;
esac
sleep 1
say "powering off"
poweroff -f
