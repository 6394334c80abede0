#!/usr/bin/env bash
# The package stage's checks of both MSIs (scripts/test-package.sh runs them
# after building the packages; alone, it checks what build-package/ holds):
#  - their tables: ProductVersion (the fourth field folded into the third),
#    the ProgID's shared component, the upgrade's sequence, a maintainer's
#    name with XML's special characters;
#  - under Wine, both installed side by side, driven from a VBScript client of
#    each bitness, one installed again (a repair, not a second product) and
#    both removed, leaving no key and no file behind; a custom INSTALLDIR; the
#    next release (fourth field bumped) over this one: a major upgrade;
#  - orvane-serve.exe --version from each MSI's install; the win64 MSI's
#    service started with sc, a document from it over the WebSocket (the
#    simulated reader, by start parameters), stopped; a bad start parameter
#    stops it with its exit code; started with the metrics' listener, it is
#    scraped; removing an MSI while its service runs stops and deletes it.
# Ends with "package-msi: N passed, M failed".
set -uo pipefail
. "$(dirname "$0")/lib.sh"
orvane_package_stage msi
for name in win32 win64; do
  [ -f "$build/$name/OrvaneHID-$version-$name.msi" ] ||
    give_up "no $name MSI in $build/$name: run scripts/package.sh $name first"
done

# --- the MSIs' tables
# Windows Installer compares three fields of ProductVersion: ours carries the
# fourth in the third (patch*1000+tweak), the DLL's file version all four.
msi_version_of() {  # msi_version_of VERSION: the mapping, or nothing when refused
  cmake -DVERSION="$1" -P "$root/tests/package/msi_version_test.cmake" 2>/dev/null | sed -n 's/^-- //p'
}
msi_versions() {
  local case v want got name
  for case in 1.0.0.2=1.0.2 1.0.0.3=1.0.3 1.0.1=1.0.1000 2.10.65.535=2.10.65535 1.0.0.1000= \
    1.0.66.0= 1.0.65.536= 256.0.0.0= 1.0=; do
    v=${case%%=*} want=${case#*=} got=$(msi_version_of "$v")
    [ "$got" = "$want" ] || { echo "ProductVersion of $v: '$got', expected '$want'"; return 1; }
  done
  want=$(msi_version_of "$version")
  for name in win32 win64; do
    got=$(msiinfo export "$build/$name/OrvaneHID-$version-$name.msi" Property | tr -d '\r' |
      sed -n 's/^ProductVersion\t//p')
    [ "$got" = "$want" ] || { echo "$name: ProductVersion '$got', expected '$want'"; return 1; }
    msiinfo export "$build/$name/OrvaneHID-$version-$name.msi" File | tr -d '\r' |
      grep -q "^OrvaneHID.dll	Server	OrvaneHID.dll	[0-9]*	$version	" ||
      { echo "$name: the DLL's file version is not $version"; return 1; }
  done
}
check "MSIs: ProductVersion $(msi_version_of "$version") (the fourth field in the third; versions that do not fit refused), the DLL's file version $version" \
  msi_versions
# The ProgID is one 32-bit component that both MSIs carry under one GUID (the
# installer keeps it until the last of them goes), in no per-bitness one; the
# win64 MSI's 64-bit copy has the condition that only Wine meets.
msi_progid_component() {
  local name table guids="" rows
  for name in win32 win64; do
    table=$(msiinfo export "$build/$name/OrvaneHID-$version-$name.msi" Component | tr -d '\r')
    guids="$guids $(awk -F'\t' '$1 == "ProgId" && $4 == 4 { print $2 }' <<<"$table")"
    rows=$(msiinfo export "$build/$name/OrvaneHID-$version-$name.msi" Registry | tr -d '\r' |
      awk -F'\t' '$3 ~ /^OrvaneHID\.clsLKM260/ { print $6 }' | sort | uniq -c | tr -s ' ')
    case $name in
      win32) [ "$rows" = " 2 ProgId" ] ;;
      win64) [ "$rows" = " 2 ProgId
 2 ProgIdView64" ] &&
        awk -F'\t' '$1 == "ProgIdView64" { exit !($4 == 260 && $5 == "PROGIDVIEWSAPART") }' <<<"$table" ;;
    esac || { echo "$name: the ProgID's rows are in: $rows"; echo "$table"; return 1; }
  done
  set -- $guids
  [ $# = 2 ] && [ "$1" = "$2" ] || { echo "ProgId components: $guids"; return 1; }
  # Its condition's property is emptied before AppSearch in both sequences
  # (an immediate type 51 with no value), so that only the search sets it.
  local msi=$build/win64/OrvaneHID-$version-win64.msi sequence
  msiinfo export "$msi" CustomAction | tr -d '\r' | grep -qx 'ClearViewsApart	51	PROGIDVIEWSAPART		' ||
    { echo "win64: no ClearViewsApart action of type 51 emptying PROGIDVIEWSAPART"; return 1; }
  for sequence in InstallUISequence InstallExecuteSequence; do
    msiinfo export "$msi" "$sequence" | tr -d '\r' |
      awk -F'\t' '$1 == "ClearViewsApart" && $2 == "" { clear = $3 } $1 == "AppSearch" { search = $3 }
        END { exit !(clear != "" && search != "" && clear + 0 < search + 0) }' ||
      { echo "win64: ClearViewsApart is not before AppSearch in $sequence"; return 1; }
  done
}
check "MSIs: the ProgID in one 32-bit component of one GUID in both; the win64 one's 64-bit copy only where the views' ProgIDs are apart, its property emptied before AppSearch" \
  msi_progid_component
# An upgrade removes the older product right after InstallInitialize: before
# any file is installed, and inside the install's transaction.
msi_upgrade_sequence() {
  local name
  for name in win32 win64; do
    msiinfo export "$build/$name/OrvaneHID-$version-$name.msi" InstallExecuteSequence | tr -d '\r' |
      sort -t$'\t' -k3,3n | awk -F'\t' '$3 ~ /^[0-9]+$/ { print $1 }' |
      grep -A1 -x InstallInitialize | tail -n 1 | grep -qx RemoveExistingProducts ||
      { echo "$name: RemoveExistingProducts is not right after InstallInitialize"; return 1; }
  done
}
check "MSIs: an upgrade's removal of the older product comes right after InstallInitialize" \
  msi_upgrade_sequence
# A maintainer's name with XML's special characters reaches the MSI intact:
# configured with it, the .wxs is rebuilt with the files already staged.
manufacturer_escaped() {
  local dir=$build/maintainer-check name="Smith & \"Sons\" 'Ltd'" got
  rm -rf "$dir"
  cmake --preset package-win32 -B "$dir" "-DORVANE_PACKAGE_MAINTAINER=$name <a@example.net>" \
    > "$build/maintainer-check.log" 2>&1 || { tail -n 5 "$build/maintainer-check.log"; return 1; }
  cp -r "$build/win32/packaging/msi/OrvaneHID.dll" "$build/win32/packaging/msi/orvane-serve.exe" \
    "$build/win32/packaging/msi/include" \
    "$dir/packaging/msi/" &&
    (cd "$dir/packaging/msi" && wixl -a x86 -o "$dir/check.msi" OrvaneHID.wxs) \
      >> "$build/maintainer-check.log" 2>&1 || { tail -n 5 "$build/maintainer-check.log"; return 1; }
  got=$(msiinfo export "$dir/check.msi" Property | tr -d '\r' | sed -n 's/^Manufacturer\t//p')
  [ "$got" = "$name" ] || { echo "Manufacturer '$got', expected '$name'"; return 1; }
  rm -rf "$dir"
}
check "MSI: a maintainer's name with & \" ' is escaped in the .wxs and is the MSI's Manufacturer" \
  manufacturer_escaped

# --- the MSIs, in a fresh prefix, installed the way administrators do
package_wine_prefix wine-prefix-msi
msi_of() { winpath "$build/$1/OrvaneHID-$version-$1.msi"; }
msiexec_run() {  # msiexec_run LOG_NAME ARGS...: msiexec ARGS /qn, with a verbose log
  local log="$build/msi-$1.log"; shift
  "$wine64" msiexec "$@" /qn /l*v "$(winpath "$log")" >/dev/null 2>&1 ||
    { echo "msiexec $* failed with status $?; log: $log"; return 1; }
}
client() {  # client CSCRIPT: the client's output, whose last line says it got through
  "$wine64" "$1" //nologo "$(winpath "$root/tests/package/msi_client.vbs")" 2>/dev/null | tr -d '\r'
}
client_works() {  # client_works CSCRIPT
  local out
  out=$(client "$1")
  grep -qx 'TypeName _*clsLKM260, State 1, OpenDevice 109, ResultCode 109' <<<"$out" &&
    grep -qx 'msi client: done' <<<"$out" || { echo "client $1 printed: $out"; return 1; }
}
cscript32='C:\windows\syswow64\cscript.exe' cscript64='C:\windows\system32\cscript.exe'
pf32="$WINEPREFIX/drive_c/Program Files (x86)/OrvaneHID"
pf64="$WINEPREFIX/drive_c/Program Files/OrvaneHID"
installed_at() {  # installed_at LOADER FOLDER: the class's server is FOLDER's DLL
  local expected
  expected=$(printf '%s' "$2/OrvaneHID.dll" | sed "s|^$WINEPREFIX/drive_c|C:|" | tr / '\\')
  [ -f "$2/OrvaneHID.dll" ] && [ -f "$2/include/OrvaneHID_h.h" ] && [ -f "$2/orvane-serve.exe" ] &&
    [ "$(server_of "$1")" = "$expected" ] || { echo "not installed at $2 ($(server_of "$1"))"; return 1; }
}
products() {  # products LOADER BITS: how many products of that bitness are installed
  "$1" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
    tr -d '\r' | grep -c "DisplayName *REG_SZ *OrvaneHID $version ($2-bit)"
}
services='HKLM\System\CurrentControlSet\Services'
# Every key of ours, in both registry views.
ours_left() {
  local loader key
  for loader in wine "$wine64"; do
    for key in "HKCR\\CLSID\\$cls" 'HKCR\OrvaneHID.clsLKM260' "HKCR\\TypeLib\\$lib" \
      "HKCR\\Interface\\$(orvane_idl_uuid interface _clsLKM260)" \
      "HKCR\\Interface\\$(orvane_idl_uuid dispinterface __clsLKM260)" 'HKLM\Software\OrvaneHID' \
      "$services\\orvane-serve-win32" "$services\\orvane-serve-win64"; do
      "$loader" reg query "$key" >/dev/null 2>&1 && echo "$key ($loader)"
    done
  done
}
msi32_installs() {
  msiexec_run install-win32 /i "$(msi_of win32)" && installed_at wine "$pf32" &&
    [ -z "$(server_of "$wine64")" ] && client_works "$cscript32" && serve_version wine "$pf32/orvane-serve.exe"
}
check "win32 MSI: msiexec /i /qn installs into Program Files (x86), registered in the 32-bit view; a VBScript client (SysWOW64's cscript) uses it; orvane-serve.exe --version runs" \
  msi32_installs
msi64_installs() {
  msiexec_run install-win64 /i "$(msi_of win64)" && installed_at "$wine64" "$pf64" &&
    client_works "$cscript64" && installed_at wine "$pf32" && client_works "$cscript32" &&
    serve_version "$wine64" "$pf64/orvane-serve.exe"
}
check "win64 MSI: installs beside the win32 one into Program Files, registered in the 64-bit view; clients of both bitnesses work; orvane-serve.exe --version runs" \
  msi64_installs

# orvane-serve as the MSIs' Windows service.
service_state() {  # service_state NAME: STOPPED, RUNNING, ...; nothing when there is none
  "$wine64" sc query "$1" 2>/dev/null | tr -d '\r' | sed -n 's/^ *STATE *: *[0-9]* *//p'
}
service_exit() {  # service_exit NAME: its service-specific exit code
  "$wine64" sc query "$1" 2>/dev/null | tr -d '\r' | sed -n 's/^ *SERVICE_EXIT_CODE *: *\([0-9]*\).*/\1/p'
}
wait_state() {  # wait_state NAME STATE
  local _
  for _ in $(seq 300); do
    [ "$(service_state "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  echo "service $1 is '$(service_state "$1")', not $2"; return 1
}
log_folder="$WINEPREFIX/drive_c/ProgramData/OrvaneHID"
# Until COMMAND holds, for up to 30 s: Wine's msiexec sends a service its stop
# and goes on without waiting for it to end, where Windows Installer waits.
settles() {  # settles COMMAND...
  local _
  for _ in $(seq 300); do
    "$@" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
port_closed() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
start_service() {  # start_service NAME OPTIONS...: sets $port from the service's log, $service_log
  local name=$1 _; shift
  service_log="$log_folder/$name.log"
  rm -f "$service_log"
  "$wine64" sc start "$name" "$@" >/dev/null 2>&1 || { echo "sc start $name $* failed"; return 1; }
  wait_state "$name" RUNNING || { cat "$service_log" 2>/dev/null; return 1; }
  port=""
  for _ in $(seq 300); do
    port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$service_log" 2>/dev/null)
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "no listening line in its log:"; cat "$service_log" 2>/dev/null; return 1
}
# Installed as the .deb's unit is: on demand, not started, as LocalService.
services_installed() {
  local name config
  for name in orvane-serve-win32 orvane-serve-win64; do
    config=$("$wine64" reg query "$services\\$name" 2>/dev/null | tr -d '\r')
    grep -q 'ImagePath *REG_SZ *.*\\orvane-serve.exe"* --service$' <<<"$config" &&
      grep -q 'ObjectName *REG_SZ *NT AUTHORITY\\LocalService$' <<<"$config" &&
      grep -q 'Start *REG_DWORD *0x3$' <<<"$config" && [ "$(service_state "$name")" = STOPPED ] ||
      { echo "$name: state '$(service_state "$name")', configuration:"; echo "$config"; return 1; }
  done
}
check "MSIs: services orvane-serve-win32 and -win64 installed on demand, as LocalService, with --service, not started" \
  services_installed
first_document=$build/first_document
service_serves() {
  c++ -std=c++17 -O1 -I"$root" -DBOOST_ERROR_CODE_HEADER_ONLY "$root/tests/orvane-serve/first_document.cpp" \
    -pthread -o "$first_document" || return 1
  start_service orvane-serve-win64 --simulate --port 0 || return 1
  timeout 60 "$first_document" "$port" > "$build/service-document.txt" 2>&1 &&
    grep -q '^{"type":"document".*"document":1' "$build/service-document.txt" ||
    { echo "no document from the service:"; cat "$build/service-document.txt" "$service_log"; return 1; }
  "$wine64" sc stop orvane-serve-win64 >/dev/null 2>&1 && wait_state orvane-serve-win64 STOPPED &&
    [ "$(service_exit orvane-serve-win64)" = 0 ] && tail -n 1 "$service_log" | grep -q '^orvane-serve: stopped' ||
    { echo "after sc stop, exit $(service_exit orvane-serve-win64), log:"; cat "$service_log"; return 1; }
  ! grep -q 'ERIKSSON' "$service_log" || { echo "the log holds a document's text"; return 1; }
}
check "win64 MSI: sc start orvane-serve-win64 (simulated reader) serves a document over the WebSocket, logs to ProgramData\\OrvaneHID\\orvane-serve-win64.log, sc stop stops it (exit 0)" \
  service_serves
# The metrics' listener as a service option: the same scrape as on Linux.
scrape() {  # scrape PORT SOURCE: the status line, then the body
  python3 - "$1" "$2" <<'EOF'
import http.client, socket, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10,
                               source_address=(sys.argv[2], 0))
c.request("GET", "/metrics")
r = c.getresponse()
print(r.status)
sys.stdout.write(r.read().decode())
EOF
}
service_metrics() {
  local metrics_port body
  start_service orvane-serve-win64 --simulate --port 0 --metrics-listen 127.0.0.1:0 \
    --metrics-allow 127.0.0.1 || return 1
  metrics_port=$(sed -n 's|.*metrics at http://127.0.0.1:\([0-9]*\)/metrics.*|\1|p' "$service_log" | tr -d '\r')
  [ -n "$metrics_port" ] || { echo "no metrics line in its log:"; cat "$service_log"; return 1; }
  timeout 60 "$first_document" "$port" > "$build/service-document.txt" 2>&1 || return 1
  body=$(scrape "$metrics_port" 127.0.0.1) || return 1
  for _ in $(seq 100); do  # the answer reaches the metrics just after the document
    grep -q '^orvane_answers_total{result="good",by="policy"} [1-9]' <<<"$body" && break
    sleep 0.1
    body=$(scrape "$metrics_port" 127.0.0.1)
  done
  grep -q '^200$' <<<"$body" && grep -q '^orvane_documents_delivered_total [1-9]' <<<"$body" &&
    grep -q '^orvane_answers_total{result="good",by="policy"} [1-9]' <<<"$body" &&
    grep -q '^orvane_reader_opens_total 1$' <<<"$body" && ! grep -q 'ERIKSSON\|L898902C3' <<<"$body" ||
    { echo "the scrape:"; echo "$body"; return 1; }
  [ "$(scrape "$metrics_port" 127.0.0.2 | head -n 1)" = 403 ] ||
    { echo "a source outside --metrics-allow was not refused"; return 1; }
  "$wine64" sc stop orvane-serve-win64 >/dev/null 2>&1 && wait_state orvane-serve-win64 STOPPED &&
    [ "$(service_exit orvane-serve-win64)" = 0 ]
}
check "win64 MSI: the service with --metrics-listen serves GET /metrics (a document and its answer counted, no text of it), refuses a source outside --metrics-allow" \
  service_metrics
# A start that cannot be served stops with the reason in the log and its exit
# code for the service control manager; the process not started by it says so.
service_refuses() {
  service_log="$log_folder/orvane-serve-win64.log"
  rm -f "$service_log"
  "$wine64" sc start orvane-serve-win64 --bogus >/dev/null 2>&1
  wait_state orvane-serve-win64 STOPPED && [ "$(service_exit orvane-serve-win64)" = 2 ] &&
    grep -q "unknown option '--bogus'" "$service_log" ||
    { echo "exit $(service_exit orvane-serve-win64), log:"; cat "$service_log" 2>/dev/null; return 1; }
  local out status=0
  out=$("$wine64" "$(winpath "$pf64/orvane-serve.exe")" --service 2>&1) || status=$?
  [ "$status" = 1 ] && grep -q 'not started by the service control manager' <<<"$out" ||
    { echo "orvane-serve.exe --service from a console: status $status, $out"; return 1; }
}
check "win64 MSI: the service started with a bad option stops with exit code 2 and the reason in its log; --service from a console exits 1" \
  service_refuses
# A link planted in place of the log's folder (any user may make it before
# the service first runs) is not written through: the service runs without
# its log. (Wine shows a link to a folder as one, but not a link to a file.)
service_refuses_link() {
  local elsewhere=$build/log-elsewhere
  rm -rf "$log_folder" "$elsewhere" && mkdir "$elsewhere" && ln -s "$elsewhere" "$log_folder" || return 1
  "$wine64" sc start orvane-serve-win64 --simulate --port 0 >/dev/null 2>&1 || { echo "sc start failed"; return 1; }
  wait_state orvane-serve-win64 RUNNING && "$wine64" sc stop orvane-serve-win64 >/dev/null 2>&1 &&
    wait_state orvane-serve-win64 STOPPED && [ "$(service_exit orvane-serve-win64)" = 0 ] ||
    { echo "exit $(service_exit orvane-serve-win64)"; return 1; }
  [ -z "$(ls -A "$elsewhere")" ] || { echo "written through the link: $(ls "$elsewhere")"; return 1; }
  rm -f "$log_folder" && rm -rf "$elsewhere"
}
check "win64 MSI: with a link in place of ProgramData\\OrvaneHID the service writes nothing through it, runs and stops (exit 0)" \
  service_refuses_link
msi_repairs() {
  start_service orvane-serve-win32 --simulate --port 0 || return 1
  rm -f "$pf32/OrvaneHID.dll"
  msiexec_run again-win32 /i "$(msi_of win32)" && [ -f "$pf32/OrvaneHID.dll" ] &&
    [ "$(products wine 32)" = 1 ] && [ "$(products "$wine64" 64)" = 1 ] && client_works "$cscript32" ||
    { echo "after a second install: $(products wine 32) 32-bit and $(products "$wine64" 64) 64-bit products"; return 1; }
  [ "$(service_state orvane-serve-win32)" = RUNNING ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null ||
    { echo "after the repair: service '$(service_state orvane-serve-win32)'"; return 1; }
  "$wine64" sc stop orvane-serve-win32 >/dev/null 2>&1 && wait_state orvane-serve-win32 STOPPED
}
check "win32 MSI installed again: a repair (its deleted DLL is back), still one product of each bitness, its running service still running" \
  msi_repairs
# Wine's msiexec sends a service its stop and goes on at once, where Windows
# Installer waits for it to stop (up to 30 s): on a busy machine the service's
# exe is still mapped when the files go, and Wine leaves it behind. That one
# file is put down to Wine, said, and removed; anything else left fails.
removed_but_running_exe() {  # removed_but_running_exe FOLDER
  [ -e "$1" ] || return 0
  local left
  left=$(cd "$1" && find . -type f | sed 's|^\./||' | sort)
  [ "$left" = orvane-serve.exe ] || { echo "left in $1:"; echo "$left"; return 1; }
  echo "package: note: Wine's msiexec removed the files before the stopped service had ended; its orvane-serve.exe stayed"
  rm -rf "$1"
}
msi32_removed() {
  # Its service running: the removal stops it first.
  start_service orvane-serve-win32 --simulate --port 0 || return 1
  msiexec_run remove-win32 /x "$(msi_of win32)" || return 1
  gone() { [ -z "$(service_state orvane-serve-win32)" ] && port_closed "$port"; }
  settles gone ||
    { echo "after the removal: service '$(service_state orvane-serve-win32)', port $port"; return 1; }
  removed_but_running_exe "$pf32" && [ -z "$(server_of wine)" ] &&
    [ "$(products wine 32)" = 0 ] && client_works "$cscript64" &&
    "$wine64" reg query "HKCR\\TypeLib\\$lib\\2.0\\0\\win64" >/dev/null 2>&1 &&
    progid_kept
}
# The ProgID component that both MSIs carry stays while one of them is
# installed. Its rows are a 32-bit component's: Wine's msiexec writes them into
# the 32-bit view apart, Windows into the one key both views read; so under
# Wine they show through the 32-bit view.
progid_kept() {
  wine reg query 'HKCR\OrvaneHID.clsLKM260\CLSID' /ve 2>/dev/null | tr -d '\r' | grep -q "REG_SZ *$cls$" ||
    { echo "the ProgID went with the first MSI removed"; return 1; }
}
check "win32 MSI: msiexec /x /qn with its service running stops and deletes the service, removes it and its folder; the win64 one still works, and the ProgID both share stays" msi32_removed
msi64_removed() {
  local left
  msiexec_run remove-win64 /x "$(msi_of win64)" || return 1
  left=$(ours_left)
  [ -z "$left" ] || { echo "left behind:"; echo "$left"; return 1; }
  [ ! -e "$pf64" ] && [ ! -e "$pf32" ] && [ "$(products "$wine64" 64)" = 0 ] ||
    { echo "files or products left behind"; return 1; }
}
check "win64 MSI: msiexec /x /qn leaves no key of ours in either view and no file" msi64_removed
# The other order: the win64 MSI removed first leaves the win32 one working.
msi64_removed_first() {
  msiexec_run again-both-win32 /i "$(msi_of win32)" && msiexec_run again-both-win64 /i "$(msi_of win64)" &&
    msiexec_run first-win64 /x "$(msi_of win64)" || return 1
  [ -z "$(server_of "$wine64")" ] && client_works "$cscript32" && progid_kept || return 1
  msiexec_run then-win32 /x "$(msi_of win32)" || return 1
  local left
  left=$(ours_left)
  [ -z "$left" ] && [ ! -e "$pf64" ] && [ ! -e "$pf32" ] || { echo "left behind:"; echo "$left"; return 1; }
}
check "MSIs: the win64 one removed first leaves the win32 one working with its ProgID; the last removal leaves nothing" \
  msi64_removed_first
# Installed into a folder of the administrator's choice, and removed from it:
# the install records the folder, which a removal reads back.
custom='C:\Custom Place\OrvaneHID'
custom_dir="$WINEPREFIX/drive_c/Custom Place/OrvaneHID"
msi_custom_dir() {
  msiexec_run install-custom /i "$(msi_of win32)" "INSTALLDIR=$custom" &&
    installed_at wine "$custom_dir" && client_works "$cscript32" &&
    msiexec_run remove-custom /x "$(msi_of win32)" || return 1
  local left
  left=$(find "$WINEPREFIX/drive_c/Custom Place" -type f 2>/dev/null; ours_left)
  [ -z "$left" ] && [ "$(products wine 32)" = 0 ] || { echo "left behind:"; echo "$left"; return 1; }
}
check "win32 MSI with INSTALLDIR=$custom: installed there, removed from there with no file or key left" \
  msi_custom_dir
# For the installed product the recorded folder wins over one given on the
# command line: a repair given another folder installs no second copy there,
# and a removal given another folder removes the files where they are.
moved='C:\Moved\OrvaneHID'
moved_dir="$WINEPREFIX/drive_c/Moved" elsewhere_dir="$WINEPREFIX/drive_c/Elsewhere"
installed_folder_wins() {
  msiexec_run installed-custom /i "$(msi_of win32)" "INSTALLDIR=$custom" &&
    installed_at wine "$custom_dir" || return 1
  msiexec_run repair-moved /i "$(msi_of win32)" "INSTALLDIR=$moved" || return 1
  [ ! -e "$moved_dir" ] && installed_at wine "$custom_dir" && [ "$(products wine 32)" = 1 ] ||
    { echo "a repair given INSTALLDIR=$moved wrote: $(find "$moved_dir" -type f 2>/dev/null)"; return 1; }
  msiexec_run remove-elsewhere /x "$(msi_of win32)" 'INSTALLDIR=C:\Elsewhere\' || return 1
  local left
  left=$(find "$WINEPREFIX/drive_c/Custom Place" "$moved_dir" "$elsewhere_dir" -type f 2>/dev/null; ours_left)
  [ -z "$left" ] && [ "$(products wine 32)" = 0 ] || { echo "left behind:"; echo "$left"; return 1; }
}
check "win32 MSI installed in $custom: installed again with INSTALLDIR=$moved it stays there (no second copy), removed with INSTALLDIR=C:\Elsewhere\ it leaves no file or key" \
  installed_folder_wins
# PROGIDVIEWSAPART comes from its search alone. Given on the command line of a
# system where the search finds nothing (Wine's winebus service without its
# ImagePath, as Windows has no such service), the win64 MSI leaves out the
# 64-bit copy of the ProgID, whose removal on Windows would take the key both
# views share.
winebus='HKLM\System\CurrentControlSet\Services\winebus'
views_apart_only_found() {
  local image kind status=0 progid64=""
  read -r kind image < <("$wine64" reg query "$winebus" /v ImagePath 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *ImagePath *\(REG_[A-Z_]*\) *\(.*\)$/\1 \2/p')
  [ -n "$image" ] || { echo "no ImagePath under $winebus"; return 1; }
  "$wine64" reg delete "$winebus" /v ImagePath /f >/dev/null 2>&1 || return 1
  msiexec_run views-given /i "$(msi_of win64)" PROGIDVIEWSAPART=1 && installed_at "$wine64" "$pf64" ||
    status=1
  "$wine64" reg query 'HKCR\OrvaneHID.clsLKM260\CLSID' >/dev/null 2>&1 && progid64=yes
  # Put back, and the product removed, whatever came of it: the checks after
  # this one start from nothing installed.
  "$wine64" reg add "$winebus" /v ImagePath /t "$kind" /d "$image" /f >/dev/null 2>&1 ||
    { echo "$winebus ImagePath could not be put back"; status=1; }
  msiexec_run views-given-remove /x "$(msi_of win64)" || status=1
  [ "$status" = 0 ] || return 1
  [ -z "$progid64" ] || { echo "the ProgID's 64-bit copy was installed"; return 1; }
  [ -z "$(ours_left)" ] && [ ! -e "$pf64" ] || { echo "left behind: $(ours_left)"; return 1; }
}
check "win64 MSI with PROGIDVIEWSAPART=1 where its search finds nothing: no 64-bit copy of the ProgID; removed, nothing left" \
  views_apart_only_found
# A release that differs only in the fourth field replaces the older one (a
# major upgrade): the same package rebuilt from its staged .wxs as the next
# version would be, with its own product code.
next_version=${version%.*}.$((${version##*.} + 1))
named() {  # named LOADER VERSION: how many 32-bit products of that version are installed
  "$1" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
    tr -d '\r' | grep -c "DisplayName *REG_SZ *OrvaneHID $2 (32-bit)"
}
next_dir=$build/upgrade-check
next_msi() {  # builds $next_dir/next.msi
  local dir=$next_dir old_pv new_pv
  old_pv=$(msi_version_of "$version") new_pv=$(msi_version_of "$next_version")
  rm -rf "$dir" && cp -r "$build/win32/packaging/msi" "$dir" || return 1
  sed -i -e "s/Version=\"$old_pv\"/Version=\"$new_pv\"/" -e "s/OrvaneHID $version /OrvaneHID $next_version /" \
    -e "s/Product Id=\"{[0-9A-F-]*}\"/Product Id=\"{$(python3 -c 'import uuid; print(str(uuid.uuid4()).upper())')}\"/" \
    "$dir/OrvaneHID.wxs"
  (cd "$dir" && wixl -a x86 -o "$dir/next.msi" OrvaneHID.wxs &&
    cmake -DMSIBUILD="$(command -v msibuild)" -DMSI="$dir/next.msi" -DVERSION="$next_version" \
      -P "$root/packaging/windows/finish_msi.cmake") > "$build/upgrade-check.log" 2>&1 ||
    { tail -n 5 "$build/upgrade-check.log"; return 1; }
}
msi_upgrades() {
  local dir=$next_dir
  next_msi || return 1
  # The old product's service, running, is stopped as the old product goes;
  # the new one's is installed, not started.
  msiexec_run upgrade-old /i "$(msi_of win32)" && start_service orvane-serve-win32 --simulate --port 0 &&
    msiexec_run upgrade-new /i "$(winpath "$dir/next.msi")" &&
    [ "$(named wine "$version")" = 0 ] && [ "$(named wine "$next_version")" = 1 ] &&
    installed_at wine "$pf32" && client_works "$cscript32" ||
    { echo "after the upgrade: $(named wine "$version") of $version, $(named wine "$next_version") of $next_version"; return 1; }
  replaced() { [ "$(service_state orvane-serve-win32)" = STOPPED ] && port_closed "$port"; }
  settles replaced ||
    { echo "after the upgrade: service '$(service_state orvane-serve-win32)', port $port"; return 1; }
  msiexec_run upgrade-remove /x "$(winpath "$dir/next.msi")" && [ -z "$(ours_left)" ] && [ ! -e "$pf32" ] ||
    { echo "the upgraded product did not go cleanly"; return 1; }
}
check "win32 MSI: $next_version installed over $version replaces it (ProductVersion $(msi_version_of "$next_version") over $(msi_version_of "$version")), stopping the old one's running service, and goes cleanly" \
  msi_upgrades
# An upgrade goes to the folder given on its command line, and without one
# keeps the folder the older release was installed into.
new_place='C:\NewPlace\OrvaneHID'
new_place_dir="$WINEPREFIX/drive_c/NewPlace/OrvaneHID"
upgrade_moves() {
  msiexec_run move-old /i "$(msi_of win32)" && installed_at wine "$pf32" &&
    msiexec_run move-new /i "$(winpath "$next_dir/next.msi")" "INSTALLDIR=$new_place" || return 1
  installed_at wine "$new_place_dir" && [ ! -e "$pf32" ] && [ "$(named wine "$version")" = 0 ] &&
    [ "$(named wine "$next_version")" = 1 ] && client_works "$cscript32" ||
    { echo "after the upgrade: $(find "$pf32" -type f 2>/dev/null)"; return 1; }
  msiexec_run move-remove /x "$(winpath "$next_dir/next.msi")" && [ -z "$(ours_left)" ] &&
    [ ! -e "$new_place_dir" ] || { echo "the upgraded product did not go cleanly"; return 1; }
}
check "win32 MSI: $next_version installed over $version with INSTALLDIR=$new_place goes there, the old folder removed, and goes cleanly" \
  upgrade_moves
upgrade_keeps_folder() {
  msiexec_run keep-old /i "$(msi_of win32)" "INSTALLDIR=$custom" && installed_at wine "$custom_dir" &&
    msiexec_run keep-new /i "$(winpath "$next_dir/next.msi")" || return 1
  installed_at wine "$custom_dir" && [ ! -e "$pf32" ] && [ "$(named wine "$next_version")" = 1 ] ||
    { echo "after the upgrade: $(named wine "$next_version") of $next_version"; return 1; }
  msiexec_run keep-remove /x "$(winpath "$next_dir/next.msi")" && [ -z "$(ours_left)" ] &&
    [ -z "$(find "$WINEPREFIX/drive_c/Custom Place" -type f 2>/dev/null)" ] ||
    { echo "the upgraded product did not go cleanly"; return 1; }
}
check "win32 MSI: $next_version installed over $version in $custom without INSTALLDIR stays in $custom, and goes cleanly" \
  upgrade_keeps_folder
rm -rf "$next_dir"
# The registration tables, for whoever reviews what the MSIs write.
for name in win32 win64; do
  for table in Property Component Registry File Directory Feature FeatureComponents AppSearch RegLocator Upgrade \
    ServiceInstall ServiceControl; do
    echo "== $name: $table"
    msiinfo export "$build/$name/OrvaneHID-$version-$name.msi" "$table"
  done
done > "$build/msi-tables.txt" 2>&1
finish
