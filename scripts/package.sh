#!/usr/bin/env bash
# Builds the packages with CMake's workflow presets (configure, build, CPack):
#   build-package/deb/orvanehid_<version>-<revision>_amd64.deb
#   build-package/win32/OrvaneHID-<version>-win32.zip and .msi
#   build-package/win64/OrvaneHID-<version>-win64.zip and .msi
# each with a .sha256 beside it. Installs what the kinds asked for need first:
# scripts/deps/package-deb.txt for the .deb, package-win32.txt and
# package-win64.txt for the Windows ones (the cross compilers, no Wine; the
# i386 architecture only for win32's type library import). Names given choose
# among deb, win32 and win64; ORVANE_JOBS caps the jobs.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
[ $# -gt 0 ] || set -- deb win32 win64
lists=()
for package in "$@"; do
  case $package in
    deb) lists+=(package-deb) ;;
    win32 | win64) lists+=("package-$package") ;;
    *) echo "package: no such kind: $package (deb, win32, win64)" >&2; exit 2 ;;
  esac
done
"$root/scripts/install-deps.sh" "${lists[@]}"
cd "$root"
mkdir -p build-package
for package in "$@"; do
  echo "-- package $package" >&2
  log="build-package/$package.log"
  cmake --workflow --preset "package-$package" >"$log" 2>&1 || {
    tail -n 30 "$log" >&2
    echo "package $package: failed (log: $log)" >&2
    exit 1
  }
  # CPack leaves Depends out, with only a line in its log, when
  # dpkg-shlibdeps cannot run: such a package installs and then fails.
  if [ "$package" = deb ]; then
    for deb in build-package/deb/*.deb; do
      [ -n "$(dpkg-deb -f "$deb" Depends)" ] || {
        grep -i 'shlibdeps\|dependenc' "$log" >&2 || true
        echo "package deb: $deb has no Depends (dpkg-shlibdeps did not run; log: $log)" >&2
        exit 1
      }
    done
  fi
done
# What this run built, and only that: a kind not asked for is no failure.
for package in "$@"; do
  case $package in
    deb) ls -1 "$root"/build-package/deb/*.deb ;;
    *) ls -1 "$root/build-package/$package"/*.zip "$root/build-package/$package"/*.msi ;;
  esac
done
