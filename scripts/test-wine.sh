#!/usr/bin/env bash
# The Windows stage: cross-builds OrvaneHID.dll for 32-bit (i686) and 64-bit
# (x86_64) clients with MinGW-w64, and orvane-serve.exe beside them, checks
# that each imports only system DLLs, and runs the Windows suite under Wine in one private 64-bit prefix (the
# 32-bit DLL and tests run there under WOW64), with a warm wineserver. The
# builds are the presets mingw-i686 and mingw-x86_64.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
arches=(i686 x86_64)

# The DLLs a self-contained server may import: system DLLs only.
system_dlls='^(advapi32|kernel32|msvcrt|ole32|oleaut32|user32|setupapi|hid)\.dll$'
# orvane-serve.exe adds the system's sockets, and the shell's known folders
# (its log as a service).
serve_dlls='^(advapi32|kernel32|msvcrt|user32|setupapi|hid|ws2_32|mswsock|shell32|ole32)\.dll$'

fail() { echo "wine: $*"; orvane_failed=$((orvane_failed + 1)); orvane_summary wine; exit 1; }

cd "$root"
build() {
  local arch=$1
  cmake --preset "mingw-$arch" >/dev/null &&
    cmake --build --preset "mingw-$arch" -j"$jobs" --target OrvaneHID OrvaneHIDSim wine_registration_test \
      wine_typelib_test wine_client_test wine_simulated_reader_test wine_thread_timer_test \
      wine_platform_test wine_guarded_test orvane-serve orvane_serve_tests first_document
}

check_imports() {
  local arch=$1 dll=$2 allowed=${3:-$system_dlls} bad
  bad=$("$arch-w64-mingw32-objdump" -p "$dll" | sed -n 's/^\s*DLL Name: //p' |
    tr 'A-Z' 'a-z' | grep -Ev "$allowed")
  if [ -n "$bad" ]; then
    echo "$dll imports non-system DLLs: $bad"
    return 1
  fi
  echo "$dll imports only system DLLs"
}

for arch in "${arches[@]}"; do
  echo "-- building for $arch"
  build "$arch" || fail "build for $arch failed"
  check_imports "$arch" "$root/build-mingw-$arch/server/OrvaneHID.dll" ||
    fail "OrvaneHID.dll for $arch is not self-contained"
  check_imports "$arch" "$root/build-mingw-$arch/tools/orvane-serve/orvane-serve.exe" \
    "$serve_dlls" || fail "orvane-serve.exe for $arch is not self-contained"
done

wine64=$(orvane_wine64 "$root/build-mingw-x86_64") || fail "no 64-bit Wine loader found"

# One prefix for the run, thrown away afterwards.
scratch=$(mktemp -d)
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all
cleanup() {
  wineserver -k 2>/dev/null
  wait 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
echo "-- preparing a Wine prefix"
# Once the prefix exists, which a server started sooner complains about.
orvane_wine_prefix "$wine64" || fail "the Wine prefix could not be made"

failed=()
for arch in "${arches[@]}"; do
  echo "-- running the Windows suite for $arch"
  # Serially: the tests share the registry of the prefix.
  if ! orvane_ctest --preset "mingw-$arch"; then
    failed+=("$arch")
  fi
done

# Both servers registered side by side: each bitness keeps its own class
# registration, and unregistering one leaves the other's library intact, and
# the ProgID, which 32-bit regsvr32 writes into the key that both views share
# (as on 64-bit Windows), while the other's class is registered; the last one
# to go removes it from both views. In both orders.
side_by_side() {
  local dll32 dll64 lib cls progid='HKCR\OrvaneHID.clsLKM260'
  lib=$(orvane_idl_uuid library OrvaneHID) && cls=$(orvane_idl_uuid coclass clsLKM260) || return 1
  dll32="Z:$(printf '%s' "$root/build-mingw-i686/server/OrvaneHID.dll" | tr / '\\')"
  dll64="Z:$(printf '%s' "$root/build-mingw-x86_64/server/OrvaneHID.dll" | tr / '\\')"
  query() { "$1" reg query "$2" >/dev/null 2>&1; }
  # The ProgID as the clients of each bitness find it.
  progid_in() { query wine "$progid\\CLSID" && query "$wine64" "$progid\\CLSID"; }
  progid_gone() {
    ! query wine "$progid" && ! query "$wine64" "$progid" && ! "$wine64" reg query "$progid" /reg:32 >/dev/null 2>&1
  }
  both() { "$wine64" regsvr32 /s "$dll64" && wine regsvr32 /s "$dll32"; }
  both || return 1
  query wine "HKCR\\CLSID\\$cls\\InprocServer32" || return 1
  query "$wine64" "HKCR\\CLSID\\$cls\\InprocServer32" || return 1
  wine regsvr32 /u /s "$dll32" || return 1
  ! query wine "HKCR\\CLSID\\$cls" || return 1
  query "$wine64" "HKCR\\TypeLib\\$lib\\2.0\\0\\win64" || return 1
  ! query "$wine64" "HKCR\\TypeLib\\$lib\\2.0\\0\\win32" || return 1
  progid_in || { echo "the 32-bit unregistration took the 64-bit clients' ProgID"; return 1; }
  "$wine64" regsvr32 /u /s "$dll64" || return 1
  ! query "$wine64" "HKCR\\TypeLib\\$lib" && ! query "$wine64" "HKCR\\CLSID\\$cls" || return 1
  progid_gone || { echo "the ProgID outlived both registrations"; return 1; }
  both || return 1
  "$wine64" regsvr32 /u /s "$dll64" || return 1
  progid_in || { echo "the 64-bit unregistration took the 32-bit clients' ProgID"; return 1; }
  wine regsvr32 /u /s "$dll32" || return 1
  progid_gone || { echo "the ProgID outlived both registrations"; return 1; }
}
echo "-- registering both servers side by side"
if side_by_side; then
  echo "side-by-side registration: passed"
  orvane_passed=$((orvane_passed + 1))
else
  echo "side-by-side registration: FAILED"
  failed+=("side-by-side")
  orvane_failed=$((orvane_failed + 1))
fi

[ ${#failed[@]} -eq 0 ] || echo "wine: failed for ${failed[*]}"
orvane_summary wine
