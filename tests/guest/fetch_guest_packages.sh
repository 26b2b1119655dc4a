#!/usr/bin/env bash
# Fetches the kernel that linux-image-amd64 depends on and busybox-static with apt-get download
# and unpacks them with dpkg-deb -x into CACHE/root; nothing is installed. Kept between runs.
set -euo pipefail
cache=${1:?usage: fetch_guest_packages.sh CACHE_DIR}
fail() { echo "guest packages: $*" >&2; exit 1; }

kernel=$(apt-cache depends linux-image-amd64 2>/dev/null |
         sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1)
[ -n "$kernel" ] || fail "apt-cache names no kernel for linux-image-amd64 (run apt-get update)"
done_mark="$cache/root/.unpacked-$kernel"
[ -f "$done_mark" ] && exit 0

rm -rf "$cache"
mkdir -p "$cache/debs"
(cd "$cache/debs" && apt-get download -q "$kernel" busybox-static) ||
  fail "apt-get download $kernel busybox-static failed"
for deb in "$cache"/debs/*.deb; do
  dpkg-deb -x "$deb" "$cache/root" || fail "dpkg-deb -x $deb failed"
done
ls "$cache"/root/boot/vmlinuz-* >/dev/null 2>&1 || fail "no vmlinuz in $kernel"
[ -x "$cache/root/bin/busybox" ] || fail "no busybox in busybox-static"
touch "$done_mark"
echo "guest packages: $kernel and busybox-static unpacked in $cache/root"
