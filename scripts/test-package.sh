#!/usr/bin/env bash
# The packages as users get them: builds the .deb and both Windows zips and
# MSIs (scripts/package.sh), then runs the checks of each kind, one script
# each (each can also run alone on what build-package/ holds):
#   scripts/test-package-deb.sh  lintian, the .deb in a clean Debian root, the
#                                consumer example, orvane-serve's unit, a purge
#   scripts/test-package-zip.sh  the zips' contents, their sample, registration
#                                under Wine with their scripts
#   scripts/test-package-msi.sh  the MSIs' tables, installs, repairs, upgrades,
#                                removals and services under Wine
# and that scripts/package.sh with names builds those only. Ends with
# "package: N passed, M failed", the sum of the kinds'. Runs as root (chroot,
# debootstrap).
#   ORVANE_DEBIAN_MIRROR  the archive debootstrap uses (default: deb.debian.org)
set -uo pipefail
. "$(dirname "$0")/lib.sh"
orvane_package_stage

[ "$(id -u)" -eq 0 ] || give_up "needs root (debootstrap and chroot)"
rm -f "$build"/deb/*.deb "$build"/win*/*.zip "$build"/win*/*.msi
"$root/scripts/package.sh" >/dev/null || give_up "the packages did not build"

# A kind's checks, their output shown as they come, their counts added to the
# stage's; a script that ends without its summary line counts as a failure.
run_kind() {  # run_kind KIND
  local out line
  out=$(mktemp)
  "$root/scripts/test-package-$1.sh" | tee "$out"
  line=$(grep -E "^package-$1: [0-9]+ passed, [0-9]+ failed$" "$out" | tail -n 1)
  rm -f "$out"
  if [ -z "$line" ]; then
    echo "package: FAIL scripts/test-package-$1.sh ended without its summary"
    orvane_failed=$((orvane_failed + 1))
    return
  fi
  line=${line#*: }
  orvane_passed=$((orvane_passed + ${line%% passed*}))
  line=${line#*, }
  orvane_failed=$((orvane_failed + ${line%% failed*}))
}
for kind in deb zip msi; do run_kind "$kind"; done

# scripts/package.sh with names builds and lists those kinds only, and a
# kind it was not asked for is no failure.
package_some() {
  local out
  out=$("$root/scripts/package.sh" win32 2>/dev/null) || { echo "scripts/package.sh win32 failed"; return 1; }
  [ "$out" = "$build/win32/OrvaneHID-$version-win32.msi
$build/win32/OrvaneHID-$version-win32.zip" ] || { echo "scripts/package.sh win32 listed: $out"; return 1; }
}
check "scripts/package.sh win32: exits 0 and lists the win32 MSI and zip only" package_some
finish
