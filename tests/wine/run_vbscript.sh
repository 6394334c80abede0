#!/bin/sh
# Registers the server, runs a VBScript client through the console script
# host and unregisters again. Wine's script host ends with exit code 0 even
# when a script fails, so the script's last line must be the pass sentinel.
#   run_vbscript.sh WINE SERVER.dll SCRIPT.vbs
wine=$1 dll=$2 script=$3
[ -n "$wine" ] || { echo "no Wine loader given"; exit 1; }
windll="Z:$(printf '%s' "$dll" | tr / '\\')"
winscript="Z:$(printf '%s' "$script" | tr / '\\')"
"$wine" regsvr32 /s "$windll" || { echo "regsvr32 failed"; exit 1; }
out=$("$wine" cscript //nologo "$winscript" 2>&1 | tr -d '\r')
"$wine" regsvr32 /s /u "$windll"
printf '%s\n' "$out"
[ "$(printf '%s\n' "$out" | tail -n 1)" = "VBSCRIPT CLIENT PASSED" ]
