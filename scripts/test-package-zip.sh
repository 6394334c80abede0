#!/usr/bin/env bash
# The package stage's checks of both Windows zips (scripts/test-package.sh runs
# them after building the packages; alone, it checks what build-package/ holds):
# each zip's contents and DLL (bitness, version block), its documents, the C++
# sample built with its README's command; under Wine, the DLL from the zip
# registered and unregistered with the zip's scripts, and orvane-serve.exe
# --version from the zip. Ends with "package-zip: N passed, M failed".
set -uo pipefail
. "$(dirname "$0")/lib.sh"
orvane_package_stage zip
for name in win32 win64; do
  [ -f "$build/$name/OrvaneHID-$version-$name.zip" ] ||
    give_up "no $name zip in $build/$name: run scripts/package.sh $name first"
done

# --- the Windows zips
zip_check() {  # zip_check NAME BITS OBJDUMP_FORMAT
  local name=$1 bits=$2 format=$3 zip dir
  zip=$build/$name/OrvaneHID-$version-$name.zip
  unzip -l "$zip" > "$build/$name-contents.txt" || return 1
  dir=$build/$name/unpacked
  rm -rf "$dir" && unzip -q "$zip" -d "$dir" || return 1
  dir=$dir/OrvaneHID-$version-$name
  local f
  for f in OrvaneHID.dll orvane-serve.exe register.cmd unregister.cmd README.txt include/OrvaneHID.idl \
    include/OrvaneHID_h.h include/OrvaneHID_i.c samples/README.md samples/cpp/read_documents.cpp \
    samples/vbscript/read_documents.vbs samples/csharp/ReadDocuments.cs samples/vba/ReaderForm.txt; do
    [ -f "$dir/$f" ] || { echo "$zip lacks $f"; return 1; }
  done
  objdump -f "$dir/OrvaneHID.dll" 2>/dev/null | grep -q "file format $format" ||
    x86_64-w64-mingw32-objdump -f "$dir/OrvaneHID.dll" | grep -q "file format $format" ||
    { echo "$zip: OrvaneHID.dll is not $bits-bit"; return 1; }
  x86_64-w64-mingw32-objdump -f "$dir/orvane-serve.exe" | grep -q "file format $format" ||
    { echo "$zip: orvane-serve.exe is not $bits-bit"; return 1; }
  [ "$(python3 "$root/tests/package/version_block.py" "$dir/OrvaneHID.dll")" = "$version" ] ||
    { echo "$zip: OrvaneHID.dll has no version block $version"; return 1; }
  grep -q "set \"bits=$bits\"" "$dir/register.cmd"
}
check "win32 zip: DLL (32-bit, version $version), orvane-serve.exe (32-bit), IDL, header, GUIDs, samples, scripts" \
  zip_check win32 32 pei-i386
check "win64 zip: DLL (64-bit, version $version), orvane-serve.exe (64-bit), IDL, header, GUIDs, samples, scripts" \
  zip_check win64 64 pei-x86-64
# The zip's documents speak of the zip: every file they cite is in it (a
# registry key is no file).
zip_docs() {  # zip_docs NAME
  local dir=$build/$1/unpacked/OrvaneHID-$version-$1 cited bad=0
  for cited in $(grep -o '`[A-Za-z0-9_./\\-]*`' "$dir/samples/README.md" "$dir/README.txt" |
    sed 's/^[^`]*`//; s/`$//' | grep -v '^HKEY_' | tr '\\' / |
    grep -E '/|\.(vbs|cs|cpp|txt|md|idl|h|c|dll|cmd)$' | sort -u); do
    [ -e "$dir/$cited" ] || [ -e "$dir/samples/$cited" ] ||
      { echo "$1: the zip's documents cite $cited, which is not in the zip"; bad=1; }
  done
  grep -q 'SysWOW64\\cscript.exe' "$dir/samples/README.md" ||
    { echo "$1: samples/README.md does not say SysWOW64\\cscript.exe"; bad=1; }
  grep -q "OrvaneHID-$version-$1.zip.sha256" "$dir/README.txt" &&
    grep -qi 'type library is embedded' "$dir/README.txt" ||
    { echo "$1: README.txt names no checksum file or does not say the type library is embedded"; bad=1; }
  [ -f "$build/$1/OrvaneHID-$version-$1.zip.sha256" ] && [ "$bad" -eq 0 ]
}
check "win32 zip: its README.txt and samples/README.md cite only what the zip holds" zip_docs win32
check "win64 zip: its README.txt and samples/README.md cite only what the zip holds" zip_docs win64
# The C++ sample, built in the unpacked zip with the MinGW command its README gives.
sample_builds() {  # sample_builds NAME COMPILER
  local dir=$build/$1/unpacked/OrvaneHID-$version-$1 command
  command=$(grep -m1 '^g++ ' "$dir/samples/README.md") || { echo "no MinGW command"; return 1; }
  (cd "$dir" && eval "$2 ${command#g++ }") > "$build/$1-sample.log" 2>&1 &&
    [ -f "$dir/read_documents.exe" ] || { cat "$build/$1-sample.log"; return 1; }
}
check "win32 zip: the C++ sample builds with the README's MinGW command" \
  sample_builds win32 i686-w64-mingw32-g++
check "win64 zip: the C++ sample builds with the README's MinGW command" \
  sample_builds win64 x86_64-w64-mingw32-g++

# Registered with the zip's own scripts in a 64-bit prefix: the 32-bit DLL
# must land in the 32-bit registry view (SysWOW64's regsvr32), the 64-bit one
# in the 64-bit view.
package_wine_prefix wine-prefix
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
check "win32 zip: orvane-serve.exe --version runs from the zip under Wine" \
  serve_version wine "$build/win32/unpacked/OrvaneHID-$version-win32/orvane-serve.exe"
check "win64 zip: orvane-serve.exe --version runs from the zip under Wine" \
  serve_version "$wine64" "$build/win64/unpacked/OrvaneHID-$version-win64/orvane-serve.exe"
finish
