# What the scripts share; sourced, never run, by every one of them as
#   . "$(dirname "$0")/lib.sh"
# It sets root (the checkout; the scripts are in $root/scripts) and jobs
# (jobs.sh). A script that uses the presets runs from $root, where CMake and
# CTest look for them.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/jobs.sh"

# The Wine loader the 64-bit cross build found (its CMake cache, BUILD_DIR),
# or the first 64-bit loader on the PATH; nothing when there is none.
orvane_wine64() {  # orvane_wine64 [BUILD_DIR]
  local found=""
  [ -n "${1:-}" ] && found=$(sed -n 's/^ORVANE_WINE:FILEPATH=//p' "$1/CMakeCache.txt" 2>/dev/null)
  case "$found" in *-NOTFOUND) found="" ;; esac
  [ -n "$found" ] || found=$(command -v wine64 2>/dev/null)
  [ -n "$found" ] && [ -x "$found" ] && echo "$found"
}

# Makes $WINEPREFIX with WINE64 wineboot -i and keeps its server running from
# then on, so that every later start is warm and a service outlives the
# programs that started it. A server that is already running ignores
# "wineserver -p": the one wineboot left (which ends some seconds after the
# last program) would otherwise stop, and the services with it, whenever no
# Wine program ran for a while. So it is waited for first. The system's own
# processes (services.exe and those it starts) then live as long as the
# server and keep the standard descriptors of the program that first needed
# them: they are started here, on /dev/null, or a test runner reading that
# program's output through a pipe would wait for them to the end.
orvane_wine_prefix() {  # orvane_wine_prefix WINE64
  "$1" wineboot -i >/dev/null 2>&1 || return 1
  wineserver -w && wineserver -p &&
    "$1" rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1
}

# The braced GUID of the library or coclass NAME, from the interface
# definition: the one place the GUIDs are written.
orvane_idl_uuid() {  # orvane_idl_uuid library|coclass NAME
  local uuid
  uuid=$(awk -v kind="$1" -v name="$2" '
    match($0, /uuid\([0-9a-fA-F-]+\)/) { uuid = substr($0, RSTART + 5, RLENGTH - 6) }
    $1 == kind && $2 == name { print toupper(uuid); exit }' \
    "$root/server/OrvaneHID.idl")
  [ -n "$uuid" ] && echo "{$uuid}"
}

# Runs ctest with the given arguments, adding its counts to the stage's
# (orvane_passed, orvane_failed); false when a test failed or none ran.
orvane_passed=0 orvane_failed=0
orvane_ctest() {  # orvane_ctest CTEST_ARGS...
  local log status=0 line total failed
  log=$(mktemp)
  ctest "$@" 2>&1 | tee "$log" || status=$?
  # "100% tests passed, 0 tests failed out of 486"
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  rm -f "$log"
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  failed=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  if [ -z "$line" ]; then total=1 failed=1; fi
  [ "$status" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
  orvane_passed=$((orvane_passed + total - failed))
  orvane_failed=$((orvane_failed + failed))
  [ "$failed" -eq 0 ]
}

# The stage's one summary line, "<stage>: N passed, M failed", and its verdict.
orvane_summary() {  # orvane_summary STAGE
  echo "$1: $orvane_passed passed, $orvane_failed failed"
  [ "$orvane_failed" -eq 0 ] && [ "$orvane_passed" -gt 0 ]
}

# Builds one of the tools in build-run/ (installing what the build needs on
# first use: a fresh machine has none of it) and replaces the shell with it
# on the simulated reader. The configure takes in orvane-serve too, which
# needs Boost's headers.
orvane_run_simulated() {  # orvane_run_simulated TOOL ARGS...
  local tool=$1 build="$root/build-run"
  shift
  "$root/scripts/install-deps.sh" run
  echo "building $tool in $build ..." >&2
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target "$tool" -j"$jobs" >/dev/null
  exec "$build/tools/$tool/$tool" --simulate "$@"
}

# --- The package stage's scripts (scripts/test-package*.sh) share these.
# Sets build (build-package/), version (the project's), lib and cls (the type
# library's and the class's GUIDs), mirror and suite (the archive and release
# of the clean Debian root), runs from $root (the presets), and defines the
# stage's check, give_up and finish. KIND (deb, zip, msi) names a kind's
# script, whose summary line is then "package-KIND: N passed, M failed"; the
# stage's entry, without one, sums them into "package: ...". Each check's own
# line is "package: PASS|FAIL NAME" either way.
orvane_package_stage() {  # orvane_package_stage [KIND]
  orvane_package_summary=package${1:+-$1}
  export PATH=$PATH:/usr/sbin:/sbin  # debootstrap, chroot
  cd "$root" || exit 1
  build="$root/build-package"
  mirror=${ORVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
  suite=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  suite=${suite:-bookworm}
  version=$(sed -n 's/^project(OrvaneHID VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  lib=$(orvane_idl_uuid library OrvaneHID) cls=$(orvane_idl_uuid coclass clsLKM260)
}
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then
    echo "package: PASS $name"; orvane_passed=$((orvane_passed + 1))
  else
    echo "package: FAIL $name"; orvane_failed=$((orvane_failed + 1))
  fi
}
finish() { orvane_summary "$orvane_package_summary"; exit $?; }
give_up() { echo "package: $1"; orvane_failed=$((orvane_failed + 1)); finish; }

# A fresh Wine prefix build-package/NAME with its server kept running (and
# stopped when the script exits), for the 64-bit loader the win64 build found
# ($wine64); without Wine the script fails its check and ends.
package_wine_prefix() {  # package_wine_prefix NAME
  wine64=$(orvane_wine64 "$build/win64")
  if ! command -v wine >/dev/null || [ -z "$wine64" ]; then
    check "Wine is installed" false
    finish
  fi
  export WINEPREFIX="$build/$1" WINEDEBUG=-all
  rm -rf "$WINEPREFIX"
  orvane_wine_prefix "$wine64" || give_up "the Wine prefix could not be made"
  trap 'wineserver -k 2>/dev/null' EXIT
}
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
server_of() {  # server_of LOADER: the InprocServer32 of the class in that loader's view
  "$1" reg query "HKCR\\CLSID\\$cls\\InprocServer32" /ve 2>/dev/null | tr -d '\r' |
    sed -n 's/.*REG_SZ *//p'
}
serve_version() {  # serve_version LOADER EXE
  local out
  out=$("$1" "$(winpath "$2")" --version 2>&1 | tr -d '\r')
  [ "$out" = "orvane-serve $version" ] || { echo "$2 --version printed: $out"; return 1; }
}
