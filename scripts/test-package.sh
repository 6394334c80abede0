#!/usr/bin/env bash
# The packages as users get them. Builds the .deb and both Windows zips
# (scripts/package.sh), then:
#  - installs the .deb with dpkg -i into a clean minimal Debian root (made once
#    with debootstrap and kept in build-package/; each run works on a fresh
#    copy), runs orvane-read from the installed files and checks the udev rule;
#  - builds a consumer project outside the tree with find_package(OrvaneHID)
#    against the installed files, and runs it in that root;
#  - checks each zip's contents and DLL (bitness, version block), and registers
#    and unregisters the DLL from the zip under Wine with the zip's scripts.
# Ends with "package: N passed, M failed". Runs as root (chroot, debootstrap).
#   ORVANE_DEBIAN_MIRROR  the archive debootstrap uses (default: deb.debian.org)
set -uo pipefail
export PATH=$PATH:/usr/sbin:/sbin  # debootstrap, chroot
root=$(cd "$(dirname "$0")/.." && pwd)
. "$(dirname "$0")/jobs.sh"
. "$(dirname "$0")/lib.sh"
build="$root/build-package"
mirror=${ORVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
suite=${suite:-bookworm}
version=$(sed -n 's/^project(OrvaneHID VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
lib=$(orvane_idl_uuid library OrvaneHID) cls=$(orvane_idl_uuid coclass clsLKM260)

passed=0 failed=0
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then
    echo "package: PASS $name"; passed=$((passed + 1))
  else
    echo "package: FAIL $name"; failed=$((failed + 1))
  fi
}
finish() { echo "package: $passed passed, $failed failed"; [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]; exit $?; }
give_up() { echo "package: $1"; failed=$((failed + 1)); finish; }

[ "$(id -u)" -eq 0 ] || give_up "needs root (debootstrap and chroot)"
"$root/scripts/package.sh" >/dev/null || give_up "the packages did not build"
deb=$(ls "$build"/deb/orvanehid_*.deb | head -n1)
dpkg-deb -c "$deb" > "$build/deb-contents.txt"

# --- the .deb in a clean Debian root
base="$build/debian-root"
if [ ! -f "$base.ready" ]; then
  echo "-- making a minimal Debian root ($suite, about 30 s and 40 MB of packages)"
  rm -rf "$base"
  debootstrap --variant=minbase "$suite" "$base" "$mirror" > "$build/debootstrap.log" 2>&1 ||
    give_up "debootstrap failed (log: $build/debootstrap.log)"
  touch "$base.ready"
fi
sysroot="$build/sysroot"
rm -rf "$sysroot" && cp -a "$base" "$sysroot"
# dpkg wants the system folders on PATH (ldconfig, start-stop-daemon).
in_root() { chroot "$sysroot" /usr/bin/env PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
cp "$deb" "$sysroot/tmp/orvanehid.deb"
installed() { in_root dpkg -i /tmp/orvanehid.deb > "$build/dpkg-install.log" 2>&1; }
check "dpkg -i installs the .deb in a clean root" installed
version_shown() { in_root /usr/bin/orvane-read --version | grep -qx "orvane-read $version"; }
check "orvane-read --version from the installed files" version_shown
simulated() {
  in_root timeout 60 /usr/bin/orvane-read --simulate --count 1 > "$build/simulate.out" 2>&1 &&
    grep -q 'P<UTOERIKSSON<<ANNA<MARIA' "$build/simulate.out"
}
check "orvane-read --simulate --count 1 from the installed files" simulated
rule=/usr/lib/udev/rules.d/70-orvane-reader.rules
vid=$(sed -n 's/^ORVANE_READER_VENDOR_ID:[A-Z]*=0[xX]//p' "$build/deb/CMakeCache.txt" | tr 'A-F' 'a-f')
udev_rule() {
  in_root dpkg -L orvanehid | grep -qx "$rule" &&
    grep -q "^SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"$vid\", ATTRS{idProduct}==\"0120\", TAG+=\"uaccess\"$" \
      "$sysroot$rule"
}
check "udev rule installed in $(dirname "$rule") (read by udev)" udev_rule
serve_installed() {
  in_root /usr/bin/orvane-serve --version | grep -qx "orvane-serve $version" &&
    grep -q '^User=orvane-serve$' "$sysroot/usr/lib/systemd/system/orvane-serve.service" &&
    ! ls "$sysroot"/etc/systemd/system/*.wants/orvane-serve.service 2>/dev/null &&
    in_root getent passwd orvane-serve | grep -q ':/nonexistent:/usr/sbin/nologin$' &&
    grep -q "GROUP=\"orvane-serve\", MODE=\"0660\"$" "$sysroot$rule" &&
    zcat "$sysroot/usr/share/man/man1/orvane-serve.1.gz" | grep -q '^orvane-serve'
}
check "orvane-serve, its manual page, its unit (not enabled), its system user and group rule" serve_installed
man_page() { zcat "$sysroot/usr/share/man/man1/orvane-read.1.gz" | grep -q '^orvane-read'; }
check "manual page installed" man_page

# --- a consumer project of someone else's, outside the tree
consumer=$(mktemp -d)
trap 'rm -rf "$consumer"' EXIT
cp -r "$root/tests/package/consumer/." "$consumer/src"
consume() {
  cmake -S "$consumer/src" -B "$consumer/build" -DCMAKE_PREFIX_PATH="$sysroot/usr" \
    -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON &&
    grep -q "^OrvaneHID_DIR:PATH=$sysroot/usr/lib/cmake/OrvaneHID$" "$consumer/build/CMakeCache.txt" &&
    cmake --build "$consumer/build" &&
    cp "$consumer/build/read_one" "$sysroot/tmp/read_one" &&
    in_root /tmp/read_one
}
consume_logged() { consume > "$build/consumer.log" 2>&1; }
check "a consumer builds with find_package(OrvaneHID) and reads a document" consume_logged
grep -q 'read_one: document' "$build/consumer.log" || tail -n 20 "$build/consumer.log"

# --- the Windows zips
zip_check() {  # zip_check NAME BITS OBJDUMP_FORMAT
  local name=$1 bits=$2 format=$3 zip dir
  zip=$build/$name/OrvaneHID-$version-$name.zip
  unzip -l "$zip" > "$build/$name-contents.txt" || return 1
  dir=$build/$name/unpacked
  rm -rf "$dir" && unzip -q "$zip" -d "$dir" || return 1
  dir=$dir/OrvaneHID-$version-$name
  local f
  for f in OrvaneHID.dll register.cmd unregister.cmd README.txt include/OrvaneHID.idl \
    include/OrvaneHID_h.h include/OrvaneHID_i.c samples/README.md samples/cpp/read_documents.cpp \
    samples/vbscript/read_documents.vbs samples/csharp/ReadDocuments.cs samples/vba/ReaderForm.txt; do
    [ -f "$dir/$f" ] || { echo "$zip lacks $f"; return 1; }
  done
  objdump -f "$dir/OrvaneHID.dll" 2>/dev/null | grep -q "file format $format" ||
    x86_64-w64-mingw32-objdump -f "$dir/OrvaneHID.dll" | grep -q "file format $format" ||
    { echo "$zip: OrvaneHID.dll is not $bits-bit"; return 1; }
  [ "$(python3 "$root/tests/package/version_block.py" "$dir/OrvaneHID.dll")" = "$version" ] ||
    { echo "$zip: OrvaneHID.dll has no version block $version"; return 1; }
  grep -q "set \"bits=$bits\"" "$dir/register.cmd"
}
check "win32 zip: DLL (32-bit, version $version), IDL, header, GUIDs, samples, scripts" \
  zip_check win32 32 pei-i386
check "win64 zip: DLL (64-bit, version $version), IDL, header, GUIDs, samples, scripts" \
  zip_check win64 64 pei-x86-64

# Registered with the zip's own scripts in a 64-bit prefix: the 32-bit DLL
# must land in the 32-bit registry view (SysWOW64's regsvr32), the 64-bit one
# in the 64-bit view.
wine64=$(orvane_wine64 "$build/win64")
if ! command -v wine >/dev/null || [ -z "$wine64" ]; then
  check "Wine is installed" false
  finish
fi
export WINEPREFIX="$build/wine-prefix" WINEDEBUG=-all
rm -rf "$WINEPREFIX"
"$wine64" wineboot -i >/dev/null 2>&1 || give_up "wineboot failed"
wineserver -p
trap 'wineserver -k 2>/dev/null; rm -rf "$consumer"' EXIT
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
server_of() {  # server_of LOADER: the InprocServer32 of the class in that loader's view
  "$1" reg query "HKCR\\CLSID\\$cls\\InprocServer32" /ve 2>/dev/null | tr -d '\r' |
    sed -n 's/.*REG_SZ *//p'
}
# Wine's 64-bit regsvr32 hands a 32-bit DLL on to the 32-bit one, which
# Windows' does not: what the script ran is checked by the path it reports.
register_check() {  # register_check NAME OWN_LOADER OTHER_LOADER BITS SYSTEM_FOLDER
  local name=$1 own=$2 other=$3 folder=$5 dir dll
  dir=$build/$name/unpacked/OrvaneHID-$version-$name
  dll=$(winpath "$dir/OrvaneHID.dll")
  "$wine64" cmd /c "$(winpath "$dir/register.cmd")" > "$build/$name-register.log" 2>&1 ||
    { cat "$build/$name-register.log"; return 1; }
  grep -qi "^registered .* with C:\\\\windows\\\\$folder\\\\regsvr32.exe" "$build/$name-register.log" ||
    { echo "$name: not registered with $folder's regsvr32:"; cat "$build/$name-register.log"; return 1; }
  [ "$(server_of "$own" | tr 'a-z' 'A-Z')" = "$(echo "$dll" | tr 'a-z' 'A-Z')" ] ||
    { echo "$name: not registered in its own view"; return 1; }
  [ -z "$(server_of "$other")" ] || { echo "$name: registered in the other view"; return 1; }
  "$own" reg query "HKCR\\TypeLib\\$lib\\2.0\\0\\win$4" >/dev/null 2>&1 ||
    { echo "$name: type library not registered"; return 1; }
  "$wine64" cmd /c "$(winpath "$dir/unregister.cmd")" >> "$build/$name-register.log" 2>&1 &&
    [ -z "$(server_of "$own")" ]
}
check "win32 zip: register.cmd registers with SysWOW64's regsvr32, unregister.cmd removes it" \
  register_check win32 wine "$wine64" 32 SysWOW64
check "win64 zip: register.cmd registers with the 64-bit regsvr32, unregister.cmd removes it" \
  register_check win64 "$wine64" wine 64 System32
finish
