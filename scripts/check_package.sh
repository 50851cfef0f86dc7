#!/usr/bin/env bash
# Builds the Debian packages of a configured build tree and checks what they hold: the
# programs (stripped), the udev rule with its reload on install, the man pages, the bash
# completions, the firmware images, the debug information in a package of its own, and the
# library dependencies computed from the binaries.
# Usage: scripts/check_package.sh BUILD_DIR
set -euo pipefail
build="${1:?usage: $0 BUILD_DIR}"
out="$build/packages"
rm -f "$out"/*.deb
cmake --build "$build" --target package >/dev/null

fail=0
check() {  # check DEB PATTERN...: every pattern must match a line of the package's contents
  local deb="$1"; shift
  local contents
  contents="$(dpkg-deb --contents "$deb")"
  for pattern in "$@"; do
    if ! grep -Eq "$pattern" <<<"$contents"; then
      echo "$(basename "$deb"): nothing matches $pattern" >&2
      fail=1
    fi
  done
}
one() {  # the single package of that name
  local found=("$out"/"$1"_*.deb)
  [[ -f "${found[0]}" ]] || { echo "no package $1 in $out" >&2; exit 1; }
  echo "${found[0]}"
}

drover="$(one drover)"
sim="$(one drover-sim)"
dbg="$(one drover-dbg)"
check "$drover" '\./usr/bin/drover$' '\./usr/lib/udev/rules\.d/70-drover\.rules$' \
  '\./usr/share/man/man1/drover\.1\.gz$' '\./usr/share/bash-completion/completions/drover$' \
  '\./usr/share/drover/firmware/FFU_7330\.rfw$' '\./usr/share/drover/firmware/FFU_0B05_1996\.rfw$'
check "$sim" '\./usr/bin/drover-sim$' '\./usr/share/man/man1/drover-sim\.1\.gz$' \
  '\./usr/share/bash-completion/completions/drover-sim$'
check "$dbg" '\./usr/lib/debug/usr/bin/drover\.debug$' '\./usr/lib/debug/usr/bin/drover-sim\.debug$'
if dpkg-deb --contents "$drover" | grep -Eq 'drover-(sim|dialog)'; then
  echo "drover holds files of drover-sim or drover-dialog" >&2
  fail=1
fi
# The window program exists where Qt 6 was found: then in a package of its own, on top of drover.
if [[ -x "$build/bin/drover-dialog" ]]; then
  dialog="$(one drover-dialog)"
  check "$dialog" '\./usr/bin/drover-dialog$'
  check "$dbg" '\./usr/lib/debug/usr/bin/drover-dialog\.debug$'
  grep -q 'drover (= ' <<<"$(dpkg-deb --field "$dialog" Depends)" || { echo "drover-dialog: no dependency on drover" >&2; fail=1; }
fi

# Dependencies come from dpkg-shlibdeps: libusb and the C++ runtime at least.
for deb in "$drover" "$sim"; do
  depends="$(dpkg-deb --field "$deb" Depends)"
  for lib in libc6 'libstdc++6'; do
    grep -Fq "$lib" <<<"$depends" || { echo "$(basename "$deb"): Depends lacks $lib: $depends" >&2; fail=1; }
  done
done
grep -q libusb <<<"$(dpkg-deb --field "$drover" Depends)" || { echo "drover: Depends lacks libusb" >&2; fail=1; }

# The udev rules are reloaded and triggered on install.
postinst="$(dpkg-deb --info "$drover" postinst)"
grep -q 'udevadm control --reload-rules' <<<"$postinst" && grep -q 'udevadm trigger' <<<"$postinst" ||
  { echo "drover: postinst does not reload the udev rules" >&2; fail=1; }

# The installed programs carry no debug information, only the link to it.
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
dpkg-deb --extract "$drover" "$tmp"
sections="$(readelf -S "$tmp/usr/bin/drover")"
if grep -q '\.debug_info' <<<"$sections" || ! grep -q '\.gnu_debuglink' <<<"$sections"; then
  echo "drover: /usr/bin/drover is not stripped with a debug link" >&2
  fail=1
fi
exit "$fail"
