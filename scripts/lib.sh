# Helpers the stage scripts share; sourced, never run.

# The Wine loader the 64-bit cross build found (its CMake cache, BUILD_DIR),
# or the first 64-bit loader on the PATH; nothing when there is none.
orvane_wine64() {  # orvane_wine64 [BUILD_DIR]
  local found=""
  [ -n "${1:-}" ] && found=$(sed -n 's/^ORVANE_WINE:FILEPATH=//p' "$1/CMakeCache.txt" 2>/dev/null)
  case "$found" in *-NOTFOUND) found="" ;; esac
  [ -n "$found" ] || found=$(command -v wine64 2>/dev/null)
  [ -n "$found" ] && [ -x "$found" ] && echo "$found"
}

# The braced GUID of the library or coclass NAME, from the interface
# definition: the one place the GUIDs are written.
orvane_idl_uuid() {  # orvane_idl_uuid library|coclass NAME
  local uuid
  uuid=$(awk -v kind="$1" -v name="$2" '
    match($0, /uuid\([0-9a-fA-F-]+\)/) { uuid = substr($0, RSTART + 5, RLENGTH - 6) }
    $1 == kind && $2 == name { print toupper(uuid); exit }' \
    "$(dirname "${BASH_SOURCE[0]}")/../server/OrvaneHID.idl")
  [ -n "$uuid" ] && echo "{$uuid}"
}
