#!/usr/bin/env bash
# The usb-kernel harness: drover on a real Linux kernel (Debian's, in a QEMU guest under
# software emulation) against simulated chips that drover-sim serve presents over usbredir.
#
#   run.sh BIN_DIR SOURCE_DIR WORK_DIR
#
# The guest kernel is fetched once with apt-get download (never installed) into
# WORK_DIR/cache. Exit status: 0 every case passed, 1 a case failed, 77 a prerequisite is
# missing (skipped; with DROVER_REQUIRE_USB_KERNEL=1 that is a failure instead).
set -uo pipefail

bin=${1:?bin dir}
src=${2:?source dir}
work=${3:?work dir}
here="$src/tests/usb_kernel"
mkdir -p "$work"
work=$(cd "$work" && pwd)

log() { echo "usb-kernel: $*"; }
missing() {
  log "missing prerequisite: $*"
  if [[ "${DROVER_REQUIRE_USB_KERNEL:-0}" == 1 ]]; then
    log "DROVER_REQUIRE_USB_KERNEL=1: a missing prerequisite fails the harness"
    exit 1
  fi
  log "skipped"
  exit 77
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# --- prerequisites ----------------------------------------------------------------------------
for tool in qemu-system-x86_64 cpio gzip dpkg apt-cache apt-get ldd modinfo timeout md5sum cmp; do
  command -v "$tool" >/dev/null || missing "$tool"
done
[[ -x /bin/busybox ]] && ! ldd /bin/busybox >/dev/null 2>&1 || missing "busybox-static (a static /bin/busybox)"
[[ -x /bin/udevadm ]] || missing "systemd-udevd (/bin/udevadm)"
qemu-system-x86_64 -device help 2>/dev/null | grep -q '"usb-redir"' || missing "QEMU with usb-redir"
for f in drover drover-sim usb_kernel_images; do [[ -x "$bin/$f" ]] || missing "$bin/$f (build it first)"; done

# --- the guest kernel -------------------------------------------------------------------------
cache="$work/cache"
mkdir -p "$cache"
pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n1)
if [[ -z "$pkg" ]]; then
  # No package lists: an earlier download still serves.
  pkg=$(ls -1t "$cache" 2>/dev/null | grep '^linux-image-' | head -n1)
  [[ -n "$pkg" ]] || missing "the package linux-image-amd64 (apt-cache knows no kernel)"
fi
kdir="$cache/$pkg"
older=$(ls -1t "$cache" 2>/dev/null | grep '^linux-image-' | while read -r d; do [[ -f "$cache/$d/ready" ]] && echo "$d"; done | head -n1)
if [[ ! -f "$kdir/ready" ]]; then
  log "fetching $pkg (once)"
  tmp=$(mktemp -d "$work/fetch.XXXXXX")
  if ! (cd "$tmp" && apt-get download "$pkg" >/dev/null 2>&1); then
    rm -rf "$tmp"
    # A newer kernel is listed but cannot be had: an earlier download still serves.
    [[ -n "$older" ]] || missing "apt-get download $pkg"
    log "$pkg cannot be fetched; using $older"
    pkg=$older
    kdir="$cache/$pkg"
  fi
fi
if [[ ! -f "$kdir/ready" ]]; then
  dpkg -x "$tmp"/*.deb "$tmp/x" || { rm -rf "$tmp"; missing "dpkg -x of $pkg"; }
  rm -rf "$kdir" && mkdir -p "$kdir/modules"
  cp "$tmp"/x/boot/vmlinuz-* "$kdir/vmlinuz"
  moddir=$(ls -d "$tmp"/x/lib/modules/*/kernel)
  # The USB stack, and the audio driver with what it needs, in load order.
  declare -A seen=()
  order=()
  add_module() {
    local name=$1 path deps d
    [[ -n "${seen[$name]:-}" ]] && return
    seen[$name]=1
    path=$(find "$moddir" -name "$name.ko" -o -name "$name.ko.xz" | head -n1)
    [[ -n "$path" ]] || return 1
    deps=$(modinfo -F depends "$path" 2>/dev/null | tr ',' ' ')
    for d in $deps; do add_module "$d" || return 1; done
    case "$path" in *.xz) xz -dc "$path" >"$kdir/modules/$name.ko" ;; *) cp "$path" "$kdir/modules/$name.ko" ;; esac
    order+=("$name")
  }
  for m in usb-common usbcore xhci-hcd xhci-pci; do add_module "$m" || { rm -rf "$tmp"; missing "module $m in $pkg"; }; done
  base_count=${#order[@]}
  add_module snd-usb-audio || { rm -rf "$tmp"; missing "module snd-usb-audio in $pkg"; }
  printf '%s\n' "${order[@]:$base_count}" >"$kdir/modules/sound.order"
  rm -rf "$tmp"
  touch "$kdir/ready"
fi

# --- the initramfs ----------------------------------------------------------------------------
root="$work/root"
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,etc,proc,sys,dev,run,tmp,lib/modules,lib/systemd,opt/drover,opt/fw,opt/rules,opt/tests}
cp /bin/busybox "$root/bin/busybox"
for applet in $(/bin/busybox --list); do
  [[ -e "$root/bin/$applet" ]] || ln -s busybox "$root/bin/$applet"
done
cp /bin/udevadm "$root/bin/udevadm"
ln -sf /bin/udevadm "$root/lib/systemd/systemd-udevd"
cp "$kdir"/modules/* "$root/lib/modules/"
# Programs with their shared libraries, at the paths the loader looks in.
copy_libs() {
  local lib
  for lib in $(ldd "$1" | grep -o '/[^ ]*'); do
    [[ -e "$root$lib" ]] || cp -L --parents "$lib" "$root"
  done
}
copy_libs /bin/udevadm
cp "$bin/drover" "$root/opt/drover/drover"
strip --strip-debug "$root/opt/drover/drover" 2>/dev/null || true
copy_libs "$bin/drover"
if [[ -x "$bin/tests_transport" ]]; then
  cp "$bin/tests_transport" "$root/opt/tests/tests_transport"
  strip --strip-debug "$root/opt/tests/tests_transport" 2>/dev/null || true
  copy_libs "$bin/tests_transport"
fi
chmod 0777 "$root/opt/drover"  # "Result.txt" lands beside the program, also for the operator
cp "$src/resources/udev/70-drover.rules" "$root/opt/rules/"
cp "$bin/../firmware/FFU_7330.rfw" "$root/opt/fw/" 2>/dev/null || missing "the built-in firmware files (build the firmware target)"
"$bin/usb_kernel_images" "$root/opt/fw/FFU_7330.rfw" "$root/opt/fw" || exit 1
printf 'root:x:0:0:root:/:/bin/sh\noperator:x:1000:46:operator:/tmp:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nplugdev:x:46:operator\n' >"$root/etc/group"
cp "${DROVER_USB_KERNEL_INIT:-$here/guest_init.sh}" "$root/init"
chmod 0755 "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz" || exit 1

# --- the simulated chips ----------------------------------------------------------------------
bus="$work/bus"
rm -rf "$bus"
sim() { "$bin/drover-sim" "$@"; }
names=(spi hub eeprom16 otp composite)
common=(--ic VQ7330 --vid 0x0B05 --pid 0x1996 --reset-delay 1500)
sim add "$bus" "${common[@]}" --serial SPI0 >/dev/null || exit 1
sim add "$bus" "${common[@]}" --serial HUB0 --image "$root/opt/fw/FFU_7330.rfw" >/dev/null || exit 1
sim add "$bus" "${common[@]}" --serial EEP0 --memory eeprom16 >/dev/null || exit 1
sim add "$bus" "${common[@]}" --serial OTP0 --memory otp >/dev/null || exit 1
sim add "$bus" "${common[@]}" --serial CMP0 --composite audio-first >/dev/null || exit 1
for n in 1 2 3 4; do sim unplug "$bus" $n || exit 1; done

sock="$work/sock"
rm -rf "$sock" && mkdir -p "$sock"
pids=()
stop_servers() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  pids=()
}
trap stop_servers EXIT
for n in "${!names[@]}"; do
  rm -f "$work/serve-${names[$n]}.log"
  "$bin/drover-sim" serve "$bus" "$n" --usbredir "$sock/$n" --log "$work/serve-${names[$n]}.log" ${DROVER_USB_KERNEL_TRACE:+--trace} 2>>"$work/serve.err" &
  pids+=($!)
done
for n in "${!names[@]}"; do
  for _ in $(seq 100); do [[ -S "$sock/$n" ]] && break; sleep 0.05; done
  [[ -S "$sock/$n" ]] || { log "drover-sim serve did not start"; exit 1; }
done

# --- the guest --------------------------------------------------------------------------------
# Ports: 1 the plain chip, 2 a hub with the hub case on 2.1 and the composite device on 2.2,
# 3 the EEPROM chip, 4 the OTP chip.
qemu=(qemu-system-x86_64 -accel tcg -m 512M -smp 1 -nographic -monitor none -serial stdio -no-reboot -nic none
      -kernel "$kdir/vmlinuz" -initrd "$work/initrd.gz"
      -append "console=ttyS0 quiet loglevel=1 panic=-1 no_timer_check"
      -device qemu-xhci,id=xhci
      -device usb-hub,bus=xhci.0,port=2)
ports=(1 2.1 3 4 2.2)
for n in "${!names[@]}"; do
  qemu+=(-chardev "socket,id=r$n,path=$sock/$n" -device "usb-redir,chardev=r$n,bus=xhci.0,port=${ports[$n]}")
done

# A stretch in the middle of the code, away from the configuration block the chip boots by.
head -c 16384 /dev/zero >"$work/scribble.bin"
mem() { sim read "$bus" "$1" --memory "$2" "$3" ${4:+--length "$4"} >/dev/null; }
rm -f "$work"/hub.bin "$work"/station-*.bin

console="$work/console.log"
: >"$console"
: >"$work/marks"
log "booting the guest (log: $console)"
t_start=$(now_ms)
while IFS= read -r line; do
  line=${line%$'\r'}
  printf '%s\n' "$line" >>"$console"
  case "$line" in
    "@@plug "*)
      want=" ${line#@@plug } "
      for n in "${!names[@]}"; do [[ "$want" == *" ${names[$n]} "* ]] || sim unplug "$bus" "$n"; done
      for n in "${!names[@]}"; do [[ "$want" == *" ${names[$n]} "* ]] && sim plug "$bus" "$n"; done
      ;;
    "@@prime "*)
      for want in ${line#@@prime }; do
        for n in "${!names[@]}"; do
          [[ "${names[$n]}" == "$want" ]] || continue
          sim write "$bus" "$n" --memory spi "$root/opt/fw/FFU_7330.rfw" >/dev/null &&
            sim write "$bus" "$n" --memory spi "$work/scribble.bin" --offset 0x4000 >/dev/null ||
            log "cannot prime $want"
        done
      done
      ;;
    "@@begin "*) echo "@@hostms ${line#@@begin } begin $(now_ms)" >>"$work/marks" ;;
    "@@end "*)
      set -- ${line#@@end }
      echo "@@hostms $1 end $(now_ms)" >>"$work/marks"
      log "${line#@@end }"
      # Memories that later cases change again are read as the case ends.
      case "$1" in
        erase-noudev) mem 1 spi "$work/hub.bin" 0x10000 ;;
        station) mem 0 spi "$work/station-spi.bin" 0x10000 && mem 1 spi "$work/station-hub.bin" 0x10000 ;;
      esac
      ;;
  esac
done < <(timeout 480 "${qemu[@]}" </dev/null 2>&1)
t_guest=$(($(now_ms) - t_start))
stop_servers
trap - EXIT
log "guest ran for ${t_guest} ms"

# --- checks -----------------------------------------------------------------------------------
export LC_ALL=C
failures=0
fail() { log "FAIL: $*"; failures=$((failures + 1)); }
grep -q '^@@done' "$console" || fail "the guest did not finish (see $console)"
grep '^@@error' "$console" | while IFS= read -r l; do log "guest: $l"; done
grep -q '^@@error' "$console" && fail "the guest reported errors"

lines() { grep "^@@$1 $2 " "$console" | sed "s/^@@$1 $2 //"; }
end_of() { grep "^@@end $1 " "$console" | tail -n1; }
fact_of() { grep "^@@fact $1 $2 " "$console" | tail -n1 | sed "s/^@@fact $1 $2 //"; }

# case, exit code, last line of "Result.txt", a text standard output must hold
expect() {
  local name=$1 rc=$2 verdict=$3 text=$4 e
  e=$(end_of "$name")
  if [[ -z "$e" ]]; then fail "$name: did not run"; return; fi
  [[ "$e" == *"rc=$rc "* ]] || fail "$name: exit code: $e (expected $rc)"
  # The last line of "Result.txt" ends in the verdict (after the prompt, or after a failure text).
  [[ "$(lines result "$name" | tail -n1)" == *"$verdict" ]] || fail "$name: Result.txt ends '$(lines result "$name" | tail -n1)', expected '$verdict'"
  lines out "$name" | grep -qF -- "$text" || fail "$name: standard output lacks '$text'"
  # libusb's own messages belong in the debug channel, never on the operator's terminal.
  if lines err "$name" | grep -qi 'libusb'; then fail "$name: libusb noise on standard error: $(lines err "$name" | grep -i libusb | head -n1)"; fi
}
expect version 0 fail "Current FW Version:"
expect write-rom 0 pass "Write fw pass!"
expect verify 0 pass "Verify fw pass!"
expect dumpspi 0 pass "Dump SPI pass!"
expect write-code 0 pass "Write fw pass!"
expect sound 0 pass "Write fw pass!"
# A device the user may not open was never read, so it is not found rather than refused;
# the reason line on standard error names its node and the fix.
expect user-norule 1 fail "Cannot find Corvane USB Audio!"
expect user-rule 0 pass "Write fw pass!"
expect hub 0 pass "Write fw pass!"
expect eeprom16 0 pass "Write fw pass!"
expect otp-write 0 pass "Write fw pass!"
expect dumpotp 1 pass "Dump OTP pass!"
expect composite 0 pass "Write fw pass!"
expect write-noudev 0 pass "Write fw pass!"
expect erase-noudev 1 pass "Erase pass!"
if [[ -x "$bin/tests_transport" ]]; then
  for c in identity-plain identity-composite events-udevd events-noudev; do
    e=$(end_of $c)
    [[ "$e" == *"rc=0 "* ]] && lines out $c | grep -q '^\[  PASSED  \] 1 test' ||
      fail "$c: the libusb backend on the real bus: ${e:-did not run}"
  done
fi

# The permission hint: the device node and the fix, on standard error.
lines err user-norule | grep -q '/dev/bus/usb/' || fail "user-norule: standard error does not name the device node"
lines err user-norule | grep -q '70-drover.rules' || fail "user-norule: standard error does not name the udev rule"

# The audio driver had the interface before the run and has it back after.
[[ "$(fact_of sound-before driver)" == snd-usb-audio ]] || fail "sound: snd-usb-audio was not bound before the run ($(fact_of sound-before driver))"
[[ "$(fact_of sound-after driver)" == snd-usb-audio ]] || fail "sound: snd-usb-audio was not bound again ($(fact_of sound-after driver))"
[[ "$(fact_of noudev udevd)" == none ]] || fail "noudev: udevd still ran"

# The simulated memories.
img="$root/opt/fw/FFU_7330.rfw"
# A flash holds the image as the write leaves it: all of it but the tag, which the write sets.
holds_image() {
  [[ -s "$1" ]] &&
    cmp -s <(head -c $((0xEFFE)) "$1") <(head -c $((0xEFFE)) "$img") &&
    cmp -s <(tail -c +$((0xF000 + 1)) "$1") <(head -c $((0x10000)) "$img" | tail -c +$((0xF000 + 1)))
}
mem 0 spi "$work/spi0.bin" 0x10000
holds_image "$work/spi0.bin" || fail "spi: the flash does not hold the image"
[[ "$(fact_of dumpspi md5)" == "$(md5sum <"$work/spi0.bin" | cut -d' ' -f1)" ]] || fail "dumpspi: the dump differs from the flash"
[[ -s "$work/hub.bin" && "$(tr -d '\377' <"$work/hub.bin" | wc -c)" == 0 ]] ||
  fail "erase: the flash of the chip behind the hub is not blank"
mem 2 eeprom "$work/eeprom.bin" $((0x10000))
cmp -s "$work/eeprom.bin" "$root/opt/fw/eeprom16.rfw" || fail "eeprom16: the EEPROM does not hold the image"
size=$(fact_of dumpotp size)
if [[ -n "$size" && "$size" -gt 0 ]]; then
  mem 3 otp "$work/otp.bin" "$size"
  [[ "$(fact_of dumpotp md5)" == "$(md5sum <"$work/otp.bin" | cut -d' ' -f1)" ]] || fail "dumpotp: the dump differs from the OTP"
else
  fail "dumpotp: no dump"
fi
mem 4 spi "$work/composite.bin" 0x10000
cmp -s <(head -c $((0xEFFE)) "$work/composite.bin") <(head -c $((0xEFFE)) "$img") || fail "composite: the flash does not hold the image"

# Two chips at once: the list names both by the kernel's port names (a root port, and port 1
# of the hub on root port 2), and the station's workers wrote both, each its own chip.
list_row() { lines out list | grep -E "^$1 +0B05:1996 .* $2 +yes +VQ7330 "; }
e=$(end_of list)
[[ "$e" == *"rc=0 "* ]] || fail "list: exit code: ${e:-did not run}"
list_row 1-1 SPI0 >/dev/null || fail "list: no row for port 1-1 with SPI0"
list_row 1-2.1 HUB0 >/dev/null || fail "list: no row for port 1-2.1 with HUB0"
[[ "$(lines out list | wc -l)" == 3 ]] || fail "list: expected a header and two rows: $(lines out list | tr '\n' '|')"
lines result list | grep -q . && fail "list: wrote Result.txt"
e=$(end_of station)
[[ "$e" == *"rc=0 "* ]] || fail "station: exit code: ${e:-did not run}"
for p in 1-1 1-2.1; do
  lines out station | grep -qE "^$p +.* PASS " || fail "station: no PASS line for port $p"
  [[ "$(lines result "station-$p" | tail -n1)" == *pass ]] || fail "station: port-$p/Result.txt does not end in pass"
  if lines err "station-$p" | grep -qi 'libusb'; then fail "station: libusb noise on the worker's standard error on $p"; fi
done
lines out station | grep -qF "2 passed, 0 failed of 2 devices" || fail "station: no summary of two passes"
if lines err station | grep -qi 'libusb'; then fail "station: libusb noise on standard error"; fi
holds_image "$work/station-spi.bin" || fail "station: the flash of the chip on 1-1 does not hold the image"
holds_image "$work/station-hub.bin" || fail "station: the flash of the chip on 1-2.1 does not hold the image"

# Each reset of a running chip's write returns long before "Wait Time" (5000 ms): from the
# reset request (the chip leaves the bus) to drover's first command to the returned chip,
# which is the last step of the reset, under 3 s at the 1.5 s reset delay.
reset_times() {
  # serve log lines: "<ms> disconnect (reset)" ... "<ms> first command ..."; per case window.
  awk -v from="$2" -v to="$3" '
    $1 < from || $1 > to { next }
    /disconnect \(reset\)/ { t = $1; next }
    /first command/ && t { print $1 - t; t = 0 }' "$1"
}
for c in write-code write-noudev; do
  log_file="$work/serve-spi.log"
  # The case's resets are the ones between its begin and end markers, which the host stamped.
  from=$(sed -n "s/^@@hostms $c begin //p" "$work/marks")
  to=$(sed -n "s/^@@hostms $c end //p" "$work/marks")
  times=$(reset_times "$log_file" "${from:-0}" "${to:-0}")
  [[ -n "$times" ]] || { fail "$c: no reset seen"; continue; }
  for t in $times; do
    log "$c: a reset returned after $t ms"
    ((t < 3000)) || fail "$c: a reset took $t ms (limit 3000 ms)"
  done
done

# The station's resets, for the record: the audio driver is loaded by then, and its probe of
# each returning chip holds the device for a while, so no limit applies here.
from=$(sed -n "s/^@@hostms station begin //p" "$work/marks")
to=$(sed -n "s/^@@hostms station end //p" "$work/marks")
for d in spi hub; do
  for t in $(reset_times "$work/serve-$d.log" "${from:-0}" "${to:-0}"); do log "station: a reset of the $d chip returned after $t ms"; done
done

# Per-case times.
grep '^@@end ' "$console" | sed 's/^@@end /usb-kernel: time /'
log "whole guest: ${t_guest} ms"
if ((failures)); then
  log "$failures check(s) failed; console: $console"
  exit 1
fi
log "all cases passed"
exit 0
