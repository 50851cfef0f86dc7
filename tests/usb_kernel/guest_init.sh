#!/bin/sh
# /init of the usb-kernel guest: brings up the USB stack, then runs drover case by case.
# Everything the host checks is printed on the serial console as lines starting with "@@":
#   @@plug DEV...         ask the host to put simulated devices DEV... (alone) on the bus
#   @@prime DEV...        ask the host to load the image into the flash of unplugged devices
#                         DEV..., with a stretch in its middle overwritten (the chip still boots)
#   @@begin CASE          a case starts
#   @@out CASE TEXT       a line of drover's standard output
#   @@err CASE TEXT       a line of drover's standard error
#   @@result CASE TEXT    a line of "Result.txt"
#   @@fact CASE KEY VALUE something the guest observed (a checksum, a driver binding)
#   @@end CASE rc=N ms=M  a case ended with exit code N after M ms
#   @@done                the guest is through
export PATH=/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /run /tmp /dev/pts /dev/shm
mount -t tmpfs run /run
mount -t tmpfs tmp /tmp
# The program's named locks live in /dev/shm, as on any installed system.
mount -t tmpfs -o mode=1777 shm /dev/shm
exec </dev/console >/dev/console 2>&1

now_ms() {
  read -r up _ </proc/uptime
  echo $((${up%.*} * 1000 + 10#${up#*.} * 10))
}

echo "@@boot $(now_ms)"
for m in usb-common usbcore xhci-hcd xhci-pci; do insmod /lib/modules/$m.ko || echo "@@error insmod $m"; done

/lib/systemd/systemd-udevd --daemon
udevadm trigger --action=add >/dev/null 2>&1
udevadm settle --timeout=10 >/dev/null 2>&1

D=/opt/drover
FW=/opt/fw

# Waits until a USB device with the given serial number is on the bus (and, when udevd runs,
# processed by it).
wait_device() {
  serial=$1
  i=0
  while [ $i -lt 200 ]; do
    for s in /sys/bus/usb/devices/*/serial; do
      [ -f "$s" ] || continue
      if [ "$(cat "$s" 2>/dev/null)" = "$serial" ]; then
        if pidof systemd-udevd >/dev/null; then udevadm settle --timeout=10 >/dev/null 2>&1; fi
        echo "${s%/serial}"
        return 0
      fi
    done
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

# plug DEV SERIAL: asks the host for device DEV and waits for it.
plug() {
  echo "@@plug $1"
  if DEVPATH_NOW=$(wait_device "$2"); then
    echo "@@fact plug-$1 sysfs ${DEVPATH_NOW##*/}"
  else
    echo "@@error device $1 did not appear"
  fi
}

# run CASE USER ARGS...: runs drover in its directory as USER (root or operator).
run() {
  name=$1
  user=$2
  shift 2
  echo "@@begin $name"
  rm -f $D/Result.txt /tmp/out /tmp/err
  t0=$(now_ms)
  if [ "$user" = root ]; then
    (cd $D && ./drover "$@" >/tmp/out 2>/tmp/err)
  else
    # busybox su as root asks for no password and takes the user's groups from /etc/group.
    su -s /bin/sh -c "cd $D && ./drover $* >/tmp/out 2>/tmp/err" "$user"
  fi
  rc=$?
  t1=$(now_ms)
  # awk ends the last line too, which drover leaves open after its prompt.
  tr -d '\r' </tmp/out | awk -v p="@@out $name " '{ print p $0 }'
  tr -d '\r' </tmp/err | awk -v p="@@err $name " '{ print p $0 }'
  [ -f $D/Result.txt ] && tr -d '\r' <$D/Result.txt | awk -v p="@@result $name " '{ print p $0 }'
  echo "@@end $name rc=$rc ms=$((t1 - t0))"
}

fact() { echo "@@fact $1 $2 $3"; }

# identity CASE plain|composite: the libusb backend's identity texts for the one chip on the
# bus, checked by the same test that checks the simulated bus's.
identity() { backend_test "$1" "$2" 'LibusbIdentityOnRealBus.*'; }
# events CASE: a reset through the libusb backend is reported leaving and returning.
events() { backend_test "$1" plain 'LibusbEventsOnRealBus.*'; }
backend_test() {
  [ -x /opt/tests/tests_transport ] || return 0
  echo "@@begin $1"
  t0=$(now_ms)
  DROVER_REAL_USB_EXPECT=$2 /opt/tests/tests_transport --gtest_filter="$3" >/tmp/out 2>&1
  rc=$?
  t1=$(now_ms)
  awk -v p="@@out $1 " '{ print p $0 }' </tmp/out
  echo "@@end $1 rc=$rc ms=$((t1 - t0))"
}

driver_of() {
  l=$(readlink "$1/driver" 2>/dev/null)
  echo "${l##*/}"
}

# A chip in its ROM (blank flash): the ordinary production job.
plug spi SPI0
run version root -f -version
identity identity-plain plain
events events-udevd
run write-rom root -f -write $FW/FFU_7330.rfw
run verify root -f -verify $FW/FFU_7330.rfw
run dumpspi root -f -dumpspi /tmp/spi.bin
fact dumpspi md5 "$(md5sum </tmp/spi.bin | cut -d' ' -f1)"
fact dumpspi size "$(wc -c </tmp/spi.bin)"

# The chip now runs the written code: a write resets it twice (into update mode and back).
run write-code root -f -write $FW/FFU_7330.rfw

# Without a udev daemon (containers, minimal images): the chip must still be found again
# after each reset, also behind a hub. (Before the audio driver is loaded: its probe of each
# returning chip holds the device for seconds, which is not what these cases measure.)
udevadm control --exit >/dev/null 2>&1
killall systemd-udevd >/dev/null 2>&1
sleep 0.5
fact noudev udevd "$(pidof systemd-udevd || echo none)"
events events-noudev
run write-noudev root -f -write $FW/FFU_7330.rfw
plug hub HUB0
run hub root -f -write $FW/FFU_7330.rfw
run erase-noudev root -f -erase
/lib/systemd/systemd-udevd --daemon
udevadm trigger --action=add >/dev/null 2>&1
udevadm settle --timeout=10 >/dev/null 2>&1
plug spi SPI0

# The audio driver owns the audio-control interface: drover borrows it and gives it back.
for m in $(cat /lib/modules/sound.order); do insmod /lib/modules/$m.ko 2>/dev/null || echo "@@error insmod $m"; done
udevadm settle --timeout=10 >/dev/null 2>&1
sleep 1
DEV=$(wait_device SPI0)
fact sound-before driver "$(driver_of $DEV/${DEV##*/}:1.0)"
run sound root -f -write $FW/FFU_7330.rfw
DEV=$(wait_device SPI0)
sleep 1
fact sound-after driver "$(driver_of $DEV/${DEV##*/}:1.0)"

# An operator without root: refused without the udev rule, served with it.
run user-norule operator -f -version
fact user-norule node "$(ls -l /dev/bus/usb/*/* 2>/dev/null | tr -s ' ' | tr '\n' ';')"
mkdir -p /etc/udev/rules.d
cp /opt/rules/70-drover.rules /etc/udev/rules.d/
udevadm control --reload
udevadm trigger --action=add --subsystem-match=usb >/dev/null 2>&1
udevadm settle --timeout=10 >/dev/null 2>&1
run user-rule operator -f -write $FW/FFU_7330.rfw

# A 16-bit EEPROM.
plug eeprom16 EEP0
run eeprom16 root -f -write $FW/eeprom16.rfw

# OTP: write, then dump.
plug otp OTP0
run otp-write root -f -write $FW/otp.rfw
run dumpotp root -f -dumpotp /tmp/otp.bin
fact dumpotp md5 "$(md5sum </tmp/otp.bin | cut -d' ' -f1)"
fact dumpotp size "$(wc -c </tmp/otp.bin)"

# A composite device: another function (interfaces 0 and 1) before the audio one (2 and 3).
plug composite CMP0
run composite root -f -write $FW/FFU_7330.rfw
identity identity-composite composite

# A production line: two chips at once, one on a root port and one behind the hub. Both run
# code that differs from the image, so that each write in the station goes through its two
# resets while the other chip's does too, and each worker finds its own chip again by port.
echo "@@prime spi hub"
echo "@@plug spi hub"
for s in SPI0 HUB0; do wait_device $s >/dev/null || echo "@@error device $s did not appear"; done
run list root list
S=/tmp/station
run station root station $FW/FFU_7330.rfw --dir $S
for dir in $S/port-*; do
  [ -f "$dir/Result.txt" ] && tr -d '\r' <"$dir/Result.txt" | awk -v p="@@result station-${dir##*/port-} " '{ print p $0 }'
  [ -f "$dir/stderr.txt" ] && tr -d '\r' <"$dir/stderr.txt" | awk -v p="@@err station-${dir##*/port-} " '{ print p $0 }'
done

echo "@@done $(now_ms)"
poweroff -f
