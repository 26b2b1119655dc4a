#!/usr/bin/env bash
# Installs those of the given Debian packages that are missing (through sudo unless root).
# Another apt may hold the package manager's lock (a fresh machine runs its upgrades at boot):
# apt-get then waits for it, up to KOVRAN_APT_LOCK_SECONDS (600 by default), instead of failing.
set -euo pipefail
missing=()
for package in "$@"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
((${#missing[@]})) || exit 0
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
wait_seconds=${KOVRAN_APT_LOCK_SECONDS:-600}
apt=($sudo apt-get -o DPkg::Lock::Timeout="$wait_seconds")

# apt-get update takes the package lists' lock, which the timeout does not cover: retry while
# another apt holds it.
deadline=$((SECONDS + wait_seconds))
while ! errors=$("${apt[@]}" update -qq 2>&1 >/dev/null); do
  if [[ "$errors" != *"Could not get lock"* ]] || ((SECONDS >= deadline)); then
    echo "$errors" >&2
    exit 1
  fi
  echo "install-missing: another apt holds the lock; waiting" >&2
  sleep 5
done
[ -z "$errors" ] || echo "$errors" >&2
# The scripts name every package they need; recommended ones (QEMU's graphical front among
# them) stay out.
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
