#!/usr/bin/env bash
# Installs the Debian packages of tools/apt-packages.txt that are missing.
# Does nothing (and needs no network) when everything is installed. While
# another program holds the package manager (an update running in the
# background, another apt-get), it says so and waits for it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mapfile -t wanted < <(grep -v '^\s*#' "$here/apt-packages.txt" | sed 's/\s.*//' | grep -v '^$')
missing=()
for p in "${wanted[@]}"; do
  st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$st" = installed ] || missing+=("$p")
done
# The page is built with Node.js and npm: Debian's, unless the machine already has them.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# apt-get with these arguments; while its lock is held by another program,
# tries again every few seconds, for up to TAZU_APT_WAIT seconds (default 30
# minutes). apt's messages are read in English to tell the lock apart.
apt_get() {
  local err st waited=0 limit="${TAZU_APT_WAIT:-1800}"
  err=$(mktemp)
  while :; do
    st=0
    "${sudo[@]}" env LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>"$err" || st=$?
    if [ "$st" -ne 0 ] && grep -q "Could not get lock" "$err" && [ "$waited" -lt "$limit" ]; then
      if [ "$waited" -eq 0 ]; then
        holder=$(sed -n 's/.*held by process \([0-9]*\) (\(.*\)).*/\2, process \1/p' "$err" | head -n1)
        echo "Waiting for the package manager, which another program is using${holder:+ ($holder)}…" >&2
      fi
      sleep 3
      waited=$((waited + 3))
      continue
    fi
    cat "$err" >&2
    rm -f "$err"
    [ "$st" -eq 0 ] || [ "$waited" -lt "$limit" ] ||
      echo "The package manager stayed busy for $limit seconds; run this again once it is free." >&2
    return "$st"
  done
}

apt_get update -q
apt_get install -y -q --no-install-recommends "${missing[@]}"
