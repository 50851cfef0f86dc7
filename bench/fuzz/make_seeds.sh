#!/usr/bin/env bash
# Seed corpora for the fuzz targets: from the built firmware images and the INI resources,
# hand-made argument lists, descriptors and identity texts, the committed device records
# (seeds/simrecord, written by drover-sim), and the hostile target's own seeds (it writes them
# from journal runs of its flows; see hostile_fuzz.cpp).
# Usage: make_seeds.sh <build dir with firmware/ and bin/> <output dir>
set -euo pipefail
build="$1"
out="$2"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
mkdir -p "$out/image" "$out/ini" "$out/otp" "$out/args" "$out/descriptor" "$out/simrecord" "$out/hostile"
i=0
for fw in "$build"/firmware/*.rfw; do
  name="$(basename "$fw" .rfw)"
  # Block at 0xF000 for every built-in definition (select 0x10..0x17: six built-in, the hand-made one, none) and the block at the
  # start read as the image itself (select 0..7); 4 KiB of each is enough for the block.
  for def in 0 1 2 3 4 5 6 7; do
    { printf "\\x$(printf %02x $((0x10 + def)))\\x00\\x00\\xf0\\x00\\x10\\xfe\\xef"
      dd if="$fw" bs=4096 skip=15 count=1 status=none; } >"$out/image/$name-$def-f000"
    { printf "\\x$(printf %02x "$def")\\x00\\x00\\x00\\x00\\x10\\xfe\\xef"
      dd if="$fw" bs=4096 count=1 status=none; } >"$out/image/$name-$def-0"
  done
  # The OTP builder: the block at 0 with the OTP kind, as the image of an OTP download has it;
  # as it is (chip code from the header) and in a 16 KiB image for the rearrangement.
  for layout in 0 1; do
    { printf "\\xff\\x0$layout\\x60"
      dd if="$fw" bs=1 skip=$((0xF001)) count=4095 status=none; } >"$out/otp/$name-$layout"
  done
  i=$((i + 1))
done
cp "$root"/resources/settings.ini "$root"/resources/VidPidList.ini "$out/ini/"
cp "$root"/resources/ic_types/* "$out/ini/" 2>/dev/null || true
# Argument lists, one argument a line.
n=0
for args in '-f\n-write\nfw.rfw' '-f\n-verify\nfw.rfw\n-d\n2' '-f\nfw.rfw' '-F\n-erase' '-f\n-dumpspi\n\n-D\n-7' \
            '-f\n-detect\nfw.rfw\n-d\n99999999999' '-h' '--version' '-f\n-WRITE\nfw.rfw' '/forcerestart' '-f\n-dumpotp\nout.bin\n-d'; do
  printf -- "$args" >"$out/args/args$n"
  n=$((n + 1))
done

# A configuration descriptor with the extension unit after the first interface, then an
# instance ID, two location paths and a hot-plug message.
cfg='\x09\x02\x29\x00\x01\x01\x00\x80\x32\x09\x04\x00\x00\x00\x01\x01\x00\x00\x0a\x24\x01\x00\x01\x20\x00\x01\x01\x00\x0d\x24\x08\x06\xda\x0b\x01\x01\x01\x00\x00\x00\x00'
uevent='add@/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3\0ACTION=add\0DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3\0SUBSYSTEM=usb\0DEVTYPE=usb_device\0PRODUCT=b05/1996/100\0'
printf "\x29\x00$cfg"'USB\\VID_0B05&PID_1996&MI_00\\1-2.3:1.0\nUSBROOT(1)#USB(2)#USB(3)\nUSBROOT(1)#USB(2)\n'"$uevent" >"$out/descriptor/audio"
printf "\x29\x00$cfg"'USB\\ROOT_HUB30\\4&1A2B&0\nusbroot(12)#usb(1)\nUSB(1)\n'"remove@/devices/x/usb3/3-1\0ACTION=remove\0DEVPATH=/devices/x/usb3/3-1\0SUBSYSTEM=usb\0DEVTYPE=usb_device\0PRODUCT=bda/4c15/1\0" >"$out/descriptor/hub"
printf '\x09\x00\x09\x02\xff\x00\x01\x01\x00\x80\x32USB\\VID_0BDA&PID_4C15\\1-7\n\n\n' >"$out/descriptor/short"

cp "$root"/bench/fuzz/seeds/simrecord/* "$out/simrecord/"

# The hostile device's seeds come from runs of its own flows (they reach the tag write and the
# OTP table updates). The committed copy (seeds/hostile, written the same way) is there without
# the program; a built program writes them afresh for the flows as they are now.
cp "$root"/bench/fuzz/seeds/hostile/* "$out/hostile/"
if [[ -x "$build/bin/hostile_fuzz" ]]; then
  DROVER_HOSTILE_SEEDS="$out/hostile" "$build/bin/hostile_fuzz" >/dev/null 2>"$out/hostile-seeds.log" ||
    { cat "$out/hostile-seeds.log" >&2; exit 1; }
fi

echo "$i images, $(ls "$out/ini" | wc -l) INI texts" >&2
