#!/usr/bin/env bash
# Installs the Debian packages that the named stages need (scripts/deps/<stage>.txt),
# skipping what is already there. Run as root, or with sudo available.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
[ $# -gt 0 ] || set -- core

# Each package once, however many of the stages' lists name it.
packages=()
declare -A listed=()
for stage in "$@"; do
  list="$root/scripts/deps/$stage.txt"
  [ -f "$list" ] || continue
  while read -r pkg; do
    pkg=${pkg%%#*}; pkg=${pkg//[[:space:]]/}
    [ -n "$pkg" ] && [ -z "${listed[$pkg]:-}" ] || continue
    listed[$pkg]=1
    packages+=("$pkg")
  done < "$list"
done
[ ${#packages[@]} -gt 0 ] || exit 0

missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -gt 0 ] || exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
# 32-bit packages (wine32 and anything :i386) need the i386 architecture.
if printf '%s\n' "${missing[@]}" | grep -qE '^wine32$|:i386$'; then
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
fi
# Progress on stderr: stdout may be a file a caller's output goes to.
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >&2
$sudo apt-get install -y -qq "${missing[@]}" >/dev/null
