#!/usr/bin/env bash
# Builds the packages with CMake's workflow presets (configure, build, CPack):
#   build-package/deb/orvanehid_<version>_amd64.deb
#   build-package/win32/OrvaneHID-<version>-win32.zip
#   build-package/win64/OrvaneHID-<version>-win64.zip
# Names given choose among deb, win32 and win64; ORVANE_JOBS caps the jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$(dirname "$0")/jobs.sh"
[ $# -gt 0 ] || set -- deb win32 win64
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
done
ls -1 "$root"/build-package/*/*.deb "$root"/build-package/*/*.zip 2>/dev/null
