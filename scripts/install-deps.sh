#!/usr/bin/env bash
# Installs the Debian packages that the named stages need (scripts/deps/<stage>.txt),
# skipping what is already there. Run as root, or with sudo available; without
# either it names what is missing and stops.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
[ $# -gt 0 ] || set -- core

# Each package once, however many of the stages' lists name it. A line "@NAME"
# takes in the list NAME.txt (each list once), so that a stage shares a list
# with a command that needs only part of what the stage does.
packages=()
declare -A listed=() taken=()
add_list() {  # add_list NAME
  local list="$root/scripts/deps/$1.txt" pkg
  [ -f "$list" ] && [ -z "${taken[$1]:-}" ] || return 0
  taken[$1]=1
  while read -r pkg; do
    pkg=${pkg%%#*}; pkg=${pkg//[[:space:]]/}
    case $pkg in
      "") ;;
      @*) add_list "${pkg#@}" ;;
      *) [ -n "${listed[$pkg]:-}" ] || { listed[$pkg]=1; packages+=("$pkg"); } ;;
    esac
  done < "$list"
}
for stage in "$@"; do add_list "$stage"; done
[ ${#packages[@]} -gt 0 ] || exit 0

missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -gt 0 ] || exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || {
    echo "install-deps: these packages are missing: ${missing[*]}" >&2
    echo "install-deps: installing them needs root, and there is no sudo: run this command as root," >&2
    echo "install-deps: or have root install them first: apt-get install ${missing[*]}" >&2
    exit 1
  }
  sudo=sudo
fi
# 32-bit packages (wine32 and anything :i386) need the i386 architecture.
if printf '%s\n' "${missing[@]}" | grep -qE '^wine32$|:i386$'; then
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
fi
# Progress on stderr: stdout may be a file a caller's output goes to.
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >&2
$sudo apt-get install -y -qq "${missing[@]}" >/dev/null
