#!/bin/busybox sh
# The guest's first process: mounts the kernel's file systems, readies the scenario named on
# the kernel command line as kovran.scenario=NAME, runs kovran with the second UART (ttyS1) as
# its terminal, and powers off. Its own messages and the probe's go to ttyS2, the log.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# As on a booted system: the shared lock folder and the runtime folder, both cleared by a boot.
mkdir -p /run && mount -t tmpfs tmpfs /run && mkdir -p /run/lock
exec >/dev/ttyS2 2>&1

say() { echo "KOVRAN-GUEST $*"; }
scenario=$(sed -n 's/.*kovran\.scenario=\([a-z0-9-]*\).*/\1/p' /proc/cmdline)
say "scenario=$scenario"

load_usb_serial() {
  for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
    insmod "/lib/modules/$module.ko" || say "insmod $module failed"
  done
  /bin/kovran-guest-probe wait-node /dev/ttyUSB0 30000 || poweroff -f
  chmod 666 /dev/ttyUSB0
}

# kovran opens the terminal as a session leader, so it becomes its controlling terminal.
run_kovran() {
  setsid sh -c "exec $* 0<>/dev/ttyS1 1>&0 2>&0" &
  wait $!
  say "kovran-exit=$?"
}

cd /data
chmod 666 /dev/ttyS0 /dev/ttyS1
case "$scenario" in
  port-state)
    /bin/kovran-guest-probe watch-uart /dev/ttyS0
    run_kovran /bin/kovran ;;
  usb)
    load_usb_serial
    /bin/kovran-guest-probe watch-unplug /dev/ttyUSB0
    export KOVRAN_COM2=/dev/ttyUSB0
    run_kovran /bin/kovran ;;
  trace)
    run_kovran /bin/strace -o /tmp/kovran.trace /bin/kovran
    sed 's/^/KOVRAN-TRACE /' /tmp/kovran.trace ;;
  crash)
    # A run killed mid-transfer, then the next run on the port, which no device answers.
    record=/run/kovran/tuning-4-64
    /bin/kovran-guest-probe port-now /dev/ttyS0 crash.before $record
    setsid sh -c "exec /bin/kovran --port COM1 LARGE.BIN 0<>/dev/ttyS1 1>&0 2>&0" &
    /bin/kovran-guest-probe kill-mid-transfer /dev/ttyS0 $record
    wait
    run_kovran /bin/kovran --timeout 1 SMALL.BIN
    /bin/kovran-guest-probe port-now /dev/ttyS0 crash.after $record ;;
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
